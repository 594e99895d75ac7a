// The transfer engine's receive path: a whole serial-to-USB transfer taken
// as 7-byte input reports (and a USB-to-serial one as serial reads of 1 to
// 64 bytes), judged to its success. The cost per received byte at 1 MiB
// relative to 1 KiB is measured in one run ("ratio"; it should stay below 2).
#include "engine/engine.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <random>
#include <string>
#include <vector>

namespace {

std::string Data(std::size_t n) {
  std::mt19937 rng(4711);
  std::string data(n, '\0');
  for (char &c : data) c = static_cast<char>(rng());
  return data;
}

// The input reports that carry `data`, 7 bytes each.
std::vector<std::vector<uint8_t>> Reports(const std::string &data) {
  std::vector<std::vector<uint8_t>> reports;
  for (std::size_t i = 0; i < data.size(); i += 7) {
    std::vector<uint8_t> r(9, 0);
    const std::size_t n = std::min<std::size_t>(7, data.size() - i);
    r[1] = static_cast<uint8_t>(n);
    for (std::size_t k = 0; k < n; ++k) r[2 + k] = static_cast<uint8_t>(data[i + k]);
    reports.push_back(std::move(r));
  }
  return reports;
}

// Serial reads of 1 to 64 bytes.
std::vector<std::size_t> Reads(std::size_t n) {
  std::mt19937 rng(42);
  std::vector<std::size_t> reads;
  for (std::size_t left = n; left > 0;) {
    const std::size_t k = std::min<std::size_t>(left, 1 + rng() % 64);
    reads.push_back(k);
    left -= k;
  }
  return reads;
}

struct Transfer {
  explicit Transfer(std::size_t n) : data(Data(n)), reports(Reports(data)), reads(Reads(n)) {}
  std::string data;
  std::vector<std::vector<uint8_t>> reports;
  std::vector<std::size_t> reads;
};

// One whole transfer; true when it ended in success.
bool Run(transfer::SerialToUsbEngine &engine, const Transfer &t, int &successes) {
  const int before = successes;
  engine.Start(t.data);
  for (const auto &r : t.reports) engine.TakeInputReport(r);
  return successes == before + 1;
}

bool Run(transfer::UsbToSerialEngine &engine, const Transfer &t, int &successes) {
  const int before = successes;
  engine.Start(t.data);
  const auto *p = reinterpret_cast<const uint8_t *>(t.data.data());
  for (std::size_t k : t.reads) {
    engine.TakeSerialBytes({p, k});
    p += k;
  }
  return successes == before + 1;
}

template <class Engine>
void BM_EngineScaling(benchmark::State &state) {
  const Transfer small(1 << 10);
  const Transfer large(1 << 20);
  Engine engine;
  int successes = 0;
  QObject::connect(&engine, &transfer::TransferEngine::Finished,
                   [&](const transfer::TransferResult &r) {
                     if (r.outcome == transfer::Outcome::Success) ++successes;
                   });
  if (!Run(engine, small, successes) || !Run(engine, large, successes)) {
    state.SkipWithError("no success");
    return;
  }
  std::chrono::duration<double> smallTime{0}, largeTime{0};
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < 1024; ++i) benchmark::DoNotOptimize(Run(engine, small, successes));
    const auto t1 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(Run(engine, large, successes));
    const auto t2 = std::chrono::steady_clock::now();
    smallTime += t1 - t0;
    largeTime += t2 - t1;
  }
  const double smallPerByte = smallTime.count() / (1024.0 * small.data.size());
  const double largePerByte = largeTime.count() / static_cast<double>(large.data.size());
  state.counters["ratio"] = largePerByte / smallPerByte;
  state.counters["ns_per_byte_1KiB"] = smallPerByte * 1e9 / static_cast<double>(state.iterations());
  state.counters["ns_per_byte_1MiB"] = largePerByte * 1e9 / static_cast<double>(state.iterations());
}
BENCHMARK(BM_EngineScaling<transfer::SerialToUsbEngine>)
    ->Name("BM_EngineScaling/serial_to_usb")
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EngineScaling<transfer::UsbToSerialEngine>)
    ->Name("BM_EngineScaling/usb_to_serial")
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
