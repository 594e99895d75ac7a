#include "widgets/receiveview.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QApplication>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QFileDialog>
#include <QFontMetricsF>
#include <QKeyEvent>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QSaveFile>
#include <QScrollBar>
#include <QTextBlockFormat>
#include <QTextCharFormat>
#include <QTextCursor>
#include <QTextDocument>

#include <cmath>
#include <cstdio>
#include <limits>
#include <string_view>
#include <tuple>

#include "widgets/fixedfont.h"
#include "widgets/latin1.h"
#include "widgets/messages.h"
#include "widgets/savetarget.h"

namespace {

constexpr int kMargin = 4;  // around the text, as a text editor's document margin

QString FromLatin1(std::string_view chars) {
  return QString::fromLatin1(chars.data(), static_cast<qsizetype>(chars.size()));
}

// Characters a font draws with no width (controls, the soft hyphen): a row
// holding one is drawn character by character to keep the column grid.
bool DrawnWithoutWidth(unsigned char c) { return widgets::HasNoGlyph(c) || c == 0xAD; }

// What a screen reader reads: the view's text, caret and selection.
class ReceiveViewAccessible : public QAccessibleWidget, public QAccessibleTextInterface {
 public:
  explicit ReceiveViewAccessible(TReceiveView *view)
      : QAccessibleWidget(view, QAccessible::EditableText) {}

  void *interface_cast(QAccessible::InterfaceType type) override {
    if (type == QAccessible::TextInterface) return static_cast<QAccessibleTextInterface *>(this);
    return QAccessibleWidget::interface_cast(type);
  }

  QAccessible::State state() const override {
    QAccessible::State s = QAccessibleWidget::state();
    s.readOnly = true;
    s.multiLine = true;
    s.selectableText = true;
    return s;
  }

  QString text(QAccessible::Text t) const override {
    if (t == QAccessible::Value) return View()->Text();
    return QAccessibleWidget::text(t);
  }

  void selection(int selectionIndex, int *startOffset, int *endOffset) const override {
    *startOffset = *endOffset = 0;
    if (selectionIndex != 0 || !View()->HasSelection()) return;
    *startOffset = Clamp(View()->SelectionStart());
    *endOffset = Clamp(View()->SelectionEnd());
  }
  int selectionCount() const override { return View()->HasSelection() ? 1 : 0; }
  void addSelection(int startOffset, int endOffset) override {
    View()->SetSelection(startOffset, endOffset);
  }
  void removeSelection(int selectionIndex) override {
    if (selectionIndex == 0) View()->SetCursorPosition(View()->CursorPosition());
  }
  void setSelection(int selectionIndex, int startOffset, int endOffset) override {
    if (selectionIndex == 0) View()->SetSelection(startOffset, endOffset);
  }
  int cursorPosition() const override { return Clamp(View()->CursorPosition()); }
  void setCursorPosition(int position) override { View()->SetCursorPosition(position); }
  QString text(int startOffset, int endOffset) const override {
    return View()->TextBetween(startOffset, endOffset);
  }
  int characterCount() const override { return Clamp(View()->TextLength()); }

  QString textAtOffset(int offset, QAccessible::TextBoundaryType boundary, int *startOffset,
                       int *endOffset) const override {
    const auto [start, end] = UnitAt(offset, boundary);
    *startOffset = Clamp(start);
    *endOffset = Clamp(end);
    return View()->TextBetween(start, end);
  }
  QString textBeforeOffset(int offset, QAccessible::TextBoundaryType boundary, int *startOffset,
                           int *endOffset) const override {
    *startOffset = *endOffset = -1;
    const qsizetype start = UnitAt(offset, boundary).first;
    if (start <= 0) return QString();
    return textAtOffset(static_cast<int>(start - 1), boundary, startOffset, endOffset);
  }
  QString textAfterOffset(int offset, QAccessible::TextBoundaryType boundary, int *startOffset,
                          int *endOffset) const override {
    *startOffset = *endOffset = -1;
    const qsizetype end = UnitAt(offset, boundary).second;
    if (end >= View()->TextLength()) return QString();
    return textAtOffset(static_cast<int>(end), boundary, startOffset, endOffset);
  }

