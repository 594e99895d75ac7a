#pragma once
// The coloured receive view of the transfer page: a fixed-pitch, unwrapped
// log to which lines are added at the end in the current colour.
//
// Built for volume: the rows live in a compact store of their own (their
// text, a small index entry and colour runs; see RowStore), adding a line
// costs the same whatever the view holds, and painting draws only the rows
// in sight. The store takes every line at once (Text(), LineCount() and the
// selection see it at once); the screen (scroll range, following the end,
// repaint) catches up at most once per display frame (~16 ms): the first
// line after a quiet period at the next turn of the event loop, later ones
// at the end of the frame. Flush() brings the screen up to date now.
//
// The view keeps itself scrolled to the end unless the user has scrolled up
// (also while hidden: it shows the end when shown). Text can be selected
// with the mouse (double click: a word, triple click: a row) and the keys
// (arrows, Home/End, Page Up/Down, Ctrl+Home/End, with Shift), copied
// (Ctrl+C) and selected whole (Ctrl+A); the context menu offers the same.
// The selection stays as visible without the focus as with it. The view
// takes no typed text. Screen readers read its text, caret and selection
// through Qt's accessible text interface.
//
// The context menu also saves what the view holds, as text (the rows as
// shown) or as the received bytes of its dump rows, and switches on and off
// columns in front of every row (all off at first): the time of day a dump
// row arrived (hh:mm:ss.mmm), the time since the owner last called
// SendStarted() (for each dump row that arrived after it), and the offset
// of the row's first byte in the transfer. Ctrl+F (or "Find...") opens a
// find bar under the rows: text, or hex bytes ("41 42") among the received
// bytes, found forwards or backwards from the caret and selected.
//
// A screen reader is told, once per frame, the rows added (at most the
// newest kMaxToldChars characters of whole rows: more could not be spoken)
// and the rows the accessible text no longer holds (more than
// kMaxToldChars of them as a reorder: the text is to be read again), so
// what it is told costs at most that much however fast bytes arrive.
//
// The accessible text is the view's text while it has at most
// AccessibleTextLimit() characters (2^31 - 1: an int counts them); past
// that it begins at the first row from which the rest fits, so a screen
// reader always has the newest rows, as the view follows the end.
#include <QAbstractScrollArea>
#include <QByteArray>
#include <QColor>
#include <QElapsedTimer>
#include <QRawFont>
#include <QString>
#include <QTimer>

#include <algorithm>
#include <array>
#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "widgets/rowstore.h"

class QAccessibleEvent;
class QMenu;
class QTextDocument;
class TFindBar;

class TReceiveView : public QAbstractScrollArea {
  Q_OBJECT
 public:
  static constexpr int kFrameMs = 16;
  static constexpr qsizetype kMaxToldChars = qsizetype{1} << 16;

  explicit TReceiveView(QWidget *parent = nullptr);
  ~TReceiveView() override;

  // Colour of the lines added from now on; an invalid colour
  // (widgets::clWindowText) means the palette's text colour.
  void SetTextColor(const QColor &color);
  QColor TextColor() const { return color_; }

  // Appends the text (Latin-1) as new rows at the end; CR LF, CR or LF
  // inside it start a new row. Characters of a QString outside Latin-1
  // show as '?'.
  void AddLine(const QByteArray &latin1Text);
  void AddLine(const QString &text);
  void AddLine(const char *latin1Text) { AddLine(QByteArray(latin1Text)); }
  // Appends the dump rows of one chunk of received bytes (8 a row, the
  // last row the rest), kept as the bytes themselves.
  void AddDump(std::span<const uint8_t> bytes);
  // The received bytes of the dump rows added since the last
  // SendStarted() (or since the view was made), and how many; a Clear()
  // empties the view but keeps them, as the bytes a send collects.
  std::string ReceivedBytes() const;
  uint64_t ReceivedByteCount() const { return keptBytes_ + store_.ByteCount(); }
  // Empties the view and drops the selection.
  void Clear();
  // Brings the screen up to date with the rows added (scroll range,
  // following the end, repaint) now instead of at the end of the frame.
  void Flush();
  // True while rows were added that the screen has not caught up with.
  bool HasPending() const { return pending_; }

