// Opening the main window over a large settings file: the time from
// creating the window (its start-up reads of the file) until it is shown
// and has answered its queued events, for 1 MB and 50 MB files; "ratio" is
// the time per byte at 50 MB relative to 1 MB, timed in one run.
#include <benchmark/benchmark.h>
#include <QApplication>
#include <QElapsedTimer>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "app/mainform.h"
#include "settings_files.h"

namespace {

using benchsettings::Shape;

// Seconds from creating the window until it has been shown and has
// handled what start-up queued.
double OpenOnce() {
  const auto t0 = std::chrono::steady_clock::now();
  auto form = std::make_unique<TMainForm>();
  form->show();
  QCoreApplication::processEvents();
  const auto t1 = std::chrono::steady_clock::now();
  form->hide();
  form.reset();
  return std::chrono::duration<double>(t1 - t0).count();
}

void BM_OpenWindow(benchmark::State &state) {
  const auto path = std::filesystem::temp_directory_path() /
                    ("halvoric-bench-open-" + std::to_string(::getpid()));
  std::filesystem::create_directories(path / "small");
  std::filesystem::create_directories(path / "large");
  const auto previous = std::filesystem::current_path();
  const auto shape = static_cast<Shape>(state.range(0));
  std::filesystem::current_path(path / "small");
  benchsettings::WriteSettingsFile(1'000'000, shape);
  const auto smallSize = std::filesystem::file_size(TFormStorage::IniFileName);
  std::filesystem::current_path(path / "large");
  benchsettings::WriteSettingsFile(50'000'000, shape);
  const auto largeSize = std::filesystem::file_size(TFormStorage::IniFileName);
  double small = 0, large = 0;
  for (auto _ : state) {
    std::filesystem::current_path(path / "small");
    small += OpenOnce();
    std::filesystem::current_path(path / "large");
    large += OpenOnce();
  }
  std::filesystem::current_path(previous);
  std::filesystem::remove_all(path);
  const double n = static_cast<double>(state.iterations());
  state.counters["open_1MB_s"] = small / n;
  state.counters["open_50MB_s"] = large / n;
  state.counters["ratio"] =
      (large / static_cast<double>(largeSize)) / (small / static_cast<double>(smallSize));
  state.SetLabel(benchsettings::NameOf(shape));
}
BENCHMARK(BM_OpenWindow)
    ->Arg(static_cast<int64_t>(Shape::ManyKeys))
    ->Arg(static_cast<int64_t>(Shape::LongValue))
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char **argv) {
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
