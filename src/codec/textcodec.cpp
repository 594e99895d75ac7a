/*
 * Turns typed text into bytes and bytes into hex text. The public overloads for UTF-8 and UTF-16
 * hand over to one template each, which reads its input through ForEachCharacter, so both
 * encodings follow the same rules. Hex decoding stops at the first error and returns no partial
 * bytes, while the ISO 8859-1 conversion always finishes and counts what it had to replace.
 */
#include "codec/textcodec.h"

#include <vector>

namespace codec {
namespace {

int HexValue(char32_t c) {
  if (c >= U'0' && c <= U'9') return static_cast<int>(c - U'0');
  if (c >= U'a' && c <= U'f') return static_cast<int>(c - U'a') + 10;
  if (c >= U'A' && c <= U'F') return static_cast<int>(c - U'A') + 10;
  return -1;
}

// Unicode's white space: what a document or a terminal may put between the
// numbers of a pasted or typed list.
bool IsBlank(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

bool IsSeparator(char32_t c) { return IsBlank(c) || c == U',' || c == U':' || c == U';'; }

template <typename Text>
std::optional<std::string> Decode(Text text, std::string *error) {
  // Decoding into an array first makes the reported positions count characters, not code units,
  // and lets the loop look one character ahead for the prefix.
  std::vector<char32_t> chars;
  chars.reserve(text.size());
  ForEachCharacter(text, [&](char32_t c, std::size_t) { chars.push_back(c); });
  const auto fail = [&](std::string why) -> std::optional<std::string> {
    if (error) *error = std::move(why);
    return std::nullopt;
  };
  std::string bytes;
  const std::size_t n = chars.size();
  std::size_t i = 0;
  while (i < n) {
    if (IsSeparator(chars[i])) {
      ++i;
      continue;
    }
    std::size_t start = i;
    const bool prefixed =
        chars[i] == U'0' && i + 1 < n && (chars[i + 1] == U'x' || chars[i + 1] == U'X');
    // From here start is the first digit after the prefix, which the messages below rely on.
    if (prefixed) start = i += 2;
    std::string digits;
    for (; i < n && !IsSeparator(chars[i]); ++i) {
      if (HexValue(chars[i]) < 0) {
        return fail("character \"" + Utf8Of(chars[i]) + "\" at position " + std::to_string(i + 1) +
                    " is not a hex digit");
      }
      digits += static_cast<char>(chars[i]);
    }
    // Only a bare prefix gets here, since a token otherwise begins with a non-separator. For "41
    // 0x" the prefix is at index 3 and start is 5, so start - 1 gives the 1-based position 4, and
    // the two characters before start show the prefix as typed.
    if (digits.empty()) {
      return fail("\"" + Utf8Of(chars[start - 2]) + Utf8Of(chars[start - 1]) + "\" at position " +
                  std::to_string(start - 1) + " has no digits");
    }
    if (digits.size() == 1) {
      bytes += static_cast<char>(HexValue(chars[start]));
    } else if (digits.size() % 2 != 0) {
      return fail("\"" + digits + "\" at position " + std::to_string(start + 1) +
                  " is an odd number of hex digits");
    } else {
      // Pairs go high digit first: "4142" gives 0x41, then 0x42.
      for (std::size_t k = 0; k < digits.size(); k += 2) {
        bytes += static_cast<char>(HexValue(digits[k]) * 16 + HexValue(digits[k + 1]));
      }
    }
  }
  // Empty input and input of separators alone both end here, so a successful result holds at least
  // one byte.
  if (bytes.empty()) return fail("no bytes given");
  return bytes;
}

template <typename Text>
Latin1Text ToLatin1Of(Text text) {
  Latin1Text out;
  out.bytes.reserve(text.size());
  ForEachCharacter(text, [&](char32_t c, std::size_t unit) {
    if (c <= 0xFF) {
      out.bytes += static_cast<char>(c);
      return;
    }
    // The position counts code units, unlike the hex messages: in UTF-8 "é€" the euro sign starts
    // at byte index 2, so firstOutside is 3, though it is the second character.
    if (out.outside++ == 0) out.firstOutside = unit + 1;
    out.bytes += '?';
  });
  return out;
}

}  // namespace

std::string Utf8Of(char32_t c) {
  std::string s;
  if (c < 0x80) {
    s += static_cast<char>(c);
  } else if (c < 0x800) {
    // The lead byte carries the high bits and each following byte six more: U+00E9 becomes C3 A9.
    s += static_cast<char>(0xC0 | (c >> 6));
    s += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    s += static_cast<char>(0xE0 | (c >> 12));
    s += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    s += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    s += static_cast<char>(0xF0 | (c >> 18));
    s += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    s += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    s += static_cast<char>(0x80 | (c & 0x3F));
  }
  return s;
}

std::optional<std::string> DecodeHex(std::string_view utf8, std::string *error) {
  return Decode(utf8, error);
}

std::optional<std::string> DecodeHex(std::u16string_view text, std::string *error) {
  return Decode(text, error);
}

std::string EncodeHex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string text;
  text.reserve(bytes.size() * 3);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // Without the unsigned cast a byte from 0x80 up could be negative, and the shift would index
    // outside kDigits.
    const auto b = static_cast<unsigned char>(bytes[i]);
    if (i != 0) text += ' ';
    text += kDigits[b >> 4];
    text += kDigits[b & 15];
  }
  return text;
}

Latin1Text ToLatin1(std::string_view utf8) { return ToLatin1Of(utf8); }
Latin1Text ToLatin1(std::u16string_view text) { return ToLatin1Of(text); }

}  // namespace codec
