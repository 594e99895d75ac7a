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

namespace {

constexpr int kMargin = 4;

int HexValue(QChar ch) {
  const char16_t c = ch.unicode();
  if (c >= u'0' && c <= u'9') return c - u'0';
  if (c >= u'a' && c <= u'f') return c - u'a' + 10;
  if (c >= u'A' && c <= u'F') return c - u'A' + 10;
  return -1;
}

// Hex text as bytes: tokens separated by blanks, line breaks, commas or
// semicolons, each optionally prefixed with 0x; a token of one digit is one
// byte, longer tokens must have an even number of digits. Returns nothing
// and a reason for anything else.
std::optional<QByteArray> ParseHex(const QString &text, QString &error) {
  QByteArray bytes;
  qsizetype i = 0;
  const qsizetype n = text.size();
  auto separator = [](QChar ch) { return ch.isSpace() || ch == u',' || ch == u';'; };
  while (i < n) {
    if (separator(text.at(i))) {
      ++i;
      continue;
    }
    qsizetype start = i;
    if (i + 1 < n && text.at(i) == u'0' && (text.at(i + 1) == u'x' || text.at(i + 1) == u'X')) {
      i += 2;
      start = i;
    }
    while (i < n && !separator(text.at(i))) {
      if (HexValue(text.at(i)) < 0) {
        error = QStringLiteral("\"%1\" at position %2 is not a hexadecimal digit")
                    .arg(text.at(i))
                    .arg(i + 1);
        return std::nullopt;
      }
      ++i;
    }
    const qsizetype digits = i - start;
    if (digits == 0) {
      error = QStringLiteral("\"0x\" at position %1 has no digits").arg(start - 1);
      return std::nullopt;
    }
    if (digits == 1) {
      bytes.append(static_cast<char>(HexValue(text.at(start))));
    } else if (digits % 2 != 0) {
      error = QStringLiteral("\"%1\" at position %2 has an odd number of digits")
                  .arg(text.mid(start, digits))
                  .arg(start + 1);
      return std::nullopt;
    } else {
      for (qsizetype k = start; k < i; k += 2) {
        bytes.append(static_cast<char>(HexValue(text.at(k)) * 16 + HexValue(text.at(k + 1))));
      }
    }
  }
  if (bytes.isEmpty()) {
    error = QStringLiteral("it holds no bytes");
    return std::nullopt;
  }
  return bytes;
}

QString HexText(const QByteArray &bytes) {
  QString text;
  text.reserve(bytes.size() * 3);
  static const char digits[] = "0123456789ABCDEF";
  for (qsizetype i = 0; i < bytes.size(); ++i) {
    const auto b = static_cast<unsigned char>(bytes.at(i));
    if (i != 0) text.append(u' ');
    text.append(QLatin1Char(digits[b >> 4]));
    text.append(QLatin1Char(digits[b & 15]));
  }
  return text;
}

// Latin-1 bytes of a text; characters outside it become '?' (a surrogate
// pair counts as one character).
QByteArray Latin1Of(const QString &text, int &replaced) {
  QByteArray bytes;
  bytes.reserve(text.size());
  for (qsizetype i = 0; i < text.size(); ++i) {
    const QChar ch = text.at(i);
    if (ch.unicode() > 0xFF) {
      if (ch.isHighSurrogate() && i + 1 < text.size() && text.at(i + 1).isLowSurrogate()) {
        ++i;
      }
      ++replaced;
      bytes.append('?');
    } else {
      bytes.append(static_cast<char>(ch.unicode()));
    }
  }
  return bytes;
}

// Characters without a glyph of their own (C0, DEL, C1) show as a dot.
QChar DisplayChar(unsigned char b) {
  if (b < 0x20 || (b >= 0x7F && b < 0xA0)) {
    return u'.';
  }
  return QChar(b);
}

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
  data_ = bytes;
  data_.detach();
  changed_.assign(static_cast<size_t>(data_.size()), false);
  cursor_ = anchor_ = 0;
  nibble_ = 0;
  UpdateScrollBars();
  verticalScrollBar()->setValue(0);
  horizontalScrollBar()->setValue(0);
  viewport()->update();
}

void THexEditor::SetInsertMode(bool insert) {
  if (insertMode_ == insert) return;
  insertMode_ = insert;
  viewport()->update();
  emit insertModeChanged(insert);
}

void THexEditor::SetCurrentColumn(Column column) {
  column_ = column;
  nibble_ = 0;
  viewport()->update();
}

void THexEditor::SetCursorPosition(qsizetype position, bool extendSelection) {
  MoveCursor(position, 0, extendSelection);
}

qsizetype THexEditor::SelectionStart() const { return std::min(anchor_, cursor_); }

qsizetype THexEditor::SelectionLength() const { return std::abs(anchor_ - cursor_); }

