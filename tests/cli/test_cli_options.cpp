// The command line of halvoric-cli: what each option becomes, and the
// usage errors that say what is wrong.
#include "cli/options.h"

#include <gtest/gtest.h>

#include <sstream>

namespace cli {
namespace {

// Cuts at whitespace with no quoting, so an argument in these tests can't hold a space or be
// empty. An empty option value has to be written as "--speeds=", and an empty line gives no
// arguments at all, which is how the "no command given" case is reached.
std::vector<std::string> Split(const std::string &line) {
  std::vector<std::string> args;
  std::istringstream in(line);
  for (std::string a; in >> a;) args.push_back(a);
  return args;
}

// Parses a line that is expected to be valid. The check is EXPECT because gtest's ASSERT macros
// need a function returning void. After a failure the caller still gets p.options and goes on, so
// the first message, with the parser's own text, is the one to read.
Options Parsed(const std::string &line) {
  const ParsedArguments p = ParseArguments(Split(line));
  EXPECT_EQ(p.kind, ParsedArguments::Kind::Run) << line << ": " << p.text;
  return p.options;
}

// The first line gives direction, speed, buffer limit and size values that differ from the
// defaults checked further down, so an option that was parsed but not stored would show. It also
// covers both spellings, --bridge=VALUE and --port VALUE.
TEST(CliOptions, TestOptionsTakeTheirValues) {
  const Options t = Parsed(
      "test --bridge=VB0002 --port ttyUSB1 --direction duplex --speed 57600 --pc-flow rts-cts "
      "--bridge-flow on --buffer-limit 12 --pattern random:7 --size 4K --count 5 --interval 20 "
      "--stop-on-failure --timeout 4000 --json out.jsonl --junit out.xml");
  EXPECT_EQ(t.command, Command::Test);
  EXPECT_EQ(t.bridge, "VB0002");
  EXPECT_EQ(t.port, "ttyUSB1");
  EXPECT_EQ(t.direction, DirectionMode::Duplex);
  // A position in the list of speeds, not a rate: 57600 is 5 here, 9600 is 2 in the sweep test,
  // and 0 stands when no --speed is given.
  EXPECT_EQ(t.line.speedIndex, 5);
  EXPECT_EQ(t.line.pcFlow, PcFlow::RtsCts);
  EXPECT_TRUE(t.line.bridgeFlow);
  EXPECT_EQ(t.line.bufferLimit, 12);
  EXPECT_EQ(t.data.kind, DataSpec::Kind::Pattern);
  EXPECT_EQ(t.data.pattern.kind, transfer::PatternKind::Random);
  EXPECT_EQ(t.data.pattern.seed, 7u);
  // K counts 1024 bytes, so 4K is 4 * 1024 = 4096.
  EXPECT_EQ(t.data.size, 4096u);
  EXPECT_EQ(t.count, 5u);
  EXPECT_EQ(t.intervalMs, 20);
  EXPECT_TRUE(t.stopOnFailure);
  EXPECT_EQ(t.timeoutMs, 4000);
  EXPECT_EQ(t.jsonFile, "out.jsonl");
  EXPECT_EQ(t.junitFile, "out.xml");

  // The singular --virtual-bridge takes no value and counts as one bridge. What follows pins the
  // defaults, so a changed default has to be changed here too.
  const Options d = Parsed("test --virtual-bridge");
  EXPECT_EQ(d.virtualBridges, 1);
  EXPECT_EQ(d.direction, DirectionMode::Alternate);
  EXPECT_EQ(d.line.speedIndex, 0);
  EXPECT_EQ(d.line.bufferLimit, 40);
  EXPECT_FALSE(d.timeoutMs);  // auto
  EXPECT_EQ(d.data.size, 256u);
  // No count is kept as an unset value and not as a number, so it stays distinct from a count the
  // user gave. A given 0 is refused as a usage error.
  EXPECT_FALSE(d.count);

  // --pair adds to a list when repeated, in the order given, while --text given twice is an error.
  // Each value is split at "=", and both paths and bare names are kept as typed.
  const Options p = Parsed("test --pair /dev/hidraw3=ttyUSB0 --pair VB0002=/dev/ttyS1");
  ASSERT_EQ(p.pairs.size(), 2u);
  EXPECT_EQ(p.pairs[1].bridge, "VB0002");
  EXPECT_EQ(p.pairs[1].port, "/dev/ttyS1");
  // The fault reads KIND:MS@N: stall:250@4 becomes stallMs 250 and at 4. Without @N, at is 1, and
  // without a time, stallMs is 0, as the next check shows for corrupt.
  const Options f = Parsed("test --virtual-bridges 3 --virtual-fault stall:250@4");
  EXPECT_EQ(f.virtualBridges, 3);
  EXPECT_EQ(f.fault.kind, VirtualFault::Kind::Stall);
  EXPECT_EQ(f.fault.stallMs, 250);
  EXPECT_EQ(f.fault.at, 4u);
  // A fault given again replaces the first whole: no @4 or stall time stays.
  const Options again = Parsed(
      "test --virtual-bridge --virtual-fault stall:250@4 "
      "--virtual-fault corrupt");
  EXPECT_EQ(again.fault.kind, VirtualFault::Kind::Corrupt);
  EXPECT_EQ(again.fault.at, 1u);
  EXPECT_EQ(again.fault.stallMs, 0);
  // A lost line may stay away 10 s by default; the serial line or the
  // bridge can be unplugged on purpose.
  EXPECT_EQ(Parsed("test --virtual-bridge").reconnectTimeoutMs, 10000);
  EXPECT_EQ(Parsed("test --virtual-bridge --reconnect-timeout 2500").reconnectTimeoutMs, 2500);
  const Options unplug = Parsed("test --virtual-bridge --virtual-fault unplug:400@2");
  EXPECT_EQ(unplug.fault.kind, VirtualFault::Kind::Unplug);
  // The unplug faults share stallMs with stall: here it holds the time the line stays away.
  EXPECT_EQ(unplug.fault.stallMs, 400);
  EXPECT_EQ(unplug.fault.at, 2u);
  // This name begins with "unplug" too, so the check makes sure that it is matched whole and not
  // taken for the serial line's fault.
  EXPECT_EQ(Parsed("test --virtual-bridge --virtual-fault unplug-bridge:9").fault.kind,
            VirtualFault::Kind::UnplugBridge);
}

TEST(CliOptions, DataSourcesAndDurations) {
  // Commas and colons both separate bytes, and a byte may carry 0x, so 41, 42 and 0x43 give "ABC".
  EXPECT_EQ(Parsed("test --virtual-bridge --hex 41,42:0x43").data.bytes, "ABC");
  // Digits may also run together in pairs, in either case: 0a0B is the two bytes 0A and 0B.
  EXPECT_EQ(Parsed("test --virtual-bridge --hex 0a0B").data.bytes, "\x0a\x0b");
  // ISO 8859-1 text: "é" (UTF-8 C3 A9) is the one byte E9.
  EXPECT_EQ(Parsed("test --virtual-bridge --text caf\xC3\xA9").data.bytes, "caf\xE9");
  EXPECT_EQ(Parsed("test --virtual-bridge --file data.bin").data.path, "data.bin");
  struct Case {
    const char *text;
    // Needs 64 bits: the longest duration, 31536000000 ms, doesn't fit in 32.
    int64_t ms;
  };
  // A bare number is seconds, so "90" is 90000 ms. The last two entries are the limit itself
  // written in two ways, 8760 h * 3600 = 31536000 s, and both must be accepted.
  for (const Case &c :
       {Case{"500ms", 500}, Case{"30s", 30000}, Case{"10m", 600000}, Case{"1h", 3600000},
        Case{"90", 90000}, Case{"8760h", kMaxDurationMs}, Case{"31536000", kMaxDurationMs}}) {
    EXPECT_EQ(ParseDuration(c.text), c.ms) << c.text;
  }
  // Past a year is refused in every unit: the runner's steady clock counts
  // nanoseconds, and 9999999999 seconds there wrapped to a negative time, so
  // such a run ended at once.
  for (const char *bad : {"", "0", "-5s", "10x", "m", "1.5m", "s", "ms", "8761h", "525601m",
                          "31536001", "31536000001ms", "9999999999", "9223372036854775807ms"}) {
    // The list holds texts with no number or an unknown unit, a zero, a sign and a fraction, then
    // values one step past the limit in each unit: 525601m, for example, is one minute more than
    // 365 * 1440.
    EXPECT_FALSE(ParseDuration(bad)) << bad;
  }
}

// A list that isn't given becomes a list of one, taken from the matching single option:
// --bridge-flow on gives {true}, and with no --pc-flow the list is just None.
TEST(CliOptions, SweepListsDefaultToTheTestSetting) {
  const Options s = Parsed(
      "sweep --virtual-bridge --speeds 9600,57600,9600 --buffer-limits 8,40 "
      "--bridge-flow on");
  EXPECT_EQ(s.speeds, (std::vector<int>{2, 5}));  // repeated values once
  EXPECT_EQ(s.pcFlows, (std::vector<PcFlow>{PcFlow::None}));
  EXPECT_EQ(s.bridgeFlows, (std::vector<bool>{true}));
  EXPECT_EQ(s.bufferLimits, (std::vector<int>{8, 40}));
}

// ParseArguments reports a mistake through its kind and text, so the cases can run in one process.
// The expected words are searched for inside the message, which leaves the wording around them
// free to change.
TEST(CliOptions, UsageErrorsSayWhatIsWrong) {
  struct Case {
    const char *line;
    const char *says;
  };
  // Several cases sit just past a limit: 256 for 255, 65M for 64M, 65 bridges for 64. "--count" at
  // the end of the line has no value, while "--speeds=" has an empty one, and the two get
  // different messages.
  const Case cases[] = {
      {"", "no command given"},
      {"frobnicate", "unknown command \"frobnicate\""},
      {"--virtual-bridge test", "the command comes first"},
      {"test --speed 115200", "--speed \"115200\": use default, 4800"},
      {"test --direction sideways", "use serial-to-usb, usb-to-serial, alternate or duplex"},
      {"test --pc-flow dtr", "use none, rts-cts or xon-xoff"},
      {"test --bridge-flow maybe", "use on or off"},
      {"test --buffer-limit 256", "the buffer limit is 0 to 255"},
      {"test --count 0", "the count is a whole number from 1"},
      {"test --count", "--count needs a value"},
      {"test --size 65M", "the size is 1 to 64M"},
      {"test --size 2K --hex 41", "--size goes with --pattern"},
      {"test --text A --hex 41", "give one source of data, not --text and --hex"},
      {"test --hex ,", "no bytes given"},
      {"test --hex 414", "odd number of hex digits"},
      {"test --hex 4G", "is not a hex digit"},
      {"test --pattern zigzag", "--pattern: unknown pattern \"zigzag\""},
      {"test --text A --text B", "--text is given twice"},
      {"test --count 3 --duration 1m", "give --count or --duration, not both"},
      {"test --timeout never", "use auto or 1 to 86400000 ms"},
      {"test --pair hidraw3", "a pair is BRIDGE=PORT"},
      {"test --pair a=b --port c", "--pair names bridge and port together"},
      {"test --pair a=b --pair a=c", "the bridge \"a\" is in two pairs"},
      {"test --pair a=b --pair c=b", "the port \"b\" is in two pairs"},
      {"list --vendor-id 01209", "a vendor ID is 1 to 4 hex digits"},
      {"test --virtual-bridge --port ttyS0", "virtual bridges bring their own ports"},
      {"test --virtual-bridges 65", "1 to 64"},
      {"test --virtual-bridge --virtual-bridges 3", "disagree"},
      {"test --virtual-fault drop", "--virtual-fault needs --virtual-bridge"},
      {"test --virtual-bridge --virtual-fault fire", "use drop, corrupt, bad-report"},
      {"test --reconnect-timeout soon", "the reconnect time-out is 0 to 86400000 ms"},
      {"test --virtual-bridge --virtual-fault unplug:0", "unplug:MS takes 1 to 600000 ms"},
      {"test --json x --junit x", "name the same file"},
      {"list --count 3", "--count does not apply to list"},
      {"test --speeds 9600", "--speeds does not apply to test"},
      {"describe --virtual-bridges 2", "describe shows one bridge, not --virtual-bridges 2"},
      {"sweep --speeds 9600,fast", "--speeds: \"fast\" is not one of"},
      {"test --stop-on-failure=yes", "--stop-on-failure takes no value"},
      {"test --nonsense", "unknown option \"--nonsense\""},
      {"test --=x", "unknown option \"--=x\""},
      {"test --virtual-bridge --duration 9999999999", "at most 8760h"},
      {"sweep --virtual-bridge --speeds=", "--speeds needs at least one value"},
      {"sweep --virtual-bridge --pc-flows=", "--pc-flows needs at least one value"},
      {"sweep --virtual-bridge --bridge-flows=", "--bridge-flows needs at least one value"},
      {"sweep --virtual-bridge --buffer-limits=", "--buffer-limits needs at least one value"},
      {"test extra", "unexpected argument \"extra\""},
  };
  for (const Case &c : cases) {
    const ParsedArguments p = ParseArguments(Split(c.line));
    EXPECT_EQ(p.kind, ParsedArguments::Kind::UsageError) << c.line;
    EXPECT_NE(p.text.find(c.says), std::string::npos) << c.line << " gave: " << p.text;
    // Whatever the mistake, the message must also point to the help.
    EXPECT_NE(p.text.find("halvoric-cli --help"), std::string::npos) << c.line;
  }
}

TEST(CliOptions, HelpNamesEveryOptionAndCommand) {
  const ParsedArguments help = ParseArguments({"--help"});
  ASSERT_EQ(help.kind, ParsedArguments::Kind::Help);
  for (const char *word : {"list",
                           "test",
                           "sweep",
                           "describe",
                           "--bridge",
                           "--port",
                           "--pair",
                           "--virtual-bridge ",
                           "--virtual-bridges",
                           "--virtual-fault",
                           "--vendor-id",
                           "--json",
                           "--junit",
                           "--direction",
                           "--speed",
                           "--pc-flow",
                           "--bridge-flow",
                           "--buffer-limit",
                           "--text",
                           "--hex",
                           "--file",
                           "--pattern",
                           "--size",
                           "--count",
                           "--duration",
                           "--interval",
                           "--stop-on-failure",
                           "--timeout",
                           "--speeds",
                           "--pc-flows",
                           "--bridge-flows",
                           "--buffer-limits",
                           "--version",
                           "Exit status"}) {
    // The search matches inside longer words, so "--virtual-bridge " has a trailing space: without
    // it, "--virtual-bridges" alone would satisfy the check.
    EXPECT_NE(help.text.find(word), std::string::npos) << word;
  }
  // --help after a command gives that command's help, with its own lists as well as shared options
  // such as --json.
  const ParsedArguments sweep = ParseArguments({"sweep", "--help"});
  ASSERT_EQ(sweep.kind, ParsedArguments::Kind::Help);
  EXPECT_NE(sweep.text.find("--buffer-limits"), std::string::npos);
  EXPECT_NE(sweep.text.find("--json FILE"), std::string::npos);
  // "help COMMAND" is the other spelling. The text for describe must leave out --count, an option
  // it doesn't take.
  EXPECT_EQ(ParseArguments({"help", "describe"}).text.find("--count"), std::string::npos);
  EXPECT_EQ(ParseArguments({"--version"}).kind, ParsedArguments::Kind::Version);
}

TEST(CliOptions, HidTakesOneActionAndItsBytes) {
  const Options w = Parsed("hid write --virtual-bridge 00 41 42");
  EXPECT_EQ(w.command, Command::Hid);
  EXPECT_EQ(w.hidAction, HidAction::Write);
  // The length is given because the report starts with a zero byte: built from the literal alone,
  // the string would end there and be empty. The three arguments are joined into one run of bytes.
  EXPECT_EQ(w.hidBytes, std::string("\x00\x41\x42", 3));
  EXPECT_EQ(w.virtualBridges, 1);
  const Options f = Parsed("hid send-feature --bridge VB0002 0005");
  EXPECT_EQ(f.hidAction, HidAction::SendFeature);
  // One argument may hold several bytes: 0005 is 00 and 05.
  EXPECT_EQ(f.hidBytes, std::string("\x00\x05", 2));
  EXPECT_EQ(f.bridge, "VB0002");
  const Options r = Parsed("hid read --timeout 250");
  EXPECT_EQ(r.hidAction, HidAction::Read);
  EXPECT_EQ(r.timeoutMs, 250);
  const Options g = Parsed("hid get-feature --report-id 3");
  EXPECT_EQ(g.hidAction, HidAction::GetFeature);
  EXPECT_EQ(g.reportId, 3);

  struct Case {
    const char *line;
    const char *message;
  };
  // In "0x5 0g" the message blames the second argument and counts positions from 1 within it, so
  // "g" is at 2. A single virtual bridge is accepted above, while two are refused here.
  const Case errors[] = {
      {"hid", "\"hid\" needs what to do: read, write, get-feature or send-feature"},
      {"hid poke", "hid \"poke\": use read, write, get-feature or send-feature"},
      {"hid write", "hid \"write\" needs the report's bytes"},
      {"hid send-feature 0x5 0g", "\"0g\": character \"g\" at position 2"},
      {"hid read 00", "hid read takes no bytes"},
      {"hid read --timeout 0", "the time-out is 1 to 86400000 ms"},
      {"hid get-feature --report-id 256", "a report ID is 0 to 255"},
      {"hid read --count 2", "--count does not apply to hid"},
      {"hid read --virtual-bridges 2", "hid works on one bridge"},
      {"test --report-id 1", "--report-id does not apply to test"},
  };
  for (const Case &c : errors) {
    SCOPED_TRACE(c.line);
    const ParsedArguments p = ParseArguments(Split(c.line));
    EXPECT_EQ(p.kind, ParsedArguments::Kind::UsageError);
    EXPECT_NE(p.text.find(c.message), std::string::npos) << p.text;
  }
}

}  // namespace
}  // namespace cli
