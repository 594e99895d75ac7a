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
// is parsed (other text is refused with InputRejected and changes nothing);
// in the character column the text's Latin-1 bytes are inserted, characters
// outside Latin-1 become '?' (reported with CharactersReplaced). A paste
// replaces the selection; without one it inserts in insert mode and
// overwrites (extending at the end) in overwrite mode.
#include <QAbstractScrollArea>
#include <QByteArray>
#include <QString>

#include <functional>

#include "widgets/enterfocus.h"
#include "widgets/hexeditmodel.h"

// The widget: geometry, painting and the key map over a HexEditModel, which
// holds the bytes and every editing rule.
class THexEditor : public QAbstractScrollArea {
  Q_OBJECT
 public:
  static constexpr int kBytesPerLine = widgets::HexEditModel::kBytesPerLine;
  static constexpr const char *kBytesMimeType = "application/x-halvoric-bytes";

  using Column = widgets::HexEditModel::Column;

  explicit THexEditor(QWidget *parent = nullptr);

  // Whole content. SetData replaces everything (an empty array empties the
  // editor), clears the changed marks and the selection, and puts the cursor
  // at offset 0. Neither translates bytes.
  void SetData(const QByteArray &bytes);
  QByteArray Data() const { return model_.Data(); }
  qsizetype DataSize() const { return model_.Size(); }

  bool InsertMode() const { return model_.InsertMode(); }
  void SetInsertMode(bool insert);

  Column CurrentColumn() const { return model_.CurrentColumn(); }
  void SetCurrentColumn(Column column);

  // The cursor is a byte offset 0..DataSize() (DataSize() is the append
  // position); in the hex column it also has a nibble (0 high, 1 low).
  qsizetype CursorPosition() const { return model_.Cursor(); }
  int CursorNibble() const { return model_.Nibble(); }
  void SetCursorPosition(qsizetype position, bool extendSelection = false);

  bool HasSelection() const { return model_.HasSelection(); }
  qsizetype SelectionStart() const { return model_.SelectionStart(); }
  qsizetype SelectionLength() const { return model_.SelectionLength(); }
  QByteArray SelectedBytes() const { return model_.SelectedBytes(); }
  void SelectAll();

  // True for a byte typed, pasted or inserted since the last SetData.
  bool IsChanged(qsizetype index) const { return model_.IsChanged(index); }

  void Copy() const;
  void Cut();
  void Paste();
  // Inserts (or, in overwrite mode without a selection, overwrites) bytes
  // at the cursor exactly as a paste of raw bytes would.
  void InsertBytes(const QByteArray &bytes);

  const widgets::HexEditModel &Model() const { return model_; }

  // Called when the editor receives the focus from another control.
  std::function<void()> OnEnter;

 signals:
  // The bytes changed by editing (not by SetData).
  void DataChanged();
  void InsertModeChanged(bool insert);
  // Characters outside Latin-1 typed or pasted into the character column
  // were stored as '?'.
  void CharactersReplaced(int count);
  // A paste or key was refused; message says why.
  void InputRejected(const QString &message);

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
  };
  int OffsetDigits() const;
  int CharWidth() const;
  int LineHeight() const;
  int HexX(int column) const;
  int CharX(int column) const;
  int ContentWidth() const;
  int VisibleLines() const;
  qsizetype LineCount() const;
  Hit HitTest(const QPoint &point) const;
  // After the cursor moved: keep it in sight and repaint.
  void CursorMoved();
  // After the bytes changed: the same, and tell DataChanged.
  void Edited();
  void EnsureCursorVisible();
  void UpdateScrollBars();
  void TypeText(const QString &text);
  void PasteBytes(const QByteArray &bytes);
  void ShowNotice(const QString &message);
  void Reject(const QString &message);
  void ReportReplaced(int count);

  widgets::HexEditModel model_;
  bool dragging_ = false;
  widgets::EnterTracker enter_;
};
