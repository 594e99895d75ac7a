// Dump text of received chunks: reports of 7 data bytes (the USB side, up to
// 20,000 a second) and larger serial chunks.
#include "engine/dump.h"

#include <benchmark/benchmark.h>

#include <random>
#include <vector>

namespace {

void BM_FormatDump(benchmark::State &state) {
  std::vector<uint8_t> bytes(static_cast<std::size_t>(state.range(0)));
  std::mt19937 rng(1);
  for (auto &b : bytes) b = static_cast<uint8_t>(rng());
  for (auto _ : state) benchmark::DoNotOptimize(transfer::FormatDump(bytes));
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_FormatDump)->Arg(7)->Arg(64)->Arg(4096);

}  // namespace

BENCHMARK_MAIN();
