#include "cli/app.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QEventLoop>
#include <QFile>
#include <QTimer>

#include <csignal>
#include <cstdio>
#include <fstream>
#include <random>

#include "cli/characterize.h"
#include "cli/results.h"
#include "cli/runner.h"
#include "cli/stations.h"
#include "cli/terminal.h"
#include "hid/descriptor_text.h"
#include "serial/comport.h"
#include "sim/virtual_backend.h"

namespace cli {
namespace {

void Print(const std::string &text) {
  std::fputs(text.c_str(), stdout);
  std::fflush(stdout);
}

int Problem(int status, const std::string &text) {
  std::fprintf(stderr, "%s: %s\n", kProgram, text.c_str());
  return status;
}

// The bytes every transfer sends; empty with *why for an unreadable file.
std::optional<std::string> LoadData(const Options &o, std::string *described, std::string *why) {
  switch (o.data.kind) {
    case DataSpec::Kind::Text:
    case DataSpec::Kind::Hex:
      *described = std::to_string(o.data.bytes.size()) + " bytes from --" +
                   (o.data.kind == DataSpec::Kind::Text ? "text" : "hex");
      return o.data.bytes;
    case DataSpec::Kind::File: {
      QFile file(QString::fromStdString(o.data.path));
      if (!file.open(QIODevice::ReadOnly)) {
        *why = "cannot read --file " + o.data.path + ": " + file.errorString().toStdString();
        return std::nullopt;
      }
      const QByteArray bytes = file.readAll();
      if (bytes.isEmpty()) {
        *why = "--file " + o.data.path + " is empty; a transfer needs at least one byte";
        return std::nullopt;
      }
      *described = std::to_string(bytes.size()) + " bytes of " + o.data.path;
      return bytes.toStdString();
    }
    case DataSpec::Kind::Pattern: {
      transfer::PatternSetting setting = o.data.pattern;
      if (setting.kind == transfer::PatternKind::Random && !setting.seedGiven) {
        std::random_device device;
        setting.seed = (static_cast<uint64_t>(device()) << 32) ^ device();
        setting.seedGiven = true;
      }
      *described = "pattern " + transfer::PatternName(setting) + ", " +
                   std::to_string(o.data.size) + " bytes";
      return transfer::MakeTestPattern(setting, o.data.size);
    }
  }
  return std::nullopt;
}

struct OpenPair {
  sim::VirtualBridgeBackend *virtualBridge = nullptr;
  std::string label;
  std::string bridgePath;
  std::string portName;
  HidDevicePtr device;
  std::unique_ptr<TComPort> port;
};

// Everything a test or sweep runs on, opened; exit status 3 (or 2) with a
// message when something is missing.
class Bench {
 public:
  explicit Bench(const Options &o)
      : options_(o), stations_(o.virtualBridges == 0, o.virtualBridges, o.vendorId) {}
  ~Bench() {
    runners_.clear();
    for (OpenPair &p : pairs_) {
      p.port.reset();
      stations_.Close(p.device);
    }
  }

  int Open() {
    if (!stations_.Problem().empty()) return Problem(kExitNoDevice, stations_.Problem());
    std::vector<BridgePort> wanted = options_.pairs;
    if (options_.virtualBridges > 0) {
      for (int i = 0; i < options_.virtualBridges; ++i) {
        wanted.push_back({"virtual:bridge" + std::to_string(i + 1), ""});
      }
    } else if (wanted.empty()) {
      if (options_.port.empty()) {
        return Problem(kExitUsage,
                       "a real bridge needs --port (the PC's serial port wired to "
                       "it); 'halvoric-cli list' shows the ports");
      }
      wanted.push_back({options_.bridge, options_.port});
    }
    for (const BridgePort &w : wanted) {
      OpenPair p;
      std::string why;
      Stations::Bridge bridge;
      p.device = stations_.Open(w.bridge, &why, &bridge);
      if (!p.device) return Problem(kExitNoDevice, why);
      p.bridgePath = bridge.info.path;
      for (size_t i = 0; i < stations_.VirtualCount(); ++i) {
        if (stations_.Virtual(i)->DevicePath() == bridge.info.path)
          p.virtualBridge = stations_.Virtual(i);
      }
      p.portName = bridge.isVirtual ? bridge.pcPort : w.port;
      p.label = bridge.isVirtual || wanted.size() == 1 ? bridge.label : bridge.label + "+" + w.port;
      p.port = OpenPort(p.portName, options_.line, &why);
      if (!p.port) {
        stations_.Close(p.device);
        return Problem(kExitNoDevice, why);
      }
      pairs_.push_back(std::move(p));
    }
    for (OpenPair &p : pairs_) {
      runners_.push_back(std::make_unique<PairRunner>(p.label, p.device, p.port.get()));
    }
    // Bounded wait for every read thread to have its connection open.
    QEventLoop loop;
    QTimer poll;
    poll.setInterval(1);
    const auto until = transfer::Clock::now() + std::chrono::seconds(5);
    QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
      bool ready = true;
      for (auto &r : runners_) ready = ready && r->ReaderReady();
      if (ready || transfer::Clock::now() >= until) loop.quit();
    });
    poll.start();
    loop.exec();
    return kExitPassed;
  }