QByteArray THexEditor::SelectedBytes() const {
  return data_.mid(SelectionStart(), SelectionLength());
}

void THexEditor::SelectAll() {
  anchor_ = 0;
  cursor_ = data_.size();
  nibble_ = 0;
  viewport()->update();
}

bool THexEditor::IsChanged(qsizetype index) const {
  return index >= 0 && index < data_.size() && changed_[static_cast<size_t>(index)];
}

// ---- editing ---------------------------------------------------------------

void THexEditor::ReplaceRange(qsizetype start, qsizetype length, const QByteArray &bytes) {
  data_.remove(start, length);
  data_.insert(start, bytes);
  const auto first = changed_.begin() + start;
  changed_.erase(first, first + length);
  changed_.insert(changed_.begin() + start, static_cast<size_t>(bytes.size()), true);
}

void THexEditor::Changed() {
  UpdateScrollBars();
  EnsureCursorVisible();
  viewport()->update();
  emit dataChanged();
}

void THexEditor::ShowNotice(const QString &message) {
  QToolTip::showText(
      viewport()->mapToGlobal(QPoint(kMargin, kMargin)),
      QStringLiteral("<span style=\"color:#ff0000\">%1</span>").arg(message.toHtmlEscaped()), this);
}

void THexEditor::Reject(const QString &message) {
  ShowNotice(message);
  emit inputRejected(message);
}

void THexEditor::ReportReplaced(int count) {
  if (count <= 0) return;
  ShowNotice(count == 1
                 ? tr("1 character outside ISO 8859-1 was replaced by \"?\".")
                 : tr("%1 characters outside ISO 8859-1 were replaced by \"?\".").arg(count));
  emit charactersReplaced(count);
}

void THexEditor::DeleteSelection() {
  const qsizetype start = SelectionStart();
  ReplaceRange(start, SelectionLength(), QByteArray());
  cursor_ = anchor_ = start;
  nibble_ = 0;
}

void THexEditor::TypeHexDigit(int value) {
  if (HasSelection()) {
    DeleteSelection();
  }
  const auto pos = static_cast<size_t>(cursor_);
  if (nibble_ == 0) {
    if (insertMode_ || cursor_ == data_.size()) {
      ReplaceRange(cursor_, 0, QByteArray(1, static_cast<char>(value << 4)));
    } else {
      const auto old = static_cast<unsigned char>(data_.at(cursor_));
      data_[cursor_] = static_cast<char>((value << 4) | (old & 0x0F));
      changed_[pos] = true;
    }
    nibble_ = 1;
  } else {
    const auto old = static_cast<unsigned char>(data_.at(cursor_));
    data_[cursor_] = static_cast<char>((old & 0xF0) | value);
    changed_[pos] = true;
    ++cursor_;
    nibble_ = 0;
  }
  anchor_ = cursor_;
  Changed();
}

void THexEditor::TypeByte(char byte) {
  if (HasSelection()) {
    DeleteSelection();
  }
  nibble_ = 0;
  if (insertMode_ || cursor_ == data_.size()) {
    ReplaceRange(cursor_, 0, QByteArray(1, byte));
  } else {
    data_[cursor_] = byte;
    changed_[static_cast<size_t>(cursor_)] = true;
  }
  anchor_ = ++cursor_;
}

void THexEditor::TypeText(const QString &text) {
  if (text.isEmpty()) return;
  if (column_ == Column::Hex) {
    for (const QChar ch : text) {
      const int value = HexValue(ch);
      if (value < 0) {
        Reject(tr("Only hexadecimal digits (0-9, A-F) can be typed in the hex column."));
        return;
      }
      TypeHexDigit(value);
    }
    return;
  }
  int replaced = 0;
  const QByteArray bytes = Latin1Of(text, replaced);
  for (const char b : bytes) {
    TypeByte(b);
  }
  Changed();
  ReportReplaced(replaced);
}

void THexEditor::Backspace() {
  if (HasSelection()) {
    DeleteSelection();
  } else if (cursor_ > 0) {
    ReplaceRange(cursor_ - 1, 1, QByteArray());
    anchor_ = --cursor_;
    nibble_ = 0;
  } else {
    return;
  }
  Changed();
}

void THexEditor::DeleteForward() {
  if (HasSelection()) {
    DeleteSelection();
  } else if (cursor_ < data_.size()) {
    ReplaceRange(cursor_, 1, QByteArray());
    nibble_ = 0;
  } else {
    return;
  }
  Changed();
}

