/*
 * Runs the program's commands and turns each outcome into the process's exit status. For a test or
 * a sweep, RunTests checks the report targets and loads the data before Bench opens bridges and
 * ports, sets the line through Bench::Configure, and then lets RunPlan drive the pair runners on a
 * Qt event loop. The runners' callbacks turn a finished transfer into a record that goes first to
 * Reporter, which numbers it, and then to the capture. After the last plan the statistics become
 * the summary, the JUnit file and the last JSON line, in an order that lets the status written
 * there tell of earlier file failures. The list, describe and hid commands are short and use
 * Stations directly, without Bench or Reporter.
 */
#include "cli/app.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QEventLoop>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTimer>

#include <array>
#include <atomic>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <thread>

#include "cli/capturing.h"
#include "cli/characterize.h"
#include "cli/replay.h"
#include "cli/results.h"
#include "cli/runner.h"
#include "cli/stations.h"
#include "cli/terminal.h"
#include "engine/capturerecorder.h"
#include "engine/crc32c.h"
#include "engine/datafiles.h"
#include "halvoric/version.h"
#include "hid/descriptor_text.h"
#include "serial/comport.h"
#include "sim/virtual_backend.h"

namespace cli {
namespace {

// Flushes at once because the progress line ends without a newline and would otherwise stay in
// stdout's buffer.
void Print(const std::string &text) {
  std::fputs(text.c_str(), stdout);
  std::fflush(stdout);
}

// Hands back the status it was given, so that a caller can tell the problem and leave in one
// statement.
int Problem(int status, const std::string &text) {
  std::fprintf(stderr, "%s: %s\n", kProgram, text.c_str());
  return status;
}

// The bytes every transfer sends; empty with *why for an unreadable file.
std::string HexOf(const std::string &bytes) {
  std::string out;
  // Two digits and the terminating zero need three of the four bytes. The cast to unsigned char
  // below keeps it so: a negative char would be widened to eight digits and cut off. The bytes of
  // "A\n" become "41 0A".
  char two[4];
  for (const char c : bytes) {
    std::snprintf(two, sizeof two, "%02X", static_cast<unsigned char>(c));
    out += (out.empty() ? "" : " ") + std::string(two);
  }
  return out;
}

// *source: what the data is, for the records; *pattern: the pattern's
// setting (for a pattern), from which each transfer goes on.
std::optional<std::string> LoadData(const Options &o, std::string *described, std::string *why,
                                    Properties *source, transfer::PatternSetting *pattern) {
  // Each kind fills *described for the headline and *source for the records. Nullopt with *why
  // comes from the file branch; *pattern is written by the pattern branch alone, so the caller
  // must look at the kind before using it.
  switch (o.data.kind) {
    case DataSpec::Kind::Text:
    case DataSpec::Kind::Hex:
      *described = std::to_string(o.data.bytes.size()) + " bytes from --" +
                   (o.data.kind == DataSpec::Kind::Text ? "text" : "hex");
      *source = {{"data", o.data.kind == DataSpec::Kind::Text ? "text" : "hex"},
                 {o.data.kind == DataSpec::Kind::Text ? "data_text" : "data_hex",
                  o.data.kind == DataSpec::Kind::Text ? o.data.bytes : HexOf(o.data.bytes)},
                 {"data_size", std::to_string(o.data.bytes.size())}};
      return o.data.bytes;
    case DataSpec::Kind::File: {
      std::string reason;
      std::optional<std::string> bytes =
          transfer::ReadBoundedFile(o.data.path, kMaxFileBytes, &reason);
      if (!bytes) {
        *why = "cannot read --file " + SafeText(o.data.path) + ": " + reason;
        return std::nullopt;
      }
      // An empty file is refused here rather than later, before any device has been opened.
      if (bytes->empty()) {
        *why = "--file " + o.data.path + " is empty; a transfer needs at least one byte";
        return std::nullopt;
      }
      *described = std::to_string(bytes->size()) + " bytes of " + o.data.path;
      *source = {{"data", "file"},
                 {"data_file", o.data.path},
                 {"data_size", std::to_string(bytes->size())}};
      return bytes;
    }
    case DataSpec::Kind::Pattern: {
      // Works on a copy because the options are const. The copy with its final seed makes the data
      // and goes out through *pattern, so that later transfers continue from the same setting.
      transfer::PatternSetting setting = o.data.pattern;
      if (setting.kind == transfer::PatternKind::Random && !setting.seedGiven) {
        std::random_device device;
        // Two draws make one 64-bit seed: one is shifted into the upper 32 bits, the other fills
        // the lower 32. This happens once per run, and a seed given by the user is left alone.
        setting.seed = (static_cast<uint64_t>(device()) << 32) ^ device();
        setting.seedGiven = true;
      }
      *described = "pattern " + transfer::PatternName(setting) + ", " +
                   std::to_string(o.data.size) + " bytes";
      *source = {{"data", "pattern"},
                 {"data_pattern", transfer::PatternName(setting)},
                 {"data_size", std::to_string(o.data.size)}};
      // The seed is recorded whether it was given or drawn, so that a run with random data can be
      // repeated from its records.
      if (setting.kind == transfer::PatternKind::Random)
        source->push_back({"data_seed", std::to_string(setting.seed)});
      *pattern = setting;
      return transfer::MakeTestPattern(setting, o.data.size);
    }
  }
  return std::nullopt;
}

// The /dev/serial/by-id name of a port, which stays when it is plugged in
// again elsewhere; empty where there is none.
std::string SerialById(const std::string &port) {
  namespace fs = std::filesystem;
  std::error_code ec;
  // Takes both forms of a port name: "ttyUSB0" becomes "/dev/ttyUSB0", while a name that starts
  // with a slash stays as it is.
  const std::string path = port.starts_with("/") ? port : "/dev/" + port;
  // Both sides of the comparison are resolved to the real device file, so a port given through a
  // symbolic link is matched too. A port that does not exist sets ec and gives the empty name.
  const fs::path target = fs::canonical(path, ec);
  if (ec) return {};
  // With ec passed in, a missing by-id directory yields the end iterator instead of an exception,
  // and the loop simply does not run.
  for (const fs::directory_entry &e : fs::directory_iterator("/dev/serial/by-id", ec)) {
    // A separate error code per entry lets a dangling link be passed over without ending the
    // search.
    std::error_code ec2;
    if (fs::canonical(e.path(), ec2) == target && !ec2) return e.path().string();
  }
  return {};
}

// The report files are checked before anything runs: each can be written,
// none is the data file, and they are not one file.
std::string CheckReportTargets(const Options &o) {
  // Pairing the option's name with its path lets one loop check both files and still name the
  // right option in the message. An empty path means that the option was not given.
  const std::pair<const char *, const std::string *> targets[] = {{"--json", &o.jsonFile},
                                                                  {"--junit", &o.junitFile}};
  for (const auto &[option, path] : targets) {
    if (path->empty()) continue;
    const std::string head = std::string("cannot write ") + option + " " + SafeText(*path) + ": ";
    if (const std::string why = transfer::CheckWriteTarget(*path); !why.empty()) return head + why;
    // Matters for file data alone: the report would replace the very bytes that the test sends.
    if (o.data.kind == DataSpec::Kind::File && transfer::SameFile(*path, o.data.path)) {
      return head + "it is the data file of --file; it would be overwritten";
    }
  }
  // This needs both paths, so it stands after the loop. Two spellings of one file are a matter for
  // SameFile, which is why the strings are not compared here.
  if (!o.jsonFile.empty() && !o.junitFile.empty() && transfer::SameFile(o.jsonFile, o.junitFile)) {
    return "--json " + o.jsonFile + " and --junit " + o.junitFile + " are one file";
  }
  return {};
}

// One bridge and the PC serial port tested with it. The pair owns the port; virtualBridge points
// into the bench's Stations and stays null for a real bridge. Its place in the bench's list is the
// index k that the runners, CaptureVerdict and Reopen share.
struct OpenPair {
  sim::VirtualBridgeBackend *virtualBridge = nullptr;
  hid::DeviceInfo info;
  std::string label;
  std::string bridgePath;
  std::string portName;
  HidDevicePtr device;
  std::unique_ptr<TComPort> port;
  // Both numbers stay -1 unless OpenCapture gives the pair its interfaces.
  int usbInterface = -1;  // in the capture
  int serialInterface = -1;
};

// Everything a test or sweep runs on, opened; exit status 3 (or 2) with a
// message when something is missing.
class Bench {
 public:
  // `stopped` is asked between the steps of opening and setting up: true
  // ends them at once.
  Bench(const Options &o, std::function<bool()> stopped)
      : options_(o),
        stopped_(std::move(stopped)),
        stations_(o.virtualBridges == 0, o.virtualBridges, o.vendorId) {}
  // The order matters. The runners hold plain pointers to the ports and use the devices, so they
  // go first. CloseCapture then takes the taps off while the current devices and ports still
  // exist, and after that the ports are destroyed and the devices given back to stations_, which
  // outlives this body.
  ~Bench() {
    runners_.clear();
    for (HidDevicePtr &d : retired_) stations_.Close(d);
    CloseCapture();
    for (OpenPair &p : pairs_) {
      p.port.reset();
      stations_.Close(p.device);
    }
  }

