#include "widgets/hexeditor.h"

#include <QApplication>
#include <QClipboard>
#include <QFocusEvent>
#include <QFontMetrics>
#include <QInputMethodEvent>
#include <QKeyEvent>
#include <QMimeData>
#include <QMouseEvent>
#include <QPainter>
#include <QScrollBar>
#include <QStyleOptionFocusRect>
#include <QToolTip>

#include <algorithm>
#include <optional>

#include "widgets/colors.h"
#include "widgets/fixedfont.h"
#include "widgets/latin1.h"

namespace {

constexpr int kMargin = 4;

// Characters without a glyph of their own (C0, DEL, C1) show as a dot.
QChar DisplayChar(unsigned char b) { return widgets::HasNoGlyph(b) ? QChar(u'.') : QChar(b); }

}  // namespace

THexEditor::THexEditor(QWidget *parent) : QAbstractScrollArea(parent) {
  setFont(widgets::FixedFont());
  setFocusPolicy(Qt::StrongFocus);
  setAttribute(Qt::WA_InputMethodEnabled, true);
  viewport()->setCursor(Qt::IBeamCursor);
  setBackgroundRole(QPalette::Base);
  viewport()->setBackgroundRole(QPalette::Base);
  viewport()->setAutoFillBackground(true);
  UpdateScrollBars();
}

void THexEditor::SetData(const QByteArray &bytes) {
  model_.SetData(bytes);
  UpdateScrollBars();
  verticalScrollBar()->setValue(0);
  horizontalScrollBar()->setValue(0);
  viewport()->update();
}

void THexEditor::SetInsertMode(bool insert) {
  if (model_.InsertMode() == insert) return;
  model_.SetInsertMode(insert);
  viewport()->update();
  emit InsertModeChanged(insert);
}

void THexEditor::SetCurrentColumn(Column column) {
  model_.SetColumn(column);
  viewport()->update();
}

void THexEditor::SetCursorPosition(qsizetype position, bool extendSelection) {
  model_.MoveCursor(position, extendSelection);
  CursorMoved();
}

void THexEditor::SelectAll() {
  model_.SelectAll();
  viewport()->update();
}

// ---- editing ---------------------------------------------------------------

void THexEditor::CursorMoved() {
  EnsureCursorVisible();
  viewport()->update();
}

void THexEditor::Edited() {
  UpdateScrollBars();
  CursorMoved();
  emit DataChanged();
}

void THexEditor::ShowNotice(const QString &message) {
  QToolTip::showText(
      viewport()->mapToGlobal(QPoint(kMargin, kMargin)),
      QStringLiteral("<span style=\"color:#ff0000\">%1</span>").arg(message.toHtmlEscaped()), this);
}

void THexEditor::Reject(const QString &message) {
  ShowNotice(message);
  emit InputRejected(message);
}

void THexEditor::ReportReplaced(int count) {
  if (count <= 0) return;
  ShowNotice(count == 1
                 ? tr("1 character outside ISO 8859-1 was replaced by \"?\".")
                 : tr("%1 characters outside ISO 8859-1 were replaced by \"?\".").arg(count));
  emit CharactersReplaced(count);
}

void THexEditor::TypeText(const QString &text) {
  if (text.isEmpty()) return;
  if (model_.CurrentColumn() == Column::kHex) {
    for (const QChar ch : text) {
      const int value = widgets::HexDigitValue(ch);
      if (value < 0) {
        Reject(tr("Only hexadecimal digits (0-9, A-F) can be typed in the hex column."));
        return;
      }
      model_.TypeHexDigit(value);
      Edited();
    }
    return;
  }
  int replaced = 0;
  const QByteArray bytes = widgets::Latin1Of(text, &replaced);
  for (const char b : bytes) model_.TypeByte(b);
  Edited();
  ReportReplaced(replaced);
}

void THexEditor::PasteBytes(const QByteArray &bytes) {
  if (model_.Paste(bytes)) Edited();
}

void THexEditor::InsertBytes(const QByteArray &bytes) { PasteBytes(bytes); }