  // Sets the line on every pair; empty or what failed.
  std::string Configure(const LineSettings &line) {
    for (auto &r : runners_) r->WaitIdle();
    for (OpenPair &p : pairs_) {
      std::string why;
      if (!ApplyLine(*p.port, line, &why) || !ConfigureBridge(*p.device, line, &why)) {
        return p.label + ": " + why;
      }
    }
    return {};
  }

  std::vector<OpenPair> &Pairs() { return pairs_; }
  std::vector<std::unique_ptr<PairRunner>> &Runners() { return runners_; }

 private:
  const Options &options_;
  Stations stations_;
  std::vector<OpenPair> pairs_;
  std::vector<std::unique_ptr<PairRunner>> runners_;
};

// Collects the records of a run, prints failures and progress, streams JSON.
class Reporter {
 public:
  explicit Reporter(const Options &o) : progress_(StdoutIsTerminal()) {
    if (!o.jsonFile.empty()) {
      json_.open(o.jsonFile, std::ios::binary | std::ios::trunc);
      if (!json_) jsonProblem_ = "cannot write --json " + o.jsonFile;
    }
  }
  const std::string &Problem() const { return jsonProblem_; }

  void Add(TransferRecord r) {
    r.index = records_.size() + 1;
    if (r.outcome != transfer::Outcome::Success && r.outcome != transfer::Outcome::Stopped) {
      ClearProgress();
      Print(FailureText(r));
    }
    if (json_.is_open()) json_ << TransferJson(r) << "\n" << std::flush;
    records_.push_back(std::move(r));
  }
  void AddLine(const std::string &jsonLine) {
    if (json_.is_open()) json_ << jsonLine << "\n" << std::flush;
  }

  void ShowProgress(double wallS) {
    if (!progress_) return;
    const Stats s = Summarise(records_);
    const double received =
        static_cast<double>(s.serialToUsb.bytesReceived + s.usbToSerial.bytesReceived);
    char line[160];
    std::snprintf(line, sizeof line, "\r\033[K%7.1f s  %zu passed  %zu failed  %.0f B/s", wallS,
                  s.byOutcome[0], s.Failed(), wallS > 0 ? received / wallS : 0.0);
    Print(line);
    shown_ = true;
  }
  void ClearProgress() {
    if (shown_) Print("\r\033[K");
    shown_ = false;
  }

  const std::vector<TransferRecord> &Records() const { return records_; }

 private:
  bool progress_;
  bool shown_ = false;
  std::ofstream json_;
  std::string jsonProblem_;
  std::vector<TransferRecord> records_;
};

std::string Timestamp() {
  return QDateTime::currentDateTimeUtc().toString(Qt::ISODate).toStdString();
}

bool WriteFile(const std::string &path, const std::string &text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  return static_cast<bool>(out);
}