  // Works out the wanted pairs, opens them, starts the capture and makes the runners, in that
  // order. When a later pair fails, the earlier ones are already in pairs_ and the destructor
  // closes them.
  int Open() {
    if (!stations_.Problem().empty()) return Problem(kExitNoDevice, stations_.Problem());
    std::vector<BridgePort> wanted = options_.pairs;
    if (options_.virtualBridges > 0) {
      // Virtual bridges take the place of any pairs in the options. Two of them give
      // "virtual:bridge1" and "virtual:bridge2", with an empty port because the simulated bridge
      // brings its own.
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
      // An interruption is not a failure of opening. RunTests goes on with the pairs opened so
      // far, runs nothing on them, and lets the signal decide the exit status.
      if (stopped_()) return kExitPassed;
      OpenPair p;
      std::string why;
      Stations::Bridge bridge;
      p.device = stations_.Open(w.bridge, &why, &bridge);
      if (!p.device) return Problem(kExitNoDevice, why);
      p.bridgePath = bridge.info.path;
      p.info = bridge.info;
      // Finds the simulation behind the opened bridge by its device path. Without this pointer no
      // fault could be injected into the pair.
      for (size_t i = 0; i < stations_.VirtualCount(); ++i) {
        if (stations_.Virtual(i)->DevicePath() == bridge.info.path)
          p.virtualBridge = stations_.Virtual(i);
      }
      p.portName = bridge.isVirtual ? bridge.pcPort : w.port;
      // Several real bridges get their port added to the label, as in "X+/dev/ttyUSB0" for a
      // bridge labelled X. The label is the key of the statistics, identities and units in
      // Reporter, so two pairs sharing one would be counted together.
      p.label = bridge.isVirtual || wanted.size() == 1 ? bridge.label : bridge.label + "+" + w.port;
      p.port = OpenPort(p.portName, options_.line, &why);
      if (!p.port) {
        // The pair is not in pairs_ yet, so the destructor would not find this device; it has to
        // be given back here.
        stations_.Close(p.device);
        return Problem(kExitNoDevice, why);
      }
      pairs_.push_back(std::move(p));
    }
    // The taps are set before the runners exist, so that the capture also sees what their read
    // threads take in first.
    if (const int status = OpenCapture(); status != kExitPassed) return status;
    for (OpenPair &p : pairs_) {
      // One runner per pair in the same order, so that runners_[k] belongs to pairs_[k]. The port
      // is passed as a plain pointer and stays owned by the pair.
      runners_.push_back(std::make_unique<PairRunner>(p.label, p.device, p.port.get()));
    }
    // Bounded wait for every read thread to have its connection open.
    QEventLoop loop;
    QTimer poll;
    poll.setInterval(1);
    // Five seconds is the limit for the wait, not a condition for success: when it passes, or a
    // signal comes, the loop ends and Open still reports success.
    const auto until = transfer::Clock::now() + std::chrono::seconds(5);
    QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
      bool ready = true;
      for (auto &r : runners_) ready = ready && r->ReaderReady();
      if (ready || stopped_() || transfer::Clock::now() >= until) loop.quit();
    });
    poll.start();
    loop.exec();
    return kExitPassed;
  }

  // The bridge of pair k again after it was unplugged: opened and set to
  // the run's line; null with *why while it is not back. The old device is
  // given back at the end.
  HidDevicePtr Reopen(size_t k, std::string *why) {
    // The pair keeps its old device until the new one is both open and configured. A failed
    // attempt therefore changes nothing, and it can be repeated while the bridge is still away.
    OpenPair &p = pairs_[k];
    HidDevicePtr device = stations_.Open(p.bridgePath, why);
    if (!device) return nullptr;
    // A bridge that has been away needs its line again; line_ is what the last Configure was asked
    // for.
    if (!ConfigureBridge(*device, line_, why)) {
      stations_.Close(device);
      return nullptr;
    }
    // The old device is only set aside here. The destructor gives it back after the runners are
    // gone.
    retired_.push_back(std::move(p.device));
    p.device = device;
    return device;
  }

