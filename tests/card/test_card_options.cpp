// characterize's own options on halvoric-cli's command line.
#include <gtest/gtest.h>

#include "cli/options.h"

namespace {

// Puts the command name in front, so a case lists just what follows characterize on the command
// line. The list is taken by value because the insertion changes it.
cli::ParsedArguments Parse(std::vector<std::string> args) {
  args.insert(args.begin(), "characterize");
  return cli::ParseArguments(args);
}

TEST(CharacterizeOptions, TheDefaultPlanAndItsShorteningsParse) {
  const auto d = Parse({"--virtual-bridge"});
  ASSERT_EQ(d.kind, cli::ParsedArguments::Kind::Run) << d.text;
  EXPECT_EQ(d.options.command, cli::Command::Characterize);
  // Speeds are kept as codes, not as baud rates. Without --speeds the plan holds codes 1 to 5 in
  // ascending order.
  EXPECT_EQ(d.options.speeds, (std::vector<int>{1, 2, 3, 4, 5}));
  EXPECT_EQ(d.options.berBits, 10'000'000u);
  const auto s = Parse({"--bridge", "first", "--port", "ttyUSB0", "--speeds", "57600,9600",
                        "--ber-bits", "1000", "--limits", "l.json", "--html", "c.html", "--json",
                        "c.json", "--junit", "c.xml", "--buffer-limit", "24"});
  ASSERT_EQ(s.kind, cli::ParsedArguments::Kind::Run) << s.text;
  // The order typed is kept, not sorted: 57600 gives code 5 and 9600 gives code 2, so the list is
  // {5, 2}.
  EXPECT_EQ(s.options.speeds, (std::vector<int>{5, 2}));
  EXPECT_EQ(s.options.berBits, 1000u);
  EXPECT_EQ(s.options.limitsFile, "l.json");
  EXPECT_EQ(s.options.htmlFile, "c.html");
  EXPECT_EQ(s.options.line.bufferLimit, 24);
}

TEST(CharacterizeOptions, MistakesAreUsageErrorsThatSayWhat) {
  const struct {
    std::vector<std::string> args;
    // A part of the expected text, searched for in the whole message; it also labels the case when
    // the kind is wrong.
    const char *message;
  } cases[] = {
      {{"--virtual-bridge", "--ber-bits", "999"}, "the error-rate run is 1000 to 10^12 bits"},
      {{"--virtual-bridge", "--ber-bits", "1e7"}, "--ber-bits \"1e7\""},
      {{"--virtual-bridge", "--html", "x", "--junit", "x"}, "the same file \"x\""},
      {{"--virtual-bridges", "2"}, "characterize measures one bridge"},
      {{"--virtual-bridge", "--speeds", "9600,fast"}, "--speeds: \"fast\" is not one of"},
      {{"--virtual-bridge", "--limits"}, "--limits needs a value"},
      {{"--virtual-bridge", "--count", "3"}, "--count does not apply to characterize"},
      {{"--bridge", "first", "--html", "c.html", "--limits", ""}, "--limits needs a file name"},
  };
  for (const auto &c : cases) {
    // Parsing runs inside the test process, so a mistake has to come back as a value with its
    // text, not end the program.
    const auto r = Parse(c.args);
    EXPECT_EQ(r.kind, cli::ParsedArguments::Kind::UsageError) << c.message;
    EXPECT_NE(r.text.find(c.message), std::string::npos) << r.text;
  }
}

}  // namespace
