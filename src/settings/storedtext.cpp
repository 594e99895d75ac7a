#include "settings/storedtext.h"

#include <limits>

namespace settings {

namespace {

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

std::string_view Trim(std::string_view text) {
  while (!text.empty() && IsBlank(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsBlank(text.back())) text.remove_suffix(1);
  return text;
}

bool EqualsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace

std::string VariantText(const Variant &value) {
  if (const auto *s = std::get_if<std::string>(&value)) return *s;
  if (const auto *i = std::get_if<int32_t>(&value)) return std::to_string(*i);
  return std::get<bool>(value) ? "-1" : "0";
}

std::string EncodeStoredText(std::string_view text, std::string_view key) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size() * 2);
  for (size_t i = 0; i < text.size(); ++i) {
    auto byte = static_cast<unsigned char>(text[i]);
    if (!key.empty()) byte ^= static_cast<unsigned char>(key[i % key.size()]);
    out.push_back(kDigits[byte >> 4]);
    out.push_back(kDigits[byte & 0x0F]);
  }
  return out;
}

std::string DecodeStoredText(std::string_view hex, std::string_view key) {
  std::string out;
  out.reserve(hex.size() / 2);
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    const int hi = HexDigit(hex[i]);
    const int lo = HexDigit(hex[i + 1]);
    auto byte = static_cast<unsigned char>((hi < 0 || lo < 0) ? 0x20 : hi * 16 + lo);
    const size_t pos = i / 2;
    if (!key.empty()) byte ^= static_cast<unsigned char>(key[pos % key.size()]);
    out.push_back(static_cast<char>(byte));
  }
  return out;
}

std::optional<int32_t> ParseIntegerText(std::string_view text) {
  text = Trim(text);
  // "0x" stands for "$" only at the very start: "-0x10" is no integer, while
  // "-$10" is.
  int base = 10;
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    base = 16;
    text.remove_prefix(2);
  }
  bool negative = false;
  if (base == 10 && !text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (base == 10 && !text.empty() && text.front() == '$') {
    base = 16;
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  // The magnitude may reach one further on the negative side.
  const int64_t limit = negative ? int64_t{std::numeric_limits<int32_t>::max()} + 1
                                 : int64_t{std::numeric_limits<int32_t>::max()};
  int64_t magnitude = 0;
  for (char c : text) {
    const int digit = HexDigit(c);
    if (digit < 0 || digit >= base) return std::nullopt;
    magnitude = magnitude * base + digit;
    if (magnitude > limit) return std::nullopt;
  }
  return static_cast<int32_t>(negative ? -magnitude : magnitude);
}

int32_t VarToInt(const Variant &value) {
  if (const auto *i = std::get_if<int32_t>(&value)) return *i;
  if (const auto *b = std::get_if<bool>(&value)) return *b ? -1 : 0;
  if (auto parsed = ParseIntegerText(std::get<std::string>(value))) return *parsed;
  throw EVariantError();
}

bool VarToBool(const Variant &value) {
  if (const auto *b = std::get_if<bool>(&value)) return *b;
  if (const auto *i = std::get_if<int32_t>(&value)) return *i != 0;
  const std::string &text = std::get<std::string>(value);
  if (auto parsed = ParseIntegerText(text)) return *parsed != 0;
  const std::string_view trimmed = Trim(text);
  if (EqualsNoCase(trimmed, "true")) return true;
  if (EqualsNoCase(trimmed, "false")) return false;
  throw EVariantError();
}

std::string VarToStr(const Variant &value) { return VariantText(value); }

bool Converts(const Variant &value, ValueKind kind) {
  try {
    if (kind == ValueKind::Integer) (void)VarToInt(value);
    if (kind == ValueKind::Boolean) (void)VarToBool(value);
    return true;
  } catch (const EVariantError &) {
    return false;
  }
}

}  // namespace settings
