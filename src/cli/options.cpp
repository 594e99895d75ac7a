#include "cli/options.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <functional>
#include <string_view>

namespace cli {
namespace {

// Which commands take an option.
enum CommandMask : unsigned {
  kList = 1u << 0,
  kTest = 1u << 1,
  kSweep = 1u << 2,
  kDescribe = 1u << 3,
  kCharacterize = 1u << 4,
  kRuns = kTest | kSweep,
  kAll = kList | kTest | kSweep | kDescribe | kCharacterize,
};

unsigned MaskOf(Command c) {
  switch (c) {
    case Command::List:
      return kList;
    case Command::Test:
      return kTest;
    case Command::Sweep:
      return kSweep;
    case Command::Describe:
      return kDescribe;
    case Command::Characterize:
      return kCharacterize;
  }
  return 0;
}

struct OptionInfo {
  std::string_view name;   // without the leading "--"
  std::string_view value;  // placeholder, empty for a flag
  unsigned commands;
  std::string_view help;
};

// Every option, in the order the help lists them.
constexpr OptionInfo kOptions[] = {
    {"bridge", "PATH|SERIAL|first", kTest | kSweep | kDescribe | kCharacterize,
     "The bridge: its hidraw path, its USB serial number, or the first one found (default)."},
    {"port", "PATH", kRuns | kCharacterize,
     "The PC's serial port wired to the bridge (ttyUSB0 or /dev/ttyUSB0). Needed for a real "
     "bridge; a virtual bridge brings its own."},
    {"pair", "BRIDGE=PORT", kRuns,
     "A bridge and its port (repeatable): every pair is tested at the same time, reported per "
     "pair and in total."},
    {"virtual-bridge", "", kAll,
     "Use the built-in virtual bridge (the model of the device, no hardware) with a "
     "pseudo-terminal as its serial line."},
    {"virtual-bridges", "N", kAll,
     "Use N virtual bridges (1 to 64), each with a pseudo-terminal of its own; test and sweep "
     "run them all at once."},
    {"virtual-fault", "FAULT[@N]", kRuns | kCharacterize,
     "Make the virtual bridges misbehave at transfer N (default 1) of each: drop or corrupt "
     "(a byte of that transfer), bad-report, overflow (a notice), stall:MS (no input reports "
     "for MS ms). For trying the verdicts without hardware."},
    {"vendor-id", "ID", kAll, "USB vendor ID of the bridges to list (hex, default 1209)."},
    {"json", "", kList, "list: print JSON instead of text."},
    {"json", "FILE", kRuns | kCharacterize,
     "Write JSON Lines to FILE: one object per transfer (or sweep cell), then the summary."},
    {"junit", "FILE", kRuns | kCharacterize,
     "Write JUnit XML to FILE: one testcase per transfer (per cell for sweep), for CI servers."},
    {"direction", "MODE", kRuns,
     "serial-to-usb, usb-to-serial, alternate (one way, then the other; default) or duplex "
     "(both at once, each judged on its own)."},
    {"speed", "BAUD", kRuns,
     "default, 4800, 9600, 19200, 38400 or 57600: sets the PC's port and sends the bridge its "
     "speed command (default: \"default\", 9600 on the PC's side)."},
    {"pc-flow", "MODE", kRuns, "The PC port's flow control: none (default), rts-cts or xon-xoff."},
    {"bridge-flow", "on|off", kRuns,
     "The bridge's hardware flow control, sent as its command (default off)."},
    {"buffer-limit", "N", kRuns | kCharacterize,
     "The bridge's buffer limit, 0 to 255, sent as its command (default 40)."},
    {"text", "TEXT", kRuns, "Send these characters (one byte each, ISO 8859-1)."},
    {"hex", "BYTES", kRuns, "Send these bytes: \"41 42 43\", \"414243\" or \"0x41,0x42\"."},
    {"file", "FILE", kRuns, "Send the bytes of FILE."},
    {"pattern", "NAME", kRuns,
     "Send a test pattern of --size bytes: counter (default), random[:SEED], all-bytes, "
     "alternating (55 AA) or walking-ones (01 02 04 ... 80). Random without a seed picks one "
     "and reports it."},
    {"size", "N", kRuns, "Bytes of the pattern: N, NK or NM (KiB, MiB; default 256, at most 64M)."},
    {"count", "N", kRuns,
     "Number of transfers (default 1; duplex: per direction; sweep: per cell and direction)."},
    {"duration", "TIME", kRuns,
     "Run transfers for this long instead of a count: 500ms, 30s, 10m, 1h (a plain number is "
     "seconds), at most 8760h (a year)."},
    {"interval", "MS", kRuns, "Pause between transfers in milliseconds (default 0)."},
    {"stop-on-failure", "", kRuns, "End the run at the first failed transfer."},
    {"timeout", "auto|MS", kRuns,
     "Time a transfer may take: auto (default: its wire time at the set speed plus a quarter "
     "and one second) or milliseconds; the window's fixed 100 ticks of 40 ms is 4000."},
    {"speeds", "LIST", kSweep | kCharacterize,
     "sweep: speeds to try, comma-separated (default: --speed); characterize: the speeds of "
     "its sweeps (default 4800,9600,19200,38400,57600)."},
    {"pc-flows", "LIST", kSweep, "sweep: PC flow controls to try (default: --pc-flow)."},
    {"bridge-flows", "LIST", kSweep,
     "sweep: bridge flow settings to try, on/off (default: --bridge-flow)."},
    {"buffer-limits", "LIST", kSweep, "sweep: buffer limits to try (default: --buffer-limit)."},
    {"limits", "FILE", kCharacterize,
     "characterize: judge by the limits in FILE (JSON: {\"limits\": [{\"measurement\": ..., "
     "\"unit\": ..., \"minimum\": ..., \"maximum\": ..., \"marginal_minimum\": ..., "
     "\"marginal_maximum\": ...}]}) instead of the default set."},
    {"html", "FILE", kCharacterize,
     "characterize: write the report card to FILE as one self-contained page."},
    {"ber-bits", "N", kCharacterize,
     "characterize: bits of the error-rate run (default 10000000, at least 1000)."},
    {"help", "", kAll, "Show this help."},
};

struct CommandInfo {
  Command command;
  std::string_view name;
  std::string_view synopsis;
  std::string_view help;
};

constexpr CommandInfo kCommands[] = {
    {Command::List, "list", "list [--json]",
     "Lists the bridges (hidraw path, VID:PID, serial number, product, usage page, report "
     "lengths, whether it can be opened and why not) and the serial ports (path, description, "
     "whether it can be opened, who else holds it)."},
    {Command::Test, "test", "test [--bridge B --port P | --pair B=P ... | --virtual-bridge] ...",
     "Sends data through the bridge and judges every transfer as the window's Data Transfers "
     "page does: success, mismatch, bad report or time-out; overflow notices are counted."},
    {Command::Sweep, "sweep",
     "sweep [--speeds L] [--pc-flows L] [--bridge-flows L] [--buffer-limits L] ...",
     "Runs a short test for every combination of the lists and prints a pass/fail matrix with "
     "the throughput of each cell."},
    {Command::Describe, "describe", "describe [--bridge B | --virtual-bridge]",
     "Decodes the bridge's report descriptor item by item, with its per-collection report "
     "lengths and feature capabilities and the raw bytes in hex."},
    {Command::Characterize, "characterize",
     "characterize [--bridge B --port P | --virtual-bridge] [--limits F] [--html F] ...",
     "Measures the bridge against limits and writes its report card: TD1 identity and "
     "descriptor, TD2 configuration commands, TD3 throughput and latency per speed and "
     "direction, TD4 buffer depth and overflow, TD5 flow control, TD6 error rate, TD7 hot-plug "
     "recovery, TD8 the PC side. Each measurement is PASS, MARGINAL, FAIL or ERROR. Exit "
     "status: 0 the card passed (marginal included); 1 a measurement failed; 2 usage error; 3 "
     "a bridge or port cannot be found or opened; 4 a measurement could not be made; 130/143 "
     "ended by SIGINT/SIGTERM. --json FILE writes the card as one JSON document, --junit FILE one "
     "testcase per TD. --virtual-fault fires at transfer N of the plan and every N-th after it."},
};

std::string Wrap(std::string_view text, size_t indent, size_t width) {
  std::string out;
  size_t column = indent;
  size_t pos = 0;
  bool first = true;
  while (pos < text.size()) {
    size_t end = text.find(' ', pos);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view word = text.substr(pos, end - pos);
    if (!first && column + 1 + word.size() > width) {
      out += "\n" + std::string(indent, ' ');
      column = indent;
    } else if (!first) {
      out += ' ';
      ++column;
    }
    out += word;
    column += word.size();
    first = false;
    pos = end + 1;
  }
  return out;
}

std::string OptionHelp(unsigned mask) {
  std::string out;
  for (const OptionInfo &o : kOptions) {
    if ((o.commands & mask) == 0) continue;
    std::string head = "  --" + std::string(o.name);
    if (!o.value.empty()) head += " " + std::string(o.value);
    if (head.size() + 2 > 28) {
      out += head + "\n" + std::string(28, ' ');
    } else {
      head.resize(28, ' ');
      out += head;
    }
    out += Wrap(o.help, 28, 100) + "\n";
  }
  return out;
}

constexpr char kStatuses[] =
    "Exit status: 0 every transfer passed; 1 a transfer failed (or a run was interrupted after "
    "a failure); 2 usage error; 3 a bridge or port cannot be found or opened; 130/143 ended by "
    "SIGINT/SIGTERM with nothing failed.\n";

// ---- value parsers ---------------------------------------------------------

template <typename T>
std::optional<T> ParseInteger(std::string_view text) {
  T value{};
  if (text.empty()) return std::nullopt;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::vector<std::string> SplitList(const std::string &text) {
  std::vector<std::string> items;
  size_t pos = 0;
  for (;;) {
    const size_t comma = text.find(',', pos);
    items.push_back(text.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos));
    if (comma == std::string::npos) break;
    pos = comma + 1;
  }
  return items;
}

std::optional<int> ParseSpeed(const std::string &text) {
  for (size_t i = 0; i < std::size(kSpeedNames); ++i) {
    if (text == kSpeedNames[i]) return static_cast<int>(i);
  }
  return std::nullopt;
}

std::optional<PcFlow> ParsePcFlow(const std::string &text) {
  if (text == "none") return PcFlow::None;
  if (text == "rts-cts") return PcFlow::RtsCts;
  if (text == "xon-xoff") return PcFlow::XonXoff;
  return std::nullopt;
}

std::optional<bool> ParseOnOff(const std::string &text) {
  if (text == "on") return true;
  if (text == "off") return false;
  return std::nullopt;
}

std::optional<int> ParseLimit(const std::string &text) {
  const auto v = ParseInteger<int>(text);
  if (!v || *v < 0 || *v > 255) return std::nullopt;
  return v;
}

std::optional<size_t> ParseSize(std::string text) {
  uint64_t unit = 1;
  if (!text.empty() && (text.back() == 'K' || text.back() == 'k')) unit = 1024;
  if (!text.empty() && (text.back() == 'M' || text.back() == 'm')) unit = 1024 * 1024;
  if (unit != 1) text.pop_back();
  const auto v = ParseInteger<uint64_t>(text);
  constexpr uint64_t kMax = 64ull * 1024 * 1024;
  if (!v || *v == 0 || *v > kMax / unit) return std::nullopt;
  return static_cast<size_t>(*v * unit);
}

// Parses a comma-separated list with `one`; false (with *bad the first bad
// item) when an item does not parse. Repeated values are kept once.
template <typename T>
bool ParseList(const std::string &text,
               const std::function<std::optional<T>(const std::string &)> &one, std::vector<T> *out,
               std::string *bad) {
  out->clear();
  for (const std::string &item : SplitList(text)) {
    const std::optional<T> v = one(item);
    if (!v) {
      *bad = item;
      return false;
    }
    if (std::find(out->begin(), out->end(), *v) == out->end()) out->push_back(*v);
  }
  return true;
}

ParsedArguments Usage(std::string message) {
  ParsedArguments r;
  r.kind = ParsedArguments::Kind::UsageError;
  r.text = std::string(kProgram) + ": " + std::move(message) + "\nTry '" + kProgram +
           " --help' for more information.\n";
  return r;
}

std::string Quoted(const std::string &s) { return "\"" + s + "\""; }

}  // namespace

const char *CommandName(Command command) {
  for (const CommandInfo &c : kCommands) {
    if (c.command == command) return c.name.data();
  }
  return "";
}

const char *DirectionModeName(DirectionMode mode) {
  switch (mode) {
    case DirectionMode::SerialToUsb:
      return "serial-to-usb";
    case DirectionMode::UsbToSerial:
      return "usb-to-serial";
    case DirectionMode::Alternate:
      return "alternate";
    case DirectionMode::Duplex:
      return "duplex";
  }
  return "";
}

const char *PcFlowName(PcFlow flow) {
  switch (flow) {
    case PcFlow::None:
      return "none";
    case PcFlow::RtsCts:
      return "rts-cts";
    case PcFlow::XonXoff:
      return "xon-xoff";
  }
  return "";
}

std::string DescribeLine(const LineSettings &line) {
  const std::string speed = line.speedIndex == 0
                                ? "default (9600) baud"
                                : std::string(kSpeedNames[line.speedIndex]) + " baud";
  return speed + ", PC flow " + PcFlowName(line.pcFlow) + ", bridge flow " +
         (line.bridgeFlow ? "on" : "off") + ", buffer limit " + std::to_string(line.bufferLimit);
}

std::optional<std::string> ParseHexBytes(const std::string &text, std::string *error) {
  std::string bytes;
  std::string digits;
  auto flush = [&]() -> bool {
    if (digits.empty()) return true;
    if (digits.size() % 2 != 0) {
      if (digits.size() != 1) return false;
      digits.insert(digits.begin(), '0');  // "A" alone is 0A
    }
    for (size_t i = 0; i < digits.size(); i += 2) {
      bytes.push_back(static_cast<char>(std::stoi(digits.substr(i, 2), nullptr, 16)));
    }
    digits.clear();
    return true;
  };
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '0' && digits.empty() && i + 1 < text.size() &&
        (text[i + 1] == 'x' || text[i + 1] == 'X')) {
      ++i;
      continue;
    }
    if (std::isxdigit(static_cast<unsigned char>(c))) {
      digits.push_back(c);
      continue;
    }
    if (c == ' ' || c == ',' || c == ':' || c == '\t' || c == '\n') {
      if (!flush()) {
        if (error) *error = "\"" + digits + "\" is an odd number of hex digits";
        return std::nullopt;
      }
      continue;
    }
    if (error) {
      *error = std::string("character \"") + c + "\" at position " + std::to_string(i + 1) +
               " is not a hex digit";
    }
    return std::nullopt;
  }
  if (!flush()) {
    if (error) *error = "\"" + digits + "\" is an odd number of hex digits";
    return std::nullopt;
  }
  if (bytes.empty()) {
    if (error) *error = "no bytes given";
    return std::nullopt;
  }
  return bytes;
}

