// halvoric-cli's own load: 16 virtual bridges tested in duplex at 57600 baud
// for 30 s in one process. Every byte is judged by the transfer engine; the
// figures are the bytes lost, each pair's rate per direction against the
// nominal baud / 10, and the CPU the whole process used (getrusage) as a
// share of one core. Bars: nothing lost, every direction >= 0.99 of its
// nominal rate, CPU < 0.25 of one core. A second run holds one pair's line.
// A third records a capture of both wires (--capture) as well: CPU < 0.30
// of one core, and the file's size per hour of such a run.
#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QTimer>

#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <vector>

#include "cli/app.h"
#include "cli/options.h"
#include "cli/terminal.h"
#include "engine/engine.h"

namespace {

// CPU seconds of the calling thread: the runner's main thread (pump,
// engines, reporter), without the virtual bridges' clock and read threads.
double ThreadCpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_THREAD, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Resident set size of the process now, in KiB (/proc/self/status VmRSS).
long RssKiB() {
  QFile f("/proc/self/status");
  if (!f.open(QIODevice::ReadOnly)) return 0;
  for (const QByteArray &line : f.readAll().split('\n')) {
    if (line.startsWith("VmRSS:")) return line.mid(6).trimmed().split(' ').value(0).toLong();
  }
  return 0;
}

void BM_SixteenBridgesDuplex(benchmark::State &state) {
  QTemporaryDir dir;
  cli::Options o;
  o.command = cli::Command::Test;
  o.virtualBridges = static_cast<int>(state.range(0));
  o.direction = cli::DirectionMode::Duplex;
  o.line.speedIndex = 5;  // 57600
  o.data.kind = cli::DataSpec::Kind::Pattern;
  o.data.pattern = *transfer::ParsePattern("random:1", nullptr);
  o.data.size = 32 * 1024;  // 5.7 s on the wire: the start of each transfer costs little
  o.durationMs = 30000;
  o.jsonFile = dir.filePath("run.jsonl").toStdString();
  const bool capturing = state.range(1) != 0;
  if (capturing) o.captureFile = dir.filePath("run.pcapng").toStdString();

  for (auto _ : state) {
    const double cpu0 = cli::ProcessCpuSeconds();
    const double main0 = ThreadCpuSeconds();
    const auto t0 = std::chrono::steady_clock::now();
    const int status = cli::RunCommand(o);
    const double wall =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const double cpu = cli::ProcessCpuSeconds() - cpu0;
    const double mainCpu = ThreadCpuSeconds() - main0;

    QFile f(QString::fromStdString(o.jsonFile));
    if (!f.open(QIODevice::ReadOnly)) {
      state.SkipWithError("no JSON Lines file");
      return;
    }
    QJsonObject summary;
    for (const QByteArray &line : f.readAll().split('\n')) {
      const QJsonObject obj = QJsonDocument::fromJson(line).object();
      if (obj["type"].toString() == "summary") summary = obj;
    }
    double minShare[2] = {1e9, 1e9};
    qint64 lost = 0, judged = 0;
    for (const QJsonValue &p : summary["pairs"].toArray()) {
      const QJsonObject dirs = p.toObject()["directions"].toObject();
      int k = 0;
      for (const char *d : {"serial-to-usb", "usb-to-serial"}) {
        const QJsonObject s = dirs[d].toObject();
        minShare[k] = std::min(minShare[k], s["share_of_nominal"].toDouble());
        lost += s["bytes_sent"].toInteger() - s["bytes_received"].toInteger();
        judged += s["bytes_received"].toInteger();
        ++k;
      }
    }
    state.counters["transfers"] = summary["transfers"].toDouble();
    state.counters["failed"] = summary["failed"].toDouble();
    state.counters["bytes_judged"] = static_cast<double>(judged);
    state.counters["bytes_lost"] = static_cast<double>(lost);
    state.counters["min_share_s2u"] = minShare[0];
    state.counters["min_share_u2s"] = minShare[1];
    state.counters["cpu_of_one_core"] = cpu / wall;
    state.counters["main_thread_cpu_of_one_core"] = mainCpu / wall;
    if (capturing) {
      const double bytes = static_cast<double>(QFile(dir.filePath("run.pcapng")).size());
      state.counters["capture_mb_per_hour"] = bytes / wall * 3600 / 1e6;
      std::printf("capture: %.1f MB in %.1f s, %.0f MB per hour\n", bytes / 1e6, wall,
                  bytes / wall * 3600 / 1e6);
    }
    std::printf(
        "bars: lost %lld (0), failed %d (0), min share serial-to-usb %.4f and usb-to-serial "
        "%.4f (>= 0.99), CPU %.3f of one core (< %.2f; the runner's main thread %.3f)\n",
        static_cast<long long>(lost), summary["failed"].toInt(), minShare[0], minShare[1],
        cpu / wall, capturing ? 0.30 : 0.25, mainCpu / wall);
    if (status != cli::kExitPassed || lost != 0)
      state.SkipWithError("a transfer failed or bytes were lost");
  }
}
BENCHMARK(BM_SixteenBridgesDuplex)
    ->ArgNames({"bridges", "capture"})
    ->Args({16, 0})
    ->Args({16, 1})
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

// The same 16 bridges with RTS/CTS on both ends, while bridge 1's USB side
// stalls for 10 s from its first transfer: the bridge holds its PC back, so
// that pair's serial-to-USB transfer must end as a time-out at its limit
// (the page's: its tick limit in 40 ms ticks), and the other 15 pairs must
// keep their rate and pass. Figures: how late the held transfer's verdict
// came after its time-out, the others' lowest share of nominal, failures
// among them, CPU as a share of one core, and RSS before and after.
void BM_SixteenBridgesOneHeld(benchmark::State &state) {
  QTemporaryDir dir;
  cli::Options o;
  o.command = cli::Command::Test;
  o.virtualBridges = static_cast<int>(state.range(0));
  o.direction = cli::DirectionMode::Duplex;
  o.line.speedIndex = 5;  // 57600
  o.line.pcFlow = cli::PcFlow::RtsCts;
  o.line.bridgeFlow = true;
  o.data.kind = cli::DataSpec::Kind::Pattern;
  o.data.pattern = *transfer::ParsePattern("random:1", nullptr);
  o.data.size = 32 * 1024;
  o.durationMs = 30000;
  o.fault.kind = cli::VirtualFault::Kind::Stall;
  o.fault.stallMs = 10000;
  o.fault.at = 1;
  o.fault.bridge = 1;
  o.jsonFile = dir.filePath("run.jsonl").toStdString();

  for (auto _ : state) {
    const long rss0 = RssKiB();
    const double cpu0 = cli::ProcessCpuSeconds();
    const double main0 = ThreadCpuSeconds();
    const auto t0 = std::chrono::steady_clock::now();
    (void)cli::RunCommand(o);
    const double wall =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const double cpu = cli::ProcessCpuSeconds() - cpu0;
    const double mainCpu = ThreadCpuSeconds() - main0;
    const long rss1 = RssKiB();

    QFile f(QString::fromStdString(o.jsonFile));
    if (!f.open(QIODevice::ReadOnly)) {
      state.SkipWithError("no JSON Lines file");
      return;
    }
    transfer::TimeOutSettings page;
    page.minimumTicks = 1;
    page.pcBaud = page.bridgeBaud = 57600;
    const double limitMs = transfer::TimeOutTicks(o.data.size, page) * 40.0;
    double heldLateMs = -1;
    int othersFailed = 0;
    QJsonObject summary;
    for (const QByteArray &line : f.readAll().split('\n')) {
      const QJsonObject obj = QJsonDocument::fromJson(line).object();
      if (obj["type"].toString() == "summary") summary = obj;
      if (obj["type"].toString() != "transfer") continue;
      const bool held = obj["pair"].toString() == "vbridge1";
      if (held && obj["verdict"].toString() == "time-out" && heldLateMs < 0) {
        heldLateMs = obj["elapsed_ms"].toDouble() - limitMs;
      } else if (!held && !obj["passed"].toBool()) {
        ++othersFailed;
      }
    }
    double minShare = 1e9;
    for (const QJsonValue &p : summary["pairs"].toArray()) {
      if (p.toObject()["pair"].toString() == "vbridge1") continue;
      const QJsonObject dirs = p.toObject()["directions"].toObject();
      for (const char *d : {"serial-to-usb", "usb-to-serial"}) {
        minShare = std::min(minShare, dirs[d].toObject()["share_of_nominal"].toDouble());
      }
    }
    state.counters["held_verdict_late_ms"] = heldLateMs;
    state.counters["others_failed"] = othersFailed;
    state.counters["others_min_share"] = minShare;
    state.counters["cpu_of_one_core"] = cpu / wall;
    state.counters["main_thread_cpu_of_one_core"] = mainCpu / wall;
    state.counters["rss_before_kib"] = static_cast<double>(rss0);
    state.counters["rss_after_kib"] = static_cast<double>(rss1);
    std::printf(
        "bars: held transfer's time-out verdict %.1f ms after its limit of %.0f ms (>= 0, < 40), "
        "others failed %d (0), others' min share %.4f (>= 0.99), CPU %.3f of one core (< 0.25; "
        "the runner's main thread %.3f); RSS %ld -> %ld KiB\n",
        heldLateMs, limitMs, othersFailed, minShare, cpu / wall, mainCpu / wall, rss0, rss1);
    if (heldLateMs < 0 || heldLateMs >= 40 || othersFailed != 0 || minShare < 0.99)
      state.SkipWithError("the held pair's time-out was late or another pair suffered");
  }
}
BENCHMARK(BM_SixteenBridgesOneHeld)
    ->Arg(16)
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

// 64 bridges in duplex at 57600 for ten minutes: the process's RSS,
// sampled every 10 s, must be flat once warmed up (the first minute): the
// figures are RSS at one minute and at the end, and the largest growth
// between them per minute.
void BM_SixtyFourBridgesRss(benchmark::State &state) {
  QTemporaryDir dir;
  cli::Options o;
  o.command = cli::Command::Test;
  o.virtualBridges = 64;
  o.direction = cli::DirectionMode::Duplex;
  o.line.speedIndex = 5;  // 57600
  o.data.kind = cli::DataSpec::Kind::Pattern;
  o.data.pattern = *transfer::ParsePattern("random:1", nullptr);
  o.data.size = 1024;  // many transfers: each one's record must not stay
  o.durationMs = state.range(0) * 1000;
  o.jsonFile = dir.filePath("run.jsonl").toStdString();

  for (auto _ : state) {
    std::vector<long> samples;  // every 10 s
    QTimer sample;
    sample.setInterval(10000);
    QObject::connect(&sample, &QTimer::timeout, [&] { samples.push_back(RssKiB()); });
    sample.start();
    const double cpu0 = cli::ProcessCpuSeconds();
    const auto t0 = std::chrono::steady_clock::now();
    const int status = cli::RunCommand(o);
    const double wall =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const double cpu = cli::ProcessCpuSeconds() - cpu0;
    sample.stop();
    if (samples.size() < 8) {
      state.SkipWithError("too short a run to see the RSS after its warm-up");
      return;
    }
    const long warm = samples[5];  // at one minute
    const long last = samples.back();
    const double minutes = static_cast<double>(samples.size() - 6) / 6.0;
    state.counters["rss_at_1_min_kib"] = static_cast<double>(warm);
    state.counters["rss_at_end_kib"] = static_cast<double>(last);
    state.counters["growth_kib_per_min"] = static_cast<double>(last - warm) / minutes;
    state.counters["cpu_of_one_core"] = cpu / wall;
    std::printf("RSS every 10 s (KiB):");
    for (long kib : samples) std::printf(" %ld", kib);
    std::printf(
        "\nbars: RSS %ld KiB at 1 min, %ld KiB at the end (%.1f KiB/min after warm-up, "
        "flat), exit status %d, CPU %.3f of one core\n",
        warm, last, static_cast<double>(last - warm) / minutes, status, cpu / wall);
  }
}
BENCHMARK(BM_SixtyFourBridgesRss)->Arg(600)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

int main(int argc, char **argv) {
  QCoreApplication app(argc, argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