void THexEditor::PasteBytes(const QByteArray &bytes) {
  if (bytes.isEmpty()) return;
  if (HasSelection()) {
    DeleteSelection();
    ReplaceRange(cursor_, 0, bytes);
  } else if (insertMode_) {
    ReplaceRange(cursor_, 0, bytes);
  } else {
    ReplaceRange(cursor_, std::min(bytes.size(), data_.size() - cursor_), bytes);
  }
  cursor_ += bytes.size();
  anchor_ = cursor_;
  nibble_ = 0;
  Changed();
}

void THexEditor::InsertBytes(const QByteArray &bytes) { PasteBytes(bytes); }

void THexEditor::Copy() const {
  if (!HasSelection()) return;
  const QByteArray bytes = SelectedBytes();
  auto mime = std::make_unique<QMimeData>();
  mime->setData(QString::fromLatin1(kBytesMimeType), bytes);
  mime->setText(HexText(bytes));
  QGuiApplication::clipboard()->setMimeData(mime.release());  // the clipboard owns it
}

void THexEditor::Cut() {
  if (!HasSelection()) return;
  Copy();
  DeleteSelection();
  Changed();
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
  if (column_ == Column::Hex) {
    QString error;
    const std::optional<QByteArray> bytes = ParseHex(text, error);
    if (!bytes) {
      Reject(tr("Nothing pasted: the clipboard text is no hexadecimal bytes (%1).").arg(error));
      return;
    }
    PasteBytes(*bytes);
    return;
  }
  int replaced = 0;
  PasteBytes(Latin1Of(text, replaced));
  ReportReplaced(replaced);
}

// ---- geometry --------------------------------------------------------------

int THexEditor::OffsetDigits() const {
  int digits = 4;
  for (qsizetype limit = 0x10000; limit <= data_.size(); limit <<= 4) {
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
  return HexX(BytesPerLine) + CharWidth() + column * CharWidth();
}

int THexEditor::ContentWidth() const { return CharX(BytesPerLine) + kMargin; }

int THexEditor::VisibleLines() const {
  return std::max(1, (viewport()->height() - 2 * kMargin) / LineHeight());
}

qsizetype THexEditor::LineCount() const { return data_.size() / BytesPerLine + 1; }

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
  const qsizetype line = cursor_ / BytesPerLine;
  const int first = verticalScrollBar()->value();
  const int visible = VisibleLines();
  if (line < first) {
    verticalScrollBar()->setValue(static_cast<int>(line));
  } else if (line >= first + visible) {
    verticalScrollBar()->setValue(static_cast<int>(line - visible + 1));
  }
  const int col = static_cast<int>(cursor_ % BytesPerLine);
  const int left = column_ == Column::Hex ? HexX(col) : CharX(col);
  const int right = left + (column_ == Column::Hex ? 2 : 1) * CharWidth();
  const int x = horizontalScrollBar()->value();
  if (left < x) {
    horizontalScrollBar()->setValue(left - kMargin);
  } else if (right > x + viewport()->width()) {
    horizontalScrollBar()->setValue(right + kMargin - viewport()->width());
  }
}

void THexEditor::MoveCursor(qsizetype position, int nibble, bool extendSelection) {
  cursor_ = std::clamp<qsizetype>(position, 0, data_.size());
  nibble_ = cursor_ < data_.size() ? nibble : 0;
  if (!extendSelection) {
    anchor_ = cursor_;
  }
  EnsureCursorVisible();
  viewport()->update();
}

