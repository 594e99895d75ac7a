// libFuzzer entry: the stored-value codec and the integer rules of the
// settings file. Fields: a text, a scramble key, an integer text, a default.
// Encoding round-trips every byte string; decoding any text follows its
// pair rule; the integer parser agrees with a reference built on
// std::from_chars; ReadIntegerSetting gives that integer (or the default)
// for the text written by hand into the settings file. A stored value read
// from the file (encoded with its own key, or any text written by hand) is
// its decoded text, whole, when that converts to the value's kind, else its
// default with one error report naming the key.
#include <QString>

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_fields.h"
#include "fuzz_scratch.h"
#include "settings/formstorage.h"
#include "settings/storedtext.h"

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t'; }
bool IsSpace(char c) { return IsBlank(c) || c == '\r' || c == '\n'; }

std::string_view TrimIf(std::string_view s, bool (*pred)(char)) {
  while (!s.empty() && pred(s.front())) s.remove_prefix(1);
  while (!s.empty() && pred(s.back())) s.remove_suffix(1);
  return s;
}

// The integer rules, written again from their description: blanks around;
// "0x"/"0X" and hex digits (a text longer than 2); else an optional sign,
// then decimal digits or "$" and hex digits; the 32-bit signed range.
std::optional<int32_t> ReferenceInteger(std::string_view text) {
  text = TrimIf(text, IsBlank);
  bool negative = false;
  int base = 10;
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    base = 16;
    text.remove_prefix(2);
  } else {
    if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
      negative = text[0] == '-';
      text.remove_prefix(1);
    }
    if (!text.empty() && text[0] == '$') {
      base = 16;
      text.remove_prefix(1);
    }
  }
  if (text.empty() || text[0] == '+' || text[0] == '-') return std::nullopt;
  uint64_t magnitude = 0;
  const auto [end, error] =
      std::from_chars(text.data(), text.data() + text.size(), magnitude, base);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  const uint64_t limit = negative ? uint64_t{1} << 31 : (uint64_t{1} << 31) - 1;
  if (magnitude > limit) return std::nullopt;
  return static_cast<int32_t>(negative ? -static_cast<int64_t>(magnitude)
                                       : static_cast<int64_t>(magnitude));
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

int32_t Int32From(const std::string &bytes, int32_t fallback) {
  if (bytes.size() < 4) return fallback;
  int32_t value = 0;
  std::memcpy(&value, bytes.data(), sizeof value);
  return value;
}

void CheckCodec(const std::string &text, const std::string &key) {
  const std::string encoded = settings::EncodeStoredText(text, key);
  FUZZ_CHECK(encoded.size() == 2 * text.size());
  FUZZ_CHECK(encoded.find_first_not_of("0123456789abcdef") == std::string::npos);
  FUZZ_CHECK(settings::DecodeStoredText(encoded, key) == text);

  // Any text decodes pair by pair; a pair that is not hex counts as 0x20.
  const std::string decoded = settings::DecodeStoredText(text, key);
  FUZZ_CHECK(decoded.size() == text.size() / 2);
  for (size_t i = 0; i < decoded.size(); ++i) {
    const int hi = HexValue(text[2 * i]), lo = HexValue(text[2 * i + 1]);
    unsigned char byte = hi < 0 || lo < 0 ? 0x20 : static_cast<unsigned char>(hi * 16 + lo);
    if (!key.empty()) byte ^= static_cast<unsigned char>(key[i % key.size()]);
    FUZZ_CHECK(static_cast<unsigned char>(decoded[i]) == byte);
  }
}

void CheckConversions(const std::string &text, int32_t number) {
  const std::optional<int32_t> expected = ReferenceInteger(text);
  FUZZ_CHECK(settings::ParseIntegerText(text) == expected);
  std::optional<int32_t> asInt;
  try {
    asInt = settings::VarToInt(settings::Variant(text));
  } catch (const settings::EVariantError &) {
  }
  FUZZ_CHECK(asInt == expected);

  const std::string_view trimmed = TrimIf(text, IsBlank);
  auto equalsNoCase = [trimmed](std::string_view word) {
    if (trimmed.size() != word.size()) return false;
    for (size_t i = 0; i < word.size(); ++i)
      if ((trimmed[i] | 0x20) != word[i]) return false;
    return true;
  };
  std::optional<bool> expectedBool;
  if (expected) {
    expectedBool = *expected != 0;
  } else if (equalsNoCase("true") || equalsNoCase("false")) {
    expectedBool = equalsNoCase("true");
  }
  std::optional<bool> asBool;
  try {
    asBool = settings::VarToBool(settings::Variant(text));
  } catch (const settings::EVariantError &) {
  }
  FUZZ_CHECK(asBool == expectedBool);

  // Every integer survives its text forms.
  FUZZ_CHECK(settings::ParseIntegerText(std::to_string(number)) == number);
  FUZZ_CHECK(settings::VarToInt(settings::Variant(settings::VariantText(number))) == number);
  const bool flag = (number & 1) != 0;
  FUZZ_CHECK(settings::VarToBool(settings::Variant(settings::VariantText(flag))) == flag);
}