  QRect characterRect(int offset) const override {
    QRect r = View()->CharacterRect(offset);
    r.moveTopLeft(View()->viewport()->mapToGlobal(r.topLeft()));
    return r;
  }
  int offsetAtPoint(const QPoint &point) const override {
    const QPoint local = View()->viewport()->mapFromGlobal(point);
    if (!View()->viewport()->rect().contains(local)) return -1;
    return Clamp(View()->PositionAt(local));
  }
  void scrollToSubstring(int startIndex, int) override { View()->EnsureVisible(startIndex); }
  QString attributes(int offset, int *startOffset, int *endOffset) const override {
    // One run of plain text per row.
    const auto [start, end] = UnitAt(offset, QAccessible::LineBoundary);
    *startOffset = Clamp(start);
    *endOffset = Clamp(end);
    return QString();
  }

 private:
  TReceiveView *View() const { return static_cast<TReceiveView *>(widget()); }
  static int Clamp(qsizetype v) {
    return static_cast<int>(std::clamp<qsizetype>(v, 0, std::numeric_limits<int>::max()));
  }

  // The [start, end) of the unit of text that holds an offset: a character,
  // a word (or a run of blanks), a row with its line break, or everything.
  std::pair<qsizetype, qsizetype> UnitAt(qsizetype offset,
                                         QAccessible::TextBoundaryType boundary) const {
    const TReceiveView *v = View();
    const qsizetype length = v->TextLength();
    offset = std::clamp<qsizetype>(offset, 0, length);
    if (boundary == QAccessible::NoBoundary || length == 0) return {0, length};
    if (boundary == QAccessible::CharBoundary) return {offset, std::min(offset + 1, length)};
    const TReceiveView::RowColumn rc = v->RowColumnOf(offset);
    const qsizetype rowStart = v->PositionOf(rc.row, 0);
    const QString row = v->RowText(static_cast<int>(rc.row));
    const qsizetype rowEnd = rowStart + row.size();
    if (boundary != QAccessible::WordBoundary) {
      return {rowStart, rc.row + 1 < v->LineCount() ? rowEnd + 1 : rowEnd};
    }
    if (rc.column >= row.size()) return {rowEnd, std::min(rowEnd + 1, length)};
    return v->WordAt(offset);
  }
};

QAccessibleInterface *ReceiveViewAccessibleFactory(const QString &className, QObject *object) {
  if (className == QLatin1String(TReceiveView::staticMetaObject.className()) && object &&
      object->isWidgetType()) {
    return new ReceiveViewAccessible(static_cast<TReceiveView *>(object));
  }
  return nullptr;
}

}  // namespace

TReceiveView::TReceiveView(QWidget *parent) : QAbstractScrollArea(parent) {
  [[maybe_unused]] static const bool factoryInstalled = [] {
    QAccessible::installFactory(&ReceiveViewAccessibleFactory);
    return true;
  }();
  setFont(widgets::FixedFont(13));
  setFocusPolicy(Qt::StrongFocus);
  setAttribute(Qt::WA_InputMethodEnabled, false);
  setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  viewport()->setBackgroundRole(QPalette::Base);
  viewport()->setAutoFillBackground(true);
  viewport()->setCursor(Qt::IBeamCursor);
  UpdateMetrics();

  ChooseSaveFile = [this](const QString &caption, const QString &filter) {
    return QFileDialog::getSaveFileName(this, caption, QString(), filter);
  };
  refreshTimer_.setSingleShot(true);
  connect(&refreshTimer_, &QTimer::timeout, this, &TReceiveView::Refresh);
  sinceRefresh_.start();
  dragScroll_.setInterval(50);
  connect(&dragScroll_, &QTimer::timeout, this, [this] { DragTo(dragPoint_); });

  // Follow the end: whenever rows are added while the view is at its end
  // (or has not been scrolled away from it), move along.
  QScrollBar *bar = verticalScrollBar();
  connect(bar, &QScrollBar::valueChanged, this, [this, bar](int value) {
    if (!settingScroll_) follow_ = value >= bar->maximum();
  });
  UpdateScrollBars();
}

TReceiveView::~TReceiveView() = default;

void TReceiveView::SetTextColor(const QColor &color) { color_ = color; }

void TReceiveView::AddLine(const QByteArray &latin1Text) {
  AppendRows(latin1Text);
  document_.reset();
  ScheduleRefresh();
}

void TReceiveView::AddLine(const QString &text) { AddLine(widgets::Latin1Of(text)); }

