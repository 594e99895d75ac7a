#pragma once
// halvoric-cli's command line: arguments in, the options of one command (or
// a usage error that says what is wrong, or the help to print) out. Pure: no
// file, device or environment is touched, so that it can be tested and
// fuzzed alone. Files named on the command line are read later, when the
// command runs.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "engine/line.h"
#include "engine/testpattern.h"
#include "halvoric/version.h"

namespace cli {

inline constexpr char kProgram[] = "halvoric-cli";
inline constexpr char kVersionText[] = "halvoric-cli " HALVORIC_VERSION;

// Exit statuses.
inline constexpr int kExitPassed = 0;
inline constexpr int kExitFailed = 1;
inline constexpr int kExitUsage = 2;
inline constexpr int kExitNoDevice = 3;
inline constexpr int kExitReportFile = 4;  // a --json or --junit file could not be written

// The most --file may hold.
inline constexpr size_t kMaxFileBytes = 64ull * 1024 * 1024;

enum class Command { List, Test, Sweep, Describe, Hid, Replay, Capture, Characterize };

// hid: one raw report to or from the bridge.
enum class HidAction { Read, Write, GetFeature, SendFeature };

enum class DirectionMode { SerialToUsb, UsbToSerial, Alternate, Duplex };
using transfer::PcFlow;

// The names and PC port speeds of the line's speeds (transfer::kLineSpeeds),
// in the order of the bridge's speed command: index 0 is "default" (9600 on
// the PC's port), 1..5 are 4800..57600.
inline constexpr auto kSpeedNames = [] {
  std::array<const char *, transfer::kLineSpeedCount> names{};
  for (int i = 0; i < transfer::kLineSpeedCount; ++i) names[i] = transfer::kLineSpeeds[i].name;
  return names;
}();
inline constexpr auto kSpeedBauds = [] {
  std::array<int, transfer::kLineSpeedCount> bauds{};
  for (int i = 0; i < transfer::kLineSpeedCount; ++i) bauds[i] = transfer::kLineSpeeds[i].baud;
  return bauds;
}();

struct BridgePort {
  std::string bridge;  // hidraw path, serial number or "first"
  std::string port;    // serial port name or path
};

// What a transfer sends.
struct DataSpec {
  enum class Kind { Pattern, Text, Hex, File };
  Kind kind = Kind::Pattern;
  std::string bytes;  // Text and Hex: the bytes themselves
  std::string path;   // File
  transfer::PatternSetting pattern;
  size_t size = 256;  // Pattern
};

// One cell of a sweep, or the single setting of a test.
using transfer::LineSettings;

// A fault the virtual bridges are made to show, to try the verdicts
// without hardware: at the start of transfer `at` (1-based, per pair); for
// RefuseCommands from the set-up `at` on (a test has one, a sweep one per
// cell).
struct VirtualFault {
  enum class Kind {
    None,
    Drop,
    Corrupt,
    BadReport,
    Overflow,
    Stall,
    Unplug,
    UnplugBridge,
    RefuseCommands
  };
  Kind kind = Kind::None;
  uint64_t at = 1;
  int stallMs = 0;  // Stall; Unplug(Bridge): how long the line (bridge) stays unplugged
  // Only the virtual bridge of this number (from 1) misbehaves; 0: each.
  int bridge = 0;
};

struct Options {
  Command command = Command::List;

  // Where: one bridge and port, several pairs, or virtual bridges.
  std::string bridge = "first";   // --bridge
  std::string port;               // --port (empty: the bridge's own pty when virtual)
  std::vector<BridgePort> pairs;  // --pair, repeatable
  int virtualBridges = 0;         // --virtual-bridge is 1
  uint16_t vendorId = 0x1209;     // --vendor-id

  // list
  bool listJson = false;

  // hid
  HidAction hidAction = HidAction::Read;
  std::string hidBytes;  // write, send-feature: the report (byte 0 = report ID)
  int reportId = 0;      // get-feature

  // test and sweep
  DirectionMode direction = DirectionMode::Alternate;
  LineSettings line;
  DataSpec data;
  std::optional<uint64_t> count;      // transfers (per direction in duplex)
  std::optional<int64_t> durationMs;  // or a time
  int64_t intervalMs = 0;             // pause between transfers
  bool stopOnFailure = false;
  std::optional<int64_t> timeoutMs;  // empty: auto (hid read: 1000 ms)
  std::string jsonFile;              // --json FILE
  std::string junitFile;             // --junit FILE
  VirtualFault fault;                // --virtual-fault
  // --reconnect-timeout: how long a lost line may stay away.
  int64_t reconnectTimeoutMs = 10000;
  std::string captureFile;   // --capture FILE
  int captureFailuresS = 0;  // --capture-failures SECONDS; 0: everything

  // replay FILE and capture summary|export FILE: the words after the command
  std::vector<std::string> words;
  bool asFastAsPossible = false;  // replay
  bool hidRecorder = false;       // capture export

  // sweep: each list holds at least the one value of `line`.
  std::vector<int> speeds;
  std::vector<PcFlow> pcFlows;
  std::vector<bool> bridgeFlows;
  std::vector<int> bufferLimits;

  // characterize: the limits file, the page, the error-rate run's length;
  // `speeds` lists the speeds of its sweeps (default 4800 to 57600).
  std::string limitsFile;  // --limits FILE
  std::string htmlFile;    // --html FILE
  uint64_t berBits = 10'000'000;
};

struct ParsedArguments {
  enum class Kind { Run, Help, Version, UsageError };
  Kind kind = Kind::UsageError;
  Options options;   // Run
  std::string text;  // Help and Version: what to print; UsageError: the message
};

// args excludes the program name: {"test", "--virtual-bridge", ...}.
ParsedArguments ParseArguments(const std::vector<std::string> &args);

// The full help (every command and option), and one command's help.
std::string HelpText();
std::string CommandHelpText(Command command);

// Names for output.
const char *CommandName(Command command);
const char *DirectionModeName(DirectionMode mode);
const char *PcFlowName(PcFlow flow);

// "57600 baud, PC flow none, bridge flow off, buffer limit 40".
std::string DescribeLine(const LineSettings &line);

// "41 42 0x43", "414243", "41,42;43", "41:42" to bytes, as the hex editor
// reads a paste (codec::DecodeHex); empty with *error otherwise.
std::optional<std::string> ParseHexBytes(const std::string &text, std::string *error);

// "10m", "30s", "1h", "500ms", "90" (seconds) to milliseconds, from 1 ms to
// a year: the runner adds a duration to a steady clock's nanoseconds, which
// hold less than 300 years.
inline constexpr int64_t kMaxDurationMs = 8760ll * 3600 * 1000;
std::optional<int64_t> ParseDuration(const std::string &text);

}  // namespace cli