void THexEditor::Copy() const {
  if (!HasSelection()) return;
  const QByteArray bytes = SelectedBytes();
  auto mime = std::make_unique<QMimeData>();
  mime->setData(QString::fromLatin1(kBytesMimeType), bytes);
  mime->setText(widgets::HexText(bytes));
  QGuiApplication::clipboard()->setMimeData(mime.release());  // the clipboard owns it
}

void THexEditor::Cut() {
  if (!HasSelection()) return;
  Copy();
  model_.DeleteSelection();
  Edited();
}

void THexEditor::Paste() {
  const QMimeData *mime = QGuiApplication::clipboard()->mimeData();
  if (mime == nullptr) return;
  const QString type = QString::fromLatin1(kBytesMimeType);
  if (mime->hasFormat(type)) {
    PasteBytes(mime->data(type));
    return;
  }
  if (!mime->hasText()) {
    Reject(tr("The clipboard holds no text or bytes to paste."));
    return;
  }
  const QString text = mime->text();
  if (model_.CurrentColumn() == Column::kHex) {
    QString error;
    const std::optional<QByteArray> bytes = widgets::ParseHexText(text, &error);
    if (!bytes) {
      Reject(tr("Nothing pasted: the clipboard text is no hexadecimal bytes (%1).").arg(error));
      return;
    }
    PasteBytes(*bytes);
    return;
  }
  int replaced = 0;
  PasteBytes(widgets::Latin1Of(text, &replaced));
  ReportReplaced(replaced);
}

// ---- geometry --------------------------------------------------------------

int THexEditor::OffsetDigits() const {
  int digits = 4;
  for (qsizetype limit = 0x10000; limit <= model_.Size(); limit <<= 4) {
    ++digits;
  }
  return digits;
}

int THexEditor::CharWidth() const {
  const QFontMetrics fm(font());
  return std::max(1, fm.horizontalAdvance(QLatin1Char('0')));
}

int THexEditor::LineHeight() const { return std::max(1, QFontMetrics(font()).height()); }

int THexEditor::HexX(int column) const {
  return kMargin + (OffsetDigits() + 2) * CharWidth() + column * 3 * CharWidth();
}

int THexEditor::CharX(int column) const {
  return HexX(kBytesPerLine) + CharWidth() + column * CharWidth();
}

int THexEditor::ContentWidth() const { return CharX(kBytesPerLine) + kMargin; }

int THexEditor::VisibleLines() const {
  return std::max(1, (viewport()->height() - 2 * kMargin) / LineHeight());
}

qsizetype THexEditor::LineCount() const { return model_.Size() / kBytesPerLine + 1; }

void THexEditor::UpdateScrollBars() {
  const qsizetype lines = LineCount();
  const int visible = VisibleLines();
  const qsizetype maxLine = std::max<qsizetype>(0, lines - visible);
  verticalScrollBar()->setRange(0, static_cast<int>(std::min<qsizetype>(maxLine, INT_MAX)));
  verticalScrollBar()->setPageStep(visible);
  verticalScrollBar()->setSingleStep(1);
  horizontalScrollBar()->setRange(0, std::max(0, ContentWidth() - viewport()->width()));
  horizontalScrollBar()->setPageStep(viewport()->width());
  horizontalScrollBar()->setSingleStep(CharWidth());
}

void THexEditor::EnsureCursorVisible() {
  const qsizetype line = model_.Cursor() / kBytesPerLine;
  const int first = verticalScrollBar()->value();
  const int visible = VisibleLines();
  if (line < first) {
    verticalScrollBar()->setValue(static_cast<int>(line));
  } else if (line >= first + visible) {
    verticalScrollBar()->setValue(static_cast<int>(line - visible + 1));
  }
  const int col = static_cast<int>(model_.Cursor() % kBytesPerLine);
  const int left = model_.CurrentColumn() == Column::kHex ? HexX(col) : CharX(col);
  const int right = left + (model_.CurrentColumn() == Column::kHex ? 2 : 1) * CharWidth();
  const int x = horizontalScrollBar()->value();
  if (left < x) {
    horizontalScrollBar()->setValue(left - kMargin);
  } else if (right > x + viewport()->width()) {
    horizontalScrollBar()->setValue(right + kMargin - viewport()->width());
  }
}