void TReceiveView::AppendRows(const QByteArray &latin1Text) {
  const widgets::RowStore::Colour colour =
      color_.isValid() ? static_cast<widgets::RowStore::Colour>(color_.rgba())
                       : widgets::RowStore::kWindowText;
  uint32_t stamp = widgets::RowStore::kNoStamp;
  if (sendClock_.isValid()) {
    stamp = static_cast<uint32_t>(std::min<qint64>(sendClock_.elapsed(), 0xFFFFFFFE) + 1);
  }
  const std::string_view text(latin1Text.constData(), static_cast<size_t>(latin1Text.size()));
  widgets::SplitRows(text, [&](size_t begin, size_t end, widgets::LineBreak) {
    store_.Append(text.substr(begin, end - begin), colour, stamp);
  });
}

void TReceiveView::ScheduleRefresh() {
  pending_ = true;
  if (refreshTimer_.isActive()) return;
  // The first rows after a quiet frame go out at the next turn of the
  // event loop; rows that follow within the frame wait for its end.
  const qint64 elapsed = sinceRefresh_.elapsed();
  refreshTimer_.start(static_cast<int>(std::max<qint64>(0, kFrameMs - elapsed)));
}

void TReceiveView::Flush() { Refresh(); }

void TReceiveView::Refresh() {
  refreshTimer_.stop();
  sinceRefresh_.restart();
  pending_ = false;
  UpdateScrollBars();
  viewport()->update();
  NotifyAccessibleInsert(notifiedLength_);
}

void TReceiveView::NotifyAccessibleInsert(qsizetype from) {
  const qsizetype length = TextLength();
  if (QAccessible::isActive() && length > from) {
    QAccessibleTextInsertEvent event(this, static_cast<int>(from), TextBetween(from, length));
    QAccessible::updateAccessibility(&event);
  }
  notifiedLength_ = length;
}

void TReceiveView::Clear() {
  if (QAccessible::isActive() && TextLength() > 0) {
    QAccessibleTextRemoveEvent event(this, 0, Text());
    QAccessible::updateAccessibility(&event);
  }
  const bool hadSelection = HasSelection();
  store_.Clear();
  document_.reset();
  anchor_ = cursor_ = 0;
  notifiedLength_ = 0;
  dragging_ = false;
  dragScroll_.stop();
  Refresh();
  if (hadSelection) emit selectionChanged();
}

QString TReceiveView::Text() const { return TextBetween(0, TextLength()); }

QString TReceiveView::TextBetween(qsizetype from, qsizetype to) const {
  from = std::max<qsizetype>(from, 0);
  to = std::min(to, TextLength());
  if (to <= from) return QString();
  QString text;
  text.reserve(to - from);
  widgets::RowStore::RowBuffer buffer;
  std::string scratch;
  const auto rows = static_cast<size_t>(LineCount());
  for (size_t row = store_.RowAt(static_cast<uint64_t>(from), prefix_); row < rows; ++row) {
    const auto start = static_cast<qsizetype>(RowStartShown(row));
    if (start >= to) break;
    const std::string_view chars = ShownRow(row, buffer, scratch);
    const auto length = static_cast<qsizetype>(chars.size());
    const qsizetype begin = std::max(from, start) - start;
    const qsizetype end = std::min(to - start, length);
    if (begin < end) {
      text.append(QLatin1StringView(chars.data() + begin, end - begin));
    }
    if (start + length < to && row + 1 < rows && start + length >= from) text.append(u'\n');
  }
  return text;
}

QString TReceiveView::RowText(int row) const {
  if (row < 0 || row >= LineCount()) return QString();
  widgets::RowStore::RowBuffer buffer;
  std::string scratch;
  return FromLatin1(ShownRow(static_cast<size_t>(row), buffer, scratch));
}

std::string_view TReceiveView::ShownRow(size_t row, widgets::RowStore::RowBuffer &buffer,
                                        std::string &scratch) const {
  const std::string_view chars = store_.Row(row, buffer);
  if (prefix_ == 0) return chars;
  scratch.assign(static_cast<size_t>(prefix_), ' ');
  const uint32_t stamp = store_.StampOf(row);
  char bytes[8];
  if (stamp != widgets::RowStore::kNoStamp && store_.RowBytes(row, bytes) != 0) {
    const double seconds = std::min(999999.999, (stamp - 1) / 1000.0);
    char stampText[32];
    const int n = std::snprintf(stampText, sizeof stampText, "%10.3f ", seconds);
    scratch.replace(0, static_cast<size_t>(std::min(n, prefix_)), stampText);
  }
  scratch.append(chars);
  return scratch;
}

void TReceiveView::SendStarted() { sendClock_.start(); }

