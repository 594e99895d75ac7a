// libFuzzer entry: the command line of halvoric-cli. Each field is one
// argument after the program's name; an empty input is no argument at all.
// Every command line ends in one outcome:
//  - help (the full help, or one command's) or the version, as text;
//  - a usage error "halvoric-cli: WHAT\nTry ..." whose WHAT names what is
//    wrong: the command, or an option or a value that was given;
//  - options to run, whose values lie in the ranges the help gives, agree
//    with each other as the parser demands of them, and differ from their
//    defaults only where the command line names that option.
// Options to run also, written back as a command line, parse to themselves;
// with one more option at the end they take that option's value and nothing
// else changes (the last one given wins); with --help at the end they give
// the command's help. The same arguments always parse the same way.
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "cli/options.h"
#include "fuzz_fields.h"

namespace {

using cli::Command;
using cli::DataSpec;
using cli::DirectionMode;
using cli::Options;
using cli::ParsedArguments;
using cli::PcFlow;
using cli::VirtualFault;
using Args = std::vector<std::string>;

// 24 * 60 * 60 * 1000, the upper bound for both the interval and the timeout.
constexpr int64_t kDayMs = 86400000;
constexpr size_t kMaxSize = 64u * 1024 * 1024;

// ---- a whole option set as one string, to compare two of them ------------

class Dumper {
 public:
  // Writes each value as text closed by ';'. Strings carry their length in front, so a ';' inside
  // one cannot shift a border: "a;" then "b" gives "2:a;;1:b;", while "a" then ";b" gives
  // "1:a;2:;b;".
  template <typename T>
  Dumper &operator<<(const T &value) {
    if constexpr (std::is_same_v<T, std::string>) {
      out_ += std::to_string(value.size()) + ":" + value;
    } else if constexpr (std::is_enum_v<T>) {
      out_ += std::to_string(static_cast<int>(value));
    } else {
      out_ += std::to_string(value);
    }
    out_ += ';';
    return *this;
  }
  // Overload resolution prefers this to the general template, being more specialised. A held 5
  // becomes "4:some;5;" and an empty optional "4:none;", so an unset value differs from any set
  // one, zero included.
  template <typename T>
  Dumper &operator<<(const std::optional<T> &value) {
    if (value) return *this << std::string("some") << *value;
    return *this << std::string("none");
  }
  // The count goes first, which keeps neighbouring lists apart: {1, 0} becomes "2;1;0;". The order
  // of the elements counts, so {0, 1} gives another string.
  template <typename T>
  Dumper &operator<<(const std::vector<T> &values) {
    *this << values.size();
    for (const T &v : values) *this << v;
    return *this;
  }
  const std::string &str() const { return out_; }

 private:
  std::string out_;
};

// Two option sets count as equal in CheckRun() when these strings are equal, so a field takes part
// in the comparison only by being streamed here. The string is never parsed back, and the order of
// the fields matters only in being the same for both sides.
std::string Dump(const Options &o) {
  Dumper d;
  d << o.command << o.bridge << o.port << o.pairs.size();
  for (const cli::BridgePort &p : o.pairs) d << p.bridge << p.port;
  d << o.virtualBridges << o.vendorId << o.listJson << o.direction << o.line.speedIndex
    << o.line.pcFlow << o.line.bridgeFlow << o.line.bufferLimit << o.data.kind << o.data.bytes
    << o.data.path << o.data.pattern.kind << o.data.pattern.seed << o.data.pattern.seedGiven
    << o.data.size << o.count << o.durationMs << o.intervalMs << o.stopOnFailure << o.timeoutMs
    << o.jsonFile << o.junitFile << o.fault.kind << o.fault.at << o.fault.stallMs << o.hidAction
    << o.hidBytes << o.reportId;
  std::vector<int> bridgeFlows(o.bridgeFlows.begin(), o.bridgeFlows.end());
  d << o.speeds << o.pcFlows << bridgeFlows << o.bufferLimits;
  return d.str();
}

// The options are added for a Run result alone; for the other kinds the outcome is just the kind
// and its text.
std::string Dump(const ParsedArguments &p) {
  Dumper d;
  d << p.kind << p.text;
  return d.str() + (p.kind == ParsedArguments::Kind::Run ? Dump(p.options) : std::string());
}

// ---- which options a command line gives -----------------------------------

// The options of a command line that parsed, with their values, walked
// independently of the parser: every option takes a value but these flags.
struct Given {
  // In the order of the command line, with repeats kept; a flag has an empty value.
  std::vector<std::pair<std::string, std::string>> items;
  bool Has(std::string_view name) const {
    return std::any_of(items.begin(), items.end(),
                       [&](const auto &item) { return item.first == name; });
  }
};

// Expects arguments that already parsed as `command`, because its own checks fail on anything
// else. Both "--speed=4800" and "--speed" "4800" give the item {"speed", "4800"}. Only names
// matter to the callers, which ask through Has() whether an option was given, even when its value
// equals the default.
Given Walk(const Args &args, Command command) {
  Given given;
  for (size_t i = 1; i < args.size(); ++i) {
    // Brings the short spelling to the long one, so that the test for "--" below holds for it too.
    std::string arg = args[i] == "-h" ? std::string("--help") : args[i];
    // A value standing apart from its option does not get here, since the lookup below has already
    // stepped over it.
    if (command == Command::Hid && !arg.starts_with("-")) continue;  // the action, the bytes
    FUZZ_CHECK(arg.starts_with("--"));
    std::string name = arg.substr(2);
    std::string value;
    const size_t eq = name.find('=');
    // The same name can be a flag or take a value: --json stands alone for list and names a file
    // elsewhere. Taking it for a flag in the wrong command would make its file name look like an
    // argument of its own.
    const bool isFlag = name == "virtual-bridge" || name == "stop-on-failure" || name == "help" ||
                        (name == "json" && command == Command::List);
    // The first '=' ends the name, so "--pair=pb=pp=" gives "pair" with the value "pb=pp=".
    if (eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
    } else if (!isFlag) {
      // A command line that parsed cannot end in an option still waiting for its value.
      FUZZ_CHECK(i + 1 < args.size());
      value = args[++i];
    }
    given.items.emplace_back(name, value);
  }
  return given;
}

// ---- options back to a command line ---------------------------------------

std::string Latin1ToUtf8(const std::string &bytes) {
  // Undoes the conversion --text goes through, where the options hold one byte per character. 0xFF
  // becomes 0xC3 0xBF: 0xFF >> 6 is 3, giving 0xC3, and the low six bits are 0x3F, giving 0xBF.
  std::string out;
  for (const char c : bytes) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x80) {
      out.push_back(c);
    } else {
      out.push_back(static_cast<char>(0xC0 | (b >> 6)));
      out.push_back(static_cast<char>(0x80 | (b & 0x3F)));
    }
  }
  return out;
}