THexEditor::Hit THexEditor::HitTest(const QPoint &point) const {
  const int cw = CharWidth();
  const int x = point.x() + horizontalScrollBar()->value();
  const qsizetype line =
      verticalScrollBar()->value() + std::max(0, point.y() - kMargin) / LineHeight();
  Hit hit{};
  int column = 0;
  if (x >= CharX(0) - cw / 2) {
    hit.column = Column::kChar;
    column = std::clamp((x - CharX(0)) / cw, 0, kBytesPerLine - 1);
  } else {
    hit.column = Column::kHex;
    column = std::clamp(std::max(0, x - HexX(0)) / (3 * cw), 0, kBytesPerLine - 1);
  }
  hit.position = std::min(line * kBytesPerLine + column, model_.Size());
  return hit;
}

// ---- painting --------------------------------------------------------------

void THexEditor::paintEvent(QPaintEvent *) {
  QPainter painter(viewport());
  const QPalette &pal = palette();
  const bool enabled = isEnabled();
  painter.fillRect(viewport()->rect(), pal.color(QPalette::Base));
  painter.setFont(font());
  const int cw = CharWidth();
  const int lh = LineHeight();
  const int ascent = QFontMetrics(font()).ascent();
  const int dx = -horizontalScrollBar()->value();
  const qsizetype firstLine = verticalScrollBar()->value();
  const int digits = OffsetDigits();
  const qsizetype selStart = SelectionStart();
  const qsizetype selEnd = selStart + SelectionLength();
  const QColor disabledText = pal.color(QPalette::Disabled, QPalette::Text);
  const bool focused = hasFocus();

  for (int row = 0; kMargin + row * lh < viewport()->height(); ++row) {
    const qsizetype line = firstLine + row;
    if (line >= LineCount()) break;
    const int y = kMargin + row * lh;
    const qsizetype base = line * kBytesPerLine;
    painter.setPen(enabled ? widgets::clBlack : disabledText);
    painter.drawText(dx + kMargin, y + ascent,
                     QStringLiteral("%1:").arg(base, digits, 16, QLatin1Char('0')).toUpper());
    for (int col = 0; col < kBytesPerLine; ++col) {
      const qsizetype i = base + col;
      if (i > model_.Size()) break;
      const QRect hexCell(dx + HexX(col), y, 2 * cw, lh);
      const QRect charCell(dx + CharX(col), y, cw, lh);
      const bool current = i == model_.Cursor();
      if (i == model_.Size()) {
        // The append position: only the cursor shows here.
        if (current) {
          const QRect active = model_.CurrentColumn() == Column::kHex ? hexCell : charCell;
          const QRect other = model_.CurrentColumn() == Column::kHex ? charCell : hexCell;
          painter.fillRect(active, widgets::clMaroon);
          painter.setPen(widgets::clNavy);
          painter.drawRect(other.adjusted(0, 0, -1, -1));
        }
        break;
      }
      const auto b = static_cast<unsigned char>(model_.Data().at(i));
      QColor text = col % 2 == 0 ? widgets::clNavy : widgets::clBlue;
      QColor back;
      if (model_.IsChanged(i)) {
        text = widgets::clMaroon;
        back = widgets::clChangedBackground;
      }
      if (i >= selStart && i < selEnd) {
        text = pal.color(QPalette::HighlightedText);
        back = pal.color(QPalette::Highlight);
      }
      if (!enabled) {
        text = disabledText;
        back = QColor();
      }
      const QString hex = QStringLiteral("%1").arg(b, 2, 16, QLatin1Char('0')).toUpper();
      for (const Column which : {Column::kHex, Column::kChar}) {
        const QRect cell = which == Column::kHex ? hexCell : charCell;
        QColor fg = text;
        if (current && which == model_.CurrentColumn() && enabled) {
          painter.fillRect(cell, widgets::clMaroon);
          fg = widgets::clWhite;
        } else if (back.isValid()) {
          painter.fillRect(cell, back);
        }
        painter.setPen(fg);
        if (which == Column::kHex) {
          painter.drawText(cell.x(), y + ascent, hex);
        } else {
          painter.drawText(cell, Qt::AlignHCenter | Qt::AlignTop, QString(DisplayChar(b)));
        }
        if (current && which != model_.CurrentColumn()) {
          painter.setPen(widgets::clNavy);
          painter.drawRect(cell.adjusted(0, 0, -1, -1));
        }
      }
      if (current && model_.CurrentColumn() == Column::kHex && enabled) {
        // Mark the half of the byte that the next digit sets.
        painter.fillRect(QRect(hexCell.x() + model_.Nibble() * cw, y + lh - 2, cw, 2),
                         widgets::clWhite);
      }
    }
  }
  if (model_.InsertMode() && enabled) {
    // Insert mode: a caret before the current cell of the active column.
    const qsizetype line = model_.Cursor() / kBytesPerLine;
    if (line >= firstLine && line < firstLine + VisibleLines() + 1) {
      const int col = static_cast<int>(model_.Cursor() % kBytesPerLine);
      const int x = dx + (model_.CurrentColumn() == Column::kHex ? HexX(col) : CharX(col)) - 1;
      const int y = kMargin + static_cast<int>(line - firstLine) * lh;
      painter.fillRect(QRect(x - 1, y, 2, lh), widgets::clNavy);
    }
  }
  if (focused) {
    QStyleOptionFocusRect option;
    option.initFrom(this);
    option.rect = viewport()->rect().adjusted(1, 1, -1, -1);
    option.backgroundColor = pal.color(QPalette::Base);
    style()->drawPrimitive(QStyle::PE_FrameFocusRect, &option, &painter, this);
  }
}

