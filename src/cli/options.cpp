/*
 * Turns the command line into an Options value for one command, or into help, version or error
 * text. The first argument picks a row of kCommands; a later option is looked up in kOptions by
 * name and by the command's mask bit, and its step stores the value in a Parse. Rules that span
 * several options wait until all arguments are read, because options may come in any order. The
 * same two tables produce the help, so a row added there shows up in it. Files and devices are
 * only named here, not opened.
 */
#include "cli/options.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <functional>
#include <string_view>
#include <utility>

#include "codec/textcodec.h"

namespace cli {
namespace {

// Which commands take an option.
enum CommandMask : unsigned {
  // One bit per command, so that an option's commands combine with OR and are tested with AND.
  // kRuns is 2 | 4 = 6: an option with that mask fits test (2) but not list (1).
  kList = 1u << 0,
  kTest = 1u << 1,
  kSweep = 1u << 2,
  kDescribe = 1u << 3,
  kHid = 1u << 4,
  kReplay = 1u << 5,
  kCapture = 1u << 6,
  kCharacterize = 1u << 7,
  kRuns = kTest | kSweep,
  // Has to hold every command's bit: --help reaches a command through this mask, and HelpText()
  // compares an option's mask with it to decide whether the command names are printed in brackets.
  kAll = kList | kTest | kSweep | kDescribe | kHid | kReplay | kCapture | kCharacterize,
};

// Gives a command's bit for the option lookup and for the help. There is no default case, so a
// compiler that checks switches over enums can point out a command left out; such a command would
// get 0 here and no option would apply to it.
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
    case Command::Hid:
      return kHid;
    case Command::Replay:
      return kReplay;
    case Command::Capture:
      return kCapture;
    case Command::Characterize:
      return kCharacterize;
  }
  return 0;
}

// ---- value parsers ---------------------------------------------------------

