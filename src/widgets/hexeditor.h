#pragma once
// A hex byte editor: eight bytes per line, a hexadecimal offset with ":",
// one column per byte in hex and a character column in Latin-1. Editing works
// in both columns (hex digits in the hex column, any Latin-1 character in the
// character column; Tab switches). Insert toggles between insert and
// overwrite mode; a new editor starts in overwrite mode. At the end of the
// data (the position after the last byte) typing appends in either mode.
//
// Keys: cursor keys (by byte), Home/End (line), Page Up/Down, Ctrl+Home/End
// (whole data), Shift with any of them selects, Backspace/Delete remove the
// selection or one byte (also in overwrite mode), Ctrl+A, Ctrl+C, Ctrl+X,
// Ctrl+V, Insert; Tab and Shift+Tab switch columns, Ctrl+Tab and
// Ctrl+Shift+Tab move the focus on. Typing over a selection replaces it.
// In the hex column the first digit sets (overwrite) or inserts (insert
// mode) the byte's high half, the second its low half and moves on.
//
// Clipboard: a copy puts the bytes both as hex text ("41 42 43") and as raw
// bytes (MIME type kBytesMimeType). A paste prefers the raw bytes; otherwise
// in the hex column the text must be hex ("41 42", "4142", "0x41,0x42") and
// is parsed (other text is refused with inputRejected and changes nothing);
// in the character column the text's Latin-1 bytes are inserted, characters
// outside Latin-1 become '?' (reported with charactersReplaced). A paste
// replaces the selection; without one it inserts in insert mode and
// overwrites (extending at the end) in overwrite mode.
#include <QAbstractScrollArea>
#include <QByteArray>
#include <QString>

#include <functional>
#include <vector>

#include "widgets/enterfocus.h"

class THexEditor : public QAbstractScrollArea {
  Q_OBJECT
 public:
  static constexpr int BytesPerLine = 8;
  static constexpr const char *kBytesMimeType = "application/x-halvoric-bytes";

  enum class Column { Hex, Char };

  explicit THexEditor(QWidget *parent = nullptr);

  // Whole content. SetData replaces everything (an empty array empties the
  // editor), clears the changed marks and the selection, and puts the cursor
  // at offset 0. Neither translates bytes.
  void SetData(const QByteArray &bytes);
  QByteArray Data() const { return data_; }
  qsizetype DataSize() const { return data_.size(); }

  bool InsertMode() const { return insertMode_; }
  void SetInsertMode(bool insert);

  Column CurrentColumn() const { return column_; }
  void SetCurrentColumn(Column column);

  // The cursor is a byte offset 0..DataSize() (DataSize() is the append
  // position); in the hex column it also has a nibble (0 high, 1 low).
  qsizetype CursorPosition() const { return cursor_; }
  int CursorNibble() const { return nibble_; }
  void SetCursorPosition(qsizetype position, bool extendSelection = false);

  bool HasSelection() const { return anchor_ != cursor_; }
  qsizetype SelectionStart() const;
  qsizetype SelectionLength() const;
  QByteArray SelectedBytes() const;
  void SelectAll();

  // True for a byte typed, pasted or inserted since the last SetData.
  bool IsChanged(qsizetype index) const;

  void Copy() const;
  void Cut();
  void Paste();
  // Inserts (or, in overwrite mode without a selection, overwrites) bytes
  // at the cursor exactly as a paste of raw bytes would.
  void InsertBytes(const QByteArray &bytes);

  // Called when the editor receives the focus from another control.
  std::function<void()> OnEnter;

 signals:
  // The bytes changed by editing (not by SetData).
  void dataChanged();
  void insertModeChanged(bool insert);
  // Characters outside Latin-1 typed or pasted into the character column
  // were stored as '?'.
  void charactersReplaced(int count);
  // A paste or key was refused; message says why.
  void inputRejected(const QString &message);

 protected:
  void paintEvent(QPaintEvent *event) override;
  void keyPressEvent(QKeyEvent *event) override;
  void mousePressEvent(QMouseEvent *event) override;
  void mouseMoveEvent(QMouseEvent *event) override;
  void focusInEvent(QFocusEvent *event) override;
  void focusOutEvent(QFocusEvent *event) override;
  void resizeEvent(QResizeEvent *event) override;
  void changeEvent(QEvent *event) override;
  bool event(QEvent *event) override;
  void inputMethodEvent(QInputMethodEvent *event) override;
  QVariant inputMethodQuery(Qt::InputMethodQuery query) const override;

 private:
  struct Hit {
    qsizetype position;
    Column column;
    int nibble;
  };
  int OffsetDigits() const;
  int CharWidth() const;
  int LineHeight() const;
  int HexX(int column) const;
  int CharX(int column) const;
  int ContentWidth() const;
  int VisibleLines() const;
  qsizetype LineCount() const;
  bool HitTest(const QPoint &point, Hit &hit) const;
  void MoveCursor(qsizetype position, int nibble, bool extendSelection);
  void EnsureCursorVisible();
  void UpdateScrollBars();
  void ReplaceRange(qsizetype start, qsizetype length, const QByteArray &bytes);
  void TypeHexDigit(int value);
  void TypeByte(char byte);
  void DeleteSelection();
  void Backspace();
  void DeleteForward();
  void PasteBytes(const QByteArray &bytes);
  void TypeText(const QString &text);
  void Changed();
  void ShowNotice(const QString &message);
  void Reject(const QString &message);
  void ReportReplaced(int count);

  QByteArray data_;
  std::vector<bool> changed_;
  qsizetype cursor_ = 0;
  qsizetype anchor_ = 0;
  int nibble_ = 0;
  Column column_ = Column::Hex;
  bool insertMode_ = false;
  bool dragging_ = false;
  widgets::EnterTracker enter_;
};
