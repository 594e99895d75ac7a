// The virtual bridge's timing as halvoric-cli measures it: 1, 16 and 64
// virtual bridges tested in duplex at 57600 baud for 30 s in one process
// (--seconds=N for another length, --size=N for the transfer size). The
// figures are the runner's own statistics: the time from send start to the
// first byte (median and 95th percentile over every transfer of every pair,
// per direction), each direction's lowest share of the nominal baud / 10,
// the bytes lost, the CPU the whole process used as a share of one core and
// its wake-ups per second (voluntary context switches of all its threads).
// Bars: first byte median <= 2.5 ms for 1 and 16 bridges, share >= 0.99,
// nothing lost, CPU < 0.25 of one core for 16 bridges and < 1 for 64.
#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "cli/app.h"
#include "cli/options.h"
#include "cli/terminal.h"

namespace {

int64_t g_seconds = 30;
int64_t g_size = 4096;  // 0.7 s on the wire at 57600: about 40 transfers a pair and way

long ContextSwitches() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return u.ru_nvcsw;
}

// Nearest rank, as the runner's statistics take it.
double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t rank = static_cast<size_t>(p * static_cast<double>(v.size()) + 0.999999);
  rank = std::clamp<size_t>(rank, 1, v.size());
  return v[rank - 1];
}

void BM_FrameDelivery(benchmark::State &state) {
  QTemporaryDir dir;
  cli::Options o;
  o.command = cli::Command::Test;
  o.virtualBridges = static_cast<int>(state.range(0));
  o.direction = cli::DirectionMode::Duplex;
  o.line.speedIndex = 5;  // 57600
  o.data.kind = cli::DataSpec::Kind::Pattern;
  o.data.pattern = *transfer::ParsePattern("random:1", nullptr);
  o.data.size = static_cast<size_t>(g_size);
  o.durationMs = g_seconds * 1000;
  o.jsonFile = dir.filePath("run.jsonl").toStdString();

  for (auto _ : state) {
    const double cpu0 = cli::ProcessCpuSeconds();
    const long switches0 = ContextSwitches();
    const auto t0 = std::chrono::steady_clock::now();
    const int status = cli::RunCommand(o);
    const double wall =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const double cpu = cli::ProcessCpuSeconds() - cpu0;
    const long switches = ContextSwitches() - switches0;

    QFile f(QString::fromStdString(o.jsonFile));
    if (!f.open(QIODevice::ReadOnly)) {
      state.SkipWithError("no JSON Lines file");
      return;
    }
    // Every transfer's first byte, per direction, from its own record.
    std::vector<double> first[2];
    QJsonObject summary;
    for (const QByteArray &line : f.readAll().split('\n')) {
      const QJsonObject obj = QJsonDocument::fromJson(line).object();
      const QString type = obj["type"].toString();
      if (type == "summary") summary = obj;
      if (type != "transfer" || !obj["first_byte_ms"].isDouble()) continue;
      first[obj["direction"].toString() == "usb-to-serial" ? 1 : 0].push_back(
          obj["first_byte_ms"].toDouble());
    }
    double minShare[2] = {1e9, 1e9};
    qint64 lost = 0;
    for (const QJsonValue &p : summary["pairs"].toArray()) {
      const QJsonObject dirs = p.toObject()["directions"].toObject();
      int k = 0;
      for (const char *d : {"serial-to-usb", "usb-to-serial"}) {
        const QJsonObject s = dirs[d].toObject();
        minShare[k] = std::min(minShare[k], s["share_of_nominal"].toDouble());
        lost += s["bytes_sent"].toInteger() - s["bytes_received"].toInteger();
        ++k;
      }
    }
    const char *names[2] = {"s2u", "u2s"};
    for (int k = 0; k < 2; ++k) {
      state.counters[std::string("first_median_ms_") + names[k]] = Percentile(first[k], 0.5);
      state.counters[std::string("first_p95_ms_") + names[k]] = Percentile(first[k], 0.95);
      state.counters[std::string("min_share_") + names[k]] = minShare[k];
    }
    state.counters["transfers"] = summary["transfers"].toDouble();
    state.counters["failed"] = summary["failed"].toDouble();
    state.counters["bytes_lost"] = static_cast<double>(lost);
    state.counters["cpu_of_one_core"] = cpu / wall;
    state.counters["wakeups_per_s"] = static_cast<double>(switches) / wall;
    std::printf(
        "%d bridges: first byte median/p95 serial-to-usb %.2f/%.2f ms, usb-to-serial "
        "%.2f/%.2f ms (%zu, %zu transfers); min share %.4f / %.4f; lost %lld; failed %d; "
        "CPU %.3f of one core; %.0f wake-ups/s\n",
        o.virtualBridges, Percentile(first[0], 0.5), Percentile(first[0], 0.95),
        Percentile(first[1], 0.5), Percentile(first[1], 0.95), first[0].size(), first[1].size(),
        minShare[0], minShare[1], static_cast<long long>(lost), summary["failed"].toInt(),
        cpu / wall, static_cast<double>(switches) / wall);
    std::fflush(stdout);
    if (status != cli::kExitPassed || lost != 0)
      state.SkipWithError("a transfer failed or bytes were lost");
  }
}
BENCHMARK(BM_FrameDelivery)
    ->Arg(1)
    ->Arg(16)
    ->Arg(64)
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

}  // namespace

int main(int argc, char **argv) {
  QCoreApplication app(argc, argv);
  // Own options first; the rest are Google Benchmark's.
  int kept = 1;
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--seconds=", 10) == 0) {
      g_seconds = std::max<int64_t>(1, std::strtoll(argv[i] + 10, nullptr, 10));
    } else if (std::strncmp(argv[i], "--size=", 7) == 0) {
      g_size = std::max<int64_t>(1, std::strtoll(argv[i] + 7, nullptr, 10));
    } else {
      argv[kept++] = argv[i];
    }
  }
  argc = kept;
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
