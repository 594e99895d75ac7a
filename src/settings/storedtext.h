#pragma once
// Values of the settings storage: the small variant the frames put and get,
// its text form, the scrambled hexadecimal encoding used in the settings
// file, and the conversions the frames apply to what they get back.
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>

namespace settings {

// A stored value in memory: text (any bytes), a 32-bit integer or a Boolean.
using Variant = std::variant<std::string, int32_t, bool>;

// A variant that does not convert to the type asked for.
class EVariantError : public std::runtime_error {
 public:
  EVariantError() : std::runtime_error("Invalid variant type conversion") {}
};

// Text form written to the file: a string unchanged, an integer in decimal,
// a Boolean as "-1" (true) or "0" (false).
std::string VariantText(const Variant &value);

// Each byte XOR the key byte at i mod key length (no XOR for an empty key),
// as two lowercase hex digits.
std::string EncodeStoredText(std::string_view text, std::string_view key);

// Pairs of characters from the start, a trailing single character ignored;
// a pair that is not two hex digits counts as 0x20; then XOR as above.
std::string DecodeStoredText(std::string_view hex, std::string_view key);

// The integer rules of the settings file: surrounding blanks, an optional
// sign, then decimal digits or hex digits after "$"; or, for a text longer
// than 2 characters that starts with "0x"/"0X", hex digits after that prefix
// (no sign on either side of it); 32-bit signed range.
// Anything else gives nullopt.
std::optional<int32_t> ParseIntegerText(std::string_view text);

// Conversions the pages apply to GetSetting's result. A text converts to an
// integer by ParseIntegerText; to a Boolean when it is an integer (non-zero
// is true) or "true"/"false" in any case; an empty text converts to neither.
// A Boolean converts to -1/0; an integer to a Boolean by non-zero.
// VarToStr gives the text form. Failures throw EVariantError.
int32_t VarToInt(const Variant &value);
bool VarToBool(const Variant &value);
std::string VarToStr(const Variant &value);

// What a stored value's reader converts it to.
enum class ValueKind { Text, Integer, Boolean };

// Whether `value` converts to `kind` by the conversions above (a text
// always does).
bool Converts(const Variant &value, ValueKind kind);

}  // namespace settings