std::string Hex(const std::string &bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (const char c : bytes) {
    // The cast comes before the shift because a negative char would give a negative index into the
    // digits.
    const auto b = static_cast<unsigned char>(c);
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

const char *OnOff(bool on) { return on ? "on" : "off"; }

// `name` turns one element into its text. The separator depends on `out` being non-empty, so the
// first name gets no comma in front and an empty list gives an empty string.
template <typename T, typename F>
std::string Joined(const std::vector<T> &values, F name) {
  std::string out;
  for (const T &v : values) out += (out.empty() ? "" : ",") + std::string(name(v));
  return out;
}

// A fault as --virtual-fault takes it.
std::string FaultText(const VirtualFault &fault) {
  // By the kind's place in VirtualFault::Kind; those with a time apart.
  static constexpr const char *kFaults[] = {"", "drop", "corrupt", "bad-report",     "overflow",
                                            "", "",     "",        "refuse-commands"};
  const std::string ms = std::to_string(fault.stallMs);
  // The table is indexed by the enumerator's value, so its order must follow VirtualFault::Kind.
  // The kinds with a time have an empty entry here and are filled in below: a stall of 9 ms at 2
  // becomes "stall:9@2".
  std::string kind = kFaults[static_cast<int>(fault.kind)];
  if (fault.kind == VirtualFault::Kind::Stall) kind = "stall:" + ms;
  if (fault.kind == VirtualFault::Kind::Unplug) kind = "unplug:" + ms;
  if (fault.kind == VirtualFault::Kind::UnplugBridge) kind = "unplug-bridge:" + ms;
  return kind + "@" + std::to_string(fault.at);
}

// Writes options as a command line that should parse to the same Dump(). It is not the command
// line they came from: values are spelled in one form and many defaults are written out. An option
// is left out where its mere presence would be refused or where the command does not take it,
// hence the early returns per command.
Args Render(const Options &o) {
  Args a{cli::CommandName(o.command)};
  // Name and value share one argument, so a value that itself begins with dashes stays attached to
  // its option.
  auto put = [&](const std::string &name, const std::string &value) {
    a.push_back("--" + name + "=" + value);
  };
  // One virtual bridge is written as the flag and only larger numbers use the counted option,
  // which the probes below do not offer to describe either.
  if (o.virtualBridges == 1) a.emplace_back("--virtual-bridge");
  if (o.virtualBridges > 1) put("virtual-bridges", std::to_string(o.virtualBridges));
  // The two bytes go through Hex(), high byte first, which keeps leading zeros: 0x00FF is written
  // as "00ff".
  if (o.vendorId != 0x1209)
    put("vendor-id",
        Hex(std::string{static_cast<char>(o.vendorId >> 8), static_cast<char>(o.vendorId)}));
  // The default has to stay unwritten: with pairs or virtual bridges the option may not be given
  // at all, as CheckRanges() demands, not even with the value "first".
  if (o.bridge != "first") put("bridge", o.bridge);
  if (o.command == Command::List) {
    if (o.listJson) a.emplace_back("--json");
    return a;
  }
  if (o.command == Command::Describe) return a;
  if (o.command == Command::Hid) {
    // Indexed by the enumerator's value, so the order must follow cli::HidAction.
    static constexpr const char *kActions[] = {"read", "write", "get-feature", "send-feature"};
    a.emplace_back(kActions[static_cast<int>(o.hidAction)]);
    // Empty for the actions that send nothing, and those get no bytes argument.
    if (!o.hidBytes.empty()) a.push_back(Hex(o.hidBytes));
    if (o.timeoutMs) put("timeout", std::to_string(*o.timeoutMs));
    if (o.reportId != 0) put("report-id", std::to_string(o.reportId));
    return a;
  }
  if (!o.captureFile.empty()) put("capture", o.captureFile);
  if (o.command == Command::Replay || o.command == Command::Capture) {
    if (!o.port.empty()) put("port", o.port);
    if (o.asFastAsPossible) a.emplace_back("--as-fast-as-possible");
    if (o.hidRecorder) a.emplace_back("--hid-recorder");
    if (o.fault.kind != VirtualFault::Kind::None) put("virtual-fault", FaultText(o.fault));
    a.insert(a.end(), o.words.begin(), o.words.end());
    return a;
  }
  if (o.captureFailuresS > 0) put("capture-failures", std::to_string(o.captureFailuresS));
  if (!o.port.empty()) put("port", o.port);
  for (const cli::BridgePort &p : o.pairs) put("pair", p.bridge + "=" + p.port);
  put("direction", cli::DirectionModeName(o.direction));
  put("speed", cli::kSpeedNames[o.line.speedIndex]);
  put("pc-flow", cli::PcFlowName(o.line.pcFlow));
  put("bridge-flow", OnOff(o.line.bridgeFlow));
  put("buffer-limit", std::to_string(o.line.bufferLimit));
  // Only the source in use is written. The size goes with a pattern alone, because CheckRanges()
  // does not accept --size beside text, hex or a file.
  switch (o.data.kind) {
    case DataSpec::Kind::Pattern:
      // A random pattern without a seed goes out as the bare word, so that seedGiven reads back as
      // false.
      put("pattern",
          o.data.pattern.kind == transfer::PatternKind::Random && !o.data.pattern.seedGiven
              ? std::string("random")
              : transfer::PatternName(o.data.pattern));
      put("size", std::to_string(o.data.size));
      break;
    case DataSpec::Kind::Text:
      put("text", Latin1ToUtf8(o.data.bytes));
      break;
    case DataSpec::Kind::Hex:
      put("hex", Hex(o.data.bytes));
      break;
    case DataSpec::Kind::File:
      put("file", o.data.path);
      break;
  }
  if (o.count) put("count", std::to_string(*o.count));
  // The value is held in milliseconds, so the unit is written with it: 2000 becomes "2000ms".
  if (o.durationMs) put("duration", std::to_string(*o.durationMs) + "ms");
  put("interval", std::to_string(o.intervalMs));
  if (o.stopOnFailure) a.emplace_back("--stop-on-failure");
  // An unset timeout is written as "auto", which parses back to an empty optional.
  put("timeout", o.timeoutMs ? std::to_string(*o.timeoutMs) : std::string("auto"));
  if (!o.jsonFile.empty()) put("json", o.jsonFile);
  if (!o.junitFile.empty()) put("junit", o.junitFile);
  if (o.fault.kind != VirtualFault::Kind::None) put("virtual-fault", FaultText(o.fault));
  // The lists are written even when they were not given and only follow the line's settings.
  // Dump() compares their contents, not which option filled them.
  if (o.command == Command::Sweep) {
    put("speeds", Joined(o.speeds, [](int s) { return cli::kSpeedNames[s]; }));
    put("pc-flows", Joined(o.pcFlows, cli::PcFlowName));
    put("bridge-flows", Joined(o.bridgeFlows, OnOff));
    put("buffer-limits", Joined(o.bufferLimits, [](int l) { return std::to_string(l); }));
  }
  return a;
}

// ---- the checks ------------------------------------------------------------

template <typename T>
bool Unique(std::vector<T> values) {
  std::sort(values.begin(), values.end());
  return std::adjacent_find(values.begin(), values.end()) == values.end();
}

// Checks a parsed set against what the parser promises, using `given` where a value alone cannot
// tell: "--size" with its default value must still be refused beside --text.
void CheckRanges(const Options &o, const Given &given) {
  const Options defaults;

  // Where.
  FUZZ_CHECK(!o.bridge.empty());
  FUZZ_CHECK(o.virtualBridges >= 0 && o.virtualBridges <= 64);
  FUZZ_CHECK(o.command != Command::Describe || o.virtualBridges <= 1);
  FUZZ_CHECK(o.command != Command::Hid || o.virtualBridges <= 1);

  // hid: bytes exactly for the actions that send them, a report ID in range.
  const bool sends =
      o.hidAction == cli::HidAction::Write || o.hidAction == cli::HidAction::SendFeature;
  // Both directions at once: a sending hid action must have bytes, and any other command or action
  // must have none.
  FUZZ_CHECK(o.hidBytes.empty() == !(o.command == Command::Hid && sends));
  FUZZ_CHECK(o.command == Command::Hid || o.hidAction == cli::HidAction::Read);
  FUZZ_CHECK(o.reportId >= 0 && o.reportId <= 255);
  // Pairs and virtual bridges name their own ends, so the single bridge and port must be
  // untouched.
  if (!o.pairs.empty() || o.virtualBridges > 0) {
    FUZZ_CHECK(!given.Has("bridge") && o.bridge == "first" && o.port.empty());
  }
  FUZZ_CHECK(o.pairs.empty() || o.virtualBridges == 0);
  for (const cli::BridgePort &p : o.pairs) {
    FUZZ_CHECK(!p.bridge.empty() && !p.port.empty());
    // The first '=' of a pair ends the bridge's name, so the name cannot hold one, while the port
    // may: "pb=pp=" means bridge "pb" and port "pp=".
    FUZZ_CHECK(p.bridge.find('=') == std::string::npos);
  }
  // Compares each pair with those before it. Sharing either end is enough to fail, even when the
  // other end differs.
  for (size_t i = 0; i < o.pairs.size(); ++i) {
    for (size_t k = 0; k < i; ++k) {
      FUZZ_CHECK(o.pairs[k].bridge != o.pairs[i].bridge && o.pairs[k].port != o.pairs[i].port);
    }
  }
  FUZZ_CHECK(o.listJson == false || o.command == Command::List);

  // The line.
  FUZZ_CHECK(o.line.speedIndex >= 0 &&
             o.line.speedIndex < static_cast<int>(std::size(cli::kSpeedNames)));
  FUZZ_CHECK(o.line.pcFlow == PcFlow::None || o.line.pcFlow == PcFlow::RtsCts ||
             o.line.pcFlow == PcFlow::XonXoff);
  FUZZ_CHECK(o.line.bufferLimit >= 0 && o.line.bufferLimit <= 255);

  // The data: one source, and nothing left over from another.
  switch (o.data.kind) {
    case DataSpec::Kind::Pattern:
      FUZZ_CHECK(o.data.bytes.empty() && o.data.path.empty());
      FUZZ_CHECK(o.data.size >= 1 && o.data.size <= kMaxSize);
      // A seed that was not given must be zero, so no stale number stays behind; a given one is
      // allowed for the random pattern alone.
      FUZZ_CHECK(o.data.pattern.seedGiven || o.data.pattern.seed == 0);
      FUZZ_CHECK(!o.data.pattern.seedGiven || o.data.pattern.kind == transfer::PatternKind::Random);
      break;
    case DataSpec::Kind::Text:
    case DataSpec::Kind::Hex:
      FUZZ_CHECK(!o.data.bytes.empty() && o.data.path.empty());
      break;
    case DataSpec::Kind::File:
      FUZZ_CHECK(o.data.bytes.empty() && !o.data.path.empty());
      break;
    default:
      // A string literal is never null, so its negation is false: the check fails here and the
      // text says why.
      FUZZ_CHECK(!"a data kind");
  }
  if (o.data.kind != DataSpec::Kind::Pattern) {
    FUZZ_CHECK(o.data.size == defaults.data.size && !given.Has("size"));
    FUZZ_CHECK(o.data.pattern.kind == transfer::PatternKind::Counter && !o.data.pattern.seedGiven);
  }

  // How many and how long: a duration within a year, which the runner's
  // steady clock can add to its time as well.
  FUZZ_CHECK(!o.count || *o.count >= 1);
  if (o.durationMs) {
    // The limit is compared at compile time. Where the clock counts nanoseconds in 64 bits, its
    // maximum is about 9.2e12 ms, which leaves room for the clock's present time beside the
    // duration.
    constexpr int64_t kClockMaxMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::steady_clock::duration::max())
                                        .count();
    static_assert(cli::kMaxDurationMs < kClockMaxMs);
    FUZZ_CHECK(*o.durationMs >= 1 && *o.durationMs <= cli::kMaxDurationMs);
  }
  // Either bound may be given, or neither, but not both.
  FUZZ_CHECK(!(o.count && o.durationMs));
  FUZZ_CHECK(o.intervalMs >= 0 && o.intervalMs <= kDayMs);
  FUZZ_CHECK(!o.timeoutMs || (*o.timeoutMs >= 1 && *o.timeoutMs <= kDayMs));

  // The fault to show: only with virtual bridges, a stall time only with a
  // stall.
  FUZZ_CHECK(o.fault.at >= 1);
  // With no fault the other two fields must hold their resting values, so nothing of a fault given
  // earlier remains.
  if (o.fault.kind == VirtualFault::Kind::None) {
    FUZZ_CHECK(o.fault.at == 1 && o.fault.stallMs == 0);
  } else {
    FUZZ_CHECK(o.virtualBridges > 0);
  }
  if (o.fault.kind == VirtualFault::Kind::Stall) {
    FUZZ_CHECK(o.fault.stallMs >= 1 && o.fault.stallMs <= 600000);
  } else {
    FUZZ_CHECK(o.fault.stallMs == 0);
  }

  // The two reports may both be absent, but must not go to the same file.
  FUZZ_CHECK(o.jsonFile.empty() || o.jsonFile != o.junitFile);

  // A sweep tries each value once, at least one of each, and a list not
  // given is the one setting of the line.
  if (o.command == Command::Sweep) {
    FUZZ_CHECK(!o.speeds.empty() && Unique(o.speeds));
    FUZZ_CHECK(!o.pcFlows.empty() && Unique(o.pcFlows));
    FUZZ_CHECK(!o.bridgeFlows.empty() && Unique(o.bridgeFlows));
    FUZZ_CHECK(!o.bufferLimits.empty() && Unique(o.bufferLimits));
    // The list holds indexes into kSpeedNames, not speeds in baud.
    for (const int s : o.speeds)
      FUZZ_CHECK(s >= 0 && s < static_cast<int>(std::size(cli::kSpeedNames)));
    for (const int l : o.bufferLimits) FUZZ_CHECK(l >= 0 && l <= 255);
    // With --speed=4800 and no --speeds, the sweep's list is {1}, the index of that speed.
    if (!given.Has("speeds")) FUZZ_CHECK(o.speeds == std::vector<int>{o.line.speedIndex});
    if (!given.Has("pc-flows")) FUZZ_CHECK(o.pcFlows == std::vector<PcFlow>{o.line.pcFlow});
    if (!given.Has("bridge-flows"))
      FUZZ_CHECK(o.bridgeFlows == std::vector<bool>{o.line.bridgeFlow});
    if (!given.Has("buffer-limits"))
      FUZZ_CHECK(o.bufferLimits == std::vector<int>{o.line.bufferLimit});
  } else {
    FUZZ_CHECK(o.speeds.empty() && o.pcFlows.empty() && o.bridgeFlows.empty() &&
               o.bufferLimits.empty());
  }

  // A value differs from its default only where its option is given.
  struct Named {
    bool changed;
    std::initializer_list<const char *> options;
  };
  // "json" stands in two rows, once as the flag of list and once as the report file. A seed counts
  // as a change of the pattern even when the kind is the default one.
  const Named named[] = {
      {o.bridge != defaults.bridge, {"bridge"}},
      {o.port != defaults.port, {"port"}},
      {!o.pairs.empty(), {"pair"}},
      {o.virtualBridges != 0, {"virtual-bridge", "virtual-bridges"}},
      {o.vendorId != defaults.vendorId, {"vendor-id"}},
      {o.listJson, {"json"}},
      {o.direction != defaults.direction, {"direction"}},
      {o.line.speedIndex != defaults.line.speedIndex, {"speed"}},
      {o.line.pcFlow != defaults.line.pcFlow, {"pc-flow"}},
      {o.line.bridgeFlow != defaults.line.bridgeFlow, {"bridge-flow"}},
      {o.line.bufferLimit != defaults.line.bufferLimit, {"buffer-limit"}},
      {o.data.kind == DataSpec::Kind::Text, {"text"}},
      {o.data.kind == DataSpec::Kind::Hex, {"hex"}},
      {o.data.kind == DataSpec::Kind::File, {"file"}},
      {o.data.pattern.kind != defaults.data.pattern.kind || o.data.pattern.seedGiven, {"pattern"}},
      {o.data.size != defaults.data.size, {"size"}},
      {o.count.has_value(), {"count"}},
      {o.durationMs.has_value(), {"duration"}},
      {o.intervalMs != defaults.intervalMs, {"interval"}},
      {o.stopOnFailure, {"stop-on-failure"}},
      {o.timeoutMs.has_value(), {"timeout"}},
      {!o.jsonFile.empty(), {"json"}},
      {!o.junitFile.empty(), {"junit"}},
      {o.fault.kind != VirtualFault::Kind::None, {"virtual-fault"}},
      {o.reportId != 0, {"report-id"}},
  };
  // Works one way only: an option given with its default value changes nothing and is accepted.
  for (const Named &n : named) {
    if (!n.changed) continue;
    FUZZ_CHECK(std::any_of(n.options.begin(), n.options.end(),
                           [&](const char *name) { return given.Has(name); }));
  }
}

// An option added at the end of a command line that parsed: `when` says
// whether it goes with the options there, `apply` what it changes.
struct Probe {
  std::initializer_list<Command> commands;
  const char *arg;
  bool (*when)(const Options &, const Given &);
  void (*apply)(Options &, const Given &);
};

bool Always(const Options &, const Given &) { return true; }
bool Real(const Options &o, const Given &) { return o.pairs.empty() && o.virtualBridges == 0; }
bool Virtual(const Options &o, const Given &) { return o.virtualBridges > 0; }
// Whether another source of data can still be added: the default pattern is in use and neither
// --pattern nor --size was given. Has() is needed because either may have been given with its
// default value.
bool PatternOnly(const Options &o, const Given &g) {
  return o.data.kind == DataSpec::Kind::Pattern && !g.Has("pattern") && !g.Has("size");
}

constexpr Command kT = Command::Test, kS = Command::Sweep, kL = Command::List,
                  kD = Command::Describe;

// Each row is tried by itself on every command line whose command it lists and whose `when` holds.
// Many arguments use a spelling that Render() does not write, such as a unit, a 0x prefix or a
// repeated value, so the rows also pin down how these are read. A new row needs a `when` that
// excludes every option it conflicts with, or a rightful refusal would count as a failure.
const Probe kProbes[] = {
    {{kL, kT, kS, kD},
     "--vendor-id=0xBEEF",
     Always,
     [](Options &o, const Given &) { o.vendorId = 0xBEEF; }},
    {{kL, kT, kS, kD},
     "--virtual-bridge",
     [](const Options &o, const Given &g) {
       // A plural count of two or more rules this row out; with zero or one the result is one.
       return o.pairs.empty() && !g.Has("bridge") && o.port.empty() && o.virtualBridges <= 1;
     },
     [](Options &o, const Given &) { o.virtualBridges = 1; }},
    {{kL, kT, kS},
     "--virtual-bridges=2",
     [](const Options &o, const Given &g) {
       // An earlier --virtual-bridges is no hindrance: after 5 the later 2 wins. The singular flag
       // is, whatever its count.
       return o.pairs.empty() && !g.Has("bridge") && o.port.empty() && !g.Has("virtual-bridge");
     },
     [](Options &o, const Given &) { o.virtualBridges = 2; }},
    {{kT, kS, kD}, "--bridge=probe", Real, [](Options &o, const Given &) { o.bridge = "probe"; }},
    {{kT, kS}, "--port=probe", Real, [](Options &o, const Given &) { o.port = "probe"; }},
    {{kT, kS},
     "--pair=pb=pp=",
     [](const Options &o, const Given &g) {
       // A bridge or a port in two pairs is refused.
       for (const cli::BridgePort &p : o.pairs) {
         if (p.bridge == "pb" || p.port == "pp=") return false;
       }
       return o.virtualBridges == 0 && !g.Has("bridge") && o.port.empty();
     },
     [](Options &o, const Given &) {
       // Pairs add up instead of replacing each other, so this one joins the end of the list.
       o.pairs.push_back({"pb", "pp="});
     }},
    {{kL}, "--json", Always, [](Options &o, const Given &) { o.listJson = true; }},
    {{kT, kS},
     "--json=probe.json",
     [](const Options &o, const Given &) { return o.junitFile != "probe.json"; },
     [](Options &o, const Given &) { o.jsonFile = "probe.json"; }},
    {{kT, kS},
     "--junit=probe.xml",
     [](const Options &o, const Given &) { return o.jsonFile != "probe.xml"; },
     [](Options &o, const Given &) { o.junitFile = "probe.xml"; }},
    {{kT, kS},
     "--direction=serial-to-usb",
     Always,
     [](Options &o, const Given &) { o.direction = DirectionMode::SerialToUsb; }},
    {{kT, kS},
     "--speed=4800",
     Always,
     [](Options &o, const Given &g) {
       // Index 1 is 4800. A sweep without its own list takes the line's value, so the list changes
       // along with it; a list that was given stays as it is. The next three rows follow the same
       // rule.
       o.line.speedIndex = 1;
       if (o.command == kS && !g.Has("speeds")) o.speeds = {1};
     }},
    {{kT, kS},
     "--pc-flow=xon-xoff",
     Always,
     [](Options &o, const Given &g) {
       o.line.pcFlow = PcFlow::XonXoff;
       if (o.command == kS && !g.Has("pc-flows")) o.pcFlows = {PcFlow::XonXoff};
     }},
    {{kT, kS},
     "--bridge-flow=on",
     Always,
     [](Options &o, const Given &g) {
       o.line.bridgeFlow = true;
       if (o.command == kS && !g.Has("bridge-flows")) o.bridgeFlows = {true};
     }},
    {{kT, kS},
     "--buffer-limit=7",
     Always,
     [](Options &o, const Given &g) {
       o.line.bufferLimit = 7;
       if (o.command == kS && !g.Has("buffer-limits")) o.bufferLimits = {7};
     }},
    {{kS},
     "--speeds=4800,default,4800",
     Always,
     [](Options &o, const Given &) {
       // The second 4800 is dropped and the order of first mention stays: 4800 is index 1 and
       // "default" is index 0.
       o.speeds = {1, 0};
     }},
    {{kS},
     "--pc-flows=rts-cts,none",
     Always,
     [](Options &o, const Given &) {
       o.pcFlows = {PcFlow::RtsCts, PcFlow::None};
     }},
    {{kS},
     "--bridge-flows=off",
     Always,
     [](Options &o, const Given &) { o.bridgeFlows = {false}; }},
    {{kS},
     "--buffer-limits=255,0",
     Always,
     [](Options &o, const Given &) {
       // Kept in the order given, not sorted.
       o.bufferLimits = {255, 0};
     }},
    {{kT, kS},
     "--text=A\xC3\xBF",
     PatternOnly,
     [](Options &o, const Given &) {
       o.data.kind = DataSpec::Kind::Text;
       // The two UTF-8 bytes of the argument are one character and are held as the single byte
       // 0xFF.
       o.data.bytes = "A\xFF";
     }},
    {{kT, kS},
     "--hex=0x00,ff",
     PatternOnly,
     [](Options &o, const Given &) {
       o.data.kind = DataSpec::Kind::Hex;
       // The length is passed because the first byte is zero, which would otherwise end the string
       // at once.
       o.data.bytes = std::string("\x00\xFF", 2);
     }},
    {{kT, kS},
     "--file=probe.bin",
     PatternOnly,
     [](Options &o, const Given &) {
       o.data.kind = DataSpec::Kind::File;
       o.data.path = "probe.bin";
     }},
    {{kT, kS},
     "--pattern=walking-ones",
     PatternOnly,
     [](Options &o, const Given &) {
       // The seed is cleared along with the kind.
       o.data.pattern = {transfer::PatternKind::WalkingOnes, 0, false};
     }},
    {{kT, kS},
     "--size=1K",
     [](const Options &o, const Given &) { return o.data.kind == DataSpec::Kind::Pattern; },
     [](Options &o, const Given &) { o.data.size = 1024; }},
    {{kT, kS},
     "--count=3",
     [](const Options &o, const Given &) { return !o.durationMs; },
     [](Options &o, const Given &) { o.count = 3; }},
    {{kT, kS},
     "--duration=2s",
     [](const Options &o, const Given &) { return !o.count; },
     [](Options &o, const Given &) { o.durationMs = 2000; }},
    {{kT, kS}, "--interval=0", Always, [](Options &o, const Given &) { o.intervalMs = 0; }},
    {{kT, kS},
     "--stop-on-failure",
     Always,
     [](Options &o, const Given &) { o.stopOnFailure = true; }},
    {{kT, kS}, "--timeout=auto", Always, [](Options &o, const Given &) { o.timeoutMs.reset(); }},
    {{kT, kS}, "--timeout=500", Always, [](Options &o, const Given &) { o.timeoutMs = 500; }},
    {{kT, kS},
     "--virtual-fault=drop",
     Virtual,
     [](Options &o, const Given &) {
       // Without "@" the fault comes at 1.
       o.fault = {VirtualFault::Kind::Drop, 1, 0};
     }},
    {{kT, kS},
     "--virtual-fault=stall:9@2",
     Virtual,
     [](Options &o, const Given &) {
       // The fields are kind, place and time, so "stall:9@2" has its two numbers the other way
       // round here.
       o.fault = {VirtualFault::Kind::Stall, 2, 9};
     }},
};

// The body of a usage error names something that was given: the command
// (or the word in its place), an option or a value.
void CheckNamesCulprit(const Args &args, const std::string &body) {
  if (args.empty()) {
    FUZZ_CHECK(body.find("no command given") != std::string::npos);
    return;
  }
  auto names = [&](const std::string &s) { return body.find(s) != std::string::npos; };
  auto quoted = [](const std::string &s) { return "\"" + s + "\""; };
  if (names(quoted(args[0]))) return;
  for (size_t i = 1; i < args.size(); ++i) {
    if (names(quoted(args[i]))) return;
    // What has no leading "--" can be named only as a whole, which was tried just above.
    if (!args[i].starts_with("--")) continue;
    // "--speed=9" gives "--speed". Without '=' find() returns npos and the whole argument is the
    // name.
    const std::string name = args[i].substr(0, args[i].find('=', 2));
    // A bare "--" does not count as a name, since it would be found in any message that mentions
    // an option.
    if (name.size() > 2 && names(name)) return;
    // For "--speed=9" this looks for "9" in quotes. The size test keeps substr() from starting
    // past the end when there is no '='.
    if (name.size() < args[i].size() && names(quoted(args[i].substr(name.size() + 1)))) return;
  }
  std::fprintf(stderr, "usage error names nothing given: %s\n", body.c_str());
  FUZZ_CHECK(!"a usage error names the option or value at fault");
}

// Takes arguments that parsed to `o`. The ranges are checked first, since Render() uses several of
// these values as table indexes.
void CheckRun(const Args &args, const Options &o) {
  const Given given = Walk(args, o.command);
  CheckRanges(o, given);
  const std::string dumped = Dump(o);

  // Written back, the options parse to themselves.
  const Args rendered = Render(o);
  const ParsedArguments again = cli::ParseArguments(rendered);
  // The kind is tested first, because the options mean something only in a Run result.
  if (again.kind != ParsedArguments::Kind::Run || Dump(again.options) != dumped) {
    std::fprintf(stderr, "written back as:");
    for (const std::string &a : rendered) std::fprintf(stderr, " [%s]", a.c_str());
    std::fprintf(stderr, "\nparse: %s\n", again.text.c_str());
    FUZZ_CHECK(!"options written back parse to themselves");
  }

  // The last option given wins, and changes nothing else.
  for (const Probe &probe : kProbes) {
    if (std::find(probe.commands.begin(), probe.commands.end(), o.command) ==
            probe.commands.end() ||
        !probe.when(o, given)) {
      continue;
    }
    // Both the expected options and the arguments start from fresh copies, so one probe does not
    // build on another.
    Options expected = o;
    probe.apply(expected, given);
    Args more = args;
    more.emplace_back(probe.arg);
    const ParsedArguments p = cli::ParseArguments(more);
    if (p.kind != ParsedArguments::Kind::Run || Dump(p.options) != Dump(expected)) {
      std::fprintf(stderr, "with %s added: %s\n", probe.arg, p.text.c_str());
      FUZZ_CHECK(!"an option added at the end takes its value and changes nothing else");
    }
  }

  // Help asked for at the end is the command's help.
  Args help = args;
  // The number of arguments picks the spelling, so both are exercised over many inputs: one
  // argument gets "--help", two get "-h".
  help.emplace_back(args.size() % 2 ? "--help" : "-h");
  const ParsedArguments h = cli::ParseArguments(help);
  FUZZ_CHECK(h.kind == ParsedArguments::Kind::Help && h.text == cli::CommandHelpText(o.command));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  Args args;
  if (size > 0) args = fuzz::SplitFields(data, size, 48);

  const ParsedArguments result = cli::ParseArguments(args);
  // A second parse of the same arguments would reveal state left over from the first.
  FUZZ_CHECK(Dump(cli::ParseArguments(args)) == Dump(result));

  switch (result.kind) {
    case ParsedArguments::Kind::Run:
      FUZZ_CHECK(result.text.empty());
      FUZZ_CHECK(!args.empty() && args[0] == cli::CommandName(result.options.command));
      CheckRun(args, result.options);
      break;
    case ParsedArguments::Kind::Help: {
      FUZZ_CHECK(!args.empty());
      // The full help is expected unless a command is named: "help test" and "test --help" both
      // expect the help of test. For "help" the command must be the second argument; otherwise the
      // first one decides.
      std::string expected = cli::HelpText();
      for (const Command c : {kL, kT, kS, kD, Command::Hid}) {
        if (args.size() > 1 && args[0] == "help" && args[1] == cli::CommandName(c))
          expected = cli::CommandHelpText(c);
        if (args[0] == cli::CommandName(c)) expected = cli::CommandHelpText(c);
      }
      FUZZ_CHECK(result.text == expected);
      break;
    }
    case ParsedArguments::Kind::Version:
      FUZZ_CHECK(args.size() >= 1 && args[0] == "--version");
      FUZZ_CHECK(result.text == std::string(cli::kVersionText) + "\n");
      break;
    case ParsedArguments::Kind::UsageError: {
      const std::string head = std::string(cli::kProgram) + ": ";
      const std::string tail =
          std::string("\nTry '") + cli::kProgram + " --help' for more information.\n";
      FUZZ_CHECK(result.text.starts_with(head) && result.text.ends_with(tail));
      // On a short text the head and tail could overlap and still both match. Demanding more than
      // their sum proves that there is a message between them and keeps the unsigned subtraction
      // below from wrapping.
      FUZZ_CHECK(result.text.size() > head.size() + tail.size());
      CheckNamesCulprit(
          args, result.text.substr(head.size(), result.text.size() - head.size() - tail.size()));
      break;
    }
    default:
      FUZZ_CHECK(!"one of four outcomes");
  }
  return 0;
}
