// Reading and rewriting the settings file: bytes per second for 1 MB and
// 50 MB files, and the cost per byte at 50 MB relative to 1 MB measured in
// one run ("ratio"; it should stay below 2). A read is the storage's reload
// of the 17 values (ReadStoredValues); a rewrite is WriteStoredValues (read,
// edit, write beside, rename).
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "settings/formstorage.h"
#include "settings_files.h"

namespace {

using benchsettings::Shape;

constexpr std::size_t kSmall = 1'000'000;
constexpr std::size_t kLarge = 50'000'000;

// A scratch folder as the working directory for the whole run.
class ScratchDir {
 public:
  ScratchDir() {
    path_ = std::filesystem::temp_directory_path() /
            ("halvoric-bench-settings-" + std::to_string(::getpid()));
    std::filesystem::create_directories(path_);
    previous_ = std::filesystem::current_path();
    std::filesystem::current_path(path_);
  }
  ~ScratchDir() {
    std::filesystem::current_path(previous_);
    std::filesystem::remove_all(path_);
  }

 private:
  std::filesystem::path path_, previous_;
};

std::size_t FileSize() { return std::filesystem::file_size(TFormStorage::IniFileName); }

void Read(TFormStorage &storage) {
  storage.ReadStoredValues();
  benchmark::DoNotOptimize(storage.GetSetting("SerialMemo"));
}

void Rewrite(TFormStorage &storage) { storage.WriteStoredValues(); }

template <void (*Operation)(TFormStorage &)>
void BM_Settings(benchmark::State &state) {
  ScratchDir dir;
  const auto shape = static_cast<Shape>(state.range(1));
  benchsettings::WriteSettingsFile(static_cast<std::size_t>(state.range(0)), shape);
  const std::size_t size = FileSize();
  TFormStorage storage;
  storage.ReadStoredValues();
  for (auto _ : state) Operation(storage);
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(size));
  state.SetLabel(benchsettings::NameOf(shape));
}

// Both sizes timed in every iteration: 50 operations on the 1 MB file
// against one on the 50 MB file.
template <void (*Operation)(TFormStorage &)>
void BM_SettingsScaling(benchmark::State &state) {
  ScratchDir dir;
  const auto shape = static_cast<Shape>(state.range(0));
  std::filesystem::create_directories("small");
  std::filesystem::create_directories("large");
  std::filesystem::current_path("small");
  benchsettings::WriteSettingsFile(kSmall, shape);
  const std::size_t smallSize = FileSize();
  std::filesystem::current_path("../large");
  benchsettings::WriteSettingsFile(kLarge, shape);
  const std::size_t largeSize = FileSize();
  std::filesystem::current_path("..");
  // Each file with the storage that read it, so a rewrite writes what it read.
  TFormStorage smallStorage, largeStorage;
  std::filesystem::current_path("small");
  smallStorage.ReadStoredValues();
  std::filesystem::current_path("../large");
  largeStorage.ReadStoredValues();
  std::filesystem::current_path("..");
  std::chrono::duration<double> smallTime{0}, largeTime{0};
  for (auto _ : state) {
    std::filesystem::current_path("small");
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < 50; ++i) Operation(smallStorage);
    const auto t1 = std::chrono::steady_clock::now();
    std::filesystem::current_path("../large");
    const auto t2 = std::chrono::steady_clock::now();
    Operation(largeStorage);
    const auto t3 = std::chrono::steady_clock::now();
    std::filesystem::current_path("..");
    smallTime += t1 - t0;
    largeTime += t3 - t2;
  }
  const double iterations = static_cast<double>(state.iterations());
  const double smallPerByte = smallTime.count() / (50.0 * static_cast<double>(smallSize));
  const double largePerByte = largeTime.count() / static_cast<double>(largeSize);
  state.counters["ratio"] = largePerByte / smallPerByte;
  state.counters["ns_per_byte_1MB"] = smallPerByte * 1e9 / iterations;
  state.counters["ns_per_byte_50MB"] = largePerByte * 1e9 / iterations;
  state.SetLabel(benchsettings::NameOf(shape));
}

const std::vector<int64_t> kShapes = {static_cast<int64_t>(Shape::ManyKeys),
                                      static_cast<int64_t>(Shape::LongValue)};

BENCHMARK(BM_Settings<Read>)
    ->Name("BM_Read")
    ->ArgsProduct({{kSmall, kLarge}, kShapes})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Settings<Rewrite>)
    ->Name("BM_Rewrite")
    ->ArgsProduct({{kSmall, kLarge}, kShapes})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SettingsScaling<Read>)
    ->Name("BM_ReadScaling")
    ->ArgsProduct({kShapes})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SettingsScaling<Rewrite>)
    ->Name("BM_RewriteScaling")
    ->ArgsProduct({kShapes})
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