  // Number of rows in the view (0 when nothing was added since Clear).
  int LineCount() const { return static_cast<int>(store_.RowCount()); }
  // All rows joined by '\n', characters as added.
  QString Text() const;
  QString toPlainText() const { return Text(); }
  QString RowText(int row) const;
  // The colour the row was added in (invalid: the palette's text colour).
  QColor RowColor(int row) const;

  // Selection and caret, as positions in Text() (0 to TextLength()).
  qsizetype TextLength() const { return static_cast<qsizetype>(store_.TextLength(prefix_)); }
  qsizetype CursorPosition() const { return cursor_; }
  void SetCursorPosition(qsizetype position, bool extendSelection = false);
  // Selects from anchor to cursor (either order); both are clamped.
  void SetSelection(qsizetype anchor, qsizetype cursor);
  bool HasSelection() const { return anchor_ != cursor_; }
  qsizetype SelectionStart() const { return std::min(anchor_, cursor_); }
  qsizetype SelectionEnd() const { return std::max(anchor_, cursor_); }
  QString SelectedText() const;
  // The text between two positions (clamped).
  QString TextBetween(qsizetype from, qsizetype to) const;
  void SelectAll();
  // Puts the selected text on the clipboard (nothing without a selection).
  void Copy() const;
  // The view's context menu, owned by the caller.
  QMenu *CreateContextMenu(QWidget *parent = nullptr);

  // Row and column of a text position, and back.
  struct RowColumn {
    qsizetype row;
    qsizetype column;
  };
  RowColumn RowColumnOf(qsizetype position) const;
  qsizetype PositionOf(qsizetype row, qsizetype column) const;
  // The rectangle (viewport coordinates) of the character at a position,
  // and the position nearest to a viewport point.
  QRect CharacterRect(qsizetype position) const;
  qsizetype PositionAt(const QPoint &point) const;
  // The word (or run of blanks) at a position, within its row.
  std::pair<qsizetype, qsizetype> WordAt(qsizetype position) const;
  // Scrolls so that the position is in sight.
  void EnsureVisible(qsizetype position);
  // First row in sight and how many rows fit.
  qsizetype FirstVisibleRow() const;
  int VisibleRows() const;

  // Rows added from now on are stamped with the time since this call; the
  // page calls it as each send starts.
  void SendStarted();
  // Whether each row is shown after a stamp column: "   12.345 " (seconds
  // since the send started) for a stamped dump row, blanks for other rows.
  // Text, positions and copies follow what is shown.
  void SetTimestamps(bool on);
  bool Timestamps() const { return stamps_; }
  static constexpr int kStampWidth = 11;
  // The time of day each dump row arrived, "hh:mm:ss.mmm " (local time;
  // blanks for other rows), in front of the stamp column.
  void SetAbsoluteTimes(bool on);
  bool AbsoluteTimes() const { return clock_; }
  static constexpr int kClockWidth = 13;
  // Each dump row's offset in its transfer: the position of its first byte
  // among the bytes received since SendStarted() (or since Clear() before
  // any send), "%10u: " in decimal as the verdict's "at byte N" (the colon
  // tells it from the hex entries); blanks for other rows. After the stamp
  // column.
  void SetOffsets(bool on);
  bool Offsets() const { return offsets_; }
  static constexpr int kOffsetWidth = 12;
  // Characters in front of every row (the columns switched on).
  int PrefixWidth() const { return prefix_; }

