#pragma once
// The ASCII send editor. Its text is single-byte: one character per byte,
// ISO 8859-1 both ways. Line breaks are kept exactly as they came: each line
// remembers whether the break before it was CR LF, a lone CR or a lone LF,
// so SetBytes followed by Bytes returns every byte sequence unchanged. Breaks
// made in the editor (Shift+Enter or Ctrl+Enter, pasted CR LF) are CR LF; a
// pasted lone CR or LF stays as it was.
//
// Enter or Return without modifiers inserts nothing: the key event is ignored
// and goes on to the parent, which presses its default button. Shift+Enter
// and Ctrl+Enter insert a CR LF; other modified Enters are ignored too.
// A copy puts the selected text with its breaks as they are. Tab moves the
// focus on (it is not typed); both scroll bars are always shown, no wrapping.
//
// Characters outside Latin-1, typed, pasted or dropped, are stored as '?';
// the editor then shows a red tool tip with the count and emits
// charactersReplaced.
#include <QByteArray>
#include <QPlainTextEdit>

#include <functional>

#include "widgets/enterfocus.h"

class TMemo : public QPlainTextEdit {
  Q_OBJECT
 public:
  explicit TMemo(QWidget *parent = nullptr);

  QByteArray Bytes() const;
  void SetBytes(const QByteArray &bytes);

  // Called when the editor receives the focus from another control.
  std::function<void()> OnEnter;

 signals:
  void charactersReplaced(int count);

 protected:
  void keyPressEvent(QKeyEvent *event) override;
  void focusInEvent(QFocusEvent *event) override;
  void focusOutEvent(QFocusEvent *event) override;
  void inputMethodEvent(QInputMethodEvent *event) override;
  bool canInsertFromMimeData(const QMimeData *source) const override;
  void insertFromMimeData(const QMimeData *source) override;
  QMimeData *createMimeDataFromSelection() const override;

 private:
  // Inserts text at the cursor, breaking lines at CR LF, CR and LF and
  // recording each break's kind; characters outside Latin-1 become '?'.
  void InsertLatin1(QTextCursor &cursor, const QString &text);
  void ReportReplaced(int count);
  void RepairOutsideLatin1();
  // The text between two document positions with each break as it was.
  QString TextBetween(int from, int to) const;

  widgets::EnterTracker enter_;
  bool repairPending_ = false;
};
