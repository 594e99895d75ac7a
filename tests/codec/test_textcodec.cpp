// Hex text and ISO 8859-1 text: one table of inputs read by the codec, by
// the hex editor's paste and by halvoric-cli's --hex, which must take or
// refuse each alike.
#include <gtest/gtest.h>

#include <QString>

#include <optional>
#include <string>

#include "cli/options.h"
#include "codec/textcodec.h"
#include "widgets/hexeditmodel.h"
#include "widgets/latin1.h"

namespace {

struct HexCase {
  const char *text;                  // UTF-8
  std::optional<std::string> bytes;  // empty: refused
  const char *error;                 // the reason, for a refused text
};

const HexCase kHexCases[] = {
    {"41 42 43", std::string("ABC"), ""},
    {"414243", std::string("ABC"), ""},
    {"0x41,0x42", std::string("AB"), ""},
    {"41;42", std::string("AB"), ""},
    {"41:42", std::string("AB"), ""},
    {" \t41,\r\n42 ;: 0X43 ", std::string("ABC"), ""},
    {"41\xC2\xA0"
     "42",
     std::string("AB"), ""},                         // a no-break space is a blank
    {"A 0 ff", std::string("\x0A\x00\xFF", 3), ""},  // one digit is one byte
    {"414", std::nullopt, "\"414\" at position 1 is an odd number of hex digits"},
    {"41 0x123", std::nullopt, "\"123\" at position 6 is an odd number of hex digits"},
    {"4G", std::nullopt, "character \"G\" at position 2 is not a hex digit"},
    {"41-42", std::nullopt, "character \"-\" at position 3 is not a hex digit"},
    {"\xC3\xA9"
     "1",
     std::nullopt, "character \"\xC3\xA9\" at position 1 is not a hex digit"},
    {"41 0x", std::nullopt, "\"0x\" at position 4 has no digits"},
    {"", std::nullopt, "no bytes given"},
    {" , ;", std::nullopt, "no bytes given"},
};

TEST(HexText, TheEditorsPasteAndTheCommandLineTakeAndRefuseAlike) {
  for (const HexCase &c : kHexCases) {
    SCOPED_TRACE(std::string("\"") + c.text + "\"");
    std::string codecError, cliError;
    QString editorError;
    const auto codec = codec::DecodeHex(std::string_view(c.text), &codecError);
    const auto cli = cli::ParseHexBytes(c.text, &cliError);
    const auto editor = widgets::ParseHexText(QString::fromUtf8(c.text), &editorError);
    EXPECT_EQ(codec, c.bytes);
    EXPECT_EQ(cli, c.bytes);
    ASSERT_EQ(editor.has_value(), c.bytes.has_value());
    if (editor) {
      EXPECT_EQ(editor->toStdString(), *c.bytes);
    } else {
      EXPECT_EQ(codecError, c.error);
      EXPECT_EQ(cliError, c.error);
      EXPECT_EQ(editorError.toStdString(), c.error);
    }
  }
  EXPECT_EQ(codec::EncodeHex(std::string("\x00\x7F\xFF", 3)), "00 7F FF");
}

TEST(Latin1Text, OneByteACharacterAndTheFirstOutsideNamed) {
  struct Case {
    const char *utf8;
    std::string bytes;
    std::size_t outside, firstOutside;  // firstOutside: byte of the UTF-8 text
  };
  const Case cases[] = {
      {"Hello", "Hello", 0, 0},
      {"caf\xC3\xA9 \xC2\xA0", "caf\xE9 \xA0", 0, 0},
      {"5 \xE2\x82\xAC", "5 ?", 1, 3},  // the euro sign
      {"\xF0\x9F\x98\x80"
       "a\xE2\x82\xAC",
       "?a?", 2, 1},             // one character beyond the BMP
      {"a\xC3", "a?", 1, 2},     // a broken sequence
      {"\xC0\x80", "??", 2, 1},  // an overlong form is no character
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.utf8);
    const codec::Latin1Text fromUtf8 = codec::ToLatin1(std::string_view(c.utf8));
    EXPECT_EQ(fromUtf8.bytes, c.bytes);
    EXPECT_EQ(fromUtf8.outside, c.outside);
    EXPECT_EQ(fromUtf8.firstOutside, c.firstOutside);
    // The editors read the same text from the toolkit alike.
    int replaced = -1;
    const QByteArray editor = widgets::Latin1Of(QString::fromUtf8(c.utf8), &replaced);
    EXPECT_EQ(editor.toStdString(), c.bytes);
    EXPECT_EQ(replaced, static_cast<int>(c.outside));
  }
}

}  // namespace
