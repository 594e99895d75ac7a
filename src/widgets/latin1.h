#pragma once
// Single-byte text as the editors and views hold it: one character per byte,
// ISO 8859-1 both ways, and rows that end at CR LF, a lone CR or a lone LF.
#include <QByteArray>
#include <QString>
#include <QStringView>

#include <string_view>

namespace widgets {

// The break that ends a row; the last row of a text ends with kNone.
enum class LineBreak { kNone, kCrLf, kCr, kLf };

// The bytes a break stands for ("" for kNone).
const char *LineBreakBytes(LineBreak kind);

// The Latin-1 bytes of a text. A character outside Latin-1 becomes '?' (a
// surrogate pair is one character); *replaced, when given, gets their count.
QByteArray Latin1Of(QStringView text, int *replaced = nullptr);
// The same text with every character outside Latin-1 as '?'.
QString InLatin1Range(QStringView text, int *replaced = nullptr);
// How many characters of the text lie outside Latin-1.
int CountOutsideLatin1(QStringView text);
// True for the bytes without a glyph of their own in ISO 8859-1: the C0
// controls, DEL and the C1 controls (0x00-0x1F, 0x7F-0x9F).
inline bool HasNoGlyph(unsigned char b) { return b < 0x20 || (b >= 0x7F && b <= 0x9F); }

namespace detail {
inline char16_t CodeAt(QStringView text, qsizetype i) { return text[i].unicode(); }
inline char16_t CodeAt(std::string_view text, size_t i) {
  return static_cast<unsigned char>(text[i]);
}
}  // namespace detail

// Calls onRow(begin, end, breakAfter) for each row of the text, in order:
// [begin, end) are the row's characters without its break. CR LF, a lone CR
// and a lone LF each end a row (so do the paragraph and line separators a
// text document uses, as CR LF); the text after the last break is the last
// row, empty when the text ends with a break, with breakAfter kNone. An
// empty text is one empty row.
template <typename Text, typename OnRow>
void SplitRows(const Text &text, OnRow &&onRow) {
  using Index = decltype(text.size());
  const Index n = text.size();
  Index begin = 0;
  for (Index i = 0; i < n; ++i) {
    const char16_t c = detail::CodeAt(text, i);
    if (c == u'\r') {
      if (i + 1 < n && detail::CodeAt(text, i + 1) == u'\n') {
        onRow(begin, i, LineBreak::kCrLf);
        ++i;
      } else {
        onRow(begin, i, LineBreak::kCr);
      }
      begin = i + 1;
    } else if (c == u'\n') {
      onRow(begin, i, LineBreak::kLf);
      begin = i + 1;
    } else if (c == 0x2029 || c == 0x2028) {
      onRow(begin, i, LineBreak::kCrLf);
      begin = i + 1;
    }
  }
  onRow(begin, n, LineBreak::kNone);
}

}  // namespace widgets
