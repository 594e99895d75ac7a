// Bytes per second through the virtual bridge at its slowest common and
// fastest speed, each direction, as a ratio of the nominal baud / 10 (10
// bits per byte on the wire); and the time Stop() takes on a busy bridge.
#include <benchmark/benchmark.h>

#include <time.h>

#include <atomic>
#include <thread>

#include "pc_port.h"
#include "sim/bridge_model.h"

namespace {

using namespace simtest;
using sim::BridgeModel;
using Clock = std::chrono::steady_clock;

// Baud rates other than 57600 and 4800 fall through to index 2, which the 9600 runs use. A
// benchmark at another speed needs its own case here, because PcPort is opened at the plain baud
// and the two ends must agree.
uint8_t SpeedIndexOf(unsigned baud) { return baud == 57600 ? 5 : baud == 4800 ? 1 : 2; }

// Members are destroyed in reverse order: pc, then model, then host. The model's input sink writes
// into host through the captured this, so host must stay declared first and a Rig must not be
// moved.
struct Rig {
  Host host;
  std::unique_ptr<BridgeModel> model;
  std::unique_ptr<PcPort> pc;

  explicit Rig(unsigned baud) {
    std::string error;
    auto line = sim::SerialLine::CreatePty(&error);
    if (!line) throw std::runtime_error(error);
    model = std::make_unique<BridgeModel>(std::move(line));
    // Set before Start() so that no report can arrive without a receiver.
    model->SetInputSink([this](std::span<const uint8_t> r) { return host.take(r); });
    if (!model->Start(&error)) throw std::runtime_error(error);
    Bytes cmd(9, 0);
    cmd[1] = SpeedIndexOf(baud);
    model->OnSetFeature(cmd);
    pc = std::make_unique<PcPort>(model->PcPortPath(), baud);
  }

  // Cuts the bytes into 9-byte reports: byte 0 stays zero, byte 1 holds the count and up to 7 data
  // bytes follow. 480 bytes make 68 full reports and a last one of 4.
  void sendUsb(const Bytes &bytes) {
    for (size_t at = 0; at < bytes.size(); at += 7) {
      const size_t n = std::min<size_t>(7, bytes.size() - at);
      Bytes r(9, 0);
      r[1] = static_cast<uint8_t>(n);
      std::copy_n(bytes.begin() + at, n, r.begin() + 2);
      // A Busy report is offered again unchanged, which keeps the bytes complete and in order. Any
      // other result, Refused included, moves on to the next report.
      while (model->OnOutputReport(r) == sim::OutputResult::Busy) {
        model->WaitOutputReady(Clock::now() + 5s, n);
      }
    }
  }
};

void Report(benchmark::State &state, unsigned baud, size_t bytes, double seconds) {
  const double rate = static_cast<double>(bytes) / seconds;
  state.counters["bytes_per_s"] = rate;
  state.counters["nominal_per_s"] = baud / 10.0;
  // 1440 bytes in 1.5 s at 9600 baud give 960 bytes per second and a ratio of 1.0.
  state.counters["ratio"] = rate / (baud / 10.0);
}

// Half a second of line time per run.
size_t BytesFor(unsigned baud) { return baud / 20; }

void BM_SerialToUsb(benchmark::State &state) {
  const unsigned baud = static_cast<unsigned>(state.range(0));
  Rig rig(baud);
  const size_t n = BytesFor(baud);
  Bytes data(n);
  for (size_t i = 0; i < n; ++i) data[i] = static_cast<uint8_t>(i);
  size_t total = 0;
  double seconds = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    rig.pc->write(data);
    total += n;
    // Waits for the running total of all iterations (480, 960, then 1440 bytes at 9600), not for n
    // alone. Only the count is checked here, not the content.
    if (rig.host.data(total, 30s).size() < total) state.SkipWithError("bytes did not arrive");
    const double s = std::chrono::duration<double>(Clock::now() - t0).count();
    seconds += s;
    state.SetIterationTime(s);
  }
  Report(state, baud, total, seconds);
}

void BM_UsbToSerial(benchmark::State &state) {
  const unsigned baud = static_cast<unsigned>(state.range(0));
  Rig rig(baud);
  const size_t n = BytesFor(baud);
  Bytes data(n);
  for (size_t i = 0; i < n; ++i) data[i] = static_cast<uint8_t>(i * 3);
  size_t total = 0;
  double seconds = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    // sendUsb blocks while the bridge is busy, so it runs on its own thread while this one drains
    // the serial end.
    std::thread writer([&] { rig.sendUsb(data); });
    const Bytes got = rig.pc->read(n, 30s);
    writer.join();
    if (got != data) state.SkipWithError("bytes did not arrive unchanged");
    total += n;
    const double s = std::chrono::duration<double>(Clock::now() - t0).count();
    seconds += s;
    state.SetIterationTime(s);
  }
  Report(state, baud, total, seconds);
}

// Stop() while bytes stream both ways.
void BM_StopWhileBusy(benchmark::State &state) {
  double worstMs = 0;
  for (auto _ : state) {
    state.PauseTiming();
    Rig rig(57600);
    // At 57600 baud 2000 bytes need about 350 ms of line time, well beyond the 50 ms sleep below.
    rig.pc->write(Bytes(2000, 0x55));
    std::atomic<bool> run{true};
    std::thread writer([&] {
      Bytes r(9, 0);
      r[1] = 7;
      while (run && rig.model->OnOutputReport(r) != sim::OutputResult::Refused) {
        // The short limit lets the writer look at run again at least about every 100 ms.
        rig.model->WaitOutputReady(Clock::now() + 100ms);
      }
    });
    std::this_thread::sleep_for(50ms);  // let both directions get going
    state.ResumeTiming();
    const auto t0 = Clock::now();
    rig.model->Stop();
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    state.PauseTiming();
    // The writer uses rig and run by reference, so it must be joined before either goes out of
    // scope.
    run = false;
    writer.join();
    worstMs = std::max(worstMs, ms);
    state.ResumeTiming();
  }
  state.counters["worst_stop_ms"] = worstMs;
}

// CPU time the bridge's clock thread uses while nothing moves: it should sleep.
void BM_IdleCpu(benchmark::State &state) {
  double fraction = 0;
  for (auto _ : state) {
    Rig rig(9600);
    timespec c0{}, c1{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &c0);
    const auto t0 = Clock::now();
    std::this_thread::sleep_for(300ms);
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &c1);
    // The nanosecond difference may be negative and the sum still holds: from 1.9 s to 2.1 s gives
    // 1 - 0.8 = 0.2 s.
    const double cpu = (c1.tv_sec - c0.tv_sec) + (c1.tv_nsec - c0.tv_nsec) / 1e9;
    fraction = cpu / std::chrono::duration<double>(Clock::now() - t0).count();
  }
  state.counters["idle_cpu_fraction"] = fraction;
}

BENCHMARK(BM_SerialToUsb)
    ->Arg(9600)
    ->Arg(57600)
    ->UseManualTime()
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UsbToSerial)
    ->Arg(9600)
    ->Arg(57600)
    ->UseManualTime()
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StopWhileBusy)->Iterations(10)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_IdleCpu)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