  // Finds the next (or previous) match of the text, or of the bytes, from
  // the caret (after the selection going forwards, before it going back),
  // wrapping round the end; selects it and returns true, or leaves the
  // selection and returns false. Text matches within one row, ignoring the
  // case of ASCII letters; bytes match among the received bytes in order,
  // also across rows, and select from the first byte's hex entry to the
  // last one's.
  bool FindText(const QString &text, bool backwards = false);
  bool FindBytes(const QByteArray &bytes, bool backwards = false);
  // Hex bytes as typed in the find bar ("41 42", "4142", "41,42"); nullopt
  // when the text is not whole hex bytes.
  static std::optional<QByteArray> ParseHexBytes(const QString &text);
  // Shows the find bar with the focus in its field. The bar (nullptr until
  // first shown) holds "FindText", "FindHex", "FindPrevious", "FindNext",
  // "FindStatus" and "FindClose".
  void ShowFindBar();
  QWidget *FindBar() const;

  // The accessible text's first character, as a position in Text(), and
  // its length limit (lower only to test the rule).
  qsizetype AccessibleTextBase() const;
  qsizetype AccessibleTextLimit() const { return accessLimit_; }
  void SetAccessibleTextLimit(qsizetype limit) { accessLimit_ = std::max<qsizetype>(1, limit); }
  // Also told every accessibility event the view sends (tests, benchmarks:
  // a listener where no screen reader runs); while set, events are made
  // even when no assistive tool listens.
  std::function<void(QAccessibleEvent *)> AccessibleEventSink;

  // Writes the rows as shown, each ended by CR LF (the dump's own line
  // end), or the received bytes of the dump rows in order, to a file; a
  // failure leaves an existing file as it was and returns false with a
  // message that names the file and gives the system's reason.
  bool SaveText(const QString &path, QString *error) const;
  bool SaveRawBytes(const QString &path, QString *error) const;
  // Asks for the file a save from the context menu writes to (an empty
  // result cancels); a file dialog unless replaced (tests).
  std::function<QString(const QString &caption, const QString &filter)> ChooseSaveFile;

  // Tab always moves the focus on, since the view takes no typed text; kept
  // for callers written against a text editor.
  void setTabChangesFocus(bool) {}

  // The rows as a text document, one block per row, a row's own colour as
  // its characters' foreground (rows in the palette's colour carry none).
  // Built when asked for and dropped at the next change; for readers
  // written against a text document (tests).
  QTextDocument *document() const;

 signals:
  void selectionChanged();
  void cursorPositionChanged();

 protected:
  void paintEvent(QPaintEvent *event) override;
  void resizeEvent(QResizeEvent *event) override;
  void showEvent(QShowEvent *event) override;
  void changeEvent(QEvent *event) override;
  void keyPressEvent(QKeyEvent *event) override;
  void mousePressEvent(QMouseEvent *event) override;
  void mouseMoveEvent(QMouseEvent *event) override;
  void mouseReleaseEvent(QMouseEvent *event) override;
  void mouseDoubleClickEvent(QMouseEvent *event) override;
  void contextMenuEvent(QContextMenuEvent *event) override;
  void focusInEvent(QFocusEvent *event) override;
  void focusOutEvent(QFocusEvent *event) override;
  void scrollContentsBy(int dx, int dy) override;
  bool event(QEvent *event) override;