void TReceiveView::SetTimestamps(bool on) {
  const int prefix = on ? kStampWidth : 0;
  if (prefix == prefix_) return;
  // Positions move with the stamp column: the caret keeps its row.
  const qsizetype row = RowColumnOf(cursor_).row;
  const bool hadSelection = HasSelection();
  prefix_ = prefix;
  document_.reset();
  anchor_ = cursor_ = PositionOf(row, 0);
  notifiedLength_ = TextLength();
  UpdateScrollBars();
  viewport()->update();
  if (hadSelection) emit selectionChanged();
  if (QAccessible::isActive()) {
    QAccessibleEvent event(this, QAccessible::ObjectReorder);
    QAccessible::updateAccessibility(&event);
  }
}

// ---- Saving ---------------------------------------------------------------------------------

namespace {

// Writes what `produce` hands to its sink into the file as one whole: the
// file changes only when every byte was written.
template <typename Produce>
bool SaveFile(const QString &path, QString *error, Produce &&produce) {
  QString why;
  const QString target = widgets::SaveTarget(path, &why);
  if (target.isEmpty()) {
    if (error) *error = QStringLiteral("Unable to write to %1\n\n%2").arg(path, why);
    return false;
  }
  QSaveFile file(target);
  const auto fail = [&] {
    if (error) {
      *error = QStringLiteral("Unable to write to %1\n\n%2").arg(path, file.errorString());
    }
    file.cancelWriting();
    return false;
  };
  if (!file.open(QIODevice::WriteOnly)) return fail();
  std::string chunk;
  bool ok = true;
  const auto sink = [&](std::string_view bytes) {
    chunk.append(bytes);
    if (chunk.size() >= (64u << 10)) {
      ok = ok && file.write(chunk.data(), static_cast<qint64>(chunk.size())) ==
                     static_cast<qint64>(chunk.size());
      chunk.clear();
    }
  };
  produce(sink);
  ok = ok && file.write(chunk.data(), static_cast<qint64>(chunk.size())) ==
                 static_cast<qint64>(chunk.size());
  if (!ok || !file.commit()) return fail();
  return true;
}

}  // namespace

bool TReceiveView::SaveText(const QString &path, QString *error) const {
  return SaveFile(path, error, [this](const auto &sink) {
    widgets::RowStore::RowBuffer buffer;
    std::string scratch;
    for (size_t row = 0; row < store_.RowCount(); ++row) {
      sink(ShownRow(row, buffer, scratch));
      sink("\r\n");
    }
  });
}

bool TReceiveView::SaveRawBytes(const QString &path, QString *error) const {
  return SaveFile(path, error, [this](const auto &sink) {
    char bytes[8];
    for (size_t row = 0; row < store_.RowCount(); ++row) {
      sink(std::string_view(bytes, store_.RowBytes(row, bytes)));
    }
  });
}

void TReceiveView::SaveFromMenu(bool raw) {
  const QString path =
      raw ? ChooseSaveFile(tr("Save received bytes"), tr("Binary files (*.bin);;All files (*)"))
          : ChooseSaveFile(tr("Save received data as text"),
                           tr("Text files (*.txt);;All files (*)"));
  if (path.isEmpty()) return;
  QString error;
  if (!(raw ? SaveRawBytes(path, &error) : SaveText(path, &error))) {
    widgets::ShowMessage(this, error, widgets::MessageKind::Error);
  }
}

QColor TReceiveView::RowColor(int row) const {
  if (row < 0 || row >= LineCount()) return QColor();
  const widgets::RowStore::Colour colour = store_.ColourOf(static_cast<size_t>(row));
  if (colour == widgets::RowStore::kWindowText) return QColor();
  return QColor::fromRgba(static_cast<QRgb>(colour));
}

QString TReceiveView::SelectedText() const { return TextBetween(SelectionStart(), SelectionEnd()); }

// ---- Positions ------------------------------------------------------------------------------

TReceiveView::RowColumn TReceiveView::RowColumnOf(qsizetype position) const {
  if (store_.RowCount() == 0) return {0, 0};
  position = std::clamp<qsizetype>(position, 0, TextLength());
  const size_t row = store_.RowAt(static_cast<uint64_t>(position), prefix_);
  const auto column = static_cast<qsizetype>(static_cast<uint64_t>(position) - RowStartShown(row));
  return {static_cast<qsizetype>(row), std::min(column, RowLengthShown(row))};
}

