#include "widgets/memo.h"

#include <QFocusEvent>
#include <QInputMethodEvent>
#include <QKeyEvent>
#include <QMimeData>
#include <QTextBlock>
#include <QTextBlockFormat>
#include <QTextCursor>
#include <QTextDocument>
#include <QTimer>
#include <QToolTip>

#include <algorithm>
#include <memory>
#include <vector>

namespace {

// The kind of the line break before a block, kept as a property of the
// block's format: merging two lines keeps the first one's format, undo
// restores it, and every break made here sets it explicitly. A block
// without it follows a CR LF.
constexpr int kBreakProperty = QTextFormat::UserProperty + 0x4d;
enum BreakKind : int { kBreakCrLf = 0, kBreakCr = 1, kBreakLf = 2 };

int BreakBefore(const QTextBlock &block) {
  const QVariant kind = block.blockFormat().property(kBreakProperty);
  return kind.isValid() ? kind.toInt() : kBreakCrLf;
}

void SetBreakBefore(const QTextBlock &block, int kind) {
  QTextBlockFormat format;
  format.setProperty(kBreakProperty, kind);
  QTextCursor(block).mergeBlockFormat(format);
}

const char *BreakBytes(int kind) {
  switch (kind) {
    case kBreakCr:
      return "\r";
    case kBreakLf:
      return "\n";
    default:
      return "\r\n";
  }
}

// Splits a text into rows joined by '\n' (the document's own break), noting
// the kind of each break; characters outside Latin-1 become '?'.
struct Rows {
  QString text;
  std::vector<int> breaks;
  int replaced = 0;
};

Rows SplitRows(const QString &input) {
  Rows rows;
  rows.text.reserve(input.size());
  for (qsizetype i = 0; i < input.size(); ++i) {
    const QChar ch = input.at(i);
    if (ch == u'\r') {
      if (i + 1 < input.size() && input.at(i + 1) == u'\n') {
        ++i;
        rows.breaks.push_back(kBreakCrLf);
      } else {
        rows.breaks.push_back(kBreakCr);
      }
      rows.text.append(u'\n');
    } else if (ch == u'\n') {
      rows.breaks.push_back(kBreakLf);
      rows.text.append(u'\n');
    } else if (ch == QChar::ParagraphSeparator || ch == QChar::LineSeparator) {
      rows.breaks.push_back(kBreakCrLf);
      rows.text.append(u'\n');
    } else if (ch.unicode() > 0xFF) {
      // A surrogate pair is one character to the user.
      if (ch.isHighSurrogate() && i + 1 < input.size() && input.at(i + 1).isLowSurrogate()) {
        ++i;
      }
      ++rows.replaced;
      rows.text.append(u'?');
    } else {
      rows.text.append(ch);
    }
  }
  return rows;
}

int Latin1Replacements(const QString &text) {
  int count = 0;
  for (qsizetype i = 0; i < text.size(); ++i) {
    if (text.at(i).unicode() > 0xFF) {
      if (text.at(i).isHighSurrogate() && i + 1 < text.size() && text.at(i + 1).isLowSurrogate()) {
        ++i;
      }
      ++count;
    }
  }
  return count;
}

// Text with characters outside Latin-1 as '?' (surrogate pairs as one).
QString ToLatin1Range(const QString &text) {
  QString out;
  out.reserve(text.size());
  for (qsizetype i = 0; i < text.size(); ++i) {
    const QChar ch = text.at(i);
    if (ch.unicode() > 0xFF) {
      if (ch.isHighSurrogate() && i + 1 < text.size() && text.at(i + 1).isLowSurrogate()) {
        ++i;
      }
      out.append(u'?');
    } else {
      out.append(ch);
    }
  }
  return out;
}

}  // namespace

TMemo::TMemo(QWidget *parent) : QPlainTextEdit(parent) {
  setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  setLineWrapMode(QPlainTextEdit::NoWrap);
  setTabChangesFocus(true);
  // A catch-all for text that reaches the document by other ways (the
  // context menu, the base class's setters): repaired at the next turn of
  // the event loop; until then Bytes() already sends '?' for it.
  connect(document(), &QTextDocument::contentsChange, this, [this](int position, int, int added) {
    if (added <= 0 || repairPending_) {
      return;
    }
    const QTextDocument *doc = document();
    for (int i = position; i < position + added && i < doc->characterCount(); ++i) {
      if (doc->characterAt(i).unicode() > 0xFF &&
          doc->characterAt(i) != QChar::ParagraphSeparator) {
        repairPending_ = true;
        QTimer::singleShot(0, this, &TMemo::RepairOutsideLatin1);
        return;
      }
    }
  });
}

void TMemo::RepairOutsideLatin1() {
  repairPending_ = false;
  int replaced = 0;
  QTextCursor cursor(document());
  cursor.beginEditBlock();
  for (QTextBlock block = document()->begin(); block.isValid(); block = block.next()) {
    const QString text = block.text();
    for (qsizetype i = text.size() - 1; i >= 0; --i) {
      if (text.at(i).unicode() <= 0xFF) {
        continue;
      }
      qsizetype start = i;
      if (text.at(i).isLowSurrogate() && i > 0 && text.at(i - 1).isHighSurrogate()) {
        start = --i;
      }
      cursor.setPosition(block.position() + static_cast<int>(start));
      cursor.setPosition(
          block.position() + static_cast<int>(start + (text.at(start).isHighSurrogate() ? 2 : 1)),
          QTextCursor::KeepAnchor);
      cursor.insertText(QStringLiteral("?"));
      ++replaced;
    }
  }
  cursor.endEditBlock();
  ReportReplaced(replaced);
}