 private:
  friend class TFindBar;
  void AppendRows(const QByteArray &latin1Text);
  void ScheduleRefresh();
  void Refresh();
  void UpdateScrollBars();
  void UpdateMetrics();
  void MoveCursor(qsizetype position, bool extendSelection);
  void Changed();
  void SelectWordAt(qsizetype position);
  void SelectRowAt(qsizetype position);
  void DragTo(const QPoint &point);
  void NotifyAccessibleInsert();
  // A text search that can run in slices (the find bar's, over many rows).
  struct TextSearch {
    std::string needle;  // ASCII letters folded to lower case
    bool backwards = false;
    size_t rows = 0;  // the rows there were when it began
    uint64_t clears = 0;
    size_t startRow = 0;
    size_t caret = 0;      // the caret's column in its row's own text
    size_t caretLast = 0;  // the last start of a match ending at the caret
    size_t step = 0;       // rows looked at so far
  };
  std::optional<TextSearch> StartTextSearch(const QString &text, bool backwards) const;
  // Looks at up to rowBudget more rows: 1 found (and selected), 0 not
  // found, -1 not done yet.
  int ContinueTextSearch(TextSearch &search, size_t rowBudget);
  bool Listened() const;
  void Tell(QAccessibleEvent *event) const;
  void SetColumns(bool clock, bool stamps, bool offsets);
  void LayOutFindBar();
  // Where a send started: its first row, the received bytes before that row
  // in the store and in the transfer, and its time of day (ms).
  struct SendMark {
    size_t firstRow;
    uint64_t storeBytes;
    uint64_t transferBytes;
    int64_t msOfDay;
  };
  const SendMark *SendOf(size_t row) const;
  // A row as shown: its stamp column (when shown) and its text; points into
  // the store, `buffer` or `scratch`.
  std::string_view ShownRow(size_t row, widgets::RowStore::RowBuffer &buffer,
                            std::string &scratch) const;
  uint64_t RowStartShown(size_t row) const { return store_.RowStart(row, prefix_); }
  qsizetype RowLengthShown(size_t row) const {
    return static_cast<qsizetype>(store_.RowLength(row)) + prefix_;
  }
  void SaveFromMenu(bool raw);

  widgets::RowStore store_;
  QColor color_;
  QElapsedTimer sendClock_;
  std::vector<SendMark> sends_;
  uint64_t sendBytes_ = 0;  // received since the last SendStarted
  // Received bytes of the send that a Clear took out of the view.
  std::vector<widgets::RowStore::BytePage> kept_;
  uint64_t keptBytes_ = 0;
  int64_t sendMsOfDay_ = 0;
  int prefix_ = 0;  // the width of the columns shown
  bool clock_ = false;
  bool stamps_ = false;
  bool offsets_ = false;
  TFindBar *findBar_ = nullptr;
  qsizetype accessLimit_ = 0x7FFFFFFF;
  qsizetype accessBase_ = 0;
  uint64_t clears_ = 0;  // the accessible text's start the screen reader was told of
  bool pending_ = false;
  QElapsedTimer sinceRefresh_;
  QTimer refreshTimer_;
  bool follow_ = true;
  bool settingScroll_ = false;
  qsizetype anchor_ = 0;
  qsizetype cursor_ = 0;
  qsizetype notifiedLength_ = 0;  // text length the screen reader was told of
  // Mouse selection: the press position and the unit a double or triple
  // click selected, so that a drag extends by words or rows.
  bool dragging_ = false;
  int clickUnit_ = 0;  // 0 characters, 1 words, 2 rows
  qsizetype unitStart_ = 0;
  qsizetype unitEnd_ = 0;
  QElapsedTimer sinceDoubleClick_;
  QTimer dragScroll_;
  QPoint dragPoint_;
  qreal charWidth_ = 8;
  int lineHeight_ = 16;
  int ascent_ = 12;
  QRawFont rawFont_;
  std::array<quint32, 256> glyphs_{};  // 0: drawn as a placeholder
  mutable std::unique_ptr<QTextDocument> document_;
};

// The received bytes a receive view holds (see ReceivedBytes), read through
// the owner's pointer to the view: a field that names the received data
// without keeping a copy of it.
class TReceivedData {
 public:
  explicit TReceivedData(TReceiveView *const *view) : view_(view) {}
  size_t size() const { return *view_ ? static_cast<size_t>((*view_)->ReceivedByteCount()) : 0; }
  bool empty() const { return size() == 0; }
  std::string str() const { return *view_ ? (*view_)->ReceivedBytes() : std::string(); }
  operator std::string() const { return str(); }
  friend bool operator==(const TReceivedData &data, std::string_view bytes) {
    return data.size() == bytes.size() && data.str() == bytes;
  }
  friend void PrintTo(const TReceivedData &data, std::ostream *out);

 private:
  TReceiveView *const *view_;
};
