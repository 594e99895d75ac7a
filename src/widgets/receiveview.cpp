/*
 * Shows received text and byte dumps as a read-only, scrollable grid of fixed-width cells, with
 * selection, search, saving and a screen reader interface. Added rows go into a row store; a timer
 * gathers them into one refresh that sets the scroll bars, repaints and tells the screen reader
 * what changed. Caret, selection, search hits and reading share one position that runs through the
 * rows as shown: a row counts its optional columns, its characters and one place for its break.
 * Emptying the store or changing those columns therefore resets the stored positions and the
 * cached text document.
 */
#include "widgets/receiveview.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QFileDialog>
#include <QFontMetricsF>
#include <QGlyphRun>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QSaveFile>
#include <QScrollBar>
#include <QTextBlockFormat>
#include <QTextCharFormat>
#include <QTextCursor>
#include <QTextDocument>
#include <QTime>
#include <QToolButton>

#include <cmath>
#include <cstdio>
#include <limits>
#include <ostream>
#include <string_view>
#include <tuple>

#include "widgets/fixedfont.h"
#include "widgets/latin1.h"
#include "widgets/messages.h"
#include "widgets/savetarget.h"

namespace {

constexpr int kMargin = 4;  // around the text, as a text editor's document margin

// The length is passed along, so a zero byte inside a row stays in the string instead of ending
// it.
QString FromLatin1(std::string_view chars) {
  return QString::fromLatin1(chars.data(), static_cast<qsizetype>(chars.size()));
}

// Characters drawn as a placeholder in their cell: those without a glyph
// of their own in ISO 8859-1 (the controls and DEL), besides any the font
// lacks.
bool DrawnAsPlaceholder(unsigned char c) { return widgets::HasNoGlyph(c); }

// What a screen reader reads: the view's text, caret and selection.
class ReceiveViewAccessible : public QAccessibleWidget, public QAccessibleTextInterface {
 public:
  explicit ReceiveViewAccessible(TReceiveView *view)
      : QAccessibleWidget(view, QAccessible::EditableText) {}

  // Qt asks for the text side of an interface by type; without this answer the text methods below
  // would not be reached.
  void *interface_cast(QAccessible::InterfaceType type) override {
    if (type == QAccessible::TextInterface) return static_cast<QAccessibleTextInterface *>(this);
    return QAccessibleWidget::interface_cast(type);
  }

  QAccessible::State state() const override {
    QAccessible::State s = QAccessibleWidget::state();
    // The role given in the constructor is EditableText, so the state has to say that the text can
    // be read and selected but not changed.
    s.readOnly = true;
    s.multiLine = true;
    s.selectableText = true;
    return s;
  }

  QString text(QAccessible::Text t) const override {
    // The value starts at Base(), so its first character is offset 0 of the other text methods.
    if (t == QAccessible::Value) return View()->TextBetween(Base(), View()->TextLength());
    return QAccessibleWidget::text(t);
  }

  void selection(int selectionIndex, int *startOffset, int *endOffset) const override {
    *startOffset = *endOffset = 0;
    // Offsets given out count from Base(), not from the start of the view. With a base of 1000, a
    // selection of 900 to 1200 is told as 0 to 200: the part before the base is cut off by Clamp.
    if (selectionIndex != 0 || !View()->HasSelection()) return;
    *startOffset = Clamp(View()->SelectionStart() - Base());
    *endOffset = Clamp(View()->SelectionEnd() - Base());
  }
  int selectionCount() const override { return View()->HasSelection() ? 1 : 0; }
  // The view holds a single selection, so adding one replaces the one that was there.
  void addSelection(int startOffset, int endOffset) override {
    View()->SetSelection(Base() + startOffset, Base() + endOffset);
  }
  void removeSelection(int selectionIndex) override {
    if (selectionIndex == 0) View()->SetCursorPosition(View()->CursorPosition());
  }
  void setSelection(int selectionIndex, int startOffset, int endOffset) override {
    if (selectionIndex == 0) View()->SetSelection(Base() + startOffset, Base() + endOffset);
  }
  int cursorPosition() const override { return Clamp(View()->CursorPosition() - Base()); }
  void setCursorPosition(int position) override { View()->SetCursorPosition(Base() + position); }
  QString text(int startOffset, int endOffset) const override {
    const qsizetype base = Base();
    // Negative offsets are raised to 0 so that a caller cannot read text from before the base;
    // TextBetween cuts the far end to the text's length.
    return View()->TextBetween(base + std::max(startOffset, 0), base + std::max(endOffset, 0));
  }
  int characterCount() const override { return Clamp(View()->TextLength() - Base()); }

  QString textAtOffset(int offset, QAccessible::TextBoundaryType boundary, int *startOffset,
                       int *endOffset) const override {
    const qsizetype base = Base();
    // The base can lie inside a row longer than the accessible limit, so a unit may begin before
    // it. The text is then cut at the base, matching the start offset, which Clamp brings to 0.
    const auto [start, end] = UnitAt(base + offset, boundary);
    *startOffset = Clamp(start - base);
    *endOffset = Clamp(end - base);
    return View()->TextBetween(std::max(start, base), end);
  }
  QString textBeforeOffset(int offset, QAccessible::TextBoundaryType boundary, int *startOffset,
                           int *endOffset) const override {
    *startOffset = *endOffset = -1;
    // The unit before is the one that holds the character just ahead of this unit's start. For a
    // word at 5 to 9 that is offset 4, the blanks before it; a unit that starts at the base has
    // nothing before it and leaves both offsets at -1.
    const qsizetype start = UnitAt(Base() + offset, boundary).first - Base();
    if (start <= 0) return QString();
    return textAtOffset(static_cast<int>(start - 1), boundary, startOffset, endOffset);
  }
  QString textAfterOffset(int offset, QAccessible::TextBoundaryType boundary, int *startOffset,
                          int *endOffset) const override {
    *startOffset = *endOffset = -1;
    // The end is exclusive, so it is also the first offset of the following unit and can be looked
    // up as it stands.
    const qsizetype end = UnitAt(Base() + offset, boundary).second;
    if (end >= View()->TextLength()) return QString();
    return textAtOffset(static_cast<int>(end - Base()), boundary, startOffset, endOffset);
  }

  QRect characterRect(int offset) const override {
    QRect r = View()->CharacterRect(Base() + offset);
    // CharacterRect answers in viewport coordinates, while a screen reader works with screen
    // coordinates.
    r.moveTopLeft(View()->viewport()->mapToGlobal(r.topLeft()));
    return r;
  }
  int offsetAtPoint(const QPoint &point) const override {
    const QPoint local = View()->viewport()->mapFromGlobal(point);
    if (!View()->viewport()->rect().contains(local)) return -1;
    return Clamp(View()->PositionAt(local) - Base());
  }
  void scrollToSubstring(int startIndex, int) override {
    View()->EnsureVisible(Base() + startIndex);
  }
  // One run per row (with its line break): the row's foreground colour as
  // "fg-color:r,g,b;", as Qt's own text widgets give it.
  QString attributes(int offset, int *startOffset, int *endOffset) const override {
    const TReceiveView *v = View();
    const qsizetype base = Base();
    const qsizetype length = v->TextLength();
    // An offset equal to the length is accepted, since the caret can stand after the last
    // character; it gets the last row's colour. An empty text has no run, hence -1 for both ends.
    if (offset < 0 || base + offset > length || length == base) {
      *startOffset = *endOffset = -1;
      return QString();
    }
    const auto [start, end] = UnitAt(base + offset, QAccessible::LineBoundary);
    *startOffset = Clamp(start - base);
    *endOffset = Clamp(end - base);
    const QColor rowColour = v->RowColor(static_cast<int>(v->RowColumnOf(base + offset).row));
    const QColor c = rowColour.isValid() ? rowColour : v->palette().color(QPalette::Text);
    return QStringLiteral("fg-color:%1,%2,%3;").arg(c.red()).arg(c.green()).arg(c.blue());
  }