  // Sets the line on every pair; empty or what failed.
  std::string Configure(const LineSettings &line) {
    // Remembered before anything is set, so that Reopen gives a returning bridge the line of the
    // current cell and not that of the one before.
    line_ = line;
    // The runners use the ports and devices that are about to get new settings, so they are waited
    // for first.
    for (auto &r : runners_) r->WaitIdle();
    // The counter moves only under this fault, because the kind is tested first. With at = 3 the
    // first two set-ups pass, and from the third on the commands are refused, since nothing here
    // takes the refusal back.
    if (options_.fault.kind == VirtualFault::Kind::RefuseCommands &&
        ++setUps_ >= options_.fault.at) {
      for (OpenPair &p : pairs_) {
        if (p.virtualBridge != nullptr) p.virtualBridge->Model().SetRefuseFeatureReports(true);
      }
    }
    for (OpenPair &p : pairs_) {
      // An interruption also comes back as a non-empty text. Callers ask for the signal as well,
      // to tell it from a line that could not be set.
      if (stopped_()) return p.label + ": set-up interrupted";
      std::string why;
      // The PC's port comes before the bridge, and a port that refuses leaves the bridge
      // untouched. The first failing pair ends the set-up, so pairs after it keep their former
      // line.
      if (!ApplyLine(*p.port, line, &why) || !ConfigureBridge(*p.device, line, &why, stopped_)) {
        return p.label + ": " + why;
      }
    }
    return {};
  }

  std::vector<OpenPair> &Pairs() { return pairs_; }
  std::vector<std::unique_ptr<PairRunner>> &Runners() { return runners_; }

  // --capture: the verdict of a finished transfer of pair k.
  void CaptureVerdict(size_t k, const TransferRecord &r) {
    if (!recorder_) return;
    const OpenPair &p = pairs_[k];
    // A stopped transfer is neither passed nor failed, so it is kept out of the capture's
    // failures.
    const bool failed = !Passed(r) && r.outcome != transfer::Outcome::Stopped;
    // Stays -1 for an outcome with no closing side, such as a stopped transfer. For the three
    // outcomes below it is the receiving side: USB for serial to USB, the serial port for the
    // other way.
    int closing = -1;
    if (r.outcome == transfer::Outcome::Success || r.outcome == transfer::Outcome::Mismatch ||
        r.outcome == transfer::Outcome::BadReport) {
      closing =
          r.direction == transfer::Direction::SerialToUsb ? p.usbInterface : p.serialInterface;
    }
    recorder_->Verdict(closing, p.serialInterface, VerdictComment(r, pairs_.size() > 1),
                       TransferJson(r), failed);
  }

  // Writes the rest of the capture; false (and told) when the file failed.
  bool CloseCapture() {
    // Can be called twice: RunTests closes the capture before the summary, and the destructor's
    // later call finds no recorder and returns true.
    if (!recorder_) return true;
    for (OpenPair &p : pairs_) {
      // The taps come off before the recorder is closed and released, so that no report or serial
      // byte is handed to it afterwards.
      if (p.device) p.device->SetReportTap(nullptr);
      if (p.port) p.port->SetTap(nullptr);
    }
    const std::string problem = recorder_->Close();
    recorder_.reset();
    if (problem.empty()) return true;
    std::fprintf(stderr, "%s: %s\n", kProgram, problem.c_str());
    return false;
  }

 private:
  // One USB and one serial interface per pair, tapped from here on (the
  // bridge's configuration commands included).
  int OpenCapture() {
    if (options_.captureFile.empty()) return kExitPassed;
    capture::RecorderOptions ro;
    ro.userAppl = kVersionText;
    ro.ringSeconds = options_.captureFailuresS;
    std::string why;
    recorder_ = capture::Recorder::Create(options_.captureFile, ro, &why);
    if (!recorder_) return Problem(kExitUsage, why);
    // The serial interface is registered with one baud rate before any line is set. A sweep starts
    // with its first speed, so that one is used; this needs a non-empty speed list.
    const int speed =
        options_.command == Command::Sweep ? options_.speeds.front() : options_.line.speedIndex;
    for (OpenPair &p : pairs_) {
      // The numbers returned here are kept in the pair: the taps below are made from them, and
      // CaptureVerdict names the interfaces by them.
      p.usbInterface = recorder_->AddBridge(p.label, p.bridgePath, capture::FactsOf(*p.device),
                                            [d = p.device] { return d->DroppedInputReports(); });
      p.serialInterface = recorder_->AddSerialPort(p.portName, kSpeedBauds[speed]);
      p.device->SetReportTap(recorder_->BridgeTap(p.usbInterface));
      p.port->SetTap(recorder_->PortTap(p.serialInterface));
    }
    return kExitPassed;
  }

  std::shared_ptr<capture::Recorder> recorder_;
  // A reference, so the options must outlive the bench.
  const Options &options_;
  std::function<bool()> stopped_;
  uint64_t setUps_ = 0;
  // Declared before the pairs and runners and therefore destroyed after them. The virtualBridge
  // pointers of the pairs lead into it.
  Stations stations_;
  std::vector<OpenPair> pairs_;
  std::vector<std::unique_ptr<PairRunner>> runners_;
  LineSettings line_;
  std::vector<HidDevicePtr> retired_;  // bridges unplugged during the run
};

// Counts the records of a run as they come (in fixed memory, however long
// it runs: only the statistics are kept, and what the JUnit file needs when
// one is asked for), prints failures and progress, streams JSON.
class Reporter {
 public:
  // A constructor cannot return the failure to open the JSON file, so it is kept in jsonProblem_.
  // RunTests asks for it before any device is touched.
  explicit Reporter(const Options &o)
      : progress_(StdoutIsTerminal()),
        keepCases_(!o.junitFile.empty() && o.command == Command::Test),
        keepCells_(!o.junitFile.empty() && o.command == Command::Sweep),
        jsonFile_(o.jsonFile) {
    if (!o.jsonFile.empty()) {
      if (const std::string why = json_.Open(o.jsonFile); !why.empty())
        jsonProblem_ = "cannot write --json " + SafeText(o.jsonFile) + ": " + why;
    }
  }
  const std::string &Problem() const { return jsonProblem_; }
  // Closes the JSON Lines file; empty, or which file failed and why.
  std::string Finish() {
    // Data still unwritten may fail on closing, so the result of Close counts as much as that of
    // the writes before it. Without --json there is nothing to close and no problem.
    if (!json_.IsOpen()) return {};
    const std::string why = json_.Close();
    return why.empty() ? why : "cannot write --json " + SafeText(jsonFile_) + ": " + why;
  }
  // Whether a write to the JSON Lines file failed so far.
  bool JsonFailed() const { return !json_.Failure().empty(); }