template <typename T>
std::optional<T> ParseInteger(std::string_view text) {
  T value{};
  if (text.empty()) return std::nullopt;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars skips no blanks, takes no leading plus and stops at the first character that does
  // not fit. The end test refuses "12x", which would otherwise pass as 12; ec refuses a number too
  // large for T and, for an unsigned T, a minus sign.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Cuts at each comma and keeps the empty pieces: "a,,b" gives "a", "" and "b", and an empty text
// gives one empty item. ParseList() can thus report a stray comma as a bad item instead of passing
// over it.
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

// The result is the position in kSpeedNames, not the baud rate; line.speedIndex and the speeds
// lists hold the same index, with 0 for the default speed. Words are compared as text, not by
// value.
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

// The optional tells "off" from a word that is neither. Callers must test the optional itself
// before its value, since a parsed "off" holds false.
std::optional<bool> ParseOnOff(const std::string &text) {
  if (text == "on") return true;
  if (text == "off") return false;
  return std::nullopt;
}

// Reads an int and then checks the range of one byte, so that 256 or -1 is refused instead of
// wrapping around. Serves the buffer limit, the sweep's list of limits and hid's report ID.
std::optional<int> ParseLimit(const std::string &text) {
  const auto v = ParseInteger<int>(text);
  if (!v || *v < 0 || *v > 255) return std::nullopt;
  return v;
}

// Takes the text by value because the unit letter is cut off it. "4K" leaves "4" with a unit of
// 1024 and gives 4096; "K" alone leaves an empty number and is refused.
std::optional<size_t> ParseSize(std::string text) {
  uint64_t unit = 1;
  if (!text.empty() && (text.back() == 'K' || text.back() == 'k')) unit = 1024;
  if (!text.empty() && (text.back() == 'M' || text.back() == 'm')) unit = 1024 * 1024;
  if (unit != 1) text.pop_back();
  const auto v = ParseInteger<uint64_t>(text);
  constexpr uint64_t kMax = 64ull * 1024 * 1024;
  // Dividing the maximum, rather than multiplying the input first, keeps the product from
  // overflowing. With M the number may be at most 67108864 / 1048576 = 64, so "64M" passes and
  // "65M" does not.
  if (!v || *v == 0 || *v > kMax / unit) return std::nullopt;
  return static_cast<size_t>(*v * unit);
}

// Parses a comma-separated list with `one`; false (with *bad the first bad
// item) when an item does not parse. Repeated values are kept once.
template <typename T>
bool ParseList(const std::string &text,
               const std::function<std::optional<T>(const std::string &)> &one, std::vector<T> *out,
               std::string *bad) {
  // A given list replaces the default that the caller has put in *out. After a failure *out holds
  // the items before the bad one, so the caller must not go on with it; ParseArguments() returns a
  // usage error then.
  out->clear();
  for (const std::string &item : SplitList(text)) {
    const std::optional<T> v = one(item);
    if (!v) {
      *bad = item;
      return false;
    }
    // Values stay in the order of their first appearance: "9600,57600,9600" becomes 9600, 57600.
    if (std::find(out->begin(), out->end(), *v) == out->end()) out->push_back(*v);
  }
  return true;
}

// Builds the result that ends parsing with an error; main() prints its text to stderr and exits
// with the usage status. The program name in front and the line break at the end are added here,
// so messages are passed without them.
ParsedArguments Usage(std::string message) {
  ParsedArguments r;
  r.kind = ParsedArguments::Kind::UsageError;
  r.text = std::string(kProgram) + ": " + std::move(message) + "\nTry '" + kProgram +
           " --help' for more information.\n";
  return r;
}

// For messages: the quotes show where an argument starts and ends, even when it is empty or holds
// blanks. Quotes inside the text are not escaped.
std::string Quoted(const std::string &s) { return "\"" + s + "\""; }

// What the steps of one command line build: the options themselves and what
// the cross-checks after the last option need to know.
struct Parse {
  // The steps write into this object; ParseArguments() reads it through a reference and moves it
  // into the result at the end.
  Options o;
  std::string opt;  // --name "value", for messages
  // Looked at after each step, so that --help ends the parsing at once.
  bool help = false;
  // The flag and the number stay apart until the last option is read, so that a contradiction
  // between them is found whichever comes first.
  bool virtualBridge = false;
  std::optional<int> virtualBridges;
  // Records that --bridge was given at all. Its value may equal the default, so o.bridge alone
  // could not show a conflict with --pair or with virtual bridges.
  bool bridgeGiven = false;
  // Names of the data options in the order given, a repeated one twice. More than one entry is a
  // usage error whose message names the first two.
  std::vector<std::string> dataOptions;
  // Set even when the given size equals the default, so that --size beside --text, --hex or --file
  // can be refused.
  bool sizeGiven = false;
  // A sweep list as given; an empty one is an error, not the default.
  std::optional<std::string> speedsText, pcFlowsText, bridgeFlowsText, limitsText;
};

// One option's parse step: takes its value (empty for a flag) into the
// parse; returns what is wrong, or nothing.
using Step = std::string (*)(Parse &p, const std::string &value);

// One row drives the lookup, the parsing and the help. An empty value placeholder makes the option
// a flag, and a flag refuses a value. A name may have several rows, as json and timeout do, as
// long as their command masks do not overlap: the lookup would take the last row that fits.
struct OptionInfo {
  std::string_view name;   // without the leading "--"
  std::string_view value;  // placeholder, empty for a flag
  unsigned commands;
  std::string_view help;
  Step step;
};

// Makes the text the data to send, one byte per character: "é" comes in as the UTF-8 bytes C3 A9
// and is stored as E9. A single character that does not fit refuses the whole text, and the
// message gives the byte position of the first one.
std::string TakeText(Parse &p, const std::string &value) {
  if (value.empty()) return "--text needs at least one character";
  // ISO 8859-1: a UTF-8 sequence for U+0080..U+00FF becomes its one byte.
  const codec::Latin1Text text = codec::ToLatin1(value);
  if (text.outside > 0) {
    return p.opt + ": a character outside ISO 8859-1 at byte " + std::to_string(text.firstOutside) +
           "; use --hex or --file for other bytes";
  }
  p.o.data.kind = DataSpec::Kind::Text;
  p.o.data.bytes = text.bytes;
  // A second data option overwrites kind and bytes, so they could not show that two were given.
  // This list keeps both names for the check after the last option.
  p.dataOptions.push_back("--text");
  return {};
}

// Reads a kind, with or without a time, and an optional @N. The @N is cut off first: "stall:500@2"
// sets at to 2 and leaves "stall:500". Then the plain words are tried, and after them the three
// forms that carry a time.
std::string TakeVirtualFault(Parse &p, const std::string &value) {
  // A fault given again replaces the earlier one whole, its @N too.
  VirtualFault &fault = p.o.fault;
  fault = VirtualFault{};
  std::string kind = value;
  if (const size_t at = value.rfind('@'); at != std::string::npos) {
    const auto n = ParseInteger<uint64_t>(value.substr(at + 1));
    if (!n || *n == 0) return p.opt + ": the transfer after @ is a number from 1";
    fault.at = *n;
    kind = value.substr(0, at);
  }
  static constexpr std::pair<std::string_view, VirtualFault::Kind> kKinds[] = {
      {"drop", VirtualFault::Kind::Drop},
      {"corrupt", VirtualFault::Kind::Corrupt},
      {"bad-report", VirtualFault::Kind::BadReport},
      {"overflow", VirtualFault::Kind::Overflow},
      {"refuse-commands", VirtualFault::Kind::RefuseCommands}};
  for (const auto &[word, k] : kKinds) {
    if (kind == word) fault.kind = k;
  }
  // Relies on the reset above: a kind other than None can only come from the loop just passed, not
  // from an earlier --virtual-fault on the same command line.
  if (fault.kind != VirtualFault::Kind::None) return {};
  if (kind.starts_with("stall:")) {
    // 6 is the length of "stall:". The 14 and 7 further down are the lengths of their prefixes in
    // the same way and have to change with the words. All three forms put their time into stallMs,
    // the two unplug kinds included.
    const auto ms = ParseInteger<int>(kind.substr(6));
    if (!ms || *ms < 1 || *ms > 600000) return p.opt + ": stall:MS takes 1 to 600000 ms";
    fault.kind = VirtualFault::Kind::Stall;
    fault.stallMs = *ms;
    return {};
  }
  if (kind.starts_with("unplug-bridge:")) {
    const auto ms = ParseInteger<int>(kind.substr(14));
    if (!ms || *ms < 1 || *ms > 600000) return p.opt + ": unplug-bridge:MS takes 1 to 600000 ms";
    fault.kind = VirtualFault::Kind::UnplugBridge;
    fault.stallMs = *ms;
    return {};
  }
  // The order of this test and the one before it does not matter: "unplug-bridge:" has a dash
  // where "unplug:" has its colon, so neither text starts with the other.
  if (kind.starts_with("unplug:")) {
    const auto ms = ParseInteger<int>(kind.substr(7));
    if (!ms || *ms < 1 || *ms > 600000) return p.opt + ": unplug:MS takes 1 to 600000 ms";
    fault.kind = VirtualFault::Kind::Unplug;
    fault.stallMs = *ms;
    return {};
  }
  return p.opt +
         ": use drop, corrupt, bad-report, overflow, stall:MS, unplug:MS, unplug-bridge:MS or "
         "refuse-commands, with @N";
}

// Stores the raw text only. The items are parsed after the last option, when the defaults they
// replace are known. An option given again replaces its earlier list.
std::string TakeList(std::optional<std::string> &list, const char *name, const std::string &v) {
  if (v.empty()) return std::string("--") + name + " needs at least one value";
  list = v;
  return {};
}

// hid's words: the action, and for write and send-feature the report's
// bytes (one word or several: "00 05" or 00 05).
std::string TakeHidWords(Options &o, const std::vector<std::string> &words) {
  static constexpr std::pair<std::string_view, HidAction> kActions[] = {
      {"read", HidAction::Read},
      {"write", HidAction::Write},
      {"get-feature", HidAction::GetFeature},
      {"send-feature", HidAction::SendFeature}};
  if (words.empty()) {
    return "the command \"hid\" needs what to do: read, write, get-feature or send-feature";
  }
  // Needed beside hidAction, which holds some value before the search too and so could not show
  // that no word matched.
  bool found = false;
  for (const auto &[word, action] : kActions) {
    if (words[0] == word) {
      o.hidAction = action;
      found = true;
    }
  }
  if (!found) {
    return "hid " + Quoted(words[0]) + ": use read, write, get-feature or send-feature";
  }
  // Bytes after read or get-feature are refused, not ignored: "hid read 00" is an error, as is
  // "hid write" without any bytes.
  const bool takesBytes = o.hidAction == HidAction::Write || o.hidAction == HidAction::SendFeature;
  if (!takesBytes) {
    if (words.size() > 1) return "hid " + words[0] + " takes no bytes, not " + Quoted(words[1]);
    return {};
  }
  if (words.size() < 2) {
    return "hid " + Quoted(words[0]) + " needs the report's bytes, for example \"00 05\"";
  }
  o.hidBytes.clear();
  for (size_t i = 1; i < words.size(); ++i) {
    std::string why;
    const auto bytes = ParseHexBytes(words[i], &why);
    if (!bytes) return "hid " + words[0] + " " + Quoted(words[i]) + ": " + why;
    // Words are decoded one by one and joined in order, so the two arguments 00 05 and the single
    // argument "00 05" give the same two bytes.
    o.hidBytes += *bytes;
  }
  return {};
}

// Every option, in the order the help lists them, with its parse step.
constexpr OptionInfo kOptions[] = {
    {"bridge", "PATH|SERIAL|first", kTest | kSweep | kDescribe | kHid | kReplay | kCharacterize,
     "The bridge: its hidraw path, its USB serial number, or the first one found (default).",
     [](Parse &p, const std::string &v) -> std::string {
       // An empty value can come from "--bridge=" or from an empty quoted argument. The general
       // loop lets it through, so the steps that need a text check for it themselves.
       if (v.empty()) return "--bridge needs a path, a serial number or \"first\"";
       p.o.bridge = v;
       p.bridgeGiven = true;
       return {};
     }},
    {"port", "PATH", kRuns | kReplay | kCharacterize,
     "The PC's serial port wired to the bridge (ttyUSB0 or /dev/ttyUSB0). Needed for a real "
     "bridge; a virtual bridge brings its own.",
     [](Parse &p, const std::string &v) -> std::string {
       if (v.empty()) return "--port needs a port name or path";
       p.o.port = v;
       return {};
     }},
    {"pair", "BRIDGE=PORT", kRuns,
     "A bridge and its port (repeatable): every pair is tested at the same time, reported per "
     "pair and in total.",
     [](Parse &p, const std::string &v) -> std::string {
       // The first equals sign divides the pair: "/dev/hidraw3=ttyUSB0" is cut at position 12.
       // Later equals signs stay in the port's name, and an empty half is refused.
       const size_t eq = v.find('=');
       if (eq == std::string::npos || eq == 0 || eq + 1 == v.size())
         return p.opt + ": a pair is BRIDGE=PORT, for example /dev/hidraw3=ttyUSB0";
       // Appends, so each --pair adds one more. With --bridge and --port a later value replaces
       // the earlier one instead.
       p.o.pairs.push_back({v.substr(0, eq), v.substr(eq + 1)});
       return {};
     }},
    {"virtual-bridge", "", kAll,
     "Use the built-in virtual bridge (the model of the device, no hardware) with a "
     "pseudo-terminal as its serial line.",
     [](Parse &p, const std::string &) -> std::string {
       p.virtualBridge = true;
       return {};
     }},
    {"virtual-bridges", "N", kAll,
     "Use N virtual bridges (1 to 64), each with a pseudo-terminal of its own; test and sweep "
     "run them all at once.",
     [](Parse &p, const std::string &v) -> std::string {
       const auto n = ParseInteger<int>(v);
       if (!n || *n < 1 || *n > 64) return p.opt + ": the number of virtual bridges is 1 to 64";
       p.virtualBridges = *n;
       return {};
     }},
    {"virtual-fault", "FAULT[@N]", kRuns | kReplay | kCharacterize,
     "Make the virtual bridges misbehave at transfer N (default 1) of each: drop or corrupt "
     "(a byte of that transfer), bad-report, overflow (a notice), stall:MS (no input reports "
     "for MS ms), unplug:MS (the serial line unplugged for MS ms), unplug-bridge:MS (the bridge "
     "unplugged for MS ms), refuse-commands (from set-up N on: a test has one, a sweep one per "
     "cell). For "
     "trying the verdicts without hardware.",
     TakeVirtualFault},
    {"vendor-id", "ID", kAll, "USB vendor ID of the bridges to list (hex, default 1209).",
     [](Parse &p, const std::string &value) -> std::string {
       std::string v = value;
       // from_chars takes no 0x prefix in base 16, so it is removed first; "0x1209" and "1209"
       // both give 4617. The length is checked besides the range, which refuses "01209" although
       // its value would fit.
       if (v.starts_with("0x") || v.starts_with("0X")) v = v.substr(2);
       uint16_t id = 0;
       const auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), id, 16);
       if (v.empty() || v.size() > 4 || ec != std::errc() || end != v.data() + v.size())
         return p.opt + ": a vendor ID is 1 to 4 hex digits, for example 1209";
       p.o.vendorId = id;
       return {};
     }},
    {"json", "", kList, "list: print JSON instead of text.",
     [](Parse &p, const std::string &) -> std::string {
       // A field of its own, apart from the file name that the other json row stores. The lookup
       // picks the row by command, so list takes no file name and the other commands must give
       // one.
       p.o.listJson = true;
       return {};
     }},
    {"json", "FILE", kRuns | kCharacterize,
     "Write JSON Lines to FILE: one object per transfer (or sweep cell), then the summary.",
     [](Parse &p, const std::string &v) -> std::string {
       if (v.empty()) return "--json needs a file name";
       p.o.jsonFile = v;
       return {};
     }},
    {"junit", "FILE", kRuns | kCharacterize,
     "Write JUnit XML to FILE: one testcase per transfer (per cell for sweep), for CI servers.",
     [](Parse &p, const std::string &v) -> std::string {
       if (v.empty()) return "--junit needs a file name";
       p.o.junitFile = v;
       return {};
     }},
    {"capture", "FILE", kRuns | kReplay,
     "Record both wires to FILE as a pcapng capture that Wireshark opens: each bridge's reports "
     "and feature commands as USB, each PC port's bytes and lines as RTAC serial, each "
     "transfer's verdict as a packet comment and its JSON record as a custom block.",
     [](Parse &p, const std::string &v) -> std::string {
       if (v.empty()) return "--capture needs a file name";
       p.o.captureFile = v;
       return {};
     }},
    {"capture-failures", "SECONDS", kRuns,
     "With --capture: keep only the SECONDS before and after each failed transfer (the rest "
     "stays in a ring in memory and is dropped), for long runs.",
     [](Parse &p, const std::string &v) -> std::string {
       const auto n = ParseInteger<int>(v);
       if (!n || *n < 1 || *n > 3600) {
         return p.opt + ": the window around a failure is 1 to 3600 seconds";
       }
       // 0 cannot be given, so the check after the options can read a value above 0 as "the option
       // was used" and ask for --capture.
       p.o.captureFailuresS = *n;
       return {};
     }},
    {"as-fast-as-possible", "", kReplay,
     "replay: send each write as soon as the line has room for it instead of at its recorded "
     "time.",
     [](Parse &p, const std::string &) -> std::string {
       p.o.asFastAsPossible = true;
       return {};
     }},
    {"hid-recorder", "", kCapture,
     "capture export: print the input reports in hid-recorder's text form (R:, N:, I:, E: "
     "lines) for hid-replay.",
     [](Parse &p, const std::string &) -> std::string {
       // This is a flag: in "capture export --hid-recorder FILE" the file name is not its value
       // but a plain word, stored in o.words after "export".
       p.o.hidRecorder = true;
       return {};
     }},
    {"direction", "MODE", kRuns,
     "serial-to-usb, usb-to-serial, alternate (one way, then the other; default) or duplex "
     "(both at once, each judged on its own).",
     [](Parse &p, const std::string &v) -> std::string {
       // Compares with what DirectionModeName() returns, so the accepted words and the printed
       // names stay the same. A new mode has to be added to this list as well, or it cannot be
       // chosen.
       for (DirectionMode m : {DirectionMode::SerialToUsb, DirectionMode::UsbToSerial,
                               DirectionMode::Alternate, DirectionMode::Duplex}) {
         if (v == DirectionModeName(m)) {
           p.o.direction = m;
           return {};
         }
       }
       return p.opt + ": use serial-to-usb, usb-to-serial, alternate or duplex";
     }},
    {"speed", "BAUD", kRuns,
     "default, 4800, 9600, 19200, 38400 or 57600: sets the PC's port and sends the bridge its "
     "speed command (default: \"default\", 9600 on the PC's side).",
     [](Parse &p, const std::string &v) -> std::string {
       const auto s = ParseSpeed(v);
       // Tests the optional, not the number: "default" parses to index 0, which is a valid choice.
       if (!s) return p.opt + ": use default, 4800, 9600, 19200, 38400 or 57600";
       p.o.line.speedIndex = *s;
       return {};
     }},
    {"pc-flow", "MODE", kRuns, "The PC port's flow control: none (default), rts-cts or xon-xoff.",
     [](Parse &p, const std::string &v) -> std::string {
       const auto f = ParsePcFlow(v);
       if (!f) return p.opt + ": use none, rts-cts or xon-xoff";
       p.o.line.pcFlow = *f;
       return {};
     }},
    {"bridge-flow", "on|off", kRuns,
     "The bridge's hardware flow control, sent as its command (default off).",
     [](Parse &p, const std::string &v) -> std::string {
       const auto f = ParseOnOff(v);
       if (!f) return p.opt + ": use on or off";
       p.o.line.bridgeFlow = *f;
       return {};
     }},
    {"buffer-limit", "N", kRuns | kCharacterize,
     "The bridge's buffer limit, 0 to 255, sent as its command (default 40).",
     [](Parse &p, const std::string &v) -> std::string {
       const auto l = ParseLimit(v);
       if (!l) return p.opt + ": the buffer limit is 0 to 255";
       p.o.line.bufferLimit = *l;
       return {};
     }},
    {"text", "TEXT", kRuns, "Send these characters (one byte each, ISO 8859-1).", TakeText},
    {"hex", "BYTES", kRuns, "Send these bytes: \"41 42 43\", \"414243\" or \"0x41,0x42\".",
     [](Parse &p, const std::string &v) -> std::string {
       std::string why;
       const auto bytes = ParseHexBytes(v, &why);
       if (!bytes) return p.opt + ": " + why;
       p.o.data.kind = DataSpec::Kind::Hex;
       p.o.data.bytes = *bytes;
       p.dataOptions.push_back("--hex");
       return {};
     }},
    {"file", "FILE", kRuns, "Send the bytes of FILE.",
     [](Parse &p, const std::string &v) -> std::string {
       if (v.empty()) return "--file needs a file name";
       p.o.data.kind = DataSpec::Kind::File;
       // Only the name is kept; whether the file can be read does not show while the command line
       // is parsed.
       p.o.data.path = v;
       p.dataOptions.push_back("--file");
       return {};
     }},
    {"pattern", "NAME", kRuns,
     "Send a test pattern of --size bytes: counter (default), random[:SEED], all-bytes, "
     "alternating (55 AA) or walking-ones (01 02 04 ... 80). Random without a seed picks one "
     "and reports it.",
     [](Parse &p, const std::string &v) -> std::string {
       std::string why;
       const auto pattern = transfer::ParsePattern(v, &why);
       if (!pattern) return "--pattern: " + why;
       p.o.data.kind = DataSpec::Kind::Pattern;
       p.o.data.pattern = *pattern;
       p.dataOptions.push_back("--pattern");
       return {};
     }},
    {"size", "N", kRuns, "Bytes of the pattern: N, NK or NM (KiB, MiB; default 256, at most 64M).",
     [](Parse &p, const std::string &v) -> std::string {
       const auto s = ParseSize(v);
       if (!s) return p.opt + ": the size is 1 to 64M bytes (N, NK or NM)";
       // Not compared with the kind of data here, because --text, --hex or --file may still
       // follow; that check comes after the last option.
       p.o.data.size = *s;
       p.sizeGiven = true;
       return {};
     }},
    {"count", "N", kRuns,
     "Number of transfers (default 1; duplex: per direction; sweep: per cell and direction).",
     [](Parse &p, const std::string &v) -> std::string {
       // The unsigned type makes "-1" fail to parse instead of turning into a huge count. Zero
       // parses and has to be refused separately.
       const auto n = ParseInteger<uint64_t>(v);
       if (!n || *n == 0) return p.opt + ": the count is a whole number from 1";
       p.o.count = *n;
       return {};
     }},
    {"duration", "TIME", kRuns,
     "Run transfers for this long instead of a count: 500ms, 30s, 10m, 1h (a plain number is "
     "seconds), at most 8760h (a year).",
     [](Parse &p, const std::string &v) -> std::string {
       const auto d = ParseDuration(v);
       if (!d) return p.opt + ": a duration is like 500ms, 30s, 10m or 1h, at most 8760h";
       p.o.durationMs = *d;
       return {};
     }},
    {"interval", "MS", kRuns, "Pause between transfers in milliseconds (default 0).",
     [](Parse &p, const std::string &v) -> std::string {
       // 86400000 ms is one day: 24 * 3600 * 1000. Zero is allowed here, unlike in --timeout,
       // since it means no pause.
       const auto n = ParseInteger<int64_t>(v);
       if (!n || *n < 0 || *n > 86400000) return p.opt + ": the interval is 0 to 86400000 ms";
       p.o.intervalMs = *n;
       return {};
     }},
    {"stop-on-failure", "", kRuns, "End the run at the first failed transfer.",
     [](Parse &p, const std::string &) -> std::string {
       p.o.stopOnFailure = true;
       return {};
     }},
    {"timeout", "auto|MS", kRuns,
     "Time a transfer may take: auto (default: as the window allows, at least 100 ticks of "
     "40 ms, more when the wire time at the set speed plus a quarter and one second needs it) "
     "or milliseconds, never extended.",
     [](Parse &p, const std::string &v) -> std::string {
       if (v == "auto") {
         // An unset time-out stands for auto, so a later "--timeout auto" also undoes a number
         // given earlier on the line.
         p.o.timeoutMs.reset();
         return {};
       }
       const auto n = ParseInteger<int64_t>(v);
       if (!n || *n < 1 || *n > 86400000) return p.opt + ": use auto or 1 to 86400000 ms";
       p.o.timeoutMs = *n;
       return {};
     }},
    {"reconnect-timeout", "MS", kRuns,
     "How long a serial line that hung up or was unplugged during the run may stay away "
     "(default 10000); the run goes on when it is back, else ends with status 3.",
     [](Parse &p, const std::string &v) -> std::string {
       const auto n = ParseInteger<int64_t>(v);
       if (!n || *n < 0 || *n > 86400000) {
         return p.opt + ": the reconnect time-out is 0 to 86400000 ms";
       }
       p.o.reconnectTimeoutMs = *n;
       return {};
     }},
    {"timeout", "MS", kHid, "hid read: how long to wait for an input report (default 1000).",
     [](Parse &p, const std::string &v) -> std::string {
       const auto n = ParseInteger<int64_t>(v);
       if (!n || *n < 1 || *n > 86400000) return p.opt + ": the time-out is 1 to 86400000 ms";
       // Shares its field with the time-out of test and sweep. One command line holds one command
       // and the two rows have separate masks, so the meanings cannot meet; unlike there, "auto"
       // is no valid word here.
       p.o.timeoutMs = *n;
       return {};
     }},
    {"report-id", "N", kHid, "hid get-feature: the report ID to ask for (0 to 255, default 0).",
     [](Parse &p, const std::string &v) -> std::string {
       const auto id = ParseLimit(v);
       if (!id) return p.opt + ": a report ID is 0 to 255";
       p.o.reportId = *id;
       return {};
     }},
    {"speeds", "LIST", kSweep | kCharacterize,
     "sweep: speeds to try, comma-separated (default: --speed); characterize: the speeds of "
     "its sweeps (default 4800,9600,19200,38400,57600).",
     [](Parse &p, const std::string &v) { return TakeList(p.speedsText, "speeds", v); }},
    {"limits", "FILE", kCharacterize,
     "characterize: judge by the limits in FILE (JSON: {\"limits\": [{\"measurement\": ..., "
     "\"unit\": ..., \"minimum\": ..., \"maximum\": ..., \"marginal_minimum\": ..., "
     "\"marginal_maximum\": ...}]}) instead of the default set.",
     [](Parse &p, const std::string &v) -> std::string {
       if (v.empty()) return "--limits needs a file name";
       // The limits to judge by are a file name and go into limitsFile. limitsText in Parse
       // belongs to --buffer-limits, despite the similar name.
       p.o.limitsFile = v;
       return {};
     }},
    {"html", "FILE", kCharacterize,
     "characterize: write the report card to FILE as one self-contained page.",
     [](Parse &p, const std::string &v) -> std::string {
       if (v.empty()) return "--html needs a file name";
       p.o.htmlFile = v;
       return {};
     }},
    {"ber-bits", "N", kCharacterize,
     "characterize: bits of the error-rate run (default 10000000, at least 1000).",
     [](Parse &p, const std::string &v) -> std::string {
       const auto n = ParseInteger<uint64_t>(v);
       // The upper bound 10^12 needs the 64-bit type used here, as 32 bits end near 4.29 * 10^9.
       if (!n || *n < 1000 || *n > 1'000'000'000'000ull)
         return p.opt + ": the error-rate run is 1000 to 10^12 bits";
       p.o.berBits = *n;
       return {};
     }},
    {"pc-flows", "LIST", kSweep, "sweep: PC flow controls to try (default: --pc-flow).",
     [](Parse &p, const std::string &v) { return TakeList(p.pcFlowsText, "pc-flows", v); }},
    {"bridge-flows", "LIST", kSweep,
     "sweep: bridge flow settings to try, on/off (default: --bridge-flow).",
     [](Parse &p, const std::string &v) { return TakeList(p.bridgeFlowsText, "bridge-flows", v); }},
    {"buffer-limits", "LIST", kSweep, "sweep: buffer limits to try (default: --buffer-limit).",
     [](Parse &p, const std::string &v) { return TakeList(p.limitsText, "buffer-limits", v); }},
    {"help", "", kAll, "Show this help.",
     [](Parse &p, const std::string &) -> std::
                                           string {
                                             // Only sets the flag, because a step returns nothing
                                             // but an error text; ParseArguments() builds the
                                             // help, where the command is known.
                                             p.help = true;
                                             return {};
                                           }},
};