 private:
  TReceiveView *View() const { return static_cast<TReceiveView *>(widget()); }
  qsizetype Base() const { return View()->AccessibleTextBase(); }
  // The interface counts in int while the view counts in qsizetype: values below 0 become 0 and
  // values past the int range become its maximum, instead of wrapping.
  static int Clamp(qsizetype v) {
    return static_cast<int>(std::clamp<qsizetype>(v, 0, std::numeric_limits<int>::max()));
  }

  // The [start, end) of the unit of text that holds an offset: a character,
  // a word (or a run of blanks), a row with its line break, or everything.
  std::pair<qsizetype, qsizetype> UnitAt(qsizetype offset,
                                         QAccessible::TextBoundaryType boundary) const {
    const TReceiveView *v = View();
    const qsizetype length = v->TextLength();
    const qsizetype base = Base();
    offset = std::clamp<qsizetype>(offset, base, length);
    if (boundary == QAccessible::NoBoundary || length == base) return {base, length};
    // At the very end of the text the character unit is empty: {length, length}.
    if (boundary == QAccessible::CharBoundary) return {offset, std::min(offset + 1, length)};
    const TReceiveView::RowColumn rc = v->RowColumnOf(offset);
    const qsizetype rowStart = v->PositionOf(rc.row, 0);
    const QString row = v->RowText(static_cast<int>(rc.row));
    const qsizetype rowEnd = rowStart + row.size();
    // Line, paragraph and sentence boundaries are all answered with the whole row. Its break takes
    // one position, so the end is rowEnd + 1, except on the last row, which has no break.
    if (boundary != QAccessible::WordBoundary) {
      return {rowStart, rc.row + 1 < v->LineCount() ? rowEnd + 1 : rowEnd};
    }
    // On the break itself the unit is the break alone; at the end of the last row it is empty.
    if (rc.column >= row.size()) return {rowEnd, std::min(rowEnd + 1, length)};
    return v->WordAt(offset);
  }
};

// Returning nullptr for other objects lets Qt go on to its other factories, so their usual
// interfaces stay in place.
QAccessibleInterface *ReceiveViewAccessibleFactory(const QString &className, QObject *object) {
  if (className == QLatin1String(TReceiveView::staticMetaObject.className()) && object &&
      object->isWidgetType()) {
    return new ReceiveViewAccessible(static_cast<TReceiveView *>(object));
  }
  return nullptr;
}

}  // namespace

TReceiveView::TReceiveView(QWidget *parent) : QAbstractScrollArea(parent) {
  // A static local runs its initialiser once per process, so a second view does not install the
  // factory again.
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
  // Must come before UpdateScrollBars, which divides by the row height and multiplies by the cell
  // width set here.
  UpdateMetrics();

  // SaveFromMenu asks for the path through this callable, and takes an empty result as a cancelled
  // dialog.
  ChooseSaveFile = [this](const QString &caption, const QString &filter) {
    return QFileDialog::getSaveFileName(this, caption, QString(), filter);
  };
  refreshTimer_.setSingleShot(true);
  connect(&refreshTimer_, &QTimer::timeout, this, &TReceiveView::Refresh);
  // Started here so that the first ScheduleRefresh already has a valid time to measure from.
  sinceRefresh_.start();
  // A mouse held still outside the view sends no move events, so this timer repeats DragTo with
  // the last point to keep the scrolling going.
  dragScroll_.setInterval(50);
  connect(&dragScroll_, &QTimer::timeout, this, [this] { DragTo(dragPoint_); });

  // Follow the end: whenever rows are added while the view is at its end
  // (or has not been scrolled away from it), move along.
  QScrollBar *bar = verticalScrollBar();
  connect(bar, &QScrollBar::valueChanged, this, [this, bar](int value) {
    // UpdateScrollBars changes range and value itself, and settingScroll_ keeps that from being
    // taken for a scroll by the user. Other changes decide anew: at the bottom the view follows
    // new rows, above it the view stays where it is.
    if (!settingScroll_) follow_ = value >= bar->maximum();
  });
  UpdateScrollBars();
}

// Defined here, where QTextDocument is a complete type, as the unique_ptr in document_ needs when
// it is destroyed.
TReceiveView::~TReceiveView() = default;

// Applies to rows added from now on: the colour is stored with a row when it is appended, so rows
// already there keep theirs.
void TReceiveView::SetTextColor(const QColor &color) { color_ = color; }

// A text with breaks gives several rows, and an empty text gives one empty row. The cached
// document is dropped because it no longer matches the rows; drawing waits for the scheduled
// refresh.
void TReceiveView::AddLine(const QByteArray &latin1Text) {
  AppendRows(latin1Text);
  document_.reset();
  ScheduleRefresh();
}

void TReceiveView::AddLine(const QString &text) { AddLine(widgets::Latin1Of(text)); }

namespace {

// An invalid colour is stored as a marker instead of a fixed colour, so such rows are drawn in
// whatever text colour the palette has at paint time.
widgets::RowStore::Colour StoredColour(const QColor &color) {
  return color.isValid() ? static_cast<widgets::RowStore::Colour>(color.rgba())
                         : widgets::RowStore::kWindowText;
}

// Milliseconds since the send started, plus one: 1500 ms is stored as 1501, and ShownRow takes the
// one off again. The cap keeps the sum within 32 bits, so a send longer than about 49 days stays
// at the last value instead of wrapping round.
uint32_t StampNow(const QElapsedTimer &sendClock) {
  if (!sendClock.isValid()) return widgets::RowStore::kNoStamp;
  return static_cast<uint32_t>(std::min<qint64>(sendClock.elapsed(), 0xFFFFFFFE) + 1);
}

}  // namespace

void TReceiveView::AddDump(std::span<const uint8_t> bytes) {
  if (bytes.empty()) return;
  store_.AppendDump(bytes, StoredColour(color_), StampNow(sendClock_));
  // Counted apart from the store, because Clear empties the store while the offsets of a running
  // send go on from this number.
  sendBytes_ += bytes.size();
  document_.reset();
  ScheduleRefresh();
}

// Pages set aside by Clear come first and the rows still in the store after them, which is the
// order in which the bytes arrived.
std::string TReceiveView::ReceivedBytes() const {
  std::string bytes;
  bytes.reserve(static_cast<size_t>(ReceivedByteCount()));
  for (const widgets::RowStore::BytePage &page : kept_) bytes.append(page.bytes.get(), page.size);
  char row[widgets::RowStore::kBytesPerRow];
  for (size_t r = 0; r < store_.RowCount(); ++r) bytes.append(row, store_.RowBytes(r, row));
  return bytes;
}

void TReceiveView::AppendRows(const QByteArray &latin1Text) {
  // Colour and stamp are taken once before the split, so all the rows of one text carry the same
  // ones.
  const widgets::RowStore::Colour colour = StoredColour(color_);
  const uint32_t stamp = StampNow(sendClock_);
  const std::string_view text(latin1Text.constData(), static_cast<size_t>(latin1Text.size()));
  // The kind of break is not stored with the row; copying later puts a line feed between rows and
  // saving as text a CR LF.
  widgets::SplitRows(text, [&](size_t begin, size_t end, widgets::LineBreak) {
    store_.Append(text.substr(begin, end - begin), colour, stamp);
  });
}

void TReceiveView::ScheduleRefresh() {
  pending_ = true;
  // The shot already under way covers these rows too, as Refresh works on whatever the store holds
  // when it runs.
  if (refreshTimer_.isActive()) return;
  // The first rows after a quiet frame go out at the next turn of the
  // event loop; rows that follow within the frame wait for its end.
  const qint64 elapsed = sinceRefresh_.elapsed();
  // Ten milliseconds after the last refresh the wait is kFrameMs - 10; once a whole frame has
  // passed the difference is negative and is raised to 0.
  refreshTimer_.start(static_cast<int>(std::max<qint64>(0, kFrameMs - elapsed)));
}

void TReceiveView::Flush() { Refresh(); }

