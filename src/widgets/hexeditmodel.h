#pragma once
// What the hex editor edits, apart from how it is shown: the bytes, a mark
// for each byte changed since the content was last replaced, the cursor (a
// byte offset 0..Size(), Size() being the append position), the nibble of
// the hex column the next digit sets, the selection, the active column and
// insert or overwrite mode. Every rule of editing lives here; the widget
// maps keys, mouse and clipboard onto these operations and paints the
// result.
//
// Typing over a selection replaces it. In the hex column the first digit
// sets (overwrite) or inserts (insert mode) the byte's high half, the second
// its low half and moves on; at the append position a digit always appends.
// A pasted run replaces the selection; without one it is inserted in insert
// mode and overwrites (extending at the end) in overwrite mode.
#include <QByteArray>
#include <QString>

#include <optional>
#include <vector>

namespace widgets {

class HexEditModel {
 public:
  static constexpr int kBytesPerLine = 8;

  enum class Column { kHex, kChar };

  // Replaces everything, clears the change marks and the selection, puts
  // the cursor at offset 0 (nibble 0). No byte is translated.
  void SetData(const QByteArray &bytes);
  const QByteArray &Data() const { return data_; }
  qsizetype Size() const { return data_.size(); }
  // True for a byte typed, pasted or inserted since the last SetData.
  bool IsChanged(qsizetype index) const;

  bool InsertMode() const { return insertMode_; }
  void SetInsertMode(bool insert) { insertMode_ = insert; }

  Column CurrentColumn() const { return column_; }
  // Switching the column starts again at the byte's high half.
  void SetColumn(Column column);

  qsizetype Cursor() const { return cursor_; }
  qsizetype Anchor() const { return anchor_; }
  int Nibble() const { return nibble_; }
  // Moves the cursor (clamped, nibble 0); extendSelection keeps the anchor.
  void MoveCursor(qsizetype position, bool extendSelection = false);
  // The cursor moves of the editing keys: a byte, a line of eight bytes, a
  // page of `lines` lines, the start or the last byte of the cursor's line,
  // the start or the end of the data.
  void MoveBy(qsizetype bytes, bool extendSelection);
  void MoveToLineStart(bool extendSelection);
  void MoveToLineEnd(bool extendSelection);

  bool HasSelection() const { return anchor_ != cursor_; }
  qsizetype SelectionStart() const { return std::min(anchor_, cursor_); }
  qsizetype SelectionLength() const { return std::abs(anchor_ - cursor_); }
  QByteArray SelectedBytes() const { return data_.mid(SelectionStart(), SelectionLength()); }
  void SelectAll();

  // Edits. Each returns true when the bytes changed.
  bool TypeHexDigit(int value);  // 0..15
  bool TypeByte(char byte);
  bool Backspace();
  bool DeleteForward();
  bool DeleteSelection();
  bool Paste(const QByteArray &bytes);

 private:
  void ReplaceRange(qsizetype start, qsizetype length, const QByteArray &bytes);

  QByteArray data_;
  std::vector<bool> changed_;
  qsizetype cursor_ = 0;
  qsizetype anchor_ = 0;
  int nibble_ = 0;
  Column column_ = Column::kHex;
  bool insertMode_ = false;
};

// The value of a hexadecimal digit, or -1.
int HexDigitValue(QChar ch);
// Hex text as bytes, read as halvoric-cli's --hex reads it
// (codec::DecodeHex): tokens apart by blanks, line breaks, commas, colons or
// semicolons, each optionally prefixed with 0x; a token of one digit is one
// byte, longer tokens must have an even number of digits. Anything else
// gives nothing and the reason in *error.
std::optional<QByteArray> ParseHexText(const QString &text, QString *error);
// The bytes as "41 42 43".
QString HexText(const QByteArray &bytes);

}  // namespace widgets