bool THexEditor::HitTest(const QPoint &point, Hit &hit) const {
  const int cw = CharWidth();
  const int x = point.x() + horizontalScrollBar()->value();
  const qsizetype line =
      verticalScrollBar()->value() + std::max(0, point.y() - kMargin) / LineHeight();
  int column = 0;
  if (x >= CharX(0) - cw / 2) {
    hit.column = Column::Char;
    column = std::clamp((x - CharX(0)) / cw, 0, BytesPerLine - 1);
    hit.nibble = 0;
  } else {
    hit.column = Column::Hex;
    const int rel = std::max(0, x - HexX(0));
    column = std::clamp(rel / (3 * cw), 0, BytesPerLine - 1);
    hit.nibble = (rel % (3 * cw)) >= cw ? 1 : 0;
  }
  hit.position = std::min(line * BytesPerLine + column, data_.size());
  return true;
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
    const qsizetype base = line * BytesPerLine;
    painter.setPen(enabled ? widgets::clBlack : disabledText);
    painter.drawText(dx + kMargin, y + ascent,
                     QStringLiteral("%1:").arg(base, digits, 16, QLatin1Char('0')).toUpper());
    for (int col = 0; col < BytesPerLine; ++col) {
      const qsizetype i = base + col;
      if (i > data_.size()) break;
      const QRect hexCell(dx + HexX(col), y, 2 * cw, lh);
      const QRect charCell(dx + CharX(col), y, cw, lh);
      const bool current = i == cursor_;
      if (i == data_.size()) {
        // The append position: only the cursor shows here.
        if (current) {
          const QRect active = column_ == Column::Hex ? hexCell : charCell;
          const QRect other = column_ == Column::Hex ? charCell : hexCell;
          painter.fillRect(active, widgets::clMaroon);
          painter.setPen(widgets::clNavy);
          painter.drawRect(other.adjusted(0, 0, -1, -1));
        }
        break;
      }
      const auto b = static_cast<unsigned char>(data_.at(i));
      QColor text = col % 2 == 0 ? widgets::clNavy : widgets::clBlue;
      QColor back;
      if (changed_[static_cast<size_t>(i)]) {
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
      for (const Column which : {Column::Hex, Column::Char}) {
        const QRect cell = which == Column::Hex ? hexCell : charCell;
        QColor fg = text;
        if (current && which == column_ && enabled) {
          painter.fillRect(cell, widgets::clMaroon);
          fg = widgets::clWhite;
        } else if (back.isValid()) {
          painter.fillRect(cell, back);
        }
        painter.setPen(fg);
        if (which == Column::Hex) {
          painter.drawText(cell.x(), y + ascent, hex);
        } else {
          painter.drawText(cell, Qt::AlignHCenter | Qt::AlignTop, QString(DisplayChar(b)));
        }
        if (current && which != column_) {
          painter.setPen(widgets::clNavy);
          painter.drawRect(cell.adjusted(0, 0, -1, -1));
        }
      }
      if (current && column_ == Column::Hex && enabled) {
        // Mark the half of the byte that the next digit sets.
        painter.fillRect(QRect(hexCell.x() + nibble_ * cw, y + lh - 2, cw, 2), widgets::clWhite);
      }
    }
  }
  if (insertMode_ && enabled) {
    // Insert mode: a caret before the current cell of the active column.
    const qsizetype line = cursor_ / BytesPerLine;
    if (line >= firstLine && line < firstLine + VisibleLines() + 1) {
      const int col = static_cast<int>(cursor_ % BytesPerLine);
      const int x = dx + (column_ == Column::Hex ? HexX(col) : CharX(col)) - 1;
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
      SetCurrentColumn(column_ == Column::Hex ? Column::Char : Column::Hex);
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

  const qsizetype line = BytesPerLine;
  const qsizetype page = static_cast<qsizetype>(VisibleLines()) * BytesPerLine;
  const qsizetype lineStart = cursor_ - cursor_ % BytesPerLine;
  std::optional<qsizetype> target;
  switch (key) {
    case Qt::Key_Left:
      target = cursor_ - 1;
      break;
    case Qt::Key_Right:
      target = cursor_ + 1;
      break;
    case Qt::Key_Up:
      target = cursor_ - line;
      break;
    case Qt::Key_Down:
      target = cursor_ + line;
      break;
    case Qt::Key_PageUp:
      target = cursor_ - page;
      verticalScrollBar()->setValue(verticalScrollBar()->value() - VisibleLines());
      break;
    case Qt::Key_PageDown:
      target = cursor_ + page;
      verticalScrollBar()->setValue(verticalScrollBar()->value() + VisibleLines());
      break;
    case Qt::Key_Home:
      target = ctrl ? 0 : lineStart;
      break;
    case Qt::Key_End:
      target = ctrl ? data_.size() : std::min(lineStart + BytesPerLine - 1, data_.size());
      break;
    default:
      break;
  }
  if (target) {
    MoveCursor(*target, 0, shift);
    event->accept();
    return;
  }

  switch (key) {
    case Qt::Key_Insert:
      if (mods == Qt::NoModifier) {
        SetInsertMode(!insertMode_);
        event->accept();
        return;
      }
      break;
    case Qt::Key_Backspace:
      Backspace();
      event->accept();
      return;
    case Qt::Key_Delete:
      DeleteForward();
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
      const int col = static_cast<int>(cursor_ % BytesPerLine);
      const int x =
          (column_ == Column::Hex ? HexX(col) : CharX(col)) - horizontalScrollBar()->value();
      const int y =
          kMargin +
          static_cast<int>(cursor_ / BytesPerLine - verticalScrollBar()->value()) * LineHeight();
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
  Hit hit{};
  if (HitTest(event->position().toPoint(), hit)) {
    column_ = hit.column;
    MoveCursor(hit.position, 0, event->modifiers() & Qt::ShiftModifier);
    dragging_ = true;
  }
  event->accept();
}

void THexEditor::mouseMoveEvent(QMouseEvent *event) {
  if (!dragging_ || !(event->buttons() & Qt::LeftButton)) {
    dragging_ = false;
    return;
  }
  Hit hit{};
  if (HitTest(event->position().toPoint(), hit)) {
    MoveCursor(hit.position, 0, true);
  }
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