// Stopping the timer and restarting the clock makes a direct call, as from Flush, Clear or
// showEvent, count as a frame of its own, so the rows it covers are not refreshed a second time by
// the timer.
void TReceiveView::Refresh() {
  refreshTimer_.stop();
  sinceRefresh_.restart();
  pending_ = false;
  UpdateScrollBars();
  viewport()->update();
  NotifyAccessibleInsert();
}

// Callers ask this first, since building the text for an event costs time that is wasted when
// nobody listens.
bool TReceiveView::Listened() const {
  return static_cast<bool>(AccessibleEventSink) || QAccessible::isActive();
}

// The event remains the caller's; here it is passed along by pointer, and callers keep it on the
// stack.
void TReceiveView::Tell(QAccessibleEvent *event) const {
  if (AccessibleEventSink) AccessibleEventSink(event);
  QAccessible::updateAccessibility(event);
}

// Gives the position where the accessible text begins, moved forward to a row start so that a
// reader does not get half a row. With a limit of 1000 and a length of 2500 the window would open
// at 1500; if the row there starts at 1480, the next row's start is taken instead.
qsizetype TReceiveView::AccessibleTextBase() const {
  const qsizetype length = TextLength();
  if (length <= accessLimit_) return 0;
  // The first row that starts at or after length - limit.
  const auto from = static_cast<uint64_t>(length - accessLimit_);
  size_t row = store_.RowAt(from, static_cast<uint64_t>(prefix_));
  if (RowStartShown(row) < from) ++row;
  // A single row longer than the limit: the text from the limit on.
  if (row >= store_.RowCount()) return static_cast<qsizetype>(from);
  return static_cast<qsizetype>(RowStartShown(row));
}

void TReceiveView::NotifyAccessibleInsert() {
  // Only what changed since the last notice: the rows added, and the rows
  // the accessible text no longer holds once it passes its limit.
  const qsizetype length = TextLength();
  const qsizetype base = AccessibleTextBase();
  if (Listened()) {
    // Removal is told before insertion, because the insert offset below counts from the new base.
    // These rows left the accessible window but are still in the store, so their text can be read
    // for the event.
    if (base > accessBase_ && base - accessBase_ <= kMaxToldChars) {
      QAccessibleTextRemoveEvent removed(this, 0, TextBetween(accessBase_, base));
      Tell(&removed);
    } else if (base > accessBase_) {
      // More rows left than are worth telling one by one: the text is to be
      // read again, as after a change of the columns.
      QAccessibleEvent reread(this, QAccessible::ObjectReorder);
      Tell(&reread);
    }
    // Rows that were added and passed out of the window again since the last notice are skipped:
    // neither their arrival nor their removal concerns the reader.
    qsizetype from = std::max(notifiedLength_, base);
    // A frame that added more than a screen reader could speak tells the
    // newest whole rows that fit in kMaxToldChars; the rows before them are
    // in the accessible text all the same. So a notice costs at most that
    // much, however fast bytes arrive.
    if (length - from > kMaxToldChars) {
      size_t row = store_.RowAt(static_cast<uint64_t>(length - kMaxToldChars),
                                static_cast<uint64_t>(prefix_));
      // RowAt finds the row that holds the position; if it began earlier it would exceed the
      // limit, so the next row is taken. A last row that is too long by itself is told by its
      // final kMaxToldChars characters.
      if (static_cast<qsizetype>(RowStartShown(row)) < length - kMaxToldChars) ++row;
      from = row < store_.RowCount() ? static_cast<qsizetype>(RowStartShown(row))
                                     : length - kMaxToldChars;
    }
    if (length > from) {
      QAccessibleTextInsertEvent event(this, static_cast<int>(from - base),
                                       TextBetween(from, length));
      Tell(&event);
    }
  }
  // Updated even when nobody listens, so that a screen reader started later is told of new rows
  // and not of everything received before.
  accessBase_ = base;
  notifiedLength_ = length;
}

void TReceiveView::Clear() {
  // This has to happen while the store still holds the rows, as the removal event carries their
  // text.
  if (Listened() && TextLength() > 0) {
    // What the screen reader was told of goes; past kMaxToldChars as a
    // reorder (the text is to be read again), not as one huge text.
    if (notifiedLength_ - accessBase_ <= kMaxToldChars) {
      QAccessibleTextRemoveEvent event(this, 0, TextBetween(accessBase_, notifiedLength_));
      Tell(&event);
    } else {
      QAccessibleEvent event(this, QAccessible::ObjectReorder);
      Tell(&event);
    }
  }
  // Read before anchor_ and cursor_ are reset below, since afterwards there is no selection to
  // see.
  const bool hadSelection = HasSelection();
  // A text search in progress compares this number with the one it started with and gives up when
  // they differ.
  ++clears_;
  // The send's received bytes stay (without their rows) until the next send.
  for (widgets::RowStore::BytePage &page : store_.TakeBytes()) {
    keptBytes_ += page.size;
    // Moving the page hands its buffer to kept_ without copying the bytes; ReceivedBytes reads it
    // from there.
    kept_.push_back(std::move(page));
  }
  document_.reset();
  anchor_ = cursor_ = 0;
  notifiedLength_ = 0;
  accessBase_ = 0;
  // A send still running goes on counting its offsets from where it is.
  sends_.clear();
  // The new mark begins at row 0 and store byte 0, but carries the bytes already received in this
  // send. After 5000 bytes and a Clear, the next dump row shows offset 0 - 0 + 5000.
  if (sendClock_.isValid()) sends_.push_back(SendMark{0, 0, sendBytes_, sendMsOfDay_});
  dragging_ = false;
  dragScroll_.stop();
  Refresh();
  if (hadSelection) emit selectionChanged();
}

QString TReceiveView::Text() const { return TextBetween(0, TextLength()); }

// Both ends are cut to the text, and an empty or reversed range gives an empty string. With no
// extra columns and the rows "ab" and "cd", which start at 0 and 3, the range 1 to 4 gives "b",
// the break at position 2 and "c".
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
    // The view may point into buffer or scratch, so its characters have to be copied out before
    // the next row is asked for.
    const std::string_view chars = ShownRow(row, buffer, scratch);
    const auto length = static_cast<qsizetype>(chars.size());
    const qsizetype begin = std::max(from, start) - start;
    const qsizetype end = std::min(to - start, length);
    if (begin < end) {
      text.append(QLatin1StringView(chars.data() + begin, end - begin));
    }
    // The break sits at start + length and is added when that position lies inside the range; the
    // last row has none.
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

// Puts the columns that are switched on before a row's own characters: time of day, time since the
// send's start, then offset. Rows that are not dump rows get blanks of the same width, so their
// text stays aligned. With columns on, the result points into scratch and lasts until scratch is
// changed; without them the store's view is passed straight through.
std::string_view TReceiveView::ShownRow(size_t row, widgets::RowStore::RowBuffer &buffer,
                                        std::string &scratch) const {
  const std::string_view chars = store_.Row(row, buffer);
  if (prefix_ == 0) return chars;
  scratch.assign(static_cast<size_t>(prefix_), ' ');
  if (store_.IsDumpRow(row)) {
    const uint32_t stamp = store_.StampOf(row);
    const SendMark *send = SendOf(row);
    char column[32];
    size_t at = 0;
    if (clock_) {
      if (stamp != widgets::RowStore::kNoStamp && send) {
        // Time of day at the send's start plus the time since, taken modulo one day: a send
        // started at 23:59:59.500 shows a row received 700 ms later as 00:00:00.200.
        const int64_t ms = (send->msOfDay + (stamp - 1)) % (int64_t{24} * 3600 * 1000);
        std::snprintf(column, sizeof column, "%02d:%02d:%02d.%03d ", static_cast<int>(ms / 3600000),
                      static_cast<int>(ms / 60000 % 60), static_cast<int>(ms / 1000 % 60),
                      static_cast<int>(ms % 1000));
        // Copying exactly the column's width leaves out the terminating zero and keeps the length
        // of scratch unchanged.
        scratch.replace(at, kClockWidth, column, kClockWidth);
      }
      at += kClockWidth;
    }
    if (stamps_) {
      if (stamp != widgets::RowStore::kNoStamp) {
        // The cap keeps the number within the ten characters of its format, as 999999.999 is
        // exactly ten long.
        const double seconds = std::min(999999.999, (stamp - 1) / 1000.0);
        std::snprintf(column, sizeof column, "%10.3f ", seconds);
        scratch.replace(at, kStampWidth, column, kStampWidth);
      }
      at += kStampWidth;
    }
    if (offsets_) {
      uint64_t offset = store_.BytesBefore(row);
      // Turns an index in the store into an offset within the send. If the store held 300 bytes
      // when the send began, a row with 340 bytes before it shows 40.
      if (send) offset = offset - send->storeBytes + send->transferBytes;
      const int n =
          std::snprintf(column, sizeof column, "%10llu: ", static_cast<unsigned long long>(offset));
      // Past 10 digits the column keeps its width and its last digits.
      scratch.replace(at, kOffsetWidth, column + (n - kOffsetWidth), kOffsetWidth);
    }
  }
  scratch.append(chars);
  return scratch;
}