qsizetype TReceiveView::PositionOf(qsizetype row, qsizetype column) const {
  if (store_.RowCount() == 0) return 0;
  const auto r = static_cast<size_t>(std::clamp<qsizetype>(row, 0, LineCount() - 1));
  return static_cast<qsizetype>(RowStartShown(r)) +
         std::clamp<qsizetype>(column, 0, RowLengthShown(r));
}

qsizetype TReceiveView::FirstVisibleRow() const { return verticalScrollBar()->value(); }

int TReceiveView::VisibleRows() const {
  return std::max(1, (viewport()->height() - kMargin) / lineHeight_);
}

QRect TReceiveView::CharacterRect(qsizetype position) const {
  const RowColumn rc = RowColumnOf(position);
  const qreal x = kMargin - horizontalScrollBar()->value() + rc.column * charWidth_;
  const int y = kMargin + static_cast<int>(rc.row - FirstVisibleRow()) * lineHeight_;
  return QRect(static_cast<int>(std::floor(x)), y, static_cast<int>(std::ceil(charWidth_)),
               lineHeight_);
}

qsizetype TReceiveView::PositionAt(const QPoint &point) const {
  if (store_.RowCount() == 0) return 0;
  const int dy = point.y() - kMargin;
  const qsizetype row =
      FirstVisibleRow() + (dy < 0 ? -1 - (-dy - 1) / lineHeight_ : dy / lineHeight_);
  if (row < 0) return 0;
  if (row >= LineCount()) return TextLength();
  const qreal x = point.x() - kMargin + horizontalScrollBar()->value();
  const auto column = static_cast<qsizetype>(std::lround(std::max<qreal>(0, x) / charWidth_));
  return PositionOf(row, column);
}

void TReceiveView::EnsureVisible(qsizetype position) {
  const RowColumn rc = RowColumnOf(position);
  QScrollBar *v = verticalScrollBar();
  if (rc.row < v->value()) {
    v->setValue(static_cast<int>(rc.row));
  } else if (rc.row >= v->value() + VisibleRows()) {
    v->setValue(static_cast<int>(rc.row - VisibleRows() + 1));
  }
  QScrollBar *h = horizontalScrollBar();
  const int x = static_cast<int>(rc.column * charWidth_);
  const int width = viewport()->width() - 2 * kMargin;
  if (x < h->value()) {
    h->setValue(x);
  } else if (x + charWidth_ > h->value() + width) {
    h->setValue(static_cast<int>(x + charWidth_) - width);
  }
}

// ---- Selection ------------------------------------------------------------------------------

void TReceiveView::SetCursorPosition(qsizetype position, bool extendSelection) {
  MoveCursor(position, extendSelection);
}

void TReceiveView::SetSelection(qsizetype anchor, qsizetype cursor) {
  const bool had = HasSelection();
  anchor_ = std::clamp<qsizetype>(anchor, 0, TextLength());
  const qsizetype before = cursor_;
  cursor_ = std::clamp<qsizetype>(cursor, 0, TextLength());
  Changed();
  if (had || HasSelection()) emit selectionChanged();
  if (before != cursor_) emit cursorPositionChanged();
}

void TReceiveView::MoveCursor(qsizetype position, bool extendSelection) {
  const qsizetype anchor = extendSelection ? anchor_ : position;
  const qsizetype before = cursor_;
  SetSelection(anchor, position);
  if (before != cursor_) EnsureVisible(cursor_);
}

void TReceiveView::SelectAll() { SetSelection(0, TextLength()); }

void TReceiveView::Changed() {
  viewport()->update();
  if (QAccessible::isActive()) {
    QAccessibleTextSelectionEvent selection(this, static_cast<int>(SelectionStart()),
                                            static_cast<int>(SelectionEnd()));
    selection.setCursorPosition(static_cast<int>(cursor_));
    QAccessible::updateAccessibility(&selection);
  }
}

void TReceiveView::Copy() const {
  if (!HasSelection()) return;
  QGuiApplication::clipboard()->setText(SelectedText());
}

std::pair<qsizetype, qsizetype> TReceiveView::WordAt(qsizetype position) const {
  const RowColumn rc = RowColumnOf(position);
  const QString row = RowText(static_cast<int>(rc.row));
  qsizetype from = rc.column;
  qsizetype to = rc.column;
  if (from < row.size()) {
    const bool blank = row.at(from).isSpace();
    while (from > 0 && row.at(from - 1).isSpace() == blank) --from;
    while (to < row.size() && row.at(to).isSpace() == blank) ++to;
  }
  return {PositionOf(rc.row, from), PositionOf(rc.row, to)};
}