// ---- events ----------------------------------------------------------------

bool THexEditor::event(QEvent *event) {
  if (event->type() == QEvent::KeyPress) {
    auto *key = static_cast<QKeyEvent *>(event);
    const bool tab = key->key() == Qt::Key_Tab || key->key() == Qt::Key_Backtab;
    if (tab && !(key->modifiers() & (Qt::ControlModifier | Qt::AltModifier))) {
      keyPressEvent(key);
      return true;
    }
  }
  return QAbstractScrollArea::event(event);
}

void THexEditor::keyPressEvent(QKeyEvent *event) {
  const Qt::KeyboardModifiers mods = event->modifiers();
  const bool shift = mods & Qt::ShiftModifier;
  const bool ctrl = mods & Qt::ControlModifier;
  const int key = event->key();

  if (key == Qt::Key_Tab || key == Qt::Key_Backtab) {
    if (ctrl) {
      QWidget::focusNextPrevChild(key == Qt::Key_Tab && !shift);
    } else {
      SetCurrentColumn(model_.CurrentColumn() == Column::kHex ? Column::kChar : Column::kHex);
      EnsureCursorVisible();
    }
    event->accept();
    return;
  }
  if (event->matches(QKeySequence::SelectAll)) {
    SelectAll();
    return;
  }
  if (event->matches(QKeySequence::Copy)) {
    Copy();
    return;
  }
  if (event->matches(QKeySequence::Cut)) {
    Cut();
    return;
  }
  if (event->matches(QKeySequence::Paste)) {
    Paste();
    return;
  }

  // The cursor keys; Shift extends the selection.
  const qsizetype page = static_cast<qsizetype>(VisibleLines()) * kBytesPerLine;
  bool moved = true;
  switch (key) {
    case Qt::Key_Left:
      model_.MoveBy(-1, shift);
      break;
    case Qt::Key_Right:
      model_.MoveBy(1, shift);
      break;
    case Qt::Key_Up:
      model_.MoveBy(-kBytesPerLine, shift);
      break;
    case Qt::Key_Down:
      model_.MoveBy(kBytesPerLine, shift);
      break;
    case Qt::Key_PageUp:
      model_.MoveBy(-page, shift);
      verticalScrollBar()->setValue(verticalScrollBar()->value() - VisibleLines());
      break;
    case Qt::Key_PageDown:
      model_.MoveBy(page, shift);
      verticalScrollBar()->setValue(verticalScrollBar()->value() + VisibleLines());
      break;
    case Qt::Key_Home:
      if (ctrl) {
        model_.MoveCursor(0, shift);
      } else {
        model_.MoveToLineStart(shift);
      }
      break;
    case Qt::Key_End:
      if (ctrl) {
        model_.MoveCursor(model_.Size(), shift);
      } else {
        model_.MoveToLineEnd(shift);
      }
      break;
    default:
      moved = false;
      break;
  }
  if (moved) {
    CursorMoved();
    event->accept();
    return;
  }

  switch (key) {
    case Qt::Key_Insert:
      if (mods == Qt::NoModifier) {
        SetInsertMode(!model_.InsertMode());
        event->accept();
        return;
      }
      break;
    case Qt::Key_Backspace:
      if (model_.Backspace()) Edited();
      event->accept();
      return;
    case Qt::Key_Delete:
      if (model_.DeleteForward()) Edited();
      event->accept();
      return;
    case Qt::Key_Return:
    case Qt::Key_Enter:
      // Not an edit: the parent may press its default button.
      event->ignore();
      return;
    default:
      break;
  }

  const QString text = event->text();
  if (!text.isEmpty() && !ctrl && !(mods & Qt::AltModifier)) {
    bool printable = true;
    for (const QChar ch : text) {
      if (ch.unicode() < 0x20 || ch.unicode() == 0x7F) printable = false;
    }
    if (printable) {
      TypeText(text);
      event->accept();
      return;
    }
  }
  QAbstractScrollArea::keyPressEvent(event);
}

