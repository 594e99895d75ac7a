/*
 * Shows received text in a plain text edit, buffering added lines and writing them to the document
 * in bursts. AddLine() turns line ends into '\n' and queues the text by colour in pending_, and
 * ScheduleFlush() arms a single-shot timer that leads to FlushNow(). FlushNow() is the one place
 * that inserts text, so the readers and showEvent() call it before they go on. The flag empty_
 * tells a document without rows from one holding a single empty row, since both have one block.
 */
#include "legacy_receive_view.h"

#include <QEvent>
#include <QFontDatabase>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextCharFormat>
#include <QTextDocument>

#include <algorithm>

namespace {

QFont ReceiveViewFont() {
  QFont font;
  if (QFontDatabase::families().contains(QStringLiteral("Courier New"), Qt::CaseInsensitive)) {
    font = QFont(QStringLiteral("Courier New"));
  } else {
    font = QFontDatabase::systemFont(QFontDatabase::FixedFont);
  }
  font.setStyleHint(QFont::TypeWriter);
  font.setFixedPitch(true);
  font.setPixelSize(13);
  return font;
}

// Rows of a Latin-1 text joined by '\n': CR LF, lone CR and lone LF each end
// a row.
QString RowsOf(const QString &text) {
  // "a\r\nb\rc" becomes "a\nb\nc". A line end at the very end of the text leaves an empty last
  // row.
  QString rows;
  rows.reserve(text.size());
  for (qsizetype i = 0; i < text.size(); ++i) {
    const QChar ch = text.at(i);
    if (ch == u'\r') {
      rows.append(u'\n');
      if (i + 1 < text.size() && text.at(i + 1) == u'\n') {
        ++i;
      }
    } else {
      rows.append(ch);
    }
  }
  return rows;
}

}  // namespace

LegacyReceiveView::LegacyReceiveView(QWidget *parent) : QPlainTextEdit(parent) {
  setFont(ReceiveViewFont());
  setReadOnly(false);
  setUndoRedoEnabled(false);
  setLineWrapMode(QPlainTextEdit::NoWrap);
  setWordWrapMode(QTextOption::NoWrap);
  setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  KeepSelectionVisible();
  end_ = QTextCursor(document());
  flushTimer_.setSingleShot(true);
  connect(&flushTimer_, &QTimer::timeout, this, [this] { FlushNow(); });
  sinceFlush_.start();
  // Follow the end: whenever the range grows while the view is at its end
  // (or has not been scrolled away from it), move along.
  QScrollBar *bar = verticalScrollBar();
  // Moves made by the code pass through here too, so the setValue() below keeps follow_ true.
  connect(bar, &QScrollBar::valueChanged, this,
          [this, bar](int value) { follow_ = value >= bar->maximum(); });
  connect(bar, &QScrollBar::rangeChanged, this, [this, bar](int, int maximum) {
    if (follow_) {
      bar->setValue(maximum);
    }
  });
}

void LegacyReceiveView::SetTextColor(const QColor &color) { color_ = color; }

void LegacyReceiveView::AddLine(const QByteArray &latin1Text) {
  AddLine(QString::fromLatin1(latin1Text));
}

void LegacyReceiveView::AddLine(const QString &text) {
  QString rows = RowsOf(text);
  // Lines of one colour share a batch, so a burst costs one insertion instead of one per line.
  if (!pending_.empty() && pending_.back().color == color_) {
    Pending &last = pending_.back();
    last.text.append(u'\n');
    last.text.append(rows);
  } else {
    pending_.push_back(Pending{color_, std::move(rows)});
  }
  ScheduleFlush();
}

void LegacyReceiveView::ScheduleFlush() {
  if (flushTimer_.isActive()) {
    return;
  }
  // The first line after a quiet frame goes out at the next turn of the
  // event loop; lines that follow within the frame wait for its end.
  const qint64 elapsed = sinceFlush_.elapsed();
  // With 5 ms gone since the last flush the timer waits 11 ms; with 40 ms gone it waits 0.
  flushTimer_.start(static_cast<int>(std::max<qint64>(0, kFrameMs - elapsed)));
}

void LegacyReceiveView::Flush() { FlushNow(); }

void LegacyReceiveView::FlushNow() const {
  // The const readers flush as well. The text state is mutable, but stopping the timer needs a
  // non-const object.
  auto *self = const_cast<LegacyReceiveView *>(this);
  self->flushTimer_.stop();
  sinceFlush_.restart();
  if (pending_.empty()) {
    return;
  }
  end_.movePosition(QTextCursor::End);
  // One edit block around all batches lets the document update its layout once for the whole
  // flush.
  end_.beginEditBlock();
  for (Pending &batch : pending_) {
    QTextCharFormat format;
    // Without a foreground in the format, the text takes the palette's colour.
    if (batch.color.isValid()) {
      format.setForeground(batch.color);
    }
    // The separator goes before a batch, not after it, so the document never ends in an extra
    // empty row.
    if (!empty_) {
      batch.text.prepend(u'\n');
    }
    empty_ = false;
    end_.insertText(batch.text, format);
  }
  end_.endEditBlock();
  pending_.clear();
}

void LegacyReceiveView::Clear() {
  pending_.clear();
  flushTimer_.stop();
  clear();
  empty_ = true;
  // The next insertion starts from a new cursor on the emptied document.
  end_ = QTextCursor(document());
}

int LegacyReceiveView::LineCount() const {
  FlushNow();
  return empty_ ? 0 : document()->blockCount();
}

QString LegacyReceiveView::Text() const {
  FlushNow();
  if (empty_) {
    return QString();
  }
  QString text = document()->toRawText();
  // toRawText() parts blocks with U+2029, not with '\n'.
  text.replace(QChar::ParagraphSeparator, u'\n');
  return text;
}

QString LegacyReceiveView::toPlainText() const {
  FlushNow();
  return QPlainTextEdit::toPlainText();
}

void LegacyReceiveView::KeepSelectionVisible() {
  // The selection stays as visible without the focus as with it.
  adjustingPalette_ = true;
  QPalette p = palette();
  p.setColor(QPalette::Inactive, QPalette::Highlight,
             p.color(QPalette::Active, QPalette::Highlight));
  p.setColor(QPalette::Inactive, QPalette::HighlightedText,
             p.color(QPalette::Active, QPalette::HighlightedText));
  setPalette(p);
  adjustingPalette_ = false;
}

void LegacyReceiveView::changeEvent(QEvent *event) {
  QPlainTextEdit::changeEvent(event);
  // setPalette() in KeepSelectionVisible() raises this same event; the flag stops the endless
  // recursion.
  if (event->type() == QEvent::PaletteChange && !adjustingPalette_) {
    KeepSelectionVisible();
  }
}

void LegacyReceiveView::showEvent(QShowEvent *event) {
  FlushNow();
  QPlainTextEdit::showEvent(event);
}