  // What the records of a pair carry as their "run".
  void SetIdentity(const std::string &pair, Properties identity) {
    identity_[pair] = std::move(identity);
  }
  // The name of a pair's unit that stays across replugs, for the JUnit
  // classname.
  void SetUnit(const std::string &pair, std::string unit) { units_[pair] = std::move(unit); }
  void Add(TransferRecord r) {
    // Records are numbered from 1 across all pairs and directions, replacing the 0 that RunPlan
    // puts in. That leaves 0 free to mean "no transfer yet" there.
    r.index = ++count_;
    const bool failed =
        r.outcome != transfer::Outcome::Success && r.outcome != transfer::Outcome::Stopped;
    if (failed) {
      // The failure text would otherwise be printed on the end of the progress line.
      ClearProgress();
      Print(FailureText(r));
    }
    // The identity must have been set before the first record, because a pair not yet known gets
    // an empty one here.
    if (json_.IsOpen()) json_.Write(TransferJson(r, identity_[r.pair]) + "\n");
    total_.Add(r);
    cell_.Add(r);
    // Kept with its index, so that RunPlan can pass the numbered record on to the capture right
    // after adding it.
    last_ = r;
    pairs_[r.pair].Add(r);
    // The same record counts in several places: the run, the current cell, the pair and, for a
    // sweep with JUnit, the pair within the cell. This last one is what the JUnit cases of a sweep
    // are made from.
    if (keepCells_) {
      pairCells_[{r.pair, r.cell}].Add(r);
      if (failed) cellFailures_[{r.pair, r.cell}] += FailureText(r);
    }
    if (keepCases_) {
      JUnitCase c = CaseOf(r);
      c.className = "halvoric." + units_[r.pair] + "." + DirectionName(r.direction);
      cases_.push_back(std::move(c));
    }
  }
  void AddLine(const std::string &jsonLine) {
    if (json_.IsOpen()) json_.Write(jsonLine + "\n");
  }

  void ShowProgress(double wallS) {
    // When stdout is not a terminal nothing is shown, and shown_ stays false. ClearProgress then
    // prints nothing either, so redirected output is free of control sequences.
    if (!progress_) return;
    const Stats s = total_.Result();
    // The rate counts both directions over the whole run: 5000 and 3000 bytes received after 4 s
    // show as 2000 B/s. The check on wallS avoids a division by zero at the very start.
    const double received =
        static_cast<double>(s.serialToUsb.bytesReceived + s.usbToSerial.bytesReceived);
    char line[160];
    // The carriage return and the erase sequence go in front of the text, so each call redraws the
    // same line and a shorter text leaves no remains of a longer one.
    std::snprintf(line, sizeof line, "\r\033[K%7.1f s  %zu passed  %zu failed  %.0f B/s", wallS,
                  s.byOutcome[0], s.Failed(), wallS > 0 ? received / wallS : 0.0);
    Print(line);
    shown_ = true;
  }
  void ClearProgress() {
    if (shown_) Print("\r\033[K");
    shown_ = false;
  }

  // Records so far; the last one's index.
  uint64_t Count() const { return count_; }
  // The last record added.
  const TransferRecord &Last() const { return last_; }
  Stats Total() const { return total_.Result(); }
  Stats Pair(const std::string &pair) const {
    // Looks the pair up without adding it; a pair that has no record yet gives empty statistics.
    const auto it = pairs_.find(pair);
    return it == pairs_.end() ? Stats{} : it->second.Result();
  }
  // A sweep cell begins: its own statistics start from nothing.
  void StartCell() { cell_ = StatsBuilder(); }
  Stats Cell() const { return cell_.Result(); }
  Stats PairCell(const std::string &pair, const std::string &cell) const {
    const auto it = pairCells_.find({pair, cell});
    return it == pairCells_.end() ? Stats{} : it->second.Result();
  }
  // The failure lines of a pair's sweep cell.
  std::string CellFailures(const std::string &pair, const std::string &cell) const {
    const auto it = cellFailures_.find({pair, cell});
    return it == cellFailures_.end() ? std::string() : it->second;
  }
  // The JUnit cases of a test, one per record.
  const std::vector<JUnitCase> &Cases() const { return cases_; }

 private:
  bool progress_;
  bool keepCases_;
  bool keepCells_;
  bool shown_ = false;
  std::string jsonFile_;
  std::map<std::string, Properties> identity_;
  transfer::StreamFile json_;
  std::string jsonProblem_;
  uint64_t count_ = 0;
  TransferRecord last_;
  // total_ covers the whole run, cell_ the time since the last StartCell.
  StatsBuilder total_, cell_;
  std::map<std::string, StatsBuilder> pairs_;
  // The keys here and in cellFailures_ are the pair's label followed by the cell's label.
  std::map<std::pair<std::string, std::string>, StatsBuilder> pairCells_;
  std::map<std::pair<std::string, std::string>, std::string> cellFailures_;
  std::map<std::string, std::string> units_;
  // Grows by one case per transfer, and is filled only for a test with a JUnit file.
  std::vector<JUnitCase> cases_;
};

// UTC in ISO form, so that records from machines in different time zones can be compared.
std::string Timestamp() {
  return QDateTime::currentDateTimeUtc().toString(Qt::ISODate).toStdString();
}