void TReceiveView::SelectWordAt(qsizetype position) {
  std::tie(unitStart_, unitEnd_) = WordAt(position);
  SetSelection(unitStart_, unitEnd_);
}

void TReceiveView::SelectRowAt(qsizetype position) {
  const RowColumn rc = RowColumnOf(position);
  unitStart_ = PositionOf(rc.row, 0);
  // A whole row takes its line break along, as in a text editor.
  unitEnd_ = rc.row + 1 < LineCount() ? PositionOf(rc.row + 1, 0) : TextLength();
  SetSelection(unitStart_, unitEnd_);
}

QMenu *TReceiveView::CreateContextMenu(QWidget *parent) {
  auto *menu = new QMenu(parent);
  QAction *copy = menu->addAction(tr("&Copy"), this, &TReceiveView::Copy);
  copy->setShortcut(QKeySequence::Copy);
  copy->setEnabled(HasSelection());
  menu->addSeparator();
  QAction *all = menu->addAction(tr("Select &All"), this, &TReceiveView::SelectAll);
  all->setShortcut(QKeySequence::SelectAll);
  all->setEnabled(TextLength() > 0);
  menu->addSeparator();
  menu->addAction(tr("Save as &Text..."), this, [this] { SaveFromMenu(false); });
  menu->addAction(tr("Save as &Raw Bytes..."), this, [this] { SaveFromMenu(true); });
  menu->addSeparator();
  QAction *stamps = menu->addAction(tr("Show Time Since &Send Start"));
  stamps->setCheckable(true);
  stamps->setChecked(Timestamps());
  connect(stamps, &QAction::toggled, this, &TReceiveView::SetTimestamps);
  return menu;
}

// ---- Screen ---------------------------------------------------------------------------------

void TReceiveView::UpdateMetrics() {
  const QFontMetricsF metrics(font());
  charWidth_ = std::max<qreal>(1, metrics.horizontalAdvance(QLatin1Char('0')));
  lineHeight_ = std::max(1, static_cast<int>(std::ceil(metrics.height())));
  ascent_ = static_cast<int>(std::ceil(metrics.ascent()));
}

void TReceiveView::UpdateScrollBars() {
  settingScroll_ = true;
  QScrollBar *v = verticalScrollBar();
  const int rows = LineCount();
  v->setRange(0, std::max(0, rows - VisibleRows()));
  v->setPageStep(VisibleRows());
  v->setSingleStep(1);
  if (follow_) v->setValue(v->maximum());
  QScrollBar *h = horizontalScrollBar();
  const int contentWidth =
      static_cast<int>(std::ceil(
          static_cast<qreal>(store_.MaxRowLength() + static_cast<size_t>(prefix_)) * charWidth_)) +
      2 * kMargin;
  h->setRange(0, std::max(0, contentWidth - viewport()->width()));
  h->setPageStep(viewport()->width());
  h->setSingleStep(std::max(1, static_cast<int>(charWidth_)));
  settingScroll_ = false;
  follow_ = v->value() >= v->maximum();
}

void TReceiveView::scrollContentsBy(int, int) { viewport()->update(); }