std::optional<int64_t> ParseDuration(const std::string &text) {
  struct Unit {
    std::string_view suffix;
    int64_t ms;
  };
  static constexpr Unit kUnits[] = {{"ms", 1}, {"s", 1000}, {"m", 60000}, {"h", 3600000}};
  int64_t unit = 1000;  // a plain number is seconds
  std::string number = text;
  for (const Unit &u : kUnits) {
    if (text.size() <= u.suffix.size() || !text.ends_with(u.suffix)) continue;
    const std::string rest = text.substr(0, text.size() - u.suffix.size());
    if (u.suffix == "s" && rest.ends_with("m")) continue;  // "ms" handled first
    number = rest;
    unit = u.ms;
    break;
  }
  // Checked before multiplying, so that no count of units overflows.
  const auto v = ParseInteger<int64_t>(number);
  if (!v || *v <= 0 || *v > kMaxDurationMs / unit) return std::nullopt;
  return *v * unit;
}

std::string HelpText() {
  std::string out = "Usage: " + std::string(kProgram) + " COMMAND [options]\n\n";
  out +=
      "Tests USB-to-RS232 bridges that enumerate as a vendor HID device, without a window: bytes "
      "go in over USB and out over RS232 (and back) and every transfer is judged as the "
      "window's Data Transfers page judges it.\n\nCommands:\n";
  for (const CommandInfo &c : kCommands) {
    std::string head = "  " + std::string(c.name);
    head.resize(12, ' ');
    out += head + Wrap(c.help, 12, 100) + "\n";
  }
  out += "\nOptions (the commands each applies to in brackets):\n";
  for (const OptionInfo &o : kOptions) {
    std::string head = "  --" + std::string(o.name);
    if (!o.value.empty()) head += " " + std::string(o.value);
    std::string where;
    if (o.commands != kAll) {
      for (const CommandInfo &c : kCommands) {
        if (o.commands & MaskOf(c.command))
          where += (where.empty() ? "" : ", ") + std::string(c.name);
      }
      where = "[" + where + "] ";
    }
    if (head.size() + 2 > 28) {
      out += head + "\n" + std::string(28, ' ');
    } else {
      head.resize(28, ' ');
      out += head;
    }
    out += Wrap(where + std::string(o.help), 28, 100) + "\n";
  }
  out += "  --version                 Show the version.\n\n";
  out += Wrap(kStatuses, 0, 100) + "\n";
  out +=
      "\nExamples:\n"
      "  halvoric-cli list\n"
      "  halvoric-cli test --virtual-bridge --direction duplex --count 10\n"
      "  halvoric-cli test --bridge first --port ttyUSB0 --speed 57600 --pattern random "
      "--size 4K --duration 10m --junit results.xml\n"
      "  halvoric-cli sweep --bridge first --port ttyUSB0 --speeds 9600,57600 --pc-flows "
      "none,rts-cts\n"
      "  halvoric-cli describe --bridge first\n";
  return out;
}

