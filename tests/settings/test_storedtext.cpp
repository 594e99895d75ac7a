// The stored-text codec, the integer rules of the settings file and the
// variant conversions the pages use.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

#include "settings/storedtext.h"

using settings::DecodeStoredText;
using settings::EncodeStoredText;
using settings::Variant;

namespace {

// The loop counter is an int because a one-byte counter could not reach 256 and the loop would
// never end.
std::string AllBytes() {
  std::string bytes;
  for (int i = 0; i < 256; ++i) bytes.push_back(static_cast<char>(i));
  return bytes;
}

}  // namespace

TEST(StoredText, EncodesLowercaseHexOfBytesXorKey) {
  EXPECT_EQ(EncodeStoredText("", "key"), "");
  // The explicit length of 4 is needed because the literal starts with a NUL, where a plain C
  // string would end at once. The empty key leaves the bytes as they are, and 0x0D must give "0d"
  // with its leading zero.
  EXPECT_EQ(EncodeStoredText(std::string("\x00\x0D\x0A\xFF", 4), ""), "000d0aff");
  // 'A' ^ 'k' = 0x2a, 'B' ^ 'e' = 0x27, 'C' ^ 'k' = 0x28: the key repeats.
  EXPECT_EQ(EncodeStoredText("ABC", "ke"), "2a2728");
}

TEST(StoredText, EveryByteValueSurvivesWithAnyKey) {
  // Two rounds make 512 bytes, longer than every key here, so the key has to repeat. With the
  // 20-character key the second round starts 16 characters into the key (256 % 20), so byte values
  // meet other key characters than in the first round.
  const std::string bytes = AllBytes() + AllBytes();
  for (const char *key : {"", "k", "Halvoric serial memo", "\x7e!"}) {
    const std::string hex = EncodeStoredText(bytes, key);
    ASSERT_EQ(hex.size(), bytes.size() * 2);
    EXPECT_EQ(hex.find_first_not_of("0123456789abcdef"), std::string::npos) << key;
    EXPECT_EQ(DecodeStoredText(hex, key), bytes) << key;
  }
}

// Decoding reports no error: malformed text still gives a defined result. "zz41" shows the pairs
// being handled one by one: "zz" becomes 0x20, a blank, and "41" still becomes 'A'.
TEST(StoredText, DecodesHandEditedTexts) {
  struct Case {
    const char *hex;
    const char *key;
    std::string expected;
  } cases[] = {
      {"414", "", "A"},    // odd length: the last character is dropped
      {"4", "", ""},       // a single character gives nothing
      {"zz41", "", " A"},  // a non-hex pair counts as 0x20
      {"4g", "", " "},     // one bad digit spoils the pair
      {" 1", "", " "},     // blanks are no digits
      {"4A4a", "", "JJ"},  // uppercase digits read as well
      {"zz", "k", std::string(1, static_cast<char>(0x20 ^ 'k'))},  // 0x20, then XOR
      {"2a2728", "ke", "ABC"},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(DecodeStoredText(c.hex, c.key), c.expected) << c.hex;
  }
}

// An empty optional keeps "not an integer" apart from every number. Values outside int32_t are
// rejected, not wrapped: "$80000000" is 2147483648, one above INT32_MAX. A sign may stand before
// "$" but not before "0x".
TEST(StoredText, IntegerTextRules) {
  struct Case {
    const char *text;
    std::optional<int32_t> expected;
  } cases[] = {
      {"1", 1},
      {"0x1", 1},
      {"0X1f", 31},
      {"$1", 1},
      {"$fF", 255},
      {"2", 2},
      {"300", 300},
      {"-5", -5},
      {"+3", 3},
      {" 7", 7},
      {"7 ", 7},
      {"-2147483648", INT32_MIN},
      {"2147483647", INT32_MAX},
      {"$7FFFFFFF", INT32_MAX},
      {"-$10", -16},
      {"007", 7},
      {"", std::nullopt},
      {"yes", std::nullopt},
      {"abc", std::nullopt},
      {"0x", std::nullopt},
      {"$", std::nullopt},
      {"-", std::nullopt},
      {"2147483648", std::nullopt},
      {"-2147483649", std::nullopt},
      {"$80000000", std::nullopt},
      {"99999999999999999999", std::nullopt},
      {"1 2", std::nullopt},
      {"1.5", std::nullopt},
      {"0x1g", std::nullopt},
      // "0x" counts only at the start of the text, and takes no sign.
      {"-0x10", std::nullopt},
      {"+0x1", std::nullopt},
      {"0x-5", std::nullopt},
      {"0x$5", std::nullopt},
      {"12abc", std::nullopt},
  };
  for (const Case &c : cases) {
    // The quotes in the message make leading and trailing blanks, and the empty text, visible when
    // a row fails.
    EXPECT_EQ(settings::ParseIntegerText(c.text), c.expected) << '"' << c.text << '"';
  }
}