void THexEditor::inputMethodEvent(QInputMethodEvent *event) {
  TypeText(event->commitString());
  event->accept();
}

QVariant THexEditor::inputMethodQuery(Qt::InputMethodQuery query) const {
  switch (query) {
    case Qt::ImEnabled:
      return true;
    case Qt::ImCursorRectangle: {
      const int col = static_cast<int>(model_.Cursor() % kBytesPerLine);
      const int x = (model_.CurrentColumn() == Column::kHex ? HexX(col) : CharX(col)) -
                    horizontalScrollBar()->value();
      const int y = kMargin + static_cast<int>(model_.Cursor() / kBytesPerLine -
                                               verticalScrollBar()->value()) *
                                  LineHeight();
      return QRect(x, y, CharWidth(), LineHeight());
    }
    default:
      return QAbstractScrollArea::inputMethodQuery(query);
  }
}

void THexEditor::mousePressEvent(QMouseEvent *event) {
  if (event->button() != Qt::LeftButton) {
    QAbstractScrollArea::mousePressEvent(event);
    return;
  }
  const Hit hit = HitTest(event->position().toPoint());
  model_.SetColumn(hit.column);
  model_.MoveCursor(hit.position, event->modifiers() & Qt::ShiftModifier);
  CursorMoved();
  dragging_ = true;
  event->accept();
}

void THexEditor::mouseMoveEvent(QMouseEvent *event) {
  if (!dragging_ || !(event->buttons() & Qt::LeftButton)) {
    dragging_ = false;
    return;
  }
  model_.MoveCursor(HitTest(event->position().toPoint()).position, true);
  CursorMoved();
  event->accept();
}

void THexEditor::focusInEvent(QFocusEvent *event) {
  QAbstractScrollArea::focusInEvent(event);
  viewport()->update();
  if (enter_.FocusIn(*event) && OnEnter) {
    OnEnter();
  }
}

void THexEditor::focusOutEvent(QFocusEvent *event) {
  enter_.FocusOut(*event);
  dragging_ = false;
  QAbstractScrollArea::focusOutEvent(event);
  viewport()->update();
}

void THexEditor::resizeEvent(QResizeEvent *event) {
  QAbstractScrollArea::resizeEvent(event);
  UpdateScrollBars();
}

void THexEditor::changeEvent(QEvent *event) {
  QAbstractScrollArea::changeEvent(event);
  if (event->type() == QEvent::FontChange || event->type() == QEvent::PaletteChange ||
      event->type() == QEvent::EnabledChange) {
    UpdateScrollBars();
    viewport()->update();
  }
}
