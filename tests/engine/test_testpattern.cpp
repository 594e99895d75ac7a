/*
 * Pins down the byte streams that MakeTestPattern produces and the texts that ParsePattern
 * accepts. The byte tests turn a name into a PatternSetting through the Parse helper, generate
 * from it and compare with literal bytes or with a second run. The generator is treated as a pure
 * function of setting, size and offset, so the same input must give the same bytes. The tests of
 * rejected names call ParsePattern directly, because Parse counts a rejected text as a test
 * failure.
 */
#include "engine/testpattern.h"

#include <gtest/gtest.h>

#include <array>
#include <set>
#include <string>

namespace transfer {
namespace {

// A rejected text marks the test as failed but does not stop it: value_or supplies a default
// PatternSetting, so the caller goes on with that.
PatternSetting Parse(const std::string &text) {
  std::string error;
  const auto setting = ParsePattern(text, &error);
  EXPECT_TRUE(setting) << text << ": " << error;
  return setting.value_or(PatternSetting{});
}

std::string Hex(const std::string &bytes) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  // The loop variable is unsigned so that bytes from 0x80 up give valid indexes: 0xAF splits into
  // 10 and 15 and prints as "AF", where a signed char would shift to a negative index.
  for (unsigned char c : bytes) {
    if (!out.empty()) out += ' ';
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

// Ten bytes reach past random's first 8-byte step, so the final F4 65 come from the second value.
// The all-bytes row is the index with its bits reversed: index 1 gives 80, index 3 gives C0, index
// 9 (00001001) gives 90.
TEST(TestPattern, FirstBytesOfEveryPattern) {
  struct Case {
    const char *pattern;
    const char *first;
  };
  // random:0 is splitmix64's published outputs 0xE220A8397B1DCDAF, 0x6E789E6AA1B965F4, low
  // byte first.
  const Case cases[] = {
      {"counter", "00 01 02 03 04 05 06 07 08 09"},
      {"random:0", "AF CD 1D 7B 39 A8 20 E2 F4 65"},
      {"all-bytes", "00 80 40 C0 20 A0 60 E0 10 90"},
      {"alternating", "55 AA 55 AA 55 AA 55 AA 55 AA"},
      {"walking-ones", "01 02 04 08 10 20 40 80 01 02"},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(Hex(MakeTestPattern(Parse(c.pattern), 10)), c.first) << c.pattern;
  }
}

TEST(TestPattern, SizesAndRepeats) {
  for (const char *name : {"counter", "random:7", "all-bytes", "alternating", "walking-ones"}) {
    const PatternSetting setting = Parse(name);
    EXPECT_TRUE(MakeTestPattern(setting, 0).empty()) << name;
    EXPECT_EQ(MakeTestPattern(setting, 1).size(), 1u) << name;
    // A longer pattern starts with the shorter one (odd sizes cut random's 8-byte steps).
    const std::string longer = MakeTestPattern(setting, 1001);
    ASSERT_EQ(longer.size(), 1001u);
    EXPECT_EQ(longer.substr(0, 13), MakeTestPattern(setting, 13)) << name;
  }
  const std::string counter = MakeTestPattern(Parse("counter"), 600);
  // The counter wraps after 256 bytes. The cast matters where char is signed, as 0xFF would then
  // compare as -1.
  EXPECT_EQ(static_cast<unsigned char>(counter[255]), 0xFF);
  EXPECT_EQ(counter[256], '\0');
}

TEST(TestPattern, AllBytesHoldsEveryValueOncePerBlock) {
  const std::string bytes = MakeTestPattern(Parse("all-bytes"), 512);
  for (size_t block = 0; block < 2; ++block) {
    // A set drops duplicates, so 256 distinct values out of 256 bytes means that no value is
    // missing or repeated.
    std::set<unsigned char> values(bytes.begin() + block * 256, bytes.begin() + block * 256 + 256);
    EXPECT_EQ(values.size(), 256u);
  }
}

TEST(TestPattern, RandomSeedsGiveOtherBytesAndRepeatTheirOwn) {
  const std::string a = MakeTestPattern(Parse("random:1"), 4096);
  EXPECT_EQ(a, MakeTestPattern(Parse("random:0x1"), 4096));
  EXPECT_NE(a, MakeTestPattern(Parse("random:2"), 4096));
  // Not degenerate: every byte value shows up in 4 KiB.
  EXPECT_EQ(std::set<char>(a.begin(), a.end()).size(), 256u);
  // This is the largest seed that fits 64 bits; one more is among the rejected texts in
  // BadNamesSayWhatIsAccepted.
  EXPECT_EQ(Parse("random:18446744073709551615").seed, UINT64_MAX);
}

TEST(TestPattern, NamesRoundTripAndPlainRandomHasNoSeedYet) {
  for (const char *name : {"counter", "random:99", "all-bytes", "alternating", "walking-ones"}) {
    EXPECT_EQ(PatternName(Parse(name)), name);
  }
  const PatternSetting plain = Parse("random");
  EXPECT_EQ(plain.kind, PatternKind::Random);
  EXPECT_FALSE(plain.seedGiven);
  EXPECT_TRUE(Parse("random:5").seedGiven);
}

TEST(TestPattern, BadNamesSayWhatIsAccepted) {
  struct Case {
    const char *text;
    const char *says;
  };
  const Case cases[] = {
      {"", "unknown pattern \"\""},
      {"Counter", "unknown pattern \"Counter\" (use counter, random"},
      {"random:", "the seed must be a number"},
      {"random:-1", "the seed must be a number"},
      {"random:18446744073709551616", "the seed must be a number"},
      {"random:12x", "the seed must be a number"},
      {"random:0x", "the seed must be a number"},
      {"counter:3", "only random takes a seed"},
  };
  for (const Case &c : cases) {
    std::string error;
    EXPECT_FALSE(ParsePattern(c.text, &error)) << c.text;
    EXPECT_NE(error.find(c.says), std::string::npos) << c.text << " gave: " << error;
  }
}

// Consecutive transfers go on where the last one ended: pieces cut at any
// offset (inside random's 8-byte steps too) join into the one stream.
TEST(TestPattern, PiecesFromAnOffsetJoinIntoTheStream) {
  for (const char *name : {"counter", "random:7", "all-bytes", "alternating", "walking-ones"}) {
    const PatternSetting setting = Parse(name);
    const std::string whole = MakeTestPattern(setting, 3000);
    std::string joined;
    // The sizes add up to 3000, the length of whole. Each piece starts at the length joined so
    // far: 0, 13, 14, 22, 1022, 1277. Offset 13, for example, lies 5 bytes into random's second
    // step.
    for (const size_t size :
         {size_t{13}, size_t{1}, size_t{8}, size_t{1000}, size_t{255}, size_t{1723}}) {
      joined += MakeTestPattern(setting, size, joined.size());
    }
    EXPECT_EQ(joined, whole) << name;
  }
  // Two transfers of a random pattern differ; the same offset repeats.
  const PatternSetting random = Parse("random:42");
  EXPECT_NE(MakeTestPattern(random, 64, 0), MakeTestPattern(random, 64, 64));
  EXPECT_EQ(MakeTestPattern(random, 64, 64), MakeTestPattern(random, 64, 64));
}

}  // namespace
}  // namespace transfer
