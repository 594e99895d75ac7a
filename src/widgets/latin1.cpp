/*
 * Turns UTF-16 text into Latin-1 in three forms: bytes, a string limited to that range, or a count
 * alone. All three run the same walk, which hands over one char per character and returns how many
 * lay outside, so their counts agree for the same text.
 */
#include "widgets/latin1.h"

#include <string_view>

#include "codec/textcodec.h"

namespace widgets {
namespace {

// Walks the text; calls onChar(latin1) for each character inside Latin-1 and
// onChar('?') for each outside it (a surrogate pair counts once).
template <typename OnChar>
int ForEachLatin1(QStringView text, OnChar &&onChar) {
  const std::u16string_view units(reinterpret_cast<const char16_t *>(text.utf16()),
                                  static_cast<std::size_t>(text.size()));
  return static_cast<int>(codec::ForEachLatin1(units, onChar));
}

}  // namespace

const char *LineBreakBytes(LineBreak kind) {
  switch (kind) {
    case LineBreak::kCrLf:
      return "\r\n";
    case LineBreak::kCr:
      return "\r";
    case LineBreak::kLf:
      return "\n";
    case LineBreak::kNone:
      break;
  }
  return "";
}

QByteArray Latin1Of(QStringView text, int *replaced) {
  QByteArray bytes;
  bytes.reserve(text.size());
  const int outside = ForEachLatin1(text, [&](char c) { bytes.append(c); });
  if (replaced) *replaced = outside;
  return bytes;
}

QString InLatin1Range(QStringView text, int *replaced) {
  QString out;
  out.reserve(text.size());
  // The cast to unsigned char stops sign extension: byte 0xE9 becomes U+00E9, where a negative
  // char widened to 16 bits would give U+FFE9.
  const int outside =
      ForEachLatin1(text, [&](char c) { out.append(QChar(static_cast<unsigned char>(c))); });
  if (replaced) *replaced = outside;
  return out;
}

int CountOutsideLatin1(QStringView text) {
  return ForEachLatin1(text, [](char) {});
}

}  // namespace widgets