// Runs one plan on every pair until all are done or a termination signal
// comes; returns the signal (0 without).
int RunPlan(Bench &bench, Reporter &reporter, const Options &o, const Plan &plan,
            const std::string &cell, const transfer::Clock::time_point runStart,
            TerminationWatcher &watcher) {
  // The watcher is connected further down, so a signal that came before that would go unnoticed by
  // the loop. It is looked for here, and no transfer is started.
  if (const int caught = watcher.Caught(); caught != 0) return caught;
  QEventLoop loop;
  Pump pump;
  int signal = 0;
  bool stopping = false;
  std::vector<std::unique_ptr<PairRunner>> &runners = bench.Runners();
  size_t finished = 0;
  std::vector<QMetaObject::Connection> links;
  // The timers must live on after the callback that starts them, so they are held here for the
  // length of the plan.
  std::vector<std::unique_ptr<QTimer>> replugs;  // unplug faults: their plug-ins
  // Per pair and direction: the record index of the last transfer.
  std::vector<std::array<size_t, 2>> lastIndex(runners.size(), {0, 0});
  for (size_t k = 0; k < runners.size(); ++k) {
    auto &runner = runners[k];
    sim::VirtualBridgeBackend *vb = bench.Pairs()[k].virtualBridge;
    TComPort *port = bench.Pairs()[k].port.get();
    runner->OnStarted = [&o, vb, port, &replugs, k](transfer::Direction direction,
                                                    uint64_t number) {
      // Faults exist for virtual bridges alone and strike at the one transfer whose number equals
      // fault.at.
      if (vb == nullptr || o.fault.kind == VirtualFault::Kind::None || number != o.fault.at) return;
      // The option counts bridges from 1 and k from 0, so bridge 2 means k = 1; 0 means no
      // particular bridge, and the fault then strikes on each virtual one.
      if (o.fault.bridge != 0 && static_cast<size_t>(o.fault.bridge) != k + 1) return;
      // The fault goes into the direction of the transfer that has just started, so that this
      // transfer is the one it hits.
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
        case VirtualFault::Kind::Unplug: {
          // The PC end comes back as a new pty: the port opens that one.
          std::string why;
          // When the line could not be unplugged, no timer is made, since there would be nothing
          // to plug in again.
          if (!vb->Model().UnplugSerialLine(&why)) {
            std::fprintf(stderr, "%s: unplug: %s\n", kProgram, why.c_str());
            break;
          }
          auto replug = std::make_unique<QTimer>();
          replug->setSingleShot(true);
          QObject::connect(replug.get(), &QTimer::timeout, [vb, port] {
            std::string problem;
            if (!vb->Model().PlugSerialLineIn(&problem)) {
              std::fprintf(stderr, "%s: plug in: %s\n", kProgram, problem.c_str());
              return;
            }
            // The path is asked for after the plug-in, because it belongs to the new pty; the old
            // one would lead nowhere.
            port->SetPort(QString::fromStdString(vb->Model().PcPortPath()));
          });
          replug->start(o.fault.stallMs);
          replugs.push_back(std::move(replug));
          break;
        }
        case VirtualFault::Kind::UnplugBridge: {
          // Here the bridge itself goes away, not its serial line. After stallMs it is plugged in
          // again, and the runner gets it back through FindBridge and thus Bench::Reopen.
          vb->Unplug();
          auto replug = std::make_unique<QTimer>();
          replug->setSingleShot(true);
          QObject::connect(replug.get(), &QTimer::timeout, [vb] { vb->PlugIn(); });
          replug->start(o.fault.stallMs);
          replugs.push_back(std::move(replug));
          break;
        }
        case VirtualFault::Kind::None:
        // Nothing to do at the start of a transfer: this fault is set in Bench::Configure, where
        // the commands are sent.
        case VirtualFault::Kind::RefuseCommands:
          break;
      }
    };
    // k is copied because the loop goes on changing it. What is captured by reference lives in
    // this call or its caller, which is why the callbacks are taken off the runners at the end.
    runner->OnFinished = [&, baud = plan.baud, k](const transfer::TransferResult &result,
                                                  const PairRunner &r) {
      const double startedS = std::chrono::duration<double>(result.started - runStart).count();
      TransferRecord rec = MakeRecord(result, 0, r.Label(), baud, startedS);
      rec.cell = cell;
      const transfer::TransferJudge &judge = r.JudgeOf(result.direction);
      // The checksum covers what was really sent, not what was planned: if 40 of 100 bytes went
      // out, it is that of the first 40. The view takes this prefix without copying it.
      rec.sentCrc = transfer::Crc32c(std::string_view(judge.Sent()).substr(0, result.bytesSent));
      rec.receivedCrc = transfer::Crc32c(judge.Received());
      // Worked out before the record is moved into the reporter.
      const bool failed =
          rec.outcome != transfer::Outcome::Success && rec.outcome != transfer::Outcome::Stopped;
      reporter.Add(std::move(rec));
      // Right after Add, Count is the index of this very record, which OnLate needs to name the
      // transfer.
      lastIndex[k][result.direction == transfer::Direction::UsbToSerial] = reporter.Count();
      bench.CaptureVerdict(k, reporter.Last());
      // The first failure stops the runners of all pairs. The flag keeps a further failure, or one
      // after a signal, from stopping them again.
      if (failed && o.stopOnFailure && !stopping) {
        stopping = true;
        for (auto &other : runners) other->StopAll();
      }
    };
    // Bytes after a verdict are told for their own transfer, by its index.
    runner->OnLate = [&, k](transfer::Direction direction, uint64_t, uint64_t bytes) {
      const size_t index = lastIndex[k][direction == transfer::Direction::UsbToSerial];
      // Bytes that arrive before any transfer of this direction has finished have no verdict to be
      // late for.
      if (index == 0) return;
      reporter.ClearProgress();
      Print("LATE #" + std::to_string(index) + " " + runners[k]->Label() + " " +
            DirectionName(direction) + ": " + std::to_string(bytes) +
            " bytes arrived after its verdict; no other transfer counts them\n");
      QJsonObject late;
      late["type"] = "late";
      late["transfer"] = static_cast<qint64>(index);
      late["pair"] = QString::fromStdString(runners[k]->Label());
      late["direction"] = DirectionName(direction);
      late["bytes"] = static_cast<qint64>(bytes);
      reporter.AddLine(QJsonDocument(late).toJson(QJsonDocument::Compact).toStdString());
    };
    runner->SetReconnectTimeout(std::chrono::milliseconds(o.reconnectTimeoutMs));
    runner->FindBridge = [&bench, k](std::string *why) { return bench.Reopen(k, why); };
    links.push_back(QObject::connect(runner.get(), &PairRunner::Finished, &loop, [&] {
      // Counts the runners rather than quitting on the first, so the loop lasts until the slowest
      // pair is done.
      if (++finished == runners.size()) loop.quit();
    }));
    pump.Add(runner.get());
  }
  const QMetaObject::Connection onSignal =
      QObject::connect(&watcher, &TerminationWatcher::Terminated, &loop, [&](int signo) {
        // The first signal is the one returned, even if another follows while the runners are
        // stopping.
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
  // Runners may finish inside Run, before the loop is running. A quit has no effect then, and exec
  // would wait for an end that has already passed.
  if (finished < runners.size()) loop.exec();
  pump.Stop();
  for (auto &r : runners) {
    // The runners belong to the bench and outlive this call, while their callbacks refer to its
    // local variables. A sweep sets new ones for its next cell.
    r->OnFinished = nullptr;
    r->OnStarted = nullptr;
    r->OnLate = nullptr;
    r->FindBridge = nullptr;
  }
  for (const auto &l : links) QObject::disconnect(l);
  QObject::disconnect(onSignal);
  reporter.ClearProgress();
  return signal;
}

// A sweep cell that could not be set up counts as failed; a sweep none of
// whose cells could be set up had no bridge to test (3).
int ExitStatus(const Stats &total, const std::vector<SweepCell> &cells, int signal) {
  size_t setUp = 0;
  for (const SweepCell &c : cells) setUp += c.problem.empty() ? 1 : 0;
  // A test has no cells and passes over this check, as its status depends on its records alone.
  if (!cells.empty() && setUp == 0) return kExitNoDevice;
  // Failures rank above the signal: an interrupted run with a failed transfer still counts as
  // failed. With three cells of which one could not be set up, 2 < 3 gives the same result.
  if (total.Failed() > 0 || setUp < cells.size()) return kExitFailed;
  // The shell's convention of 128 plus the signal number: 2 for SIGINT gives 130, and 15 for
  // SIGTERM gives 143.
  if (signal == SIGINT) return 130;
  if (signal == SIGTERM) return 143;
  return kExitPassed;
}

// Empty without a signal, and in that form it also goes into the JSON summary.
const char *SignalName(int signal) {
  return signal == SIGINT ? "SIGINT" : signal == SIGTERM ? "SIGTERM" : "";
}

// A name for the unit that stays when it is plugged in again: its USB
// serial number, else its port's by-id name, else the label.
std::string UnitName(const OpenPair &p) {
  if (!p.info.serialNumber.empty()) return SafeText(p.info.serialNumber);
  // Of the by-id path the part after the last slash is taken, so "/dev/serial/by-id/usb-X" gives
  // "usb-X".
  if (const std::string byId = SerialById(p.portName); !byId.empty())
    return byId.substr(byId.rfind('/') + 1);
  return p.label;
}

std::vector<JUnitCase> JUnitCases(const Options &o, Bench &bench, const Reporter &reporter,
                                  const std::vector<SweepCell> &cells) {
  std::vector<JUnitCase> cases;
  std::map<std::string, std::string> units;
  for (const OpenPair &p : bench.Pairs()) units[p.label] = UnitName(p);
  // A test has its cases ready, made as the records came in. The code below is for a sweep, which
  // gets one case for each pair and cell.
  if (o.command != Command::Sweep) return reporter.Cases();
  for (const OpenPair &p : bench.Pairs()) {
    for (const SweepCell &c : cells) {
      // A copy, because the cell's own statistics cover all pairs together. They are replaced by
      // those of this pair, while the cell's problem stays for the case to tell.
      SweepCell mine = c;
      mine.stats = reporter.PairCell(p.label, c.label);
      JUnitCase jc = CaseOf(mine, p.label);
      jc.className = "halvoric.sweep." + units[p.label];
      // Appended to what CaseOf wrote, so that a problem and the single failures can stand
      // together.
      jc.failureText += reporter.CellFailures(p.label, c.label);
      cases.push_back(std::move(jc));
    }
  }
  return cases;
}

// The run's own properties: the tool, the station, the line and the data.
Properties RunIdentity(const Options &o, const std::string &started, const Properties &source) {
  Properties p = {{"tool", kProgram},
                  {"tool_version", HALVORIC_VERSION},
                  {"host", HostName()},
                  {"started", started},
                  {"command", CommandName(o.command)},
                  {"direction", DirectionModeName(o.direction)}};
  // Joins the values with commas after naming each one: the bridge flows true and false become
  // "on,off". An empty list gives an empty text.
  auto list = [](const auto &values, auto name) {
    std::string out;
    for (const auto &v : values) out += (out.empty() ? "" : ",") + std::string(name(v));
    return out;
  };
  // A sweep records the lists it goes through, under plural names, and a test its one line. A
  // reader of the records must expect either set.
  if (o.command == Command::Sweep) {
    p.push_back({"speeds", list(o.speeds, [](int s) { return kSpeedNames[s]; })});
    p.push_back({"pc_flows", list(o.pcFlows, PcFlowName)});
    p.push_back({"bridge_flows", list(o.bridgeFlows, [](bool b) { return b ? "on" : "off"; })});
    p.push_back({"buffer_limits", list(o.bufferLimits, [](int l) { return std::to_string(l); })});
  } else {
    p.push_back({"speed", kSpeedNames[o.line.speedIndex]});
    p.push_back({"pc_flow", PcFlowName(o.line.pcFlow)});
    p.push_back({"bridge_flow", o.line.bridgeFlow ? "on" : "off"});
    p.push_back({"buffer_limit", std::to_string(o.line.bufferLimit)});
  }
  p.push_back({"timeout", o.timeoutMs ? std::to_string(*o.timeoutMs) + " ms" : "auto"});
  p.insert(p.end(), source.begin(), source.end());
  return p;
}

// A pair's properties: the bridge and the port it was tested on.
Properties PairIdentity(const OpenPair &pair) {
  // Hex digits with leading zeros: vendor 0x1A and product 0x2B give "001A:002B".
  char id[16];
  std::snprintf(id, sizeof id, "%04X:%04X", pair.info.vendorId, pair.info.productId);
  char release[8];
  std::snprintf(release, sizeof release, "%04X", pair.info.releaseNumber);
  return {{"pair", pair.label},
          {"bridge_vid_pid", id},
          {"bridge_serial_number", pair.info.serialNumber},
          {"bridge_manufacturer", pair.info.manufacturer},
          {"bridge_product", pair.info.product},
          {"bridge_release", release},
          {"bridge_hidraw", pair.bridgePath},
          {"port", pair.portName},
          {"port_by_id", SerialById(pair.portName)}};
}

// Takes the first list by value, so the run's own list stays as it is for the next pair.
Properties Joined(Properties a, const Properties &b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

int RunTests(const Options &o, TerminationWatcher &watcher) {
  const auto stopped = [&watcher] { return watcher.Caught() != 0; };
  // What can be checked without hardware comes first, so that a mistake in the options ends the
  // run before a bridge or port is opened.
  if (const std::string problem = CheckReportTargets(o); !problem.empty())
    return Problem(kExitUsage, problem);
  // Taken before the devices are opened. The same text goes into the JSON records and the JUnit
  // file, which ties the two together.
  const std::string started = Timestamp();
  std::string described, why;
  Properties source;
  transfer::PatternSetting pattern;
  const auto data = LoadData(o, &described, &why, &source, &pattern);
  if (!data) return Problem(kExitUsage, why);
  Reporter reporter(o);
  if (!reporter.Problem().empty()) return Problem(kExitUsage, reporter.Problem());
  Bench bench(o, stopped);
  if (const int status = bench.Open(); status != kExitPassed) return status;
  const Properties run = RunIdentity(o, started, source);
  std::map<std::string, Properties> suites;
  // Must come before the first plan, since Reporter writes the identity and the unit's name into
  // each record as it arrives.
  for (const OpenPair &p : bench.Pairs()) {
    const Properties all = Joined(run, PairIdentity(p));
    reporter.SetIdentity(p.label, all);
    reporter.SetUnit(p.label, UnitName(p));
    suites[p.label] = all;
    // The same properties are also filed under "sweep " and the label; the whole map goes to
    // JUnitXml for either command.
    suites["sweep " + p.label] = all;
  }

  Plan plan;
  plan.direction = o.direction;
  plan.data = *data;
  // Set for pattern data alone, because LoadData leaves the setting untouched for the other kinds.
  if (o.data.kind == DataSpec::Kind::Pattern) plan.pattern = pattern;
  plan.count = o.count.value_or(1);
  plan.durationMs = o.durationMs;
  plan.intervalMs = o.intervalMs;
  plan.timeoutMs = o.timeoutMs;

  std::string pairs;
  for (const OpenPair &p : bench.Pairs()) {
    pairs +=
        (pairs.empty() ? "" : ", ") + p.label + " (" + p.bridgePath + " and " + p.portName + ")";
  }
  // After an interruption during opening the headline is left out, but the code still goes on to
  // the summary and the files.
  if (!stopped()) {
    Print(std::string(o.command == Command::Sweep ? "Sweep" : "Test") + " of " + pairs + ": " +
          DirectionModeName(o.direction) + ", " + described + "\n");
  }

  // The one zero point for the start times of all transfers and for the progress line, in a sweep
  // as well. The set-up of the line counts as part of the run.
  const auto runStart = transfer::Clock::now();
  std::vector<SweepCell> cells;
  if (o.command == Command::Test) {
    plan.baud = kSpeedBauds[o.line.speedIndex];
    if (!stopped()) {
      // A problem caused by the signal is no missing device. It falls through to RunPlan, which
      // returns at once because a signal was caught.
      if (const std::string problem = bench.Configure(o.line); !problem.empty() && !stopped()) {
        return Problem(kExitNoDevice, problem);
      }
      RunPlan(bench, reporter, o, plan, "", runStart, watcher);
    }
  } else {
    // The speed changes slowest and the buffer limit fastest: two speeds and two limits with one
    // flow setting each run as speed 1 with both limits, then speed 2 with both.
    for (int speed : o.speeds) {
      for (PcFlow pc : o.pcFlows) {
        for (bool bridgeFlow : o.bridgeFlows) {
          for (int limit : o.bufferLimits) {
            // Leaves the innermost loop alone; the outer loops go on, and each pass meets this
            // same check before it does anything.
            if (stopped()) break;
            SweepCell cell;
            cell.line = {speed, pc, bridgeFlow, limit};
            cell.label = DescribeLine(cell.line);
            // Emptied before the set-up, so that a cell which cannot be set up does not show the
            // figures of the one before it.
            reporter.StartCell();
            const auto cellStart = transfer::Clock::now();
            cell.problem = bench.Configure(cell.line);
            // A cell cut short by the signal is left out, not counted as failed.
            if (!cell.problem.empty() && stopped()) break;
            if (cell.problem.empty()) {
              plan.baud = kSpeedBauds[speed];
              RunPlan(bench, reporter, o, plan, cell.label, runStart, watcher);
            } else {
              // A cell that cannot be set up does not end the sweep. It is told at once and kept
              // with its problem, which ExitStatus later counts.
              std::fprintf(stderr, "%s: %s: %s\n", kProgram, cell.label.c_str(),
                           cell.problem.c_str());
            }
            cell.wallS = std::chrono::duration<double>(transfer::Clock::now() - cellStart).count();
            cell.stats = reporter.Cell();
            // Written after the records of its transfers, so that a reader of the JSON Lines file
            // meets them before their cell.
            reporter.AddLine(CellJson(cell, run));
            cells.push_back(std::move(cell));
          }
        }
      }
    }
  }
  const double wallS = std::chrono::duration<double>(transfer::Clock::now() - runStart).count();

  // Summary: per pair when there are several, then the total.
  std::vector<std::pair<std::string, Stats>> perPair;
  for (const OpenPair &p : bench.Pairs()) perPair.emplace_back(p.label, reporter.Pair(p.label));
  const Stats total = reporter.Total();
  bench.CloseCapture();
  for (const OpenPair &p : bench.Pairs()) {
    if (const uint64_t dropped = p.device->DroppedInputReports(); dropped > 0) {
      std::fprintf(stderr,
                   "%s: %s: %llu input reports were dropped because the host's queue of %d was "
                   "full (this machine read them too late)\n",
                   kProgram, p.label.c_str(), static_cast<unsigned long long>(dropped),
                   p.device->NumInputBuffers());
    }
  }
  // A signal from here on does not cut the summary or the files short: it
  // only shows in the status.
  const int signal = watcher.Caught();
  int status = ExitStatus(total, cells, signal);
  // A line lost during the run that did not come back: no bridge to test.
  for (const auto &r : bench.Runners()) {
    // Overrides whatever ExitStatus gave, failed transfers and a signal included.
    if (r->LineGone()) status = kExitNoDevice;
  }
  std::string text;
  if (signal != 0)
    text += std::string("Interrupted by ") + SignalName(signal) + "; the summary so far:\n";
  if (o.command == Command::Sweep) text += "\n" + SweepMatrix(cells) + "\n";
  // With a single pair its figures would only repeat the total.
  if (perPair.size() > 1) {
    for (const auto &[label, stats] : perPair) text += SummaryText("Pair " + label, stats, wallS);
  }
  text += SummaryText("Summary", total, wallS);
  Print(text);

  // The JUnit file first, so that the JSON summary's status tells of it too.
  std::vector<std::string> fileProblems;
  if (!o.junitFile.empty()) {
    const std::string xml =
        JUnitXml(JUnitCases(o, bench, reporter, cells), started, HostName(), suites);
    if (const std::string failure = transfer::ReplaceFile(o.junitFile, xml); !failure.empty())
      fileProblems.push_back("cannot write --junit " + SafeText(o.junitFile) + ": " + failure);
  }
  // Settled before the summary line is made, because that line carries the status. A failed JUnit
  // file or an earlier failed JSON write is therefore already in it.
  if (!fileProblems.empty() || reporter.JsonFailed()) status = kExitReportFile;
  reporter.AddLine(SummaryJson(total, perPair, wallS, status, SignalName(signal), run));
  // A failure that shows up on closing comes too late for the summary line; the exit status and
  // the message on stderr tell of it.
  if (const std::string failure = reporter.Finish(); !failure.empty()) {
    fileProblems.push_back(failure);
    status = kExitReportFile;
  }
  // The messages come last, after the summary on the terminal. The returned value is not needed,
  // as it is the status passed in.
  for (const std::string &p : fileProblems) Problem(status, p);
  return status;
}

int RunList(const Options &o) {
  // Passes true whatever the number of virtual bridges, while the other commands here do so only
  // when there are none.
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
  // Opened to settle which bridge is meant and to fill in its details; it is given back before the
  // descriptor is fetched.
  HidDevicePtr device = stations.Open(o.virtualBridges > 0 ? "first" : o.bridge, &why, &bridge);
  if (!device) return Problem(kExitNoDevice, why);
  stations.Close(device);
  const std::vector<uint8_t> bytes = stations.Descriptor(bridge, &why);
  // An empty descriptor stands for a failure, with the reason in why.
  if (bytes.empty()) return Problem(kExitNoDevice, why);
  Print("Bridge " + bridge.info.path + " (\"" + SafeText(bridge.info.product) + "\", serial " +
        SafeText(bridge.info.serialNumber) + ")\n" + hid::DescribeReportDescriptor(bytes));
  return kExitPassed;
}

// Waits at most `wait` for one input report of the device, on this thread.
THidReadResult ReadOneReport(TJvHidDevice &device, std::vector<uint8_t> *report,
                             std::chrono::milliseconds wait) {
  // ReadBulk blocks this thread, so a second thread keeps the time and ends the read through this
  // flag.
  std::atomic<bool> stop{false};
  std::mutex mutex;
  std::condition_variable wake;
  bool read = false;
  // Ends the read when the time is up; joined below, never left running.
  std::thread timer([&] {
    std::unique_lock lock(mutex);
    // The predicate covers both a false wake-up and a read that finished before the wait began.
    // The flag is set only if the time is up and nothing has been read.
    if (!wake.wait_for(lock, wait, [&] { return read; })) stop.store(true);
  });
  const THidReadResult result = device.ReadBulk(report->data(), report->size(), stop);
  {
    std::lock_guard lock(mutex);
    // Changed under the mutex, so that the timer cannot check the old value and then fall asleep
    // after the notification has gone by. It would wait out the full time otherwise.
    read = true;
  }
  wake.notify_all();
  // The timer uses local variables of this function by reference, so it must have ended before
  // they go.
  timer.join();
  return result;
}

int RunHid(const Options &o) {
  Stations stations(o.virtualBridges == 0, o.virtualBridges, o.vendorId);
  if (!stations.Problem().empty()) return Problem(kExitNoDevice, stations.Problem());
  std::string why;
  Stations::Bridge bridge;
  HidDevicePtr device = stations.Open(o.virtualBridges > 0 ? "first" : o.bridge, &why, &bridge);
  if (!device) return Problem(kExitNoDevice, why);
  // Gives the device back on every way out of the switch below. It is declared after stations and
  // device and is thus destroyed before them.
  struct CheckIn {
    Stations &stations;
    HidDevicePtr &device;
    ~CheckIn() { stations.Close(device); }
  } checkIn{stations, device};
  const THIDPCaps &caps = device->Caps();
  const std::string &path = bridge.info.path;
  auto hex = [](const std::vector<uint8_t> &bytes) {
    return HexOf(std::string(bytes.begin(), bytes.end()));
  };
  // The report as given, padded with zeros to the device's length.
  auto padded = [&](const char *what, size_t length, std::vector<uint8_t> *report) -> std::string {
    if (length == 0) return std::string("the bridge ") + path + " has no " + what + " report";
    if (o.hidBytes.size() > length) {
      return std::to_string(o.hidBytes.size()) + " bytes are more than the " + what +
             " report of " + path + " holds (" + std::to_string(length) +
             ", the report ID included)";
    }
    report->assign(o.hidBytes.begin(), o.hidBytes.end());
    report->resize(length, 0);
    return {};
  };
  switch (o.hidAction) {
    case HidAction::Read: {
      if (caps.InputReportByteLength == 0)
        return Problem(kExitFailed, "hid read: the bridge " + path + " has no input report");
      std::vector<uint8_t> report(caps.InputReportByteLength);
      // One second when no timeout was given.
      const auto wait = std::chrono::milliseconds(o.timeoutMs.value_or(1000));
      const THidReadResult r = ReadOneReport(*device, &report, wait);
      if (r == THidReadResult::Completed) {
        Print("input report (" + std::to_string(report.size()) + " bytes): " + hex(report) + "\n");
        return kExitPassed;
      }
      // The timer is the only one to set the stop flag, so a stopped read means that the time ran
      // out.
      if (r == THidReadResult::Stopped) {
        return Problem(kExitFailed, "hid read: no input report from " + path + " within " +
                                        std::to_string(wait.count()) + " ms");
      }
      return Problem(kExitFailed, "hid read: " + device->LastError());
    }
    case HidAction::Write: {
      std::vector<uint8_t> report;
      // Bytes that do not fit are a mistake in the command and give the usage status; a device
      // that fails to take them gives the failed status.
      if (const std::string p = padded("output", caps.OutputReportByteLength, &report); !p.empty())
        return Problem(kExitUsage, "hid write: " + p);
      if (!device->WriteReport(report.data(), report.size(), std::chrono::milliseconds(1000)))
        return Problem(kExitFailed, "hid write: " + device->LastError());
      Print("output report written (" + std::to_string(report.size()) + " bytes): " + hex(report) +
            "\n");
      return kExitPassed;
    }
    case HidAction::SendFeature: {
      std::vector<uint8_t> report;
      if (const std::string p = padded("feature", caps.FeatureReportByteLength, &report);
          !p.empty())
        return Problem(kExitUsage, "hid send-feature: " + p);
      if (!device->SetFeature(report.data(), report.size()))
        return Problem(kExitFailed, "hid send-feature: " + device->LastError());
      Print("feature report sent (" + std::to_string(report.size()) + " bytes): " + hex(report) +
            "\n");
      return kExitPassed;
    }
    case HidAction::GetFeature: {
      if (caps.FeatureReportByteLength == 0)
        return Problem(kExitFailed,
                       "hid get-feature: the bridge " + path + " has no feature report");
      std::vector<uint8_t> report;
      if (!device->GetFeature(static_cast<uint8_t>(o.reportId), caps.FeatureReportByteLength,
                              &report))
        return Problem(kExitFailed, "hid get-feature: " + device->LastError());
      Print("feature report " + std::to_string(o.reportId) + " (" + std::to_string(report.size()) +
            " bytes): " + hex(report) + "\n");
      return kExitPassed;
    }
  }
  return kExitUsage;
}

}  // namespace

int RunCommand(const Options &options) {
  switch (options.command) {
    case Command::List:
      ReleaseTerminationSignals();
      return RunList(options);
    case Command::Describe:
      ReleaseTerminationSignals();
      return RunDescribe(options);
    case Command::Hid:
      ReleaseTerminationSignals();
      return RunHid(options);
    case Command::Characterize:
      ReleaseTerminationSignals();
      return RunCharacterize(options);
    case Command::Test:
    case Command::Sweep: {
      // Taken from here to the last byte of the report files.
      TerminationWatcher watcher;
      // The watcher already exists when the signals are released, so one that arrives now reaches
      // it. The other commands have no watcher and release the signals straight away.
      ReleaseTerminationSignals();
      return RunTests(options, watcher);
    }
    case Command::Replay:
      ReleaseTerminationSignals();
      return RunReplay(options);
    case Command::Capture:
      ReleaseTerminationSignals();
      return RunCapture(options);
  }
  return kExitUsage;
}

}  // namespace cli
