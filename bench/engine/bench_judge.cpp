// Judging a transfer: bytes per second for 1 KiB and 1 MiB transfers fed in
// chunks of 1 to 7 bytes, and the cost per byte at 1 MiB relative to 1 KiB
// measured in one run ("ratio"; it should stay below 2).
#include "engine/judge.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <random>
#include <string>
#include <vector>

namespace {

enum Scenario : int64_t {
  RandomEqual,   // random bytes, received == sent
  RandomInside,  // random bytes, received = sent without its first byte
  ZerosEqual,    // zeros with one other byte near the end, received == sent
  ZerosInside,   // the same without the first byte: leaves the prefix near the end
};

const char *NameOf(int64_t scenario) {
  switch (scenario) {
    case RandomEqual:
      return "random/equal";
    case RandomInside:
      return "random/inside";
    case ZerosEqual:
      return "zeros/equal";
    default:
      return "zeros/inside";
  }
}

struct Transfer {
  std::string sent;
  std::string received;
  std::vector<std::size_t> chunks;  // sizes 1..7 summing to received.size()
  transfer::Verdict expected;
};

Transfer Make(int64_t scenario, std::size_t n) {
  std::mt19937 rng(4711);
  Transfer t;
  if (scenario == RandomEqual || scenario == RandomInside) {
    t.sent.resize(n);
    for (char &c : t.sent) c = static_cast<char>(rng());
  } else {
    t.sent.assign(n, '\0');
    t.sent[n - 16] = '\x01';
  }
  const bool inside = scenario == RandomInside || scenario == ZerosInside;
  t.received = inside ? t.sent.substr(1) : t.sent;
  t.expected = inside ? transfer::Verdict::Inside : transfer::Verdict::Equal;
  for (std::size_t left = t.received.size(); left > 0;) {
    const std::size_t k = std::min<std::size_t>(left, 1 + rng() % 7);
    t.chunks.push_back(k);
    left -= k;
  }
  return t;
}

transfer::Verdict JudgeOnce(transfer::TransferJudge &judge, const Transfer &t) {
  judge.Start(t.sent);
  const auto *p = reinterpret_cast<const uint8_t *>(t.received.data());
  transfer::Verdict v = judge.CurrentVerdict();
  for (std::size_t k : t.chunks) {
    v = judge.Append({p, k});
    p += k;
  }
  return v;
}

void BM_Judge(benchmark::State &state) {
  const Transfer t = Make(state.range(0), static_cast<std::size_t>(state.range(1)));
  transfer::TransferJudge judge;
  if (JudgeOnce(judge, t) != t.expected) {
    state.SkipWithError("unexpected verdict");
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(JudgeOnce(judge, t));
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(t.received.size()));
  state.SetLabel(NameOf(state.range(0)));
}
BENCHMARK(BM_Judge)->ArgsProduct({{RandomEqual, RandomInside, ZerosEqual, ZerosInside},
                                  {1 << 10, 1 << 20}});

// Cost per byte at 1 MiB divided by the cost per byte at 1 KiB, both timed
// in every iteration (1024 small transfers against one large one).
void BM_JudgeScaling(benchmark::State &state) {
  const Transfer small = Make(state.range(0), 1 << 10);
  const Transfer large = Make(state.range(0), 1 << 20);
  transfer::TransferJudge judge;
  std::chrono::duration<double> smallTime{0}, largeTime{0};
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < 1024; ++i) benchmark::DoNotOptimize(JudgeOnce(judge, small));
    const auto t1 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(JudgeOnce(judge, large));
    const auto t2 = std::chrono::steady_clock::now();
    smallTime += t1 - t0;
    largeTime += t2 - t1;
  }
  const double smallPerByte = smallTime.count() / (1024.0 * small.received.size());
  const double largePerByte = largeTime.count() / static_cast<double>(large.received.size());
  state.counters["ratio"] = largePerByte / smallPerByte;
  state.counters["ns_per_byte_1KiB"] = smallPerByte * 1e9 / static_cast<double>(state.iterations());
  state.counters["ns_per_byte_1MiB"] = largePerByte * 1e9 / static_cast<double>(state.iterations());
  state.SetLabel(NameOf(state.range(0)));
}
BENCHMARK(BM_JudgeScaling)
    ->Arg(RandomEqual)
    ->Arg(RandomInside)
    ->Arg(ZerosEqual)
    ->Arg(ZerosInside)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