// sends_ is ordered by first row, so the mark just before the first one that starts later is the
// row's own. With marks at rows 0, 10 and 25, row 12 finds 25 and steps back to 10. If two marks
// share a first row the later one is used; a row before the first mark gets nullptr.
const TReceiveView::SendMark *TReceiveView::SendOf(size_t row) const {
  const auto after = std::upper_bound(sends_.begin(), sends_.end(), row,
                                      [](size_t r, const SendMark &m) { return r < m.firstRow; });
  return after == sends_.begin() ? nullptr : &*std::prev(after);
}

void TReceiveView::SendStarted() {
  // Swapping with an empty vector frees the page list's own memory along with the pages, where
  // clear() would keep its capacity.
  std::vector<widgets::RowStore::BytePage>().swap(kept_);
  keptBytes_ = 0;
  // Clock and time of day are read together, because ShownRow adds a row's stamp to sendMsOfDay_
  // to get its time.
  sendClock_.start();
  sendMsOfDay_ = QTime::currentTime().msecsSinceStartOfDay();
  sendBytes_ = 0;
  // Added at the end with the current row count, which keeps sends_ ordered by first row as the
  // binary search in SendOf needs. The store's byte count is remembered as the zero point of this
  // send's offsets.
  sends_.push_back(SendMark{store_.RowCount(), store_.ByteCount(), 0, sendMsOfDay_});
}

// Passes the other two switches on as they are, so SetColumns is given the whole layout and can
// compute the new width in one place.
void TReceiveView::SetTimestamps(bool on) { SetColumns(clock_, on, offsets_); }
void TReceiveView::SetAbsoluteTimes(bool on) { SetColumns(on, stamps_, offsets_); }
void TReceiveView::SetOffsets(bool on) { SetColumns(clock_, stamps_, on); }

void TReceiveView::SetColumns(bool clock, bool stamps, bool offsets) {
  const int prefix =
      (clock ? kClockWidth : 0) + (stamps ? kStampWidth : 0) + (offsets ? kOffsetWidth : 0);
  clock_ = clock;
  stamps_ = stamps;
  offsets_ = offsets;
  if (prefix == prefix_) {
    viewport()->update();
    return;
  }
  // Positions move with the columns: the caret keeps its row.
  const qsizetype row = RowColumnOf(cursor_).row;
  const bool hadSelection = HasSelection();
  prefix_ = prefix;
  document_.reset();
  // Anchor and caret both go to the start of the row, which also drops the selection.
  anchor_ = cursor_ = PositionOf(row, 0);
  // The reorder event below has the whole text read again, so the next insert notice must begin
  // after what is already there.
  notifiedLength_ = TextLength();
  accessBase_ = AccessibleTextBase();
  UpdateScrollBars();
  viewport()->update();
  if (hadSelection) emit selectionChanged();
  if (Listened()) {
    QAccessibleEvent event(this, QAccessible::ObjectReorder);
    Tell(&event);
  }
}

// ---- Saving ---------------------------------------------------------------------------------

namespace {

// Writes what `produce` hands to its sink into the file as one whole: the
// file changes only when every byte was written.
template <typename Produce>
bool SaveFile(const QString &path, QString *error, Produce &&produce) {
  QString why;
  // An empty target means that the path cannot be used, with the reason left in why; nothing has
  // been opened at that point.
  const QString target = widgets::SaveTarget(path, &why);
  if (target.isEmpty()) {
    if (error) *error = QStringLiteral("Unable to write to %1\n\n%2").arg(path, why);
    return false;
  }
  // QSaveFile writes to a temporary file and puts it in place of the target in commit(), so a save
  // that breaks off leaves the old contents.
  QSaveFile file(target);
  const auto fail = [&] {
    // The reason is read before cancelWriting, which may put an error of its own in its place.
    if (error) {
      *error = QStringLiteral("Unable to write to %1\n\n%2").arg(path, file.errorString());
    }
    file.cancelWriting();
    return false;
  };
  if (!file.open(QIODevice::WriteOnly)) return fail();
  std::string chunk;
  bool ok = true;
  // Rows arrive in small pieces and are gathered into blocks of at least 64 KiB. After a failed
  // write ok stays false: later blocks are dropped without touching the file, though produce still
  // runs to its end.
  const auto sink = [&](std::string_view bytes) {
    chunk.append(bytes);
    if (chunk.size() >= (64u << 10)) {
      ok = ok && file.write(chunk.data(), static_cast<qint64>(chunk.size())) ==
                     static_cast<qint64>(chunk.size());
      chunk.clear();
    }
  };
  produce(sink);
  // Writes the remainder that did not fill a block; without it the end of the data would be
  // missing.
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
      // Rows are saved as they are shown, with the columns that are switched on.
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
  // The error text has a blank line between message and reason, where ShowMessage splits it into
  // the box's main text and its details.
  if (!(raw ? SaveRawBytes(path, &error) : SaveText(path, &error))) {
    widgets::ShowMessage(this, error, widgets::MessageKind::Error);
  }
}

// An invalid colour stands both for a row outside the text and for one in the window's text
// colour; painting, the screen reader and the text document then fall back to their default.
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
  // The column is held to the row's length, so the place of the break is the largest column a row
  // can have.
  return {static_cast<qsizetype>(row), std::min(column, RowLengthShown(row))};
}

qsizetype TReceiveView::PositionOf(qsizetype row, qsizetype column) const {
  if (store_.RowCount() == 0) return 0;
  // Row and column are both brought into range, and callers rely on it: Page Down may ask for a
  // row past the end, and the End key passes the whole text length as the column.
  const auto r = static_cast<size_t>(std::clamp<qsizetype>(row, 0, LineCount() - 1));
  return static_cast<qsizetype>(RowStartShown(r)) +
         std::clamp<qsizetype>(column, 0, RowLengthShown(r));
}

// The vertical scroll bar counts rows, not pixels, so its value is the top row itself.
qsizetype TReceiveView::FirstVisibleRow() const { return verticalScrollBar()->value(); }

int TReceiveView::VisibleRows() const {
  // Counts whole rows: a height of 204 with rows of 20 gives (204 - 4) / 20 = 10. At least one is
  // returned, so paging moves on even in a very low view.
  return std::max(1, (viewport()->height() - kMargin) / lineHeight_);
}

QRect TReceiveView::CharacterRect(qsizetype position) const {
  // The result is in viewport coordinates and can lie outside the viewport when the position is
  // scrolled away.
  const RowColumn rc = RowColumnOf(position);
  const qreal x = kMargin - horizontalScrollBar()->value() + rc.column * charWidth_;
  const int y = kMargin + static_cast<int>(rc.row - FirstVisibleRow()) * lineHeight_;
  return QRect(static_cast<int>(std::floor(x)), y, static_cast<int>(std::ceil(charWidth_)),
               lineHeight_);
}

