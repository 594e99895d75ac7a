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

#include "widgets/latin1.h"

namespace {

using widgets::LineBreak;

// The kind of the line break before a block, kept as a property of the
// block's format: merging two lines keeps the first one's format, undo
// restores it, and every break made here sets it explicitly. A block
// without it follows a CR LF.
constexpr int kBreakProperty = QTextFormat::UserProperty + 0x4d;

LineBreak BreakBefore(const QTextBlock &block) {
  const QVariant kind = block.blockFormat().property(kBreakProperty);
  return kind.isValid() ? static_cast<LineBreak>(kind.toInt()) : LineBreak::kCrLf;
}

void SetBreakBefore(const QTextBlock &block, LineBreak kind) {
  QTextBlockFormat format;
  format.setProperty(kBreakProperty, static_cast<int>(kind));
  QTextCursor(block).mergeBlockFormat(format);
}

// Splits a text into rows joined by '\n' (the document's own break), noting
// the kind of each break; characters outside Latin-1 become '?'.
struct Rows {
  QString text;
  std::vector<LineBreak> breaks;
  int replaced = 0;
};

Rows SplitRows(const QString &input) {
  Rows rows;
  rows.text.reserve(input.size());
  const QStringView all(input);
  widgets::SplitRows(all, [&](qsizetype begin, qsizetype end, LineBreak after) {
    int replaced = 0;
    rows.text.append(widgets::InLatin1Range(all.sliced(begin, end - begin), &replaced));
    rows.replaced += replaced;
    if (after != LineBreak::kNone) {
      rows.text.append(u'\n');
      rows.breaks.push_back(after);
    }
  });
  return rows;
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
      text.append(QLatin1String(widgets::LineBreakBytes(BreakBefore(block))));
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
  return widgets::Latin1Of(TextBetween(0, document()->characterCount() - 1));
}

void TMemo::SetBytes(const QByteArray &bytes) {
  const Rows rows = SplitRows(QString::fromLatin1(bytes));
  setPlainText(rows.text);
  QTextBlock block = document()->begin().next();
  for (const LineBreak kind : rows.breaks) {
    if (!block.isValid()) {
      break;
    }
    if (kind != LineBreak::kCrLf) {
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
  if (!text.isEmpty() && widgets::CountOutsideLatin1(text) > 0 && !isReadOnly()) {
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
  const int replaced = widgets::CountOutsideLatin1(event->commitString());
  if (replaced == 0) {
    QPlainTextEdit::inputMethodEvent(event);
    return;
  }
  QInputMethodEvent changed(event->preeditString(), event->attributes());
  changed.setCommitString(widgets::InLatin1Range(event->commitString()), event->replacementStart(),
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