void TReceiveView::paintEvent(QPaintEvent *) {
  QPainter painter(viewport());
  painter.setFont(font());
  const QPalette &pal = palette();
  // The selection looks the same with and without the focus.
  const QColor highlight = pal.color(QPalette::Active, QPalette::Highlight);
  const QColor highlightedText = pal.color(QPalette::Active, QPalette::HighlightedText);
  const QColor windowText = pal.color(QPalette::Text);
  const qsizetype selStart = SelectionStart();
  const qsizetype selEnd = SelectionEnd();
  const qreal x0 = kMargin - horizontalScrollBar()->value();
  const int width = viewport()->width();
  const auto firstColumn = static_cast<qsizetype>(
      std::max<qreal>(0, (horizontalScrollBar()->value() - kMargin)) / charWidth_);
  const qsizetype columns = static_cast<qsizetype>(width / charWidth_) + 2;
  const qsizetype first = FirstVisibleRow();
  const qsizetype last = std::min<qsizetype>(LineCount(), first + VisibleRows() + 1);

  widgets::RowStore::RowBuffer buffer;
  std::string scratch;
  for (qsizetype row = first; row < last; ++row) {
    const auto r = static_cast<size_t>(row);
    const std::string_view chars = ShownRow(r, buffer, scratch);
    const auto length = static_cast<qsizetype>(chars.size());
    const auto rowStart = static_cast<qsizetype>(RowStartShown(r));
    const int top = kMargin + static_cast<int>(row - first) * lineHeight_;
    const int baseline = top + ascent_;
    const QColor rowColour = RowColor(static_cast<int>(row));
    const QColor textColour = rowColour.isValid() ? rowColour : windowText;

    // Selected columns of this row; the line break counts as one more.
    const qsizetype s0 = std::clamp<qsizetype>(selStart - rowStart, 0, length + 1);
    const qsizetype s1 = std::clamp<qsizetype>(selEnd - rowStart, 0, length + 1);
    const qsizetype breakEnd = row + 1 < LineCount() ? length + 1 : length;
    if (s1 > s0 && s0 < breakEnd) {
      const qsizetype to = std::min(s1, breakEnd);
      painter.fillRect(QRectF(x0 + s0 * charWidth_, top, (to - s0) * charWidth_, lineHeight_),
                       highlight);
    }

    const qsizetype from = std::min(firstColumn, length);
    const qsizetype to = std::min(length, from + columns);
    if (from >= to) continue;
    bool oneByOne = false;
    for (qsizetype c = from; c < to && !oneByOne; ++c) {
      oneByOne = DrawnWithoutWidth(static_cast<unsigned char>(chars[static_cast<size_t>(c)]));
    }
    // Three pieces: before, inside and after the selection.
    const qsizetype cuts[4] = {from, std::clamp(s0, from, to), std::clamp(s1, from, to), to};
    for (int piece = 0; piece < 3; ++piece) {
      const qsizetype a = cuts[piece];
      const qsizetype b = cuts[piece + 1];
      if (a >= b) continue;
      painter.setPen(piece == 1 ? highlightedText : textColour);
      if (!oneByOne) {
        painter.drawText(
            QPointF(x0 + a * charWidth_, baseline),
            FromLatin1(chars.substr(static_cast<size_t>(a), static_cast<size_t>(b - a))));
        continue;
      }
      for (qsizetype c = a; c < b; ++c) {
        const auto ch = static_cast<unsigned char>(chars[static_cast<size_t>(c)]);
        if (!DrawnWithoutWidth(ch)) {
          painter.drawText(QPointF(x0 + c * charWidth_, baseline), QString(QChar(ch)));
        }
      }
    }
  }

  if (hasFocus() && !HasSelection()) {
    const QRect caret = CharacterRect(cursor_);
    painter.fillRect(QRect(caret.left(), caret.top(), 1, caret.height()), windowText);
  }
}

void TReceiveView::resizeEvent(QResizeEvent *event) {
  QAbstractScrollArea::resizeEvent(event);
  UpdateScrollBars();
}

void TReceiveView::showEvent(QShowEvent *event) {
  QAbstractScrollArea::showEvent(event);
  Refresh();
}

void TReceiveView::changeEvent(QEvent *event) {
  QAbstractScrollArea::changeEvent(event);
  if (event->type() == QEvent::FontChange) {
    UpdateMetrics();
    UpdateScrollBars();
    viewport()->update();
  }
}

void TReceiveView::focusInEvent(QFocusEvent *event) {
  QAbstractScrollArea::focusInEvent(event);
  viewport()->update();
}

void TReceiveView::focusOutEvent(QFocusEvent *event) {
  QAbstractScrollArea::focusOutEvent(event);
  viewport()->update();
}

// ---- Keys and mouse -------------------------------------------------------------------------

void TReceiveView::keyPressEvent(QKeyEvent *event) {
  if (event == QKeySequence::Copy) {
    Copy();
    return;
  }
  if (event == QKeySequence::SelectAll) {
    SelectAll();
    return;
  }
  const bool shift = event->modifiers() & Qt::ShiftModifier;
  const bool ctrl = event->modifiers() & Qt::ControlModifier;
  const RowColumn rc = RowColumnOf(cursor_);
  switch (event->key()) {
    case Qt::Key_Left:
      MoveCursor(cursor_ - 1, shift);
      return;
    case Qt::Key_Right:
      MoveCursor(cursor_ + 1, shift);
      return;
    case Qt::Key_Up:
      if (rc.row > 0) MoveCursor(PositionOf(rc.row - 1, rc.column), shift);
      return;
    case Qt::Key_Down:
      if (rc.row + 1 < LineCount()) MoveCursor(PositionOf(rc.row + 1, rc.column), shift);
      return;
    case Qt::Key_PageUp:
      MoveCursor(PositionOf(rc.row - VisibleRows(), rc.column), shift);
      return;
    case Qt::Key_PageDown:
      MoveCursor(PositionOf(rc.row + VisibleRows(), rc.column), shift);
      return;
    case Qt::Key_Home:
      MoveCursor(ctrl ? 0 : PositionOf(rc.row, 0), shift);
      return;
    case Qt::Key_End:
      MoveCursor(ctrl ? TextLength() : PositionOf(rc.row, TextLength()), shift);
      return;
    case Qt::Key_Return:
    case Qt::Key_Enter:
      // Taken, as a text editor takes it, so that Enter here never presses
      // a default button; the view adds nothing.
      event->accept();
      return;
    default:
      break;
  }
  if (!event->text().isEmpty() && event->text().at(0).isPrint()) {
    event->accept();  // typed text changes nothing, and goes nowhere else
    return;
  }
  QAbstractScrollArea::keyPressEvent(event);
}

