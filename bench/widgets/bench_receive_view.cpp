// Lines per second added to the receive view the way the transfer page adds
// them (one dump text per received chunk, the event loop turned after each),
// into an empty view and into one that already holds 100,000 lines. The
// second must keep at least 2/3 of the first: adding must not slow down as
// the view fills.
#include <benchmark/benchmark.h>
#include <QApplication>
#include <QByteArray>
#include <QEvent>

#include <array>
#include <chrono>
#include <cstdlib>
#include <memory>

#include "widgets/receiveview.h"

namespace {

constexpr int kFullLines = 100000;

// Counts the paint events of the view's viewport: the figures are only
// meaningful while the view really paints.
class PaintCounter : public QObject {
 public:
  int paints = 0;

 protected:
  bool eventFilter(QObject *, QEvent *event) override {
    if (event->type() == QEvent::Paint) ++paints;
    return false;
  }
};

// A dump row of n bytes, as the received-data dump lays it out: hex entries,
// padding to column 26, then the characters.
QByteArray DumpRow(int n) {
  QByteArray hex;
  QByteArray chars;
  for (int i = 0; i < n; ++i) {
    const char c = static_cast<char>('A' + i);
    hex += QByteArray(1, c).toHex().toUpper() + ' ';
    chars += c;
  }
  return hex + QByteArray(1 + 3 * (8 - n), ' ') + chars;
}

const std::array<QByteArray, 7> &Rows() {
  static const std::array<QByteArray, 7> rows = {DumpRow(1), DumpRow(2), DumpRow(3), DumpRow(4),
                                                 DumpRow(5), DumpRow(6), DumpRow(7)};
  return rows;
}

std::unique_ptr<TReceiveView> MakeView(int lines) {
  auto view = std::make_unique<TReceiveView>();
  view->resize(360, 200);
  view->show();
  for (int i = 0; i < lines; ++i) {
    view->AddLine(Rows()[static_cast<size_t>(i % 7)]);
  }
  view->Flush();
  QCoreApplication::processEvents();
  return view;
}

// Adds count lines, turning the event loop after each; returns lines/s.
double AddLines(TReceiveView &view, int count) {
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < count; ++i) {
    view.AddLine(Rows()[static_cast<size_t>(i % 7)]);
    QCoreApplication::processEvents();
  }
  view.Flush();
  QCoreApplication::processEvents();
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  return count / took.count();
}

void BM_AddLines(benchmark::State &state) {
  auto view = MakeView(static_cast<int>(state.range(0)));
  PaintCounter counter;
  view->viewport()->installEventFilter(&counter);
  int i = 0;
  for (auto _ : state) {
    view->AddLine(Rows()[static_cast<size_t>(i++ % 7)]);
    QCoreApplication::processEvents();
  }
  view->Flush();
  view->viewport()->removeEventFilter(&counter);
  state.counters["paints"] = counter.paints;
  state.counters["lines_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_AddLines)->ArgName("lines_before")->Arg(0)->Arg(kFullLines);

// Both cases in one run, so their ratio is measured under the same load.
void BM_FullToEmptyRatio(benchmark::State &state) {
  constexpr int kCount = 30000;
  double empty = 0;
  double full = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto emptyView = MakeView(0);
    auto fullView = MakeView(kFullLines);
    state.ResumeTiming();
    empty += AddLines(*emptyView, kCount);
    full += AddLines(*fullView, kCount);
  }
  const auto n = static_cast<double>(state.iterations());
  state.counters["empty_lines_per_s"] = empty / n;
  state.counters["full_lines_per_s"] = full / n;
  state.counters["full_to_empty"] = full / empty;
}
BENCHMARK(BM_FullToEmptyRatio)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char **argv) {
  if (std::getenv("QT_QPA_PLATFORM") == nullptr) {
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
  }
  QApplication app(argc, argv);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
    return 1;
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