// One row per command: name is what the user types first, synopsis follows the program name in the
// command's own help, and help is the running text that Wrap() breaks into lines.
struct CommandInfo {
  Command command;
  std::string_view name;
  std::string_view synopsis;
  std::string_view help;
};

// The order here is the order of the commands in the help and of the names in its brackets. The
// names must stay whole string literals, since CommandName() hands out their data() as a C string.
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
    {Command::Hid, "hid",
     "hid read [--timeout MS] | write BYTES | get-feature [--report-id N] | send-feature BYTES",
     "Raw HID on the chosen bridge, for firmware work: read waits for one input report, write "
     "sends an output report, get-feature asks for a feature report, send-feature sends one. "
     "BYTES are hex (\"00 05\", \"0005\"), byte 0 the report ID; a shorter report is padded "
     "with zeros to the device's length. Every report is printed in hex, every failure with its "
     "reason (status 1)."},
    {Command::Replay, "replay",
     "replay FILE [--bridge B --port P | --virtual-bridge] [--as-fast-as-possible]",
     "Drives a bridge with the host side of a capture's first pair (its feature commands, "
     "output reports and serial writes, at their recorded times), judges what comes back, and "
     "prints each transfer's recorded verdict beside the new one and the first point where the "
     "two runs differ."},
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
    {Command::Capture, "capture", "capture summary FILE | capture export --hid-recorder FILE",
     "summary: the interfaces, transfers and verdicts of a capture. export: its input reports "
     "for other tools."},
};