qsizetype TReceiveView::PositionAt(const QPoint &point) const {
  if (store_.RowCount() == 0) return 0;
  const int dy = point.y() - kMargin;
  // Above the margin the division has to round downwards. With rows of 20, dy from -1 to -20 gives
  // one row up and -21 gives two; plain division would turn -1 to -19 into row 0 of the view.
  const qsizetype row =
      FirstVisibleRow() + (dy < 0 ? -1 - (-dy - 1) / lineHeight_ : dy / lineHeight_);
  if (row < 0) return 0;
  if (row >= LineCount()) return TextLength();
  const qreal x = point.x() - kMargin + horizontalScrollBar()->value();
  // Rounds to the nearest cell edge, so a click on the right half of a character puts the caret
  // after it: with cells of 8, x = 11 gives column 1 and x = 13 gives column 2.
  const auto column = static_cast<qsizetype>(std::lround(std::max<qreal>(0, x) / charWidth_));
  return PositionOf(row, column);
}

// Scrolls by the least that brings the position into view. With top row 10 and 20 rows visible,
// row 30 moves the top to 30 - 20 + 1 = 11. The change passes through the valueChanged handler, so
// moving away from the end also stops the view from following new rows.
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

// Puts both ends inside the text and stores them before a signal goes out, so slots see the new
// state. The cursor may lie before the anchor. selectionChanged is sent when there was or is a
// selection, even if both ends stayed the same; cursorPositionChanged needs a real move.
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
  // Without extending, the anchor goes along to the new position, which empties the selection.
  const qsizetype anchor = extendSelection ? anchor_ : position;
  const qsizetype before = cursor_;
  SetSelection(anchor, position);
  // Compared after SetSelection has clamped: pressing Left at position 0 asks for -1, ends at 0
  // again and does not scroll.
  if (before != cursor_) EnsureVisible(cursor_);
}

void TReceiveView::SelectAll() { SetSelection(0, TextLength()); }

void TReceiveView::Changed() {
  viewport()->update();
  if (Listened()) {
    QAccessibleTextSelectionEvent selection(this, static_cast<int>(SelectionStart()),
                                            static_cast<int>(SelectionEnd()));
    selection.setCursorPosition(static_cast<int>(cursor_));
    Tell(&selection);
  }
}

void TReceiveView::Copy() const {
  // With nothing selected the clipboard keeps what it had.
  if (!HasSelection()) return;
  QGuiApplication::clipboard()->setText(SelectedText());
}

// A word is a run of characters that are all blank or all not blank, within one row. In "ab  cd"
// column 3 lies in the blanks and gives columns 2 to 4; a position at the row's end gives an empty
// range.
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
  // The unit's ends are kept besides the selection, because DragTo extends from them while the
  // button stays down.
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
  // Enabled and checked states are set as they are at this moment, so the menu has to be built
  // anew each time it is shown.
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
  QAction *find = menu->addAction(tr("&Find..."), this, &TReceiveView::ShowFindBar);
  find->setShortcut(QKeySequence::Find);
  menu->addSeparator();
  QAction *clock = menu->addAction(tr("Show &Time of Day"));
  clock->setCheckable(true);
  clock->setChecked(AbsoluteTimes());
  // Connected after setChecked, so that showing the present state does not itself switch a column.
  connect(clock, &QAction::toggled, this, &TReceiveView::SetAbsoluteTimes);
  QAction *offsets = menu->addAction(tr("Show &Offset in Transfer"));
  offsets->setCheckable(true);
  offsets->setChecked(Offsets());
  connect(offsets, &QAction::toggled, this, &TReceiveView::SetOffsets);
  QAction *stamps = menu->addAction(tr("Show Time Since &Send Start"));
  stamps->setCheckable(true);
  stamps->setChecked(Timestamps());
  connect(stamps, &QAction::toggled, this, &TReceiveView::SetTimestamps);
  return menu;
}

// ---- Finding --------------------------------------------------------------------------------

// The find bar under the rows: the text or hex bytes to find, Previous and
// Next (Enter and Shift+Enter too), and a line that says when nothing was
// found or the hex is not whole bytes. Escape closes it.
class TFindBar : public QWidget {
 public:
  explicit TFindBar(TReceiveView *view) : QWidget(view), view_(view) {
    setObjectName(QStringLiteral("FindBar"));
    setAutoFillBackground(true);
    auto *layout = new QHBoxLayout(this);
    layout->setContentsMargins(4, 2, 4, 2);
    field_ = new QLineEdit(this);
    field_->setObjectName(QStringLiteral("FindText"));
    field_->setAccessibleName(TReceiveView::tr("Find"));
    field_->setPlaceholderText(TReceiveView::tr("Find"));
    hex_ = new QCheckBox(TReceiveView::tr("He&x bytes"), this);
    hex_->setObjectName(QStringLiteral("FindHex"));
    auto *previous = new QToolButton(this);
    previous->setObjectName(QStringLiteral("FindPrevious"));
    previous->setText(TReceiveView::tr("&Previous"));
    auto *next = new QToolButton(this);
    next->setObjectName(QStringLiteral("FindNext"));
    next->setText(TReceiveView::tr("&Next"));
    auto *close = new QToolButton(this);
    close->setObjectName(QStringLiteral("FindClose"));
    close->setText(QStringLiteral("\u00D7"));
    close->setAccessibleName(TReceiveView::tr("Close find bar"));
    status_ = new QLabel(this);
    status_->setObjectName(QStringLiteral("FindStatus"));
    layout->addWidget(field_, 1);
    layout->addWidget(hex_);
    layout->addWidget(previous);
    layout->addWidget(next);
    layout->addWidget(status_);
    layout->addWidget(close);
    connect(next, &QToolButton::clicked, this, [this] { Find(false); });
    connect(previous, &QToolButton::clicked, this, [this] { Find(true); });
    // The filter sees Enter and F3 before the line edit handles them.
    field_->installEventFilter(this);
    connect(field_, &QLineEdit::textChanged, this, [this] {
      // A search in progress looks for the old text, so any edit ends it.
      CancelSearch();
      status_->clear();
    });
    connect(close, &QToolButton::clicked, this, &TFindBar::Close);
    // An interval of 0 fires once per turn of the event loop, which lets input and painting in
    // between two slices.
    slices_.setInterval(0);
    connect(&slices_, &QTimer::timeout, this, &TFindBar::Slice);
  }

  QLineEdit *Field() const { return field_; }
  QCheckBox *Hex() const { return hex_; }
  QString Status() const { return status_->text(); }

  // Finds the next match (Shift: the one before). Text over many rows is
  // looked for in slices between turns of the event loop, so the window
  // stays live; the status says "Searching..." meanwhile.
  bool Find(bool backwards) {
    CancelSearch();
    status_->clear();
    const QString what = field_->text();
    if (what.isEmpty()) return false;
    bool found = false;
    // Hex searches, and text searches over up to kSliceRows rows, are finished within this call. A
    // longer search returns false while it is still running; its result shows in the selection and
    // the status.
    if (!hex_->isChecked() && view_->store_.RowCount() > kSliceRows) {
      search_ = view_->StartTextSearch(what, backwards);
      // There is no search to run when the view is empty or the text holds a character outside
      // Latin-1.
      if (!search_) {
        status_->setText(TReceiveView::tr("Not found"));
        return false;
      }
      status_->setText(TReceiveView::tr("Searching..."));
      slices_.start();
      return false;
    }
    if (hex_->isChecked()) {
      const std::optional<QByteArray> bytes = TReceiveView::ParseHexBytes(what);
      if (!bytes) {
        status_->setText(TReceiveView::tr("Not hex bytes: %1").arg(what));
        return false;
      }
      found = view_->FindBytes(*bytes, backwards);
    } else {
      found = view_->FindText(what, backwards);
    }
    if (!found) status_->setText(TReceiveView::tr("Not found"));
    return found;
  }

  bool Searching() const { return search_.has_value(); }

  void Close() {
    CancelSearch();
    // Hidden before the layout call, which gives room to a bar that is not hidden; in this order
    // the viewport gets its full height back.
    hide();
    view_->LayOutFindBar();
    view_->setFocus();
  }

