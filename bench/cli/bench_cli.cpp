// halvoric-cli's own load: 16 virtual bridges tested in duplex at 57600 baud
// for 30 s in one process. Every byte is judged by the transfer engine; the
// figures are the bytes lost, each pair's rate per direction against the
// nominal baud / 10, and the CPU the whole process used (getrusage) as a
// share of one core. Bars: nothing lost, every direction >= 0.99 of its
// nominal rate, CPU < 0.25 of one core. The second run records a capture of
// both wires (--capture) as well: CPU < 0.30 of one core, and the file's
// size per hour of such a run.
#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>

#include <chrono>
#include <cstdio>

#include "cli/app.h"
#include "cli/options.h"
#include "cli/terminal.h"

namespace {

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
    const auto t0 = std::chrono::steady_clock::now();
    const int status = cli::RunCommand(o);
    const double wall =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const double cpu = cli::ProcessCpuSeconds() - cpu0;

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
    if (capturing) {
      const double bytes = static_cast<double>(QFile(dir.filePath("run.pcapng")).size());
      state.counters["capture_mb_per_hour"] = bytes / wall * 3600 / 1e6;
      std::printf("capture: %.1f MB in %.1f s, %.0f MB per hour\n", bytes / 1e6, wall,
                  bytes / wall * 3600 / 1e6);
    }
    std::printf(
        "bars: lost %lld (0), failed %d (0), min share serial-to-usb %.4f and usb-to-serial "
        "%.4f (>= 0.99), CPU %.3f of one core (< %.2f)\n",
        static_cast<long long>(lost), summary["failed"].toInt(), minShare[0], minShare[1],
        cpu / wall, capturing ? 0.30 : 0.25);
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

}  // namespace

int main(int argc, char **argv) {
  QCoreApplication app(argc, argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