// Breaks the text at blanks so that lines end by column width. The caller has already filled the
// first line up to indent; the lines after it get that many blanks here. With indent 28 and width
// 100, a line has room for 72 characters of text.
std::string Wrap(std::string_view text, size_t indent, size_t width) {
  std::string out;
  size_t column = indent;
  size_t pos = 0;
  bool first = true;
  while (pos < text.size()) {
    size_t end = text.find(' ', pos);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view word = text.substr(pos, end - pos);
    // The 1 is the blank before the word. The first word is placed without this test, so no empty
    // line can come first; a word longer than the line is not cut and runs past the width.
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

// Lists the options whose mask shares a bit with the given one. Given a single command's bit, it
// shows just that command's row of json or timeout, so no command names are needed beside them.
std::string OptionHelp(unsigned mask) {
  std::string out;
  for (const OptionInfo &o : kOptions) {
    if ((o.commands & mask) == 0) continue;
    std::string head = "  --" + std::string(o.name);
    if (!o.value.empty()) head += " " + std::string(o.value);
    // Texts start in column 28, with at least two blanks after the option. "  --bridge
    // PATH|SERIAL|first" is 28 characters long, and 30 > 28 puts its text on the next line; a head
    // of up to 26 characters is padded instead.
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

// Passed through Wrap() as one running text, which is why the only line break stands at the very
// end. It describes test and sweep; the text for characterize has a list of its own.
constexpr char kStatuses[] =
    "Exit status: 0 every transfer passed; 1 a transfer failed, a sweep cell could not be set up, "
    "or a run was interrupted after a failure; 2 usage error, or a --file, --json or --junit "
    "that cannot be used (found before anything runs); 3 a bridge or port cannot be found or "
    "opened, or no sweep cell could be set up; 4 a --json or --junit file could not be written "
    "(the verdicts are still printed, the message names the file and the system's reason); "
    "130/143 ended by SIGINT/SIGTERM with nothing failed.\n";

}  // namespace

// Returning data() works as a C string because the names in kCommands are whole literals and so
// end in a zero byte; a string_view cut out of a longer text would not. A command that is not in
// the table gives an empty string.
const char *CommandName(Command command) {
  for (const CommandInfo &c : kCommands) {
    if (c.command == command) return c.name.data();
  }
  return "";
}

// These words are also what --direction accepts, since its step compares with them. Changing one
// changes the command line too.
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

// The words match those that ParsePcFlow() reads. The two lists are written separately, so a
// change in one has to be made in the other.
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
  // Index 0 gets its own wording, because "default" alone would not tell the rate. Any other index
  // goes straight into kSpeedNames and must be within it, as the results of ParseSpeed() are.
  const std::string speed = line.speedIndex == 0
                                ? "default (9600) baud"
                                : std::string(kSpeedNames[line.speedIndex]) + " baud";
  return speed + ", PC flow " + PcFlowName(line.pcFlow) + ", bridge flow " +
         (line.bridgeFlow ? "on" : "off") + ", buffer limit " + std::to_string(line.bufferLimit);
}

// Serves --hex and the bytes of the hid command alike, so both accept the same notations. On
// failure the result is empty and the callers put the text from *error into their message.
std::optional<std::string> ParseHexBytes(const std::string &text, std::string *error) {
  return codec::DecodeHex(text, error);
}

// Cuts off the unit and multiplies: "10m" gives 10 * 60000 = 600000 ms, and "30" without a unit
// gives 30 * 1000 = 30000 ms. Fractions such as "1.5h" are refused, since the part before the unit
// must be a whole number.
std::optional<int64_t> ParseDuration(const std::string &text) {
  struct Unit {
    std::string_view suffix;
    int64_t ms;
  };
  static constexpr Unit kUnits[] = {{"ms", 1}, {"s", 1000}, {"m", 60000}, {"h", 3600000}};
  int64_t unit = 1000;  // a plain number is seconds
  std::string number = text;
  for (const Unit &u : kUnits) {
    // "ms" has to be tried before "s", as "500ms" ends in both. A suffix with nothing before it is
    // passed over; the number then stays the whole text, such as "h", and fails to parse below.
    if (text.size() <= u.suffix.size() || !text.ends_with(u.suffix)) continue;
    const std::string rest = text.substr(0, text.size() - u.suffix.size());
    if (u.suffix == "s" && rest.ends_with("m")) continue;  // "ms" handled first
    number = rest;
    unit = u.ms;
    break;
  }
  // Checked before multiplying, so that no count of units overflows.
  const auto v = ParseInteger<int64_t>(number);
  // Rounding down in the division loses nothing: a whole v satisfies v * unit <= maximum exactly
  // when v is at most the rounded quotient. The signed type lets a minus sign through the parser,
  // so values below 1 are refused here.
  if (!v || *v <= 0 || *v > kMaxDurationMs / unit) return std::nullopt;
  return *v * unit;
}

// Builds the general help from both tables, with the commands first and then all options. An
// option name that has two rows appears twice, and the brackets tell which commands each row is
// for.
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
    // An option for all commands gets no bracket. For the others the names are collected in the
    // order of kCommands, so a mask of kRuns gives "[test, sweep] " in front of the text.
    if (o.commands != kAll) {
      for (const CommandInfo &c : kCommands) {
        if (o.commands & MaskOf(c.command))
          where += (where.empty() ? "" : ", ") + std::string(c.name);
      }
      where = "[" + where + "] ";
    }
    // The same layout as in OptionHelp(). The column 28 is written out in both functions, so a
    // change to it belongs in both and in the --version line below.
    if (head.size() + 2 > 28) {
      out += head + "\n" + std::string(28, ' ');
    } else {
      head.resize(28, ' ');
      out += head;
    }
    out += Wrap(where + std::string(o.help), 28, 100) + "\n";
  }
  // Written by hand, because --version has no row in kOptions: ParseArguments() knows it only as
  // the first argument. After a command it is an unknown option.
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
      "  halvoric-cli describe --bridge first\n"
      "  halvoric-cli hid send-feature --bridge first \"00 05\"\n";
  return out;
}