std::string CommandHelpText(Command command) {
  for (const CommandInfo &c : kCommands) {
    if (c.command != command) continue;
    std::string out = "Usage: " + std::string(kProgram) + " " + std::string(c.synopsis) + "\n\n" +
                      Wrap(c.help, 0, 100) + "\n\nOptions:\n" + OptionHelp(MaskOf(command));
    if (command == Command::Test || command == Command::Sweep)
      out += "\n" + Wrap(kStatuses, 0, 100) + "\n";
    return out;
  }
  return HelpText();
}

ParsedArguments ParseArguments(const std::vector<std::string> &args) {
  ParsedArguments result;
  if (args.empty()) return Usage("no command given (list, test, sweep or describe)");
  const std::string &first = args.front();
  if (first == "--help" || first == "-h" || first == "help") {
    result.kind = ParsedArguments::Kind::Help;
    result.text = HelpText();
    if (first == "help" && args.size() > 1) {
      for (const CommandInfo &c : kCommands) {
        if (c.name == args[1]) result.text = CommandHelpText(c.command);
      }
    }
    return result;
  }
  if (first == "--version") {
    result.kind = ParsedArguments::Kind::Version;
    result.text = std::string(kVersionText) + "\n";
    return result;
  }
  const CommandInfo *command = nullptr;
  for (const CommandInfo &c : kCommands) {
    if (c.name == first) command = &c;
  }
  if (command == nullptr) {
    if (first.starts_with("-"))
      return Usage("the command comes first (list, test, sweep or describe), before " +
                   Quoted(first));
    return Usage("unknown command " + Quoted(first) + " (use list, test, sweep or describe)");
  }
  Options o;
  o.command = command->command;
  const unsigned mask = MaskOf(o.command);

  bool virtualBridge = false;
  std::optional<int> virtualBridges;
  bool bridgeGiven = false;
  std::vector<std::string> dataOptions;
  bool sizeGiven = false;
  // A sweep list as given; an empty one is an error, not the default.
  std::optional<std::string> speedsText, pcFlowsText, bridgeFlowsText, limitsText;

  for (size_t i = 1; i < args.size(); ++i) {
    std::string arg = args[i];
    if (arg == "-h") arg = "--help";
    if (!arg.starts_with("--") || arg.size() == 2) {
      return Usage("unexpected argument " + Quoted(arg) + " for " + std::string(command->name));
    }
    std::string name = arg.substr(2);
    std::optional<std::string> inlineValue;
    if (const size_t eq = name.find('='); eq != std::string::npos) {
      inlineValue = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    const OptionInfo *info = nullptr;
    bool known = false;
    for (const OptionInfo &oi : kOptions) {
      if (oi.name != name) continue;
      known = true;
      if (oi.commands & mask) info = &oi;
    }
    if (!known) return Usage("unknown option " + Quoted(arg));
    if (info == nullptr) {
      return Usage("--" + name + " does not apply to " + std::string(command->name));
    }
    std::string value;
    if (!info->value.empty()) {
      if (inlineValue) {
        value = *inlineValue;
      } else {
        if (i + 1 >= args.size())
          return Usage("--" + name + " needs a value (" + std::string(info->value) + ")");
        value = args[++i];
      }
    } else if (inlineValue) {
      return Usage("--" + name + " takes no value");
    }
    const std::string opt = "--" + name + " " + Quoted(value);

    if (name == "help") {
      result.kind = ParsedArguments::Kind::Help;
      result.text = CommandHelpText(o.command);
      return result;
    } else if (name == "bridge") {
      if (value.empty()) return Usage("--bridge needs a path, a serial number or \"first\"");
      o.bridge = value;
      bridgeGiven = true;
    } else if (name == "port") {
      if (value.empty()) return Usage("--port needs a port name or path");
      o.port = value;
    } else if (name == "pair") {
      const size_t eq = value.find('=');
      if (eq == std::string::npos || eq == 0 || eq + 1 == value.size()) {
        return Usage(opt + ": a pair is BRIDGE=PORT, for example /dev/hidraw3=ttyUSB0");
      }
      o.pairs.push_back({value.substr(0, eq), value.substr(eq + 1)});
    } else if (name == "virtual-bridge") {
      virtualBridge = true;
    } else if (name == "virtual-bridges") {
      const auto n = ParseInteger<int>(value);
      if (!n || *n < 1 || *n > 64) return Usage(opt + ": the number of virtual bridges is 1 to 64");
      virtualBridges = *n;
    } else if (name == "vendor-id") {
      std::string v = value;
      if (v.starts_with("0x") || v.starts_with("0X")) v = v.substr(2);
      uint16_t id = 0;
      const auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), id, 16);
      if (v.empty() || v.size() > 4 || ec != std::errc() || end != v.data() + v.size()) {
        return Usage(opt + ": a vendor ID is 1 to 4 hex digits, for example 1209");
      }
      o.vendorId = id;
    } else if (name == "json") {
      if (o.command == Command::List) {
        o.listJson = true;
      } else {
        if (value.empty()) return Usage("--json needs a file name");
        o.jsonFile = value;
      }
    } else if (name == "junit") {
      if (value.empty()) return Usage("--junit needs a file name");
      o.junitFile = value;
    } else if (name == "direction") {
      static constexpr DirectionMode kModes[] = {DirectionMode::SerialToUsb,
                                                 DirectionMode::UsbToSerial,
                                                 DirectionMode::Alternate, DirectionMode::Duplex};
      bool found = false;
      for (DirectionMode m : kModes) {
        if (value == DirectionModeName(m)) {
          o.direction = m;
          found = true;
        }
      }
      if (!found) return Usage(opt + ": use serial-to-usb, usb-to-serial, alternate or duplex");
    } else if (name == "speed") {
      const auto s = ParseSpeed(value);
      if (!s) return Usage(opt + ": use default, 4800, 9600, 19200, 38400 or 57600");
      o.line.speedIndex = *s;
    } else if (name == "pc-flow") {
      const auto f = ParsePcFlow(value);
      if (!f) return Usage(opt + ": use none, rts-cts or xon-xoff");
      o.line.pcFlow = *f;
    } else if (name == "bridge-flow") {
      const auto f = ParseOnOff(value);
      if (!f) return Usage(opt + ": use on or off");
      o.line.bridgeFlow = *f;
    } else if (name == "buffer-limit") {
      const auto l = ParseLimit(value);
      if (!l) return Usage(opt + ": the buffer limit is 0 to 255");
      o.line.bufferLimit = *l;
    } else if (name == "text") {
      if (value.empty()) return Usage("--text needs at least one character");
      // Latin-1: a UTF-8 sequence for U+0080..U+00FF becomes its one byte.
      std::string bytes;
      for (size_t k = 0; k < value.size(); ++k) {
        const unsigned char c = static_cast<unsigned char>(value[k]);
        if (c < 0x80) {
          bytes.push_back(static_cast<char>(c));
        } else if ((c == 0xC2 || c == 0xC3) && k + 1 < value.size() &&
                   (static_cast<unsigned char>(value[k + 1]) & 0xC0) == 0x80) {
          bytes.push_back(static_cast<char>(((c & 0x03) << 6) | (value[k + 1] & 0x3F)));
          ++k;
        } else {
          return Usage(opt + ": a character outside ISO 8859-1 at byte " + std::to_string(k + 1) +
                       "; use --hex or --file for other bytes");
        }
      }
      o.data.kind = DataSpec::Kind::Text;
      o.data.bytes = bytes;
      dataOptions.push_back("--text");
    } else if (name == "hex") {
      std::string why;
      const auto bytes = ParseHexBytes(value, &why);
      if (!bytes) return Usage(opt + ": " + why);
      o.data.kind = DataSpec::Kind::Hex;
      o.data.bytes = *bytes;
      dataOptions.push_back("--hex");
    } else if (name == "file") {
      if (value.empty()) return Usage("--file needs a file name");
      o.data.kind = DataSpec::Kind::File;
      o.data.path = value;
      dataOptions.push_back("--file");
    } else if (name == "pattern") {
      std::string why;
      const auto p = transfer::ParsePattern(value, &why);
      if (!p) return Usage("--pattern: " + why);
      o.data.kind = DataSpec::Kind::Pattern;
      o.data.pattern = *p;
      dataOptions.push_back("--pattern");
    } else if (name == "size") {
      const auto s = ParseSize(value);
      if (!s) return Usage(opt + ": the size is 1 to 64M bytes (N, NK or NM)");
      o.data.size = *s;
      sizeGiven = true;
    } else if (name == "count") {
      const auto n = ParseInteger<uint64_t>(value);
      if (!n || *n == 0) return Usage(opt + ": the count is a whole number from 1");
      o.count = *n;
    } else if (name == "duration") {
      const auto d = ParseDuration(value);
      if (!d) return Usage(opt + ": a duration is like 500ms, 30s, 10m or 1h, at most 8760h");
      o.durationMs = *d;
    } else if (name == "interval") {
      const auto n = ParseInteger<int64_t>(value);
      if (!n || *n < 0 || *n > 86400000) return Usage(opt + ": the interval is 0 to 86400000 ms");
      o.intervalMs = *n;
    } else if (name == "stop-on-failure") {
      o.stopOnFailure = true;
    } else if (name == "timeout") {
      if (value == "auto") {
        o.timeoutMs.reset();
      } else {
        const auto n = ParseInteger<int64_t>(value);
        if (!n || *n < 1 || *n > 86400000) return Usage(opt + ": use auto or 1 to 86400000 ms");
        o.timeoutMs = *n;
      }
    } else if (name == "virtual-fault") {
      // A fault given again replaces the earlier one whole, its @N too.
      o.fault = VirtualFault{};
      std::string kind = value;
      if (const size_t at = value.rfind('@'); at != std::string::npos) {
        const auto n = ParseInteger<uint64_t>(value.substr(at + 1));
        if (!n || *n == 0) return Usage(opt + ": the transfer after @ is a number from 1");
        o.fault.at = *n;
        kind = value.substr(0, at);
      }
      if (kind == "drop") {
        o.fault.kind = VirtualFault::Kind::Drop;
      } else if (kind == "corrupt") {
        o.fault.kind = VirtualFault::Kind::Corrupt;
      } else if (kind == "bad-report") {
        o.fault.kind = VirtualFault::Kind::BadReport;
      } else if (kind == "overflow") {
        o.fault.kind = VirtualFault::Kind::Overflow;
      } else if (kind.starts_with("stall:")) {
        const auto ms = ParseInteger<int>(kind.substr(6));
        if (!ms || *ms < 1 || *ms > 600000) return Usage(opt + ": stall:MS takes 1 to 600000 ms");
        o.fault.kind = VirtualFault::Kind::Stall;
        o.fault.stallMs = *ms;
      } else {
        return Usage(opt + ": use drop, corrupt, bad-report, overflow or stall:MS, with @N");
      }
    } else if (name == "limits") {
      if (value.empty()) return Usage("--limits needs a file name");
      o.limitsFile = value;
    } else if (name == "html") {
      if (value.empty()) return Usage("--html needs a file name");
      o.htmlFile = value;
    } else if (name == "ber-bits") {
      const auto n = ParseInteger<uint64_t>(value);
      if (!n || *n < 1000 || *n > 1'000'000'000'000ull)
        return Usage(opt + ": the error-rate run is 1000 to 10^12 bits");
      o.berBits = *n;
    } else if (name == "speeds" || name == "pc-flows" || name == "bridge-flows" ||
               name == "buffer-limits") {
      if (value.empty()) return Usage("--" + name + " needs at least one value");
      std::optional<std::string> &list = name == "speeds"         ? speedsText
                                         : name == "pc-flows"     ? pcFlowsText
                                         : name == "bridge-flows" ? bridgeFlowsText
                                                                  : limitsText;
      list = value;
    }
  }

  // What goes with what.
  if (virtualBridge && virtualBridges && *virtualBridges != 1) {
    return Usage("--virtual-bridge and --virtual-bridges " + std::to_string(*virtualBridges) +
                 " disagree; give one of them");
  }
  o.virtualBridges = virtualBridges ? *virtualBridges : (virtualBridge ? 1 : 0);
  if (!o.pairs.empty() && (bridgeGiven || !o.port.empty())) {
    return Usage("--pair names bridge and port together; leave out --bridge and --port");
  }
  // Two pairs on one bridge or one port would fight over it; names that
  // differ but reach the same device show when it is opened.
  for (size_t i = 0; i < o.pairs.size(); ++i) {
    for (size_t k = 0; k < i; ++k) {
      if (o.pairs[k].bridge == o.pairs[i].bridge) {
        return Usage("--pair: the bridge " + Quoted(o.pairs[i].bridge) + " is in two pairs");
      }
      if (o.pairs[k].port == o.pairs[i].port) {
        return Usage("--pair: the port " + Quoted(o.pairs[i].port) + " is in two pairs");
      }
    }
  }
  if (o.virtualBridges > 0 && (!o.pairs.empty() || bridgeGiven || !o.port.empty())) {
    return Usage("virtual bridges bring their own ports; leave out --bridge, --port and --pair");
  }
  if (o.fault.kind != VirtualFault::Kind::None && o.virtualBridges == 0) {
    return Usage("--virtual-fault needs --virtual-bridge or --virtual-bridges");
  }
  if (o.command == Command::Describe && o.virtualBridges > 1) {
    return Usage("describe shows one bridge, not --virtual-bridges " +
                 std::to_string(o.virtualBridges) + "; use --virtual-bridge");
  }
  if (dataOptions.size() > 1) {
    if (dataOptions[0] == dataOptions[1]) {
      return Usage(dataOptions[0] + " is given twice; give one source of data, once");
    }
    return Usage("give one source of data, not " + dataOptions[0] + " and " + dataOptions[1]);
  }
  if (sizeGiven && o.data.kind != DataSpec::Kind::Pattern) {
    return Usage("--size goes with --pattern, not with " + dataOptions[0]);
  }
  if (o.count && o.durationMs) return Usage("give --count or --duration, not both");
  if (!o.jsonFile.empty() && o.jsonFile == o.junitFile) {
    return Usage("--json and --junit name the same file " + Quoted(o.jsonFile));
  }

  if (o.command == Command::Characterize) {
    if (o.virtualBridges > 1) {
      return Usage("characterize measures one bridge, not --virtual-bridges " +
                   std::to_string(o.virtualBridges) + "; use --virtual-bridge");
    }
    std::string bad;
    o.speeds = {1, 2, 3, 4, 5};
    if (speedsText && !ParseList<int>(*speedsText, ParseSpeed, &o.speeds, &bad))
      return Usage("--speeds: " + Quoted(bad) +
                   " is not one of default, 4800, 9600, 19200, 38400, 57600");
    for (const std::string *f : {&o.htmlFile, &o.jsonFile, &o.junitFile}) {
      for (const std::string *g : {&o.htmlFile, &o.jsonFile, &o.junitFile}) {
        if (f < g && !f->empty() && *f == *g)
          return Usage("two report files are the same file " + Quoted(*f));
      }
    }
  }

  if (o.command == Command::Sweep) {
    std::string bad;
    o.speeds = {o.line.speedIndex};
    o.pcFlows = {o.line.pcFlow};
    o.bridgeFlows = {o.line.bridgeFlow};
    o.bufferLimits = {o.line.bufferLimit};
    if (speedsText && !ParseList<int>(*speedsText, ParseSpeed, &o.speeds, &bad))
      return Usage("--speeds: " + Quoted(bad) +
                   " is not one of default, 4800, 9600, 19200, 38400, 57600");
    if (pcFlowsText && !ParseList<PcFlow>(*pcFlowsText, ParsePcFlow, &o.pcFlows, &bad))
      return Usage("--pc-flows: " + Quoted(bad) + " is not one of none, rts-cts, xon-xoff");
    if (bridgeFlowsText && !ParseList<bool>(*bridgeFlowsText, ParseOnOff, &o.bridgeFlows, &bad))
      return Usage("--bridge-flows: " + Quoted(bad) + " is not on or off");
    if (limitsText && !ParseList<int>(*limitsText, ParseLimit, &o.bufferLimits, &bad))
      return Usage("--buffer-limits: " + Quoted(bad) + " is not a limit from 0 to 255");
  }

  result.kind = ParsedArguments::Kind::Run;
  result.options = std::move(o);
  return result;
}

}  // namespace cli