 protected:
  // In the field: Enter and F3 find the next match, with Shift the one
  // before.
  bool eventFilter(QObject *watched, QEvent *event) override {
    if (watched == field_ && event->type() == QEvent::KeyPress) {
      auto *key = static_cast<QKeyEvent *>(event);
      const bool shift = key->modifiers() & Qt::ShiftModifier;
      if (key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter) {
        Find(shift);
        // Returning true keeps the key from the line edit and from the widgets above it.
        return true;
      }
      if (key == QKeySequence::FindNext || key == QKeySequence::FindPrevious) {
        Find(key == QKeySequence::FindPrevious);
        return true;
      }
    }
    return QWidget::eventFilter(watched, event);
  }

  void keyPressEvent(QKeyEvent *event) override {
    // A key that the focused child ignores is passed on to its parent, so Escape pressed in the
    // field arrives here.
    if (event->key() == Qt::Key_Escape) {
      Close();
      return;
    }
    QWidget::keyPressEvent(event);
  }

 private:
  static constexpr size_t kSliceRows = 100000;  // a few ms of rows

  void Slice() {
    const int result = view_->ContinueTextSearch(*search_, kSliceRows);
    // Below zero means that rows are left and the timer goes on. For 1 the match is already
    // selected and the status is emptied; 0 ends as not found.
    if (result < 0) return;
    CancelSearch();
    status_->setText(result > 0 ? QString() : TReceiveView::tr("Not found"));
  }
  void CancelSearch() {
    // Timer and search end together: Slice dereferences search_, so the timer must not run without
    // one.
    slices_.stop();
    search_.reset();
  }

  TReceiveView *view_;
  QLineEdit *field_;
  QCheckBox *hex_;
  QLabel *status_;
  QTimer slices_;
  std::optional<TReceiveView::TextSearch> search_;
};

// nullptr until ShowFindBar has run for the first time; after that the bar is hidden and shown,
// not created again.
QWidget *TReceiveView::FindBar() const { return findBar_; }

void TReceiveView::ShowFindBar() {
  if (!findBar_) findBar_ = new TFindBar(this);
  findBar_->show();
  LayOutFindBar();
  if (HasSelection() && !findBar_->Hex()->isChecked()) {
    const RowColumn a = RowColumnOf(SelectionStart());
    const RowColumn b = RowColumnOf(SelectionEnd());
    // A selection within one row is offered as the text to find. One across rows is left out,
    // since the text search compares inside single rows and could not match a break.
    if (a.row == b.row) findBar_->Field()->setText(SelectedText());
  }
  findBar_->Field()->setFocus();
  findBar_->Field()->selectAll();
}

void TReceiveView::LayOutFindBar() {
  // isHidden() asks whether the bar itself was hidden; isVisible() would also be false while the
  // window is not yet shown, and the bar would get no room.
  const bool shown = findBar_ && !findBar_->isHidden();
  const int height = shown ? findBar_->sizeHint().height() : 0;
  setViewportMargins(0, 0, 0, height);
  if (shown) {
    // Read after the margins are set, so it is the viewport's reduced area; the bar goes into the
    // strip freed below it.
    const QRect v = viewport()->geometry();
    findBar_->setGeometry(v.left(), v.bottom() + 1, v.width(), height);
  }
  UpdateScrollBars();
}

// Reads two digits per byte, with blanks or commas allowed between bytes but not inside one.
// "0D0A" and "0d, 0a" both give two bytes, while "D A", an odd digit at the end and a text without
// digits give nullopt.
std::optional<QByteArray> TReceiveView::ParseHexBytes(const QString &text) {
  QByteArray bytes;
  // The first digit of a byte while it waits for its second, or -1 between bytes.
  int pending = -1;
  for (const QChar c : text) {
    if (c.isSpace() || c == u',') {
      if (pending >= 0) return std::nullopt;  // a byte is two digits
      continue;
    }
    const char16_t u = c.unicode();
    int digit = -1;
    if (u >= u'0' && u <= u'9') digit = u - u'0';
    if (u >= u'a' && u <= u'f') digit = u - u'a' + 10;
    if (u >= u'A' && u <= u'F') digit = u - u'A' + 10;
    if (digit < 0) return std::nullopt;
    if (pending < 0) {
      pending = digit;
    } else {
      bytes.append(static_cast<char>(pending << 4 | digit));
      pending = -1;
    }
  }
  if (pending >= 0 || bytes.isEmpty()) return std::nullopt;
  return bytes;
}