void TReceiveView::mousePressEvent(QMouseEvent *event) {
  if (event->button() != Qt::LeftButton) {
    QAbstractScrollArea::mousePressEvent(event);
    return;
  }
  const qsizetype position = PositionAt(event->position().toPoint());
  dragging_ = true;
  if (sinceDoubleClick_.isValid() &&
      sinceDoubleClick_.elapsed() < QApplication::doubleClickInterval()) {
    sinceDoubleClick_.invalidate();
    clickUnit_ = 2;
    SelectRowAt(position);
    return;
  }
  clickUnit_ = 0;
  MoveCursor(position, event->modifiers() & Qt::ShiftModifier);
}

void TReceiveView::mouseDoubleClickEvent(QMouseEvent *event) {
  if (event->button() != Qt::LeftButton) return;
  sinceDoubleClick_.start();
  clickUnit_ = 1;
  dragging_ = true;
  SelectWordAt(PositionAt(event->position().toPoint()));
}

void TReceiveView::mouseMoveEvent(QMouseEvent *event) {
  if (!dragging_ || !(event->buttons() & Qt::LeftButton)) return;
  dragPoint_ = event->position().toPoint();
  DragTo(dragPoint_);
  // Outside the text the view scrolls on while the button is held.
  if (viewport()->rect().contains(dragPoint_)) {
    dragScroll_.stop();
  } else if (!dragScroll_.isActive()) {
    dragScroll_.start();
  }
}

void TReceiveView::DragTo(const QPoint &point) {
  QScrollBar *v = verticalScrollBar();
  if (point.y() < 0) {
    v->setValue(v->value() - 1);
  } else if (point.y() >= viewport()->height()) {
    v->setValue(v->value() + 1);
  }
  const qsizetype position = PositionAt(point);
  if (clickUnit_ == 0) {
    SetSelection(anchor_, position);
    return;
  }
  // A drag after a double or triple click extends by whole words or rows.
  const qsizetype start = unitStart_;
  const qsizetype end = unitEnd_;
  if (clickUnit_ == 1) {
    SelectWordAt(position);
  } else {
    SelectRowAt(position);
  }
  if (unitStart_ < start) {
    SetSelection(end, unitStart_);
  } else {
    SetSelection(start, std::max(end, unitEnd_));
  }
  unitStart_ = start;
  unitEnd_ = end;
}

void TReceiveView::mouseReleaseEvent(QMouseEvent *event) {
  if (event->button() != Qt::LeftButton) return;
  dragging_ = false;
  dragScroll_.stop();
  QClipboard *clipboard = QGuiApplication::clipboard();
  if (HasSelection() && clipboard->supportsSelection()) {
    clipboard->setText(SelectedText(), QClipboard::Selection);
  }
}

void TReceiveView::contextMenuEvent(QContextMenuEvent *event) {
  std::unique_ptr<QMenu> menu(CreateContextMenu(this));
  menu->exec(event->globalPos());
}

// ---- As a text document ---------------------------------------------------------------------

QTextDocument *TReceiveView::document() const {
  if (document_) return document_.get();
  document_ = std::make_unique<QTextDocument>();
  QTextCursor cursor(document_.get());
  for (int row = 0; row < LineCount(); ++row) {
    if (row > 0) cursor.insertBlock(QTextBlockFormat(), QTextCharFormat());
    QTextCharFormat format;
    const QColor colour = RowColor(row);
    if (colour.isValid()) format.setForeground(colour);
    cursor.insertText(RowText(row), format);
  }
  return document_.get();
}
