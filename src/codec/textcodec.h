#pragma once
// Text as the bytes a test sends, read alike wherever a user types or pastes
// it (the hex editor, halvoric-cli's --hex and --text): hex text, and
// ISO 8859-1 text with one byte per character. Plain C++ (no Qt), so that
// every layer may use it. A text comes as UTF-8 (the command line) or
// UTF-16 (the toolkit's strings) and is read character by character; a
// byte of UTF-8 that starts no valid sequence, and a lone surrogate, are each
// one character U+FFFD. Positions count from 1.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace codec {

// ---- Characters ----------------------------------------------------------------

inline constexpr char32_t kReplacementCharacter = 0xFFFD;

// Calls onChar(character, unit) for each character, `unit` the 0-based
// index of its first code unit (byte of UTF-8, unit of UTF-16).
template <typename OnChar>
void ForEachCharacter(std::u16string_view text, OnChar &&onChar);
template <typename OnChar>
void ForEachCharacter(std::string_view utf8, OnChar &&onChar);

// The UTF-8 form of a character.
std::string Utf8Of(char32_t character);

// ---- Hex text ------------------------------------------------------------------

// Hex text as bytes: tokens apart by blanks (any white space, line breaks
// included), commas, colons or semicolons; each token may start with "0x" or
// "0X"; a token of one digit is one byte ("A" is 0A), a longer one gives a
// byte per two digits and must have an even number of them. Anything else
// gives nothing and *error (when given) says what and where:
//   character "G" at position 2 is not a hex digit
//   "414" at position 1 is an odd number of hex digits
//   "0x" at position 4 has no digits
//   no bytes given
std::optional<std::string> DecodeHex(std::string_view utf8, std::string *error);
std::optional<std::string> DecodeHex(std::u16string_view text, std::string *error);

// The bytes as "41 42 43".
std::string EncodeHex(std::string_view bytes);

// ---- ISO 8859-1 text -----------------------------------------------------------

struct Latin1Text {
  std::string bytes;             // one per character; '?' for one outside ISO 8859-1
  std::size_t outside = 0;       // characters outside ISO 8859-1
  std::size_t firstOutside = 0;  // 1-based code unit of the first of them; 0 for none
};

// Calls onByte(byte) for each character: its ISO 8859-1 byte, or '?' for a
// character outside ISO 8859-1 (a surrogate pair is one character). Returns
// how many were outside.
template <typename OnByte>
std::size_t ForEachLatin1(std::u16string_view text, OnByte &&onByte);

Latin1Text ToLatin1(std::string_view utf8);
Latin1Text ToLatin1(std::u16string_view text);

// ---- Implementation of the templates -------------------------------------------

template <typename OnChar>
void ForEachCharacter(std::u16string_view text, OnChar &&onChar) {
  const std::size_t n = text.size();
  for (std::size_t i = 0; i < n; ++i) {
    const char16_t u = text[i];
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < n && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
      onChar(0x10000 + ((char32_t(u) - 0xD800) << 10) + (char32_t(text[i + 1]) - 0xDC00), i);
      ++i;
    } else if (u >= 0xD800 && u <= 0xDFFF) {
      onChar(kReplacementCharacter, i);
    } else {
      onChar(char32_t(u), i);
    }
  }
}

template <typename OnChar>
void ForEachCharacter(std::string_view utf8, OnChar &&onChar) {
  const std::size_t n = utf8.size();
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(utf8[i]); };
  for (std::size_t i = 0; i < n;) {
    const unsigned char b = byte(i);
    std::size_t length = 0;
    char32_t c = 0, least = 0;
    if (b < 0x80) {
      onChar(char32_t(b), i);
      ++i;
      continue;
    }
    if (b >= 0xC2 && b <= 0xDF) {
      length = 2, c = b & 0x1F, least = 0x80;
    } else if (b >= 0xE0 && b <= 0xEF) {
      length = 3, c = b & 0x0F, least = 0x800;
    } else if (b >= 0xF0 && b <= 0xF4) {
      length = 4, c = b & 0x07, least = 0x10000;
    }
    bool valid = length != 0 && i + length <= n;
    for (std::size_t k = 1; valid && k < length; ++k) {
      if ((byte(i + k) & 0xC0) != 0x80) valid = false;
      c = (c << 6) | (byte(i + k) & 0x3F);
    }
    if (valid && (c < least || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF))) valid = false;
    if (!valid) {
      onChar(kReplacementCharacter, i);
      ++i;
      continue;
    }
    onChar(c, i);
    i += length;
  }
}

template <typename OnByte>
std::size_t ForEachLatin1(std::u16string_view text, OnByte &&onByte) {
  std::size_t outside = 0;
  ForEachCharacter(text, [&](char32_t c, std::size_t) {
    if (c > 0xFF) {
      ++outside;
      onByte('?');
    } else {
      onByte(static_cast<char>(c));
    }
  });
  return outside;
}

}  // namespace codec