// Runs one plan on every pair until all are done or a termination signal
// comes; returns the signal (0 without).
int RunPlan(Bench &bench, Reporter &reporter, const Options &o, const Plan &plan,
            const std::string &cell, const transfer::Clock::time_point runStart) {
  QEventLoop loop;
  Pump pump;
  int signal = 0;
  bool stopping = false;
  std::vector<std::unique_ptr<PairRunner>> &runners = bench.Runners();
  size_t finished = 0;
  std::vector<QMetaObject::Connection> links;
  for (size_t k = 0; k < runners.size(); ++k) {
    auto &runner = runners[k];
    sim::VirtualBridgeBackend *vb = bench.Pairs()[k].virtualBridge;
    runner->OnStarted = [&o, vb](transfer::Direction direction, uint64_t number) {
      if (vb == nullptr || o.fault.kind == VirtualFault::Kind::None || number != o.fault.at) return;
      const sim::Direction line = direction == transfer::Direction::SerialToUsb
                                      ? sim::Direction::SerialToUsb
                                      : sim::Direction::UsbToSerial;
      switch (o.fault.kind) {
        case VirtualFault::Kind::Drop:
          vb->Model().DropNextByte(line);
          break;
        case VirtualFault::Kind::Corrupt:
          vb->Model().CorruptNextByte(line);
          break;
        case VirtualFault::Kind::BadReport:
          vb->Model().SendBadReport(255);
          break;
        case VirtualFault::Kind::Overflow:
          vb->Model().SendOverflowNotice();
          break;
        case VirtualFault::Kind::Stall:
          vb->Model().StallUsb(std::chrono::milliseconds(o.fault.stallMs));
          break;
        case VirtualFault::Kind::None:
          break;
      }
    };
    runner->OnFinished = [&, baud = plan.baud](const transfer::TransferResult &result,
                                               const PairRunner &r) {
      const double startedS = std::chrono::duration<double>(result.started - runStart).count();
      TransferRecord rec = MakeRecord(result, 0, r.Label(), baud, startedS);
      rec.cell = cell;
      const bool failed =
          rec.outcome != transfer::Outcome::Success && rec.outcome != transfer::Outcome::Stopped;
      reporter.Add(std::move(rec));
      if (failed && o.stopOnFailure && !stopping) {
        stopping = true;
        for (auto &other : runners) other->StopAll();
      }
    };
    links.push_back(QObject::connect(runner.get(), &PairRunner::Finished, &loop, [&] {
      if (++finished == runners.size()) loop.quit();
    }));
    pump.Add(runner.get());
  }
  TerminationWatcher watcher;
  QObject::connect(&watcher, &TerminationWatcher::Terminated, &loop, [&](int signo) {
    if (signal == 0) signal = signo;
    stopping = true;
    for (auto &r : runners) r->StopAll();
  });
  QTimer progress;
  progress.setInterval(250);
  QObject::connect(&progress, &QTimer::timeout, &loop, [&] {
    reporter.ShowProgress(std::chrono::duration<double>(transfer::Clock::now() - runStart).count());
  });
  progress.start();
  pump.Start();
  for (auto &r : runners) r->Run(plan);
  if (finished < runners.size()) loop.exec();
  pump.Stop();
  for (auto &r : runners) {
    r->OnFinished = nullptr;
    r->OnStarted = nullptr;
  }
  for (const auto &l : links) QObject::disconnect(l);
  reporter.ClearProgress();
  return signal;
}

int ExitStatus(const Stats &total, int signal) {
  if (total.Failed() > 0) return kExitFailed;
  if (signal == SIGINT) return 130;
  if (signal == SIGTERM) return 143;
  return kExitPassed;
}

const char *SignalName(int signal) {
  return signal == SIGINT ? "SIGINT" : signal == SIGTERM ? "SIGTERM" : "";
}

