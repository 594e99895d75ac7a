// The receive view under volume, all figures from one run:
//  - BM_Memory: RSS taken per byte of dump text shown and per byte received,
//    at 1 MiB and 100 MiB of either (the earlier text-document view at 1 MiB
//    beside it);
//  - BM_AppendRate: dump rows per second into an empty view and into one
//    that holds 10,000,000 rows, in alternating blocks so that both see the
//    same load; the ratio full/empty;
//  - BM_Pty: 10 MiB written into a pseudo-terminal in writes of a given
//    size, read by the serial port component, dumped and shown, as the
//    transfer page does: the rate until the last row is painted and the
//    longest time the UI thread did not turn its event loop (a 2 ms
//    heartbeat); with 4 KiB writes also for the earlier view, and the ratio;
//  - BM_AtSize: a shown view filled with 1, 10, 100 and 1000 MiB of
//    received bytes in chunks of 4 KiB (the serial side) or 7 bytes (a USB
//    report), the event loop turned after every 64 KiB, with and without an
//    accessibility listener: the longest single turn of the UI thread (its
//    worst stall: appending a turn's bytes, the view's refresh and paint,
//    the accessible text it tells) and the RSS taken per MiB received.
//  - BM_Find: the time a search that finds nothing takes over a view of
//    100 MiB received, for text and for hex bytes (the longest search).
//
// The current view is given the received bytes (AddDump), as the transfer
// page gives them; the earlier view their dump text.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include <QAccessible>
#include <QApplication>
#include <QByteArray>
#include <QElapsedTimer>
#include <QEvent>
#include <QTimer>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "engine/dump.h"
#include "legacy_receive_view.h"
#include "serial/comport.h"
#include "widgets/receiveview.h"

namespace {

constexpr int kWidth = 360;
constexpr int kHeight = 200;

double RssBytes() {
  long pages = 0, resident = 0;
  FILE *f = std::fopen("/proc/self/statm", "r");
  if (!f) return 0;
  if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
  std::fclose(f);
  return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE));
}

QByteArray Dump(std::span<const uint8_t> bytes) {
  return QByteArray::fromStdString(transfer::FormatDump(bytes));
}

// Received bytes that vary: every value, in a changing order.
std::vector<uint8_t> Bytes(size_t n, uint32_t seed) {
  std::vector<uint8_t> bytes(n);
  uint32_t x = seed;
  for (auto &b : bytes) {
    x = x * 1664525u + 1013904223u;
    b = static_cast<uint8_t>(x >> 24);
  }
  return bytes;
}

// Counts the paints of a viewport.
class PaintCounter : public QObject {
 public:
  int paints = 0;

 protected:
  bool eventFilter(QObject *, QEvent *event) override {
    if (event->type() == QEvent::Paint) ++paints;
    return false;
  }
};

// Shows received bytes as the transfer page does: the bytes themselves for
// today's view, their dump text for the earlier one.
template <typename View>
void Show(View &view, std::span<const uint8_t> bytes) {
  if constexpr (std::is_same_v<View, TReceiveView>) {
    view.AddDump(bytes);
  } else {
    view.AddLine(Dump(bytes));
  }
}

template <typename View>
std::unique_ptr<View> ShownView() {
  auto view = std::make_unique<View>();
  view->resize(kWidth, kHeight);
  view->show();
  QCoreApplication::processEvents();
  return view;
}

// ---- Memory --------------------------------------------------------------------------------

struct MemoryUse {
  double perShownByte = 0;     // per byte of dump text, rows without line breaks
  double perReceivedByte = 0;  // per byte received and shown in dump form
};

// Fills a shown view with the dumps of 4 KiB chunks until `target` bytes
// are shown: bytes of dump text, or bytes received when `received` is set.
template <typename View>
MemoryUse RssPerShownByte(double target, bool byReceived) {
  auto view = ShownView<View>();
  malloc_trim(0);
  const double before = RssBytes();
  const std::vector<uint8_t> chunk = Bytes(4096, 11);
  const QByteArray text = Dump(chunk);
  const double rowsPerChunk = (4096 + 7) / 8;
  const double shownPerChunk = static_cast<double>(text.size()) - 2 * (rowsPerChunk - 1);
  double shown = 0, received = 0;
  while ((byReceived ? received : shown) < target) {
    Show(*view, std::span<const uint8_t>(chunk));
    shown += shownPerChunk;
    received += 4096;
    QCoreApplication::processEvents();
  }
  view->Flush();
  QCoreApplication::processEvents();
  const double taken = RssBytes() - before;
  return MemoryUse{taken / shown, taken / received};
}