QString TMemo::TextBetween(int from, int to) const {
  QString text;
  QTextBlock block = document()->findBlock(from);
  for (; block.isValid() && block.position() <= to; block = block.next()) {
    if (block.position() > from) {
      text.append(QLatin1String(BreakBytes(BreakBefore(block))));
    }
    const int start = std::max(from - block.position(), 0);
    const int end = std::min(to - block.position(), block.length() - 1);
    if (end > start) {
      text.append(block.text().mid(start, end - start));
    }
  }
  return text;
}

QByteArray TMemo::Bytes() const {
  // Only Latin-1 stays in the document; anything else that got in another
  // way is sent as '?', as it will show after its repair.
  return ToLatin1Range(TextBetween(0, document()->characterCount() - 1)).toLatin1();
}

void TMemo::SetBytes(const QByteArray &bytes) {
  const Rows rows = SplitRows(QString::fromLatin1(bytes));
  setPlainText(rows.text);
  QTextBlock block = document()->begin().next();
  for (const int kind : rows.breaks) {
    if (!block.isValid()) {
      break;
    }
    if (kind != kBreakCrLf) {
      SetBreakBefore(block, kind);
    }
    block = block.next();
  }
  document()->clearUndoRedoStacks();
}

void TMemo::InsertLatin1(QTextCursor &cursor, const QString &text) {
  const Rows rows = SplitRows(text);
  cursor.beginEditBlock();
  cursor.insertText(rows.text);
  // The blocks after the inserted breaks end at the cursor; each took the
  // format of the block it was split from, so every one is set.
  QTextBlock block = cursor.block();
  for (auto kind = rows.breaks.rbegin(); kind != rows.breaks.rend() && block.isValid(); ++kind) {
    SetBreakBefore(block, *kind);
    block = block.previous();
  }
  cursor.endEditBlock();
  ReportReplaced(rows.replaced);
}

QMimeData *TMemo::createMimeDataFromSelection() const {
  const QTextCursor cursor = textCursor();
  auto mime = std::make_unique<QMimeData>();
  mime->setText(TextBetween(cursor.selectionStart(), cursor.selectionEnd()));
  return mime.release();  // the caller owns it
}

void TMemo::ReportReplaced(int count) {
  if (count <= 0) {
    return;
  }
  const QString message =
      count == 1 ? tr("1 character outside ISO 8859-1 was replaced by \"?\".")
                 : tr("%1 characters outside ISO 8859-1 were replaced by \"?\".").arg(count);
  QToolTip::showText(
      mapToGlobal(cursorRect().bottomLeft()),
      QStringLiteral("<span style=\"color:#ff0000\">%1</span>").arg(message.toHtmlEscaped()), this);
  emit charactersReplaced(count);
}

void TMemo::keyPressEvent(QKeyEvent *event) {
  const bool enter = event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter;
  if (enter) {
    const Qt::KeyboardModifiers modifiers = event->modifiers() & ~Qt::KeypadModifier;
    if (modifiers == Qt::NoModifier) {
      // Not a line break here: the parent presses its default button.
      event->ignore();
      return;
    }
    if (modifiers == Qt::ShiftModifier || modifiers == Qt::ControlModifier) {
      QTextCursor cursor = textCursor();
      InsertLatin1(cursor, QStringLiteral("\r\n"));
      setTextCursor(cursor);
      ensureCursorVisible();
      event->accept();
      return;
    }
    event->ignore();
    return;
  }
  const QString text = event->text();
  if (!text.isEmpty() && Latin1Replacements(text) > 0 && !isReadOnly()) {
    QTextCursor cursor = textCursor();
    InsertLatin1(cursor, text);
    setTextCursor(cursor);
    ensureCursorVisible();
    event->accept();
    return;
  }
  QPlainTextEdit::keyPressEvent(event);
}

void TMemo::inputMethodEvent(QInputMethodEvent *event) {
  const int replaced = Latin1Replacements(event->commitString());
  if (replaced == 0) {
    QPlainTextEdit::inputMethodEvent(event);
    return;
  }
  QInputMethodEvent changed(event->preeditString(), event->attributes());
  changed.setCommitString(ToLatin1Range(event->commitString()), event->replacementStart(),
                          event->replacementLength());
  QPlainTextEdit::inputMethodEvent(&changed);
  ReportReplaced(replaced);
}

bool TMemo::canInsertFromMimeData(const QMimeData *source) const { return source->hasText(); }

void TMemo::insertFromMimeData(const QMimeData *source) {
  if (isReadOnly() || !source->hasText()) {
    return;
  }
  QTextCursor cursor = textCursor();
  InsertLatin1(cursor, source->text());
  setTextCursor(cursor);
  ensureCursorVisible();
}

void TMemo::focusInEvent(QFocusEvent *event) {
  QPlainTextEdit::focusInEvent(event);
  if (enter_.FocusIn(*event) && OnEnter) {
    OnEnter();
  }
}

void TMemo::focusOutEvent(QFocusEvent *event) {
  enter_.FocusOut(*event);
  QPlainTextEdit::focusOutEvent(event);
}