// True is written as -1, the same number VarToInt gives for it. The last check shows that a string
// passes through whole, even with a NUL as its first byte.
TEST(StoredText, TextForm) {
  EXPECT_EQ(settings::VariantText(Variant(true)), "-1");
  EXPECT_EQ(settings::VariantText(Variant(false)), "0");
  EXPECT_EQ(settings::VariantText(Variant(int32_t{-42})), "-42");
  EXPECT_EQ(settings::VariantText(Variant(std::string("\0x", 2))), std::string("\0x", 2));
}

// Strings follow the integer text rules tested above, including blanks and the "$" prefix, but a
// text that is no integer throws here where ParseIntegerText returns an empty optional.
TEST(VariantConversion, ToInteger) {
  EXPECT_EQ(settings::VarToInt(Variant(int32_t{200})), 200);
  EXPECT_EQ(settings::VarToInt(Variant(std::string(" 150 "))), 150);
  EXPECT_EQ(settings::VarToInt(Variant(std::string("$10"))), 16);
  EXPECT_EQ(settings::VarToInt(Variant(true)), -1);
  EXPECT_EQ(settings::VarToInt(Variant(false)), 0);
  for (const char *bad : {"", "abc", "true", "1.0", "2147483648"}) {
    EXPECT_THROW(settings::VarToInt(Variant(std::string(bad))), settings::EVariantError) << bad;
  }
}

// A text converts if it is an integer, where anything but 0 is true, or the word true or false in
// any mix of case, with blanks around it allowed. A shortened word such as "t" throws.
TEST(VariantConversion, ToBoolean) {
  struct Case {
    const char *text;
    bool expected;
  } cases[] = {{"-1", true},   {"0", false},     {"5", true},
               {"TRUE", true}, {"False", false}, {" true ", true}};
  for (const Case &c : cases) {
    EXPECT_EQ(settings::VarToBool(Variant(std::string(c.text))), c.expected) << c.text;
  }
  EXPECT_TRUE(settings::VarToBool(Variant(int32_t{2})));
  EXPECT_FALSE(settings::VarToBool(Variant(int32_t{0})));
  EXPECT_TRUE(settings::VarToBool(Variant(true)));
  for (const char *bad : {"", "yes", "t", "-"}) {
    EXPECT_THROW(settings::VarToBool(Variant(std::string(bad))), settings::EVariantError) << bad;
  }
  // EXPECT_THROW checks the type and drops the exception, so the message needs a catch of its own.
  // That "yes" throws at all is covered by the loop above.
  try {
    settings::VarToBool(Variant(std::string("yes")));
  } catch (const settings::EVariantError &error) {
    EXPECT_STREQ(error.what(), "Invalid variant type conversion");
  }
}

// False becomes "0" and not a word, in line with VariantText.
TEST(VariantConversion, ToStringGivesTheTextForm) {
  EXPECT_EQ(settings::VarToStr(Variant(int32_t{0})), "0");
  EXPECT_EQ(settings::VarToStr(Variant(false)), "0");
  EXPECT_EQ(settings::VarToStr(Variant(std::string("COM1"))), "COM1");
}