void BM_Memory(benchmark::State &state) {
  const double mib = static_cast<double>(state.range(0));
  const bool byReceived = state.range(1) != 0;
  MemoryUse now, earlier;
  for (auto _ : state) {
    now = RssPerShownByte<TReceiveView>(mib * 1048576, byReceived);
    if (state.range(0) == 1)
      earlier = RssPerShownByte<LegacyReceiveView>(mib * 1048576, byReceived);
  }
  state.counters["rss_per_shown_byte"] = now.perShownByte;
  state.counters["rss_per_received_byte"] = now.perReceivedByte;
  if (state.range(0) == 1) {
    state.counters["earlier_view_rss_per_shown_byte"] = earlier.perShownByte;
    state.counters["earlier_view_rss_per_received_byte"] = earlier.perReceivedByte;
  }
}
// MiB of dump text shown (received: 0) or of bytes received (received: 1).
BENCHMARK(BM_Memory)
    ->ArgNames({"MiB", "received"})
    ->Args({1, 0})
    ->Args({100, 0})
    ->Args({1, 1})
    ->Args({100, 1})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

// ---- Appending into a full view ------------------------------------------------------------

constexpr size_t kFullRows = 10'000'000;
constexpr size_t kBlockRows = 100'000;
constexpr int kBlocks = 10;

// One full dump row each (the USB side adds one row per report; the serial
// side many per chunk), the event loop turned every 64 rows.
const std::array<std::vector<uint8_t>, 16> &RowBytes() {
  static const std::array<std::vector<uint8_t>, 16> rows = [] {
    std::array<std::vector<uint8_t>, 16> r;
    for (size_t i = 0; i < r.size(); ++i) r[i] = Bytes(8, static_cast<uint32_t>(i));
    return r;
  }();
  return rows;
}

double AppendRows(TReceiveView &view, size_t count) {
  const auto start = std::chrono::steady_clock::now();
  for (size_t i = 0; i < count; ++i) {
    view.AddDump(RowBytes()[i % RowBytes().size()]);
    if (i % 64 == 63) QCoreApplication::processEvents();
  }
  view.Flush();
  QCoreApplication::processEvents();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_AppendRate(benchmark::State &state) {
  double emptyRate = 0, fullRate = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto full = ShownView<TReceiveView>();
    AppendRows(*full, kFullRows);
    auto empty = ShownView<TReceiveView>();
    state.ResumeTiming();
    double emptySecs = 0, fullSecs = 0;
    for (int block = 0; block < kBlocks; ++block) {
      emptySecs += AppendRows(*empty, kBlockRows);
      fullSecs += AppendRows(*full, kBlockRows);
    }
    emptyRate = kBlocks * kBlockRows / emptySecs;
    fullRate = kBlocks * kBlockRows / fullSecs;
    if (static_cast<size_t>(full->LineCount()) != kFullRows + kBlocks * kBlockRows) {
      state.SkipWithError("rows lost");
    }
  }
  state.counters["empty_rows_per_s"] = emptyRate;
  state.counters["full_rows_per_s"] = fullRate;
  state.counters["full_to_empty"] = fullRate / emptyRate;
}
BENCHMARK(BM_AppendRate)->Iterations(1)->Unit(benchmark::kMillisecond);

// ---- Through a pseudo-terminal -------------------------------------------------------------

constexpr size_t kPtyBytes = 10u << 20;

struct PtyResult {
  double bytesPerSecond = 0;
  double maxGapMs = 0;
  bool complete = false;
};