namespace {

// Folds A to Z alone, so accented Latin-1 letters match in their own case.
char FoldAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

// Runs the same search as the find bar's slices, with a row budget so large that it ends within
// one call.
bool TReceiveView::FindText(const QString &text, bool backwards) {
  std::optional<TextSearch> search = StartTextSearch(text, backwards);
  return search && ContinueTextSearch(*search, std::numeric_limits<size_t>::max()) > 0;
}

std::optional<TReceiveView::TextSearch> TReceiveView::StartTextSearch(const QString &text,
                                                                      bool backwards) const {
  const size_t rows = store_.RowCount();
  if (rows == 0 || text.isEmpty()) return std::nullopt;
  int outside = 0;
  const QByteArray latin1 = widgets::Latin1Of(text, &outside);
  if (outside != 0) return std::nullopt;  // no row holds a character outside Latin-1
  TextSearch search;
  search.needle.assign(latin1.constData(), static_cast<size_t>(latin1.size()));
  // Folding the needle once here leaves just the row's characters to fold during the search.
  for (char &c : search.needle) c = FoldAscii(c);
  // From the caret: after the selection going forwards, before it going
  // back; every row once, and the caret's row again at the end for what
  // lies on the other side of the caret.
  const RowColumn start = RowColumnOf(backwards ? SelectionStart() : SelectionEnd());
  const size_t m = search.needle.size();
  search.backwards = backwards;
  // The row count is fixed at the start, so rows that arrive during a sliced search do not shift
  // its way round.
  search.rows = rows;
  search.clears = clears_;
  search.startRow = static_cast<size_t>(start.row);
  // Columns here count within the row's own text: the prefix is taken off, and a caret inside the
  // prefix counts as column 0.
  search.caret = static_cast<size_t>(std::max<qsizetype>(0, start.column - prefix_));
  // The last start of a match that ends at the caret.
  search.caretLast = search.caret >= m ? search.caret - m + 1 : 0;
  return search;
}

// Returns 1 with the match selected, 0 when there is none and -1 when the budget is used up.
// search.step holds the progress, so the next call goes on at the row that was not yet looked at.
int TReceiveView::ContinueTextSearch(TextSearch &search, size_t rowBudget) {
  // Rows emptied since the search began: what it was looking for is gone.
  if (search.clears != clears_ || store_.RowCount() < search.rows) return 0;
  const std::string &needle = search.needle;
  const size_t m = needle.size();
  const size_t rows = search.rows;
  const bool backwards = search.backwards;
  widgets::RowStore::RowBuffer buffer;
  widgets::RowStore::Reader reader(store_);
  // Runs rows + 1 steps, because the caret's row is visited first and last. With 5 rows and a
  // start at row 3, going forwards visits 3, 4, 0, 1, 2, 3 and going back 3, 2, 1, 0, 4, 3.
  for (size_t looked = 0; search.step <= rows; ++search.step, ++looked) {
    if (looked == rowBudget) return -1;
    const size_t step = search.step;
    const size_t row =
        backwards ? (search.startRow + rows - step) % rows : (search.startRow + step) % rows;
    const std::string_view chars = reader.Row(row, buffer);
    // Shorter rows must be skipped before the subtraction below, which is unsigned and would wrap
    // to a huge number.
    if (chars.size() < m) continue;
    // Where a match may begin in this row: [low, high).
    size_t low = 0;
    size_t high = chars.size() - m + 1;
    if (!backwards) {
      // With the caret at column 10 the first step tries starts from 10 on, and the last step
      // tries 0 to 9 of the same row, so no start is tried twice.
      if (step == 0) low = search.caret;
      if (step == rows) high = std::min(high, search.caret);
    } else {
      // caretLast is one past the last start that still ends by the caret: for a needle of 3 and a
      // caret at 10 it is 8, so start 7 is the last one tried here. The final step takes the
      // starts from 8 on.
      if (step == 0) high = std::min(high, search.caretLast);
      if (step == rows) low = search.caretLast;
    }
    const auto matchesAt = [&](size_t at) {
      for (size_t i = 0; i < m; ++i)
        if (FoldAscii(chars[at + i]) != needle[i]) return false;
      return true;
    };
    std::optional<size_t> hit;
    if (!backwards) {
      for (size_t at = low; at < high && !hit; ++at)
        if (matchesAt(at)) hit = at;
    } else {
      // at runs one ahead of the start being tried, so the unsigned counter can stop at 0 without
      // going below it.
      for (size_t at = high; at > low && !hit; --at)
        if (matchesAt(at - 1)) hit = at - 1;
    }
    if (hit) {
      // The hit is an index into the row's own text, so the prefix is added to get a position in
      // the rows as shown.
      const qsizetype at =
          static_cast<qsizetype>(RowStartShown(row)) + prefix_ + static_cast<qsizetype>(*hit);
      SetSelection(at, at + static_cast<qsizetype>(m));
      EnsureVisible(at);
      return 1;
    }
  }
  return 0;
}

bool TReceiveView::FindBytes(const QByteArray &bytes, bool backwards) {
  const std::string_view needle(bytes.constData(), static_cast<size_t>(bytes.size()));
  if (needle.empty() || store_.ByteCount() == 0) return false;
  // The caret as a received byte's index: the first byte of the dump row it
  // is on, plus its hex entry or character.
  const auto byteAt = [this](qsizetype position) -> uint64_t {
    const RowColumn rc = RowColumnOf(position);
    const auto row = static_cast<size_t>(rc.row);
    const uint64_t first = store_.BytesBefore(row);
    if (!store_.IsDumpRow(row)) return first;
    const qsizetype column = rc.column - prefix_;
    // The characters at the end of a dump row stand one per byte, so their number is the row's
    // byte count.
    const auto count =
        static_cast<qsizetype>(store_.RowLength(row) - widgets::RowStore::kCharsColumn);
    // A byte's hex entry takes three columns. Rounding up puts a caret inside an entry at the next
    // byte: column 0 gives byte 0, columns 1 to 3 give byte 1 and column 4 gives byte 2. In the
    // character part a column is a byte.
    qsizetype index = column < static_cast<qsizetype>(widgets::RowStore::kCharsColumn)
                          ? (column + 2) / 3
                          : column - static_cast<qsizetype>(widgets::RowStore::kCharsColumn);
    index = std::clamp<qsizetype>(index, 0, count);
    return first + static_cast<uint64_t>(index);
  };
  int64_t hit = -1;
  if (!backwards) {
    // With a selection the search starts one byte after its first byte, so a match just found is
    // not found again but one that overlaps it is. Without a selection the caret's own byte
    // counts.
    const uint64_t from = HasSelection() ? byteAt(SelectionStart()) + 1 : byteAt(cursor_);
    hit = store_.FindBytes(needle, from, false);
    if (hit < 0) hit = store_.FindBytes(needle, 0, false);
  } else {
    const uint64_t from = byteAt(SelectionStart());
    hit = store_.FindBytes(needle, from, true);
    // A second try from the other end makes the search wrap round, as the one above does going
    // forwards.
    if (hit < 0) hit = store_.FindBytes(needle, store_.ByteCount(), true);
  }
  if (hit < 0) return false;
  // From the first byte's hex entry to the last one's two digits.
  const auto positionOf = [this](uint64_t index) {
    // Worked out for one byte at a time, because a match may begin in one dump row and end in
    // another.
    const size_t row = store_.RowOfByte(index);
    const auto inRow = static_cast<qsizetype>(index - store_.BytesBefore(row));
    return static_cast<qsizetype>(RowStartShown(row)) + prefix_ + 3 * inRow;
  };
  const auto first = static_cast<uint64_t>(hit);
  const qsizetype at = positionOf(first);
  // The 2 covers both digits of the last byte, so a match of a single byte selects two columns.
  SetSelection(at, positionOf(first + needle.size() - 1) + 2);
  EnsureVisible(at);
  return true;
}

// ---- Screen ---------------------------------------------------------------------------------

void TReceiveView::UpdateMetrics() {
  const QFontMetricsF metrics(font());
  // The width of "0" serves as the cell width for every character. It is held to at least 1, as
  // positions and columns are found by dividing by it.
  charWidth_ = std::max<qreal>(1, metrics.horizontalAdvance(QLatin1Char('0')));
  lineHeight_ = std::max(1, static_cast<int>(std::ceil(metrics.height())));
  ascent_ = static_cast<int>(std::ceil(metrics.ascent()));
  // Each character is drawn in its own cell from the font's glyphs; one the
  // font lacks (glyph 0) is drawn as a placeholder.
  rawFont_ = QRawFont::fromFont(font());
  // Latin-1 codes equal the first 256 Unicode code points, so the loop index is the character
  // itself. The table saves painting a font lookup per character.
  for (int c = 0; c < 256; ++c) {
    glyphs_[static_cast<size_t>(c)] = 0;
    if (DrawnAsPlaceholder(static_cast<unsigned char>(c)) || !rawFont_.isValid()) continue;
    const QChar ch(c);
    quint32 glyph = 0;
    int count = 1;
    if (rawFont_.glyphIndexesForChars(&ch, 1, &glyph, &count) && count == 1) {
      glyphs_[static_cast<size_t>(c)] = glyph;
    }
  }
}

void TReceiveView::UpdateScrollBars() {
  // setRange and setValue can send valueChanged; while this flag is set the handler leaves follow_
  // as it is.
  settingScroll_ = true;
  QScrollBar *v = verticalScrollBar();
  const int rows = LineCount();
  v->setRange(0, std::max(0, rows - VisibleRows()));
  v->setPageStep(VisibleRows());
  v->setSingleStep(1);
  // Needs the new range first. With 20 rows visible and 100 growing to 105, the maximum goes from
  // 80 to 85: a view that follows moves to 85, one at row 50 stays there.
  if (follow_) v->setValue(v->maximum());
  QScrollBar *h = horizontalScrollBar();
  // Uses the longest row in the whole store, not just those in view, so the horizontal range stays
  // the same while scrolling up and down.
  const int contentWidth =
      static_cast<int>(std::ceil(
          static_cast<qreal>(store_.MaxRowLength() + static_cast<size_t>(prefix_)) * charWidth_)) +
      2 * kMargin;
  h->setRange(0, std::max(0, contentWidth - viewport()->width()));
  h->setPageStep(viewport()->width());
  h->setSingleStep(std::max(1, static_cast<int>(charWidth_)));
  settingScroll_ = false;
  // Worked out again because a smaller range may have brought the view to its end, as when all
  // rows fit.
  follow_ = v->value() >= v->maximum();
}

// The vertical bar counts rows, so the offsets passed in are not pixels that could be shifted; the
// viewport is repainted as a whole.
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
  // With the margin of 4, a scroll value of 84 and cells of 8, this is (84 - 4) / 8 = 10: columns
  // to the left are not drawn, which keeps very long rows cheap.
  const auto firstColumn = static_cast<qsizetype>(
      std::max<qreal>(0, (horizontalScrollBar()->value() - kMargin)) / charWidth_);
  // Two more than fit, for the cells cut off at the left and right edges.
  const qsizetype columns = static_cast<qsizetype>(width / charWidth_) + 2;
  const qsizetype first = FirstVisibleRow();
  // One row more than VisibleRows(), for the row that is partly visible at the bottom.
  const qsizetype last = std::min<qsizetype>(LineCount(), first + VisibleRows() + 1);

  widgets::RowStore::RowBuffer buffer;
  std::string scratch;
  QList<quint32> glyphIndexes;
  QList<QPointF> positions;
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
    // A selected break is shown as one more cell, so a row of 5 characters selected with its break
    // gets 6 cells. The last row has no break to show.
    const qsizetype breakEnd = row + 1 < LineCount() ? length + 1 : length;
    if (s1 > s0 && s0 < breakEnd) {
      const qsizetype to = std::min(s1, breakEnd);
      painter.fillRect(QRectF(x0 + s0 * charWidth_, top, (to - s0) * charWidth_, lineHeight_),
                       highlight);
    }