// The hand-written key in the file, spelled in the case the text's length
// picks; SimpleIni trims the value, the read limit cuts it.
void CheckReadIntegerSetting(const std::string &text, int32_t fallback) {
  std::string line;
  for (char c : text)
    if (c != '\r' && c != '\n' && c != '\0') line.push_back(c);
  const char *spelling = text.size() % 2 != 0 ? "bufferlimit" : "BufferLimit";
  fuzz::PutFile("Halvoric.ini", std::string("[TMainForm]\n") + spelling + "=" + line + "\n");
  std::string value(TrimIf(line, IsSpace));
  if (value.size() > settings::MaxValueLength) value.resize(settings::MaxValueLength);
  static TFormStorage storage;
  const fuzz::InScratchDir here;  // the storage's file is relative to the working directory
  FUZZ_CHECK(storage.ReadIntegerSetting("BufferLimit", fallback) ==
             ReferenceInteger(value).value_or(fallback));
}

// The text after "=" as the reader gives it back: one line, blanks trimmed.
std::string AsValue(const std::string &text) {
  std::string line;
  for (char c : text)
    if (c != '\r' && c != '\n' && c != '\0') line.push_back(c);
  return std::string(TrimIf(line, IsSpace));
}

bool ConvertsTo(const std::string &text, settings::ValueKind kind) {
  if (kind == settings::ValueKind::Text || ReferenceInteger(text)) return true;
  if (kind == settings::ValueKind::Integer) return false;
  std::string word(TrimIf(text, IsBlank));
  for (char &c : word) c = static_cast<char>(c | 0x20);
  return word == "true" || word == "false";
}

// One stored value, picked by the low byte of `choice`, in the file:
// `plain` encoded with the value's key (bit 8 clear) or `handWritten` as it
// stands, under the key's name (in lower case with bit 9).
void CheckStoredValues(const std::string &plain, const std::string &handWritten, uint32_t choice) {
  TFormStorage storage;
  std::vector<std::string> errors;
  storage.OnValueError = [&errors](const QString &message) {
    errors.push_back(message.toStdString());
  };
  const std::vector<TStoredValue> defaults = storage.StoredValues();
  const size_t picked = (choice & 0xFF) % defaults.size();
  const TStoredValue &value = defaults[picked];
  const std::string stored = (choice & 0x100) != 0
                                 ? AsValue(handWritten)
                                 : settings::EncodeStoredText(plain, value.KeyString);
  std::string name = value.Name;
  if ((choice & 0x200) != 0)
    for (char &c : name) c = c >= 'A' && c <= 'Z' ? static_cast<char>(c | 0x20) : c;
  fuzz::PutFile("Halvoric.ini", "[TMainForm]\n" + name + "=" + stored + "\n");

  const std::string decoded = settings::DecodeStoredText(stored, value.KeyString);
  const bool converts = ConvertsTo(decoded, value.Kind);
  for (int pass = 0; pass < 2; ++pass) {
    {
      const fuzz::InScratchDir here;
      storage.ReadStoredValues();
    }
    const std::vector<TStoredValue> &read = storage.StoredValues();
    FUZZ_CHECK(read.size() == defaults.size());
    for (size_t i = 0; i < read.size(); ++i) {
      if (i == picked) {
        FUZZ_CHECK(read[i].Value == (converts ? settings::Variant(decoded) : defaults[i].Value));
      } else {  // absent: the value in memory, as text
        FUZZ_CHECK(read[i].Value == settings::Variant(settings::VariantText(defaults[i].Value)));
      }
    }
    // A text that does not convert is reported once, however often it is read.
    FUZZ_CHECK(errors.size() == (converts ? 0 : 1));
  }
  if (!errors.empty())
    FUZZ_CHECK(errors[0].find("key \"" + value.Name + "\"") != std::string::npos);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const std::vector<std::string> fields = fuzz::SplitFields(data, size, 4);
  const std::string &text = fuzz::Field(fields, 0);
  const std::string &key = fuzz::Field(fields, 1);
  const std::string &integerText = fields.size() > 2 ? fields[2] : text;
  const int32_t number = Int32From(fuzz::Field(fields, 3), static_cast<int32_t>(size) * -7919);

  CheckCodec(text, key);
  CheckConversions(integerText, number);
  CheckReadIntegerSetting(integerText, number);
  CheckStoredValues(integerText, text, static_cast<uint32_t>(number));
  return 0;
}