template <typename View>
PtyResult ThroughPty(size_t writeSize) {
  PtyResult result;
  const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) return result;
  const QString slave = QString::fromLocal8Bit(::ptsname(master));
  TComPort::RegisterPort(QStringLiteral("ttyBENCH0"), slave);
  TComPort port;
  port.SetPort(QStringLiteral("ttyBENCH0"));
  port.SetConnected(true);
  if (!port.Connected()) {
    std::fprintf(stderr, "%s\n", qPrintable(port.LastError()));
    ::close(master);
    return result;
  }
  auto view = ShownView<View>();
  PaintCounter painted;
  view->viewport()->installEventFilter(&painted);

  size_t received = 0;
  std::string buffer;
  port.OnRxChar = [&](TComPort *, int count) {
    buffer.resize(static_cast<size_t>(count));
    const int read = port.Read(buffer.data(), count);
    if (read <= 0) return;
    received += static_cast<size_t>(read);
    Show(*view,
         std::span(reinterpret_cast<const uint8_t *>(buffer.data()), static_cast<size_t>(read)));
  };

  QElapsedTimer sinceBeat;
  qint64 largestGap = 0;
  QTimer heartbeat;
  heartbeat.setTimerType(Qt::PreciseTimer);
  heartbeat.setInterval(2);
  QObject::connect(&heartbeat, &QTimer::timeout,
                   [&] { largestGap = std::max(largestGap, sinceBeat.restart()); });

  const std::vector<uint8_t> data = Bytes(kPtyBytes, 5);
  std::atomic<bool> stop{false};
  QElapsedTimer clock;
  clock.start();
  sinceBeat.start();
  heartbeat.start();
  std::thread writer([&] {
    size_t at = 0;
    while (at < data.size() && !stop) {
      const size_t n = std::min(writeSize, data.size() - at);
      const ssize_t w = ::write(master, data.data() + at, n);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) break;
      at += static_cast<size_t>(w);
    }
  });

  // Until every byte is in the view and a paint has shown it; the bound
  // fires when nothing more arrives for 5 s.
  QElapsedTimer sinceProgress;
  sinceProgress.start();
  size_t seen = 0;
  int paintsAtEnd = -1;
  while (true) {
    // Waits for the next event (the heartbeat wakes it every 2 ms at most).
    QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
    if (received != seen) {
      seen = received;
      sinceProgress.restart();
    }
    if (received == kPtyBytes && paintsAtEnd < 0 && !view->HasPending()) {
      paintsAtEnd = painted.paints;
    }
    if (paintsAtEnd >= 0 && painted.paints > paintsAtEnd) break;
    if (sinceProgress.elapsed() > 5000) break;
  }
  const double secs = static_cast<double>(clock.nsecsElapsed()) / 1e9;
  heartbeat.stop();
  stop = true;
  ::close(master);
  writer.join();
  port.SetConnected(false);
  TComPort::UnregisterPort(QStringLiteral("ttyBENCH0"));
  result.complete = received == kPtyBytes && paintsAtEnd >= 0;
  result.bytesPerSecond = static_cast<double>(received) / secs;
  result.maxGapMs = static_cast<double>(largestGap);
  return result;
}

void BM_Pty(benchmark::State &state) {
  const auto writeSize = static_cast<size_t>(state.range(0));
  PtyResult now, earlier;
  for (auto _ : state) {
    now = ThroughPty<TReceiveView>(writeSize);
    if (writeSize == 4096) earlier = ThroughPty<LegacyReceiveView>(writeSize);
  }
  if (!now.complete || (writeSize == 4096 && !earlier.complete)) {
    state.SkipWithError("not every byte reached the screen");
  }
  state.counters["MB_per_s"] = now.bytesPerSecond / 1e6;
  state.counters["max_ui_gap_ms"] = now.maxGapMs;
  if (writeSize == 4096) {
    state.counters["earlier_view_MB_per_s"] = earlier.bytesPerSecond / 1e6;
    state.counters["earlier_view_max_ui_gap_ms"] = earlier.maxGapMs;
    state.counters["speedup"] = now.bytesPerSecond / earlier.bytesPerSecond;
  }
}
BENCHMARK(BM_Pty)
    ->ArgName("write_size")
    ->Arg(4096)
    ->Arg(64)
    ->Arg(65536)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

// ---- At any size -----------------------------------------------------------------------------

struct SizeResult {
  double worstTurnMs = 0;
  double rssPerMiB = 0;
  double seconds = 0;
  size_t toldChars = 0;
};