    const qsizetype from = std::min(firstColumn, length);
    const qsizetype to = std::min(length, from + columns);
    if (from >= to) continue;
    // Three pieces: before, inside and after the selection; every character
    // in its own cell, so the columns stay aligned whatever the font does.
    const qsizetype cuts[4] = {from, std::clamp(s0, from, to), std::clamp(s1, from, to), to};
    for (int piece = 0; piece < 3; ++piece) {
      const qsizetype a = cuts[piece];
      const qsizetype b = cuts[piece + 1];
      if (a >= b) continue;
      const QColor pen = piece == 1 ? highlightedText : textColour;
      glyphIndexes.clear();
      positions.clear();
      for (qsizetype c = a; c < b; ++c) {
        const auto ch = static_cast<unsigned char>(chars[static_cast<size_t>(c)]);
        // The background, or the highlight, is already painted, so a blank needs no glyph.
        if (ch == ' ') continue;
        const quint32 glyph = glyphs_[ch];
        const qreal x = x0 + c * charWidth_;
        if (glyph == 0) {
          // A visible placeholder: a hollow box inside the cell.
          painter.setPen(pen);
          painter.setBrush(Qt::NoBrush);
          const qreal inset = std::max<qreal>(1, charWidth_ / 6);
          painter.drawRect(QRectF(x + inset, top + lineHeight_ / 4.0, charWidth_ - 2 * inset - 1,
                                  lineHeight_ / 2.0));
          continue;
        }
        glyphIndexes.push_back(glyph);
        positions.push_back(QPointF(x, baseline));
      }
      if (glyphIndexes.isEmpty()) continue;
      QGlyphRun run;
      // Glyph numbers are valid for one font alone, so the run has to use the same raw font that
      // filled glyphs_.
      run.setRawFont(rawFont_);
      run.setGlyphIndexes(glyphIndexes);
      run.setPositions(positions);
      painter.setPen(pen);
      painter.drawGlyphRun(QPointF(0, 0), run);
    }
  }

  // The caret shows while the view has the focus and nothing is selected, which is why the focus
  // handlers repaint.
  if (hasFocus() && !HasSelection()) {
    const QRect caret = CharacterRect(cursor_);
    painter.fillRect(QRect(caret.left(), caret.top(), 1, caret.height()), windowText);
  }
}

void TReceiveView::resizeEvent(QResizeEvent *event) {
  QAbstractScrollArea::resizeEvent(event);
  if (findBar_) LayOutFindBar();
  UpdateScrollBars();
}

void TReceiveView::showEvent(QShowEvent *event) {
  QAbstractScrollArea::showEvent(event);
  // Refreshes at once instead of waiting for the timer, so the first picture has scroll bars that
  // fit its size.
  Refresh();
}

void TReceiveView::changeEvent(QEvent *event) {
  QAbstractScrollArea::changeEvent(event);
  if (event->type() == QEvent::FontChange) {
    // Cell size and glyph table both come from the font and must be renewed before the scroll
    // bars, which are computed from them. Text positions count characters and stay valid.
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

bool TReceiveView::event(QEvent *event) {
  // Ctrl+F and F3 belong to the view while it has the focus.
  if (event->type() == QEvent::ShortcutOverride) {
    auto *key = static_cast<QKeyEvent *>(event);
    if (key == QKeySequence::Find || key == QKeySequence::FindNext ||
        key == QKeySequence::FindPrevious) {
      // Accepting the override makes Qt deliver the key to this view as an ordinary key press,
      // ahead of a shortcut elsewhere in the window with the same keys.
      event->accept();
      return true;
    }
  }
  return QAbstractScrollArea::event(event);
}

void TReceiveView::keyPressEvent(QKeyEvent *event) {
  if (event == QKeySequence::Find) {
    ShowFindBar();
    return;
  }
  if (event == QKeySequence::FindNext || event == QKeySequence::FindPrevious) {
    // Without a text to look for, Find Next and Find Previous open the bar so that one can be
    // entered.
    if (!findBar_ || findBar_->Field()->text().isEmpty()) {
      ShowFindBar();
    } else {
      findBar_->Find(event == QKeySequence::FindPrevious);
    }
    return;
  }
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
      // A break is one position, so Left at the start of a row goes to the end of the row above.
      // SetSelection clamps at both ends of the text.
      MoveCursor(cursor_ - 1, shift);
      return;
    case Qt::Key_Right:
      MoveCursor(cursor_ + 1, shift);
      return;
    case Qt::Key_Up:
      // The wanted column is not remembered: from column 30 to a row of 10 characters the caret
      // lands at 10, and it stays at 10 on the next, longer row.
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
  // Qt has no event for a triple click, so a press soon after a double click is taken as one.
  // Invalidating the timer makes a fourth quick press an ordinary click again.
  if (sinceDoubleClick_.isValid() &&
      sinceDoubleClick_.elapsed() < QApplication::doubleClickInterval()) {
    sinceDoubleClick_.invalidate();
    clickUnit_ = 2;
    SelectRowAt(position);
    return;
  }
  // The unit a drag extends by: 0 for characters, 1 for words and 2 for rows.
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
  // Moves count as a drag after a press inside the view and while the left button is still down.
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
  // One row per call: the first call comes from the mouse move and the following ones from the 50
  // ms timer.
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
  // Dragging backwards anchors at the far end of the clicked unit so that it stays selected. For a
  // word at 10 to 15, a drag to a word at 3 to 7 selects from 15 back to 3, and a drag to one at
  // 20 to 24 selects 10 to 24.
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
  // On platforms with a separate mouse selection, as X11 has, finished selections go there; the
  // ordinary clipboard is left alone.
  if (HasSelection() && clipboard->supportsSelection()) {
    clipboard->setText(SelectedText(), QClipboard::Selection);
  }
}

void TReceiveView::contextMenuEvent(QContextMenuEvent *event) {
  // The unique_ptr deletes the menu when exec() returns; as a mere child of the view it would live
  // on until the view is destroyed.
  std::unique_ptr<QMenu> menu(CreateContextMenu(this));
  menu->exec(event->globalPos());
}

// ---- As a text document ---------------------------------------------------------------------

QTextDocument *TReceiveView::document() const {
  // Built on first request and kept until rows are added or cleared or the columns change width.
  // The view owns it, so a pointer obtained earlier is invalid after such a change.
  if (document_) return document_.get();
  document_ = std::make_unique<QTextDocument>();
  QTextCursor cursor(document_.get());
  for (int row = 0; row < LineCount(); ++row) {
    // Fresh formats keep the block from taking over those of the row before it; the first row uses
    // the block a new document already has.
    if (row > 0) cursor.insertBlock(QTextBlockFormat(), QTextCharFormat());
    QTextCharFormat format;
    const QColor colour = RowColor(row);
    if (colour.isValid()) format.setForeground(colour);
    cursor.insertText(RowText(row), format);
  }
  return document_.get();
}

// Writes the length, then at most the first 256 bytes in quotes, so a large buffer stays readable;
// three dots after the closing quote mark a cut.
void PrintTo(const TReceivedData &data, std::ostream *out) {
  const std::string bytes = data.str();
  *out << bytes.size() << " bytes \"";
  for (const char c : bytes.substr(0, 256)) {
    const auto b = static_cast<unsigned char>(c);
    // Quote and backslash are written in hex like the bytes that cannot be printed, so they cannot
    // be taken for the closing quote or the start of an escape: CR appears as \x0D and a quote as
    // \x22.
    if (b >= 0x20 && b < 0x7F && c != '"' && c != '\\') {
      *out << c;
    } else {
      static constexpr char kHex[] = "0123456789ABCDEF";
      *out << "\\x" << kHex[b >> 4] << kHex[b & 0x0F];
    }
  }
  *out << (bytes.size() > 256 ? "\"..." : "\"");
}