// Shows the command's synopsis, its text and just the options it accepts. A command without a row
// in kCommands gets the general help instead.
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

// Expects the arguments without the program's own name, as main() passes them. It returns at the
// first problem found, so one error is reported at a time. The steps run from left to right;
// checks between options follow, and the sweep's lists come last, when the single values they
// default to are final.
ParsedArguments ParseArguments(const std::vector<std::string> &args) {
  ParsedArguments result;
  if (args.empty()) {
    return Usage(
        "no command given (list, test, sweep, describe, hid, replay, capture or characterize)");
  }
  const std::string &first = args.front();
  if (first == "--help" || first == "-h" || first == "help") {
    result.kind = ParsedArguments::Kind::Help;
    result.text = HelpText();
    // "help sweep" shows the help for sweep. A name that matches no command leaves the general
    // text in place, and the result is still help rather than an error.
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
    // Catches lines such as "--bridge first test", where an option stands before the command;
    // calling "--bridge" an unknown command would hide the actual mistake.
    if (first.starts_with("-"))
      return Usage(
          "the command comes first (list, test, sweep, describe, hid, replay, capture or "
          "characterize), "
          "before " +
          Quoted(first));
    return Usage("unknown command " + Quoted(first) +
                 " (use list, test, sweep, describe, hid, replay, capture or characterize)");
  }
  Parse parse;
  // A second name for parse.o, not a copy: what the steps store through parse is visible here.
  Options &o = parse.o;
  o.command = command->command;
  const unsigned mask = MaskOf(o.command);
  std::vector<std::string> words;  // hid: the action, then the bytes

  for (size_t i = 1; i < args.size(); ++i) {
    std::string arg = args[i];
    if (arg == "-h") arg = "--help";
    // Words may stand before, between or after the options. In "hid send-feature --bridge first
    // "00 05"" the words are send-feature and 00 05, while "first" is consumed further down as the
    // value of --bridge and never gets here.
    if (o.command == Command::Hid && !arg.starts_with("-")) {
      words.push_back(arg);
      continue;
    }
    // Kept as they come; how many are needed and what they must be is checked after the options.
    if ((o.command == Command::Replay || o.command == Command::Capture) && !arg.starts_with("-")) {
      o.words.push_back(arg);
      continue;
    }
    // Also refuses a lone "--", which would leave an empty option name.
    if (!arg.starts_with("--") || arg.size() == 2) {
      return Usage("unexpected argument " + Quoted(arg) + " for " + std::string(command->name));
    }
    std::string name = arg.substr(2);
    std::optional<std::string> inlineValue;
    // Only the first equals sign separates name and value, so "--pair=/dev/hidraw3=ttyUSB0" gives
    // the name pair and the value "/dev/hidraw3=ttyUSB0".
    if (const size_t eq = name.find('='); eq != std::string::npos) {
      inlineValue = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    const OptionInfo *info = nullptr;
    // Kept apart from info to tell two errors: a name found in no row is unknown, and one found
    // only in rows for other commands does not apply here. The loop must not stop at the first
    // matching name, as json and timeout have a second row.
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
        // Takes the next argument as it is, even if it starts with a dash, and moves i past it.
        // "--interval -5" therefore reaches the step, which refuses it by its range.
        value = args[++i];
      }
    } else if (inlineValue) {
      return Usage("--" + name + " takes no value");
    }
    // Must be set before the step runs, because the steps begin their messages with it.
    parse.opt = "--" + name + " " + Quoted(value);
    if (std::string problem = info->step(parse, value); !problem.empty()) {
      return Usage(std::move(problem));
    }
    // Returns before later arguments and the checks between options are looked at, so help is
    // shown even for a line that is still incomplete. A bad option before --help has already ended
    // in an error.
    if (parse.help) {
      result.kind = ParsedArguments::Kind::Help;
      result.text = CommandHelpText(o.command);
      return result;
    }
  }

  // Waits until the loop is done, because the hid words can be spread among the options and the
  // bytes are complete only now.
  if (o.command == Command::Hid) {
    if (std::string problem = TakeHidWords(o, words); !problem.empty()) return Usage(problem);
  }

  // What goes with what.
  const bool virtualBridge = parse.virtualBridge;
  const std::optional<int> virtualBridges = parse.virtualBridges;
  const bool bridgeGiven = parse.bridgeGiven;
  const std::vector<std::string> &dataOptions = parse.dataOptions;
  const bool sizeGiven = parse.sizeGiven;
  const std::optional<std::string> &speedsText = parse.speedsText;
  const std::optional<std::string> &pcFlowsText = parse.pcFlowsText;
  const std::optional<std::string> &bridgeFlowsText = parse.bridgeFlowsText;
  const std::optional<std::string> &limitsText = parse.limitsText;
  // "--virtual-bridges 1" beside --virtual-bridge says the same thing and is accepted; any other
  // number contradicts it.
  if (virtualBridge && virtualBridges && *virtualBridges != 1) {
    return Usage("--virtual-bridge and --virtual-bridges " + std::to_string(*virtualBridges) +
                 " disagree; give one of them");
  }
  // From here on one number covers both options, and 0 means a real bridge. The checks below read
  // this field, so it has to be set before them.
  o.virtualBridges = virtualBridges ? *virtualBridges : (virtualBridge ? 1 : 0);
  if (!o.pairs.empty() && (bridgeGiven || !o.port.empty())) {
    return Usage("--pair names bridge and port together; leave out --bridge and --port");
  }
  // Two pairs on one bridge or one port would fight over it; names that
  // differ but reach the same device show when it is opened.
  for (size_t i = 0; i < o.pairs.size(); ++i) {
    // Compares each pair with those before it, so every two pairs meet once. The names are
    // compared as text, exactly as they were typed.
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
  // Without a virtual bridge there is nothing for the fault to act on, so the line is refused
  // rather than run without the fault.
  if (o.fault.kind != VirtualFault::Kind::None && o.virtualBridges == 0) {
    return Usage("--virtual-fault needs --virtual-bridge or --virtual-bridges");
  }
  if (o.command == Command::Hid && o.virtualBridges > 1) {
    return Usage("hid works on one bridge, not --virtual-bridges " +
                 std::to_string(o.virtualBridges) + "; use --virtual-bridge");
  }
  if (o.command == Command::Describe && o.virtualBridges > 1) {
    return Usage("describe shows one bridge, not --virtual-bridges " +
                 std::to_string(o.virtualBridges) + "; use --virtual-bridge");
  }
  if (dataOptions.size() > 1) {
    // The same option twice gets a message of its own, as "not --text and --text" would say
    // little.
    if (dataOptions[0] == dataOptions[1]) {
      return Usage(dataOptions[0] + " is given twice; give one source of data, once");
    }
    return Usage("give one source of data, not " + dataOptions[0] + " and " + dataOptions[1]);
  }
  // At most one data option is left after the check above, so entry 0 is the one that set the
  // kind. A size given alone goes with the default pattern.
  if (sizeGiven && o.data.kind != DataSpec::Kind::Pattern) {
    return Usage("--size goes with --pattern, not with " + dataOptions[0]);
  }
  if (o.count && o.durationMs) return Usage("give --count or --duration, not both");
  // Two empty names are equal as well, hence the test for a name that was given. The names are
  // compared as text.
  if (!o.jsonFile.empty() && o.jsonFile == o.junitFile) {
    return Usage("--json and --junit name the same file " + Quoted(o.jsonFile));
  }
  if (!o.captureFile.empty() && (o.captureFile == o.jsonFile || o.captureFile == o.junitFile)) {
    return Usage("--capture names the same file as " +
                 std::string(o.captureFile == o.jsonFile ? "--json " : "--junit ") +
                 Quoted(o.captureFile));
  }
  if (o.captureFailuresS > 0 && o.captureFile.empty()) {
    return Usage("--capture-failures needs --capture FILE");
  }
  if (o.command == Command::Characterize) {
    if (o.virtualBridges > 1) {
      return Usage("characterize measures one bridge, not --virtual-bridges " +
                   std::to_string(o.virtualBridges) + "; use --virtual-bridge");
    }
    std::string bad;
    // Indices into kSpeedNames, standing for 4800 to 57600; index 0, the default setting, is left
    // out. characterize takes no --speed, so unlike in sweep there is no single value to start
    // from.
    o.speeds = {1, 2, 3, 4, 5};
    if (speedsText && !ParseList<int>(*speedsText, ParseSpeed, &o.speeds, &bad))
      return Usage("--speeds: " + Quoted(bad) +
                   " is not one of default, 4800, 9600, 19200, 38400, 57600");
    for (const std::string *f : {&o.htmlFile, &o.jsonFile, &o.junitFile}) {
      for (const std::string *g : {&o.htmlFile, &o.jsonFile, &o.junitFile}) {
        // Comparing the addresses of the three members takes each two of them once and no name
        // with itself. A shared --json and --junit name was refused further up, so what this adds
        // is the --html file.
        if (f < g && !f->empty() && *f == *g)
          return Usage("two report files are the same file " + Quoted(*f));
      }
    }
  }
  if (o.command == Command::Replay) {
    if (o.words.size() != 1)
      return Usage("replay needs one capture FILE" +
                   (o.words.empty() ? std::string() : ", not " + std::to_string(o.words.size())));
    // Checked here, while nothing has been opened yet: writing the new recording to that name
    // would destroy the input.
    if (o.captureFile == o.words[0])
      return Usage("--capture would overwrite the capture being replayed, " + Quoted(o.words[0]));
  }
  if (o.command == Command::Capture) {
    // Both forms have exactly two words, the action and the file name. The size is tested first,
    // so that words[0] is read only when it exists.
    if (o.words.size() != 2 || (o.words[0] != "summary" && o.words[0] != "export"))
      return Usage("use capture summary FILE or capture export --hid-recorder FILE");
    if (o.words[0] == "export" && !o.hidRecorder)
      return Usage("capture export needs the form to write: --hid-recorder");
  }

  if (o.command == Command::Sweep) {
    std::string bad;
    // Each list starts with the one value of its single option, so a dimension without a list
    // stays at that value. This has to come after the option loop, as --speed may stand behind
    // --speeds.
    o.speeds = {o.line.speedIndex};
    o.pcFlows = {o.line.pcFlow};
    o.bridgeFlows = {o.line.bridgeFlow};
    o.bufferLimits = {o.line.bufferLimit};
    // An unset list keeps the default above. An empty one was refused by TakeList(), but a stray
    // comma as in "9600,,57600" shows up only here, as the bad item "".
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
  // Moves the options out of parse, to which o refers, so neither is to be read after this point.
  result.options = std::move(o);
  return result;
}

}  // namespace cli