// Fills a shown view with `mib` MiB of received bytes in chunks of
// `chunkSize`, turning the event loop after every 64 KiB (and letting the
// view's frame timer fire on time), and times every turn: the bytes
// appended and whatever the loop then ran. With `listened`, an
// accessibility listener takes every event the view sends, as a screen
// reader's bridge would.
SizeResult FillToSize(size_t mib, size_t chunkSize, bool listened) {
  SizeResult result;
  // Once per process, not per byte shown: the font's glyphs of every byte
  // value drawn, so that their caches are not counted.
  static const bool warm = [] {
    auto first = ShownView<TReceiveView>();
    first->AddDump(Bytes(4096, 1));
    first->Flush();
    QCoreApplication::processEvents();
    return true;
  }();
  (void)warm;
  auto view = ShownView<TReceiveView>();
  if (listened) {
    view->AccessibleEventSink = [&result](QAccessibleEvent *event) {
      if (event->type() == QAccessible::TextInserted) {
        result.toldChars += static_cast<size_t>(
            static_cast<QAccessibleTextInsertEvent *>(event)->textInserted().size());
      }
    };
  }
  // Chunks cut from 1 MiB of varied bytes (made before the RSS is taken).
  const std::vector<uint8_t> source = Bytes(1u << 20, 3);
  malloc_trim(0);
  const double before = RssBytes();
  const size_t total = mib << 20;
  constexpr size_t kTurn = 64u << 10;
  size_t added = 0;
  size_t at = 0;
  qint64 worst = 0;
  QElapsedTimer clock;
  clock.start();
  QElapsedTimer turn;
  while (added < total) {
    turn.start();
    const size_t turnEnd = std::min(total, added + kTurn);
    while (added < turnEnd) {
      const size_t n = std::min({chunkSize, turnEnd - added, source.size() - at});
      view->AddDump(std::span(source.data() + at, n));
      added += n;
      at = (at + n) % source.size();
    }
    QCoreApplication::processEvents();
    worst = std::max(worst, turn.nsecsElapsed());
  }
  // The last frame: refresh and paint.
  turn.start();
  view->Flush();
  QCoreApplication::processEvents();
  worst = std::max(worst, turn.nsecsElapsed());
  result.seconds = static_cast<double>(clock.nsecsElapsed()) / 1e9;
  result.worstTurnMs = static_cast<double>(worst) / 1e6;
  result.rssPerMiB = (RssBytes() - before) / static_cast<double>(total);
  if (view->ReceivedByteCount() != total) result.rssPerMiB = -1;
  return result;
}

void BM_AtSize(benchmark::State &state) {
  const auto mib = static_cast<size_t>(state.range(0));
  const auto chunk = static_cast<size_t>(state.range(1));
  const bool listened = state.range(2) != 0;
  SizeResult r;
  for (auto _ : state) r = FillToSize(mib, chunk, listened);
  if (r.rssPerMiB < 0) state.SkipWithError("bytes lost");
  state.counters["worst_ui_turn_ms"] = r.worstTurnMs;
  state.counters["rss_MiB_per_MiB"] = r.rssPerMiB;
  state.counters["MiB_per_s"] = static_cast<double>(mib) / r.seconds;
  if (listened) {
    state.counters["told_chars_per_s"] = static_cast<double>(r.toldChars) / r.seconds;
  }
}
// MiB received, chunk size, accessibility listener.
BENCHMARK(BM_AtSize)
    ->ArgNames({"MiB", "chunk", "a11y"})
    ->Args({1, 4096, 0})
    ->Args({10, 4096, 0})
    ->Args({100, 4096, 0})
    ->Args({1000, 4096, 0})
    ->Args({1, 7, 0})
    ->Args({10, 7, 0})
    ->Args({100, 7, 0})
    ->Args({1000, 7, 0})
    ->Args({10, 4096, 1})
    ->Args({100, 4096, 1})
    ->Args({1000, 4096, 1})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

void BM_Find(benchmark::State &state) {
  const auto mib = static_cast<size_t>(state.range(0));
  auto view = ShownView<TReceiveView>();
  const std::vector<uint8_t> source = Bytes(1u << 20, 3);
  for (size_t i = 0; i < mib * 256; ++i) {
    view->AddDump(std::span(source.data() + (i % 256) * 4096, 4096));
  }
  view->Flush();
  double textMs = 0, bytesMs = 0;
  bool found = false;
  for (auto _ : state) {
    QElapsedTimer clock;
    clock.start();
    found = view->FindText(QStringLiteral("not in any row \x01"));
    textMs = static_cast<double>(clock.nsecsElapsed()) / 1e6;
    clock.start();
    found = found || view->FindBytes(QByteArray("\x00\x01\x02\x03\x04\x05\x06\x07\x08", 9));
    bytesMs = static_cast<double>(clock.nsecsElapsed()) / 1e6;
  }
  if (found) state.SkipWithError("found what is not there");
  state.counters["text_miss_ms"] = textMs;
  state.counters["bytes_miss_ms"] = bytesMs;
}
BENCHMARK(BM_Find)->ArgName("MiB")->Arg(100)->Iterations(1)->Unit(benchmark::kMillisecond);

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