int RunTests(const Options &o) {
  std::string described, why;
  const auto data = LoadData(o, &described, &why);
  if (!data) return Problem(kExitUsage, why);
  Reporter reporter(o);
  if (!reporter.Problem().empty()) return Problem(kExitUsage, reporter.Problem());
  Bench bench(o);
  if (const int status = bench.Open(); status != kExitPassed) return status;

  Plan plan;
  plan.direction = o.direction;
  plan.data = *data;
  plan.count = o.count.value_or(1);
  plan.durationMs = o.durationMs;
  plan.intervalMs = o.intervalMs;
  plan.timeoutMs = o.timeoutMs;

  std::string pairs;
  for (const OpenPair &p : bench.Pairs()) {
    pairs +=
        (pairs.empty() ? "" : ", ") + p.label + " (" + p.bridgePath + " and " + p.portName + ")";
  }
  Print(std::string(o.command == Command::Sweep ? "Sweep" : "Test") + " of " + pairs + ": " +
        DirectionModeName(o.direction) + ", " + described + "\n");

  const auto runStart = transfer::Clock::now();
  int signal = 0;
  std::vector<SweepCell> cells;
  if (o.command == Command::Test) {
    plan.baud = kSpeedBauds[o.line.speedIndex];
    if (const std::string problem = bench.Configure(o.line); !problem.empty()) {
      return Problem(kExitNoDevice, problem);
    }
    signal = RunPlan(bench, reporter, o, plan, "", runStart);
  } else {
    for (int speed : o.speeds) {
      for (PcFlow pc : o.pcFlows) {
        for (bool bridgeFlow : o.bridgeFlows) {
          for (int limit : o.bufferLimits) {
            if (signal != 0) break;
            SweepCell cell;
            cell.line = {speed, pc, bridgeFlow, limit};
            cell.label = DescribeLine(cell.line);
            const size_t before = reporter.Records().size();
            cell.problem = bench.Configure(cell.line);
            if (cell.problem.empty()) {
              plan.baud = kSpeedBauds[speed];
              signal = RunPlan(bench, reporter, o, plan, cell.label, runStart);
            } else {
              std::fprintf(stderr, "%s: %s: %s\n", kProgram, cell.label.c_str(),
                           cell.problem.c_str());
            }
            const std::vector<TransferRecord> mine(reporter.Records().begin() + before,
                                                   reporter.Records().end());
            cell.stats = Summarise(mine);
            reporter.AddLine(CellJson(cell));
            cells.push_back(std::move(cell));
          }
        }
      }
    }
  }
  const double wallS = std::chrono::duration<double>(transfer::Clock::now() - runStart).count();

  // Summary: per pair when there are several, then the total.
  const auto &records = reporter.Records();
  std::vector<std::pair<std::string, Stats>> perPair;
  for (const OpenPair &p : bench.Pairs()) {
    std::vector<TransferRecord> mine;
    for (const TransferRecord &r : records) {
      if (r.pair == p.label) mine.push_back(r);
    }
    perPair.emplace_back(p.label, Summarise(mine));
  }
  const Stats total = Summarise(records);
  for (const OpenPair &p : bench.Pairs()) {
    if (const uint64_t dropped = p.device->DroppedInputReports(); dropped > 0) {
      std::fprintf(stderr,
                   "%s: %s: %llu input reports were dropped because the host's queue of %d was "
                   "full (this machine read them too late)\n",
                   kProgram, p.label.c_str(), static_cast<unsigned long long>(dropped),
                   p.device->NumInputBuffers());
    }
  }
  const int status = ExitStatus(total, signal);
  std::string text;
  if (signal != 0)
    text += std::string("Interrupted by ") + SignalName(signal) + "; the summary so far:\n";
  if (o.command == Command::Sweep) text += "\n" + SweepMatrix(cells) + "\n";
  if (perPair.size() > 1) {
    for (const auto &[label, stats] : perPair) text += SummaryText("Pair " + label, stats, wallS);
  }
  text += SummaryText("Summary", total, wallS);
  Print(text);
  reporter.AddLine(SummaryJson(total, perPair, wallS, status, SignalName(signal)));

  if (!o.junitFile.empty()) {
    std::vector<JUnitCase> cases;
    if (o.command == Command::Sweep) {
      for (const OpenPair &p : bench.Pairs()) {
        for (const SweepCell &c : cells) {
          SweepCell mine = c;
          std::vector<TransferRecord> rs;
          for (const TransferRecord &r : records) {
            if (r.pair == p.label && r.cell == c.label) rs.push_back(r);
          }
          mine.stats = Summarise(rs);
          cases.push_back(CaseOf(mine, p.label));
        }
      }
    } else {
      for (const TransferRecord &r : records) cases.push_back(CaseOf(r));
    }
    if (!WriteFile(o.junitFile, JUnitXml(cases, Timestamp(), HostName()))) {
      std::fprintf(stderr, "%s: cannot write --junit %s\n", kProgram, o.junitFile.c_str());
    }
  }
  return status;
}

int RunList(const Options &o) {
  Stations stations(true, o.virtualBridges, o.vendorId);
  if (!stations.Problem().empty()) return Problem(kExitNoDevice, stations.Problem());
  Print(o.listJson ? ListJson(stations) : ListText(stations));
  return kExitPassed;
}

int RunDescribe(const Options &o) {
  Stations stations(o.virtualBridges == 0, o.virtualBridges, o.vendorId);
  if (!stations.Problem().empty()) return Problem(kExitNoDevice, stations.Problem());
  std::string why;
  Stations::Bridge bridge;
  HidDevicePtr device = stations.Open(o.virtualBridges > 0 ? "first" : o.bridge, &why, &bridge);
  if (!device) return Problem(kExitNoDevice, why);
  stations.Close(device);
  const std::vector<uint8_t> bytes = stations.Descriptor(bridge, &why);
  if (bytes.empty()) return Problem(kExitNoDevice, why);
  Print("Bridge " + bridge.info.path + " (\"" + bridge.info.product + "\", serial " +
        bridge.info.serialNumber + ")\n" + hid::DescribeReportDescriptor(bytes));
  return kExitPassed;
}

}  // namespace

int RunCommand(const Options &options) {
  switch (options.command) {
    case Command::List:
      return RunList(options);
    case Command::Describe:
      return RunDescribe(options);
    case Command::Characterize:
      return RunCharacterize(options);
    case Command::Test:
    case Command::Sweep:
      return RunTests(options);
  }
  return kExitUsage;
}

}  // namespace cli
