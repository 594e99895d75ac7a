/*
 * Checks the scrolling view of received data and the row store of the same library, by driving
 * their public calls, keys, mouse, context menu and accessible interface. The random test applies
 * each step both to the view and to a plain Model, then ExpectSame compares the two, so an error
 * shows up at the step that caused it. The store tests do the same with a vector of strings as the
 * reference. DumpOf and DumpRowsOf build the expected dump layout independently of the code under
 * test, and AddDump feeds raw bytes in. Rows are stored at once but shown later, so tests that
 * look at scroll bars or pixels call Flush or let the event loop run first.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <QAccessible>
#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QFile>
#include <QFileInfo>
#include <QFontMetrics>
#include <QImage>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QRegularExpression>
#include <QScrollBar>
#include <QTemporaryDir>
#include <QTest>
#include <QTextBlock>
#include <QTextDocument>
#include <QTime>
#include <QToolButton>

#include <algorithm>
#include <limits>
#include <memory>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "widgets/colors.h"
#include "widgets/messages.h"
#include "widgets/receiveview.h"
#include "widgets/rowstore.h"

namespace {

// Sends the press straight to the widget and returns once it has been handled, so the caller can
// check the result on the next line. No window focus is needed, and no key release follows.
void Key(QWidget &w, int key, Qt::KeyboardModifiers mods = Qt::NoModifier,
         const QString &text = QString()) {
  QKeyEvent press(QEvent::KeyPress, key, mods, text);
  QApplication::sendEvent(&w, &press);
}

// What the view should hold, written out plainly: rows with their colour,
// the whole text joined by '\n', a caret and an anchor in it.
struct Model {
  struct Row {
    QString text;
    QColor colour;
  };
  std::vector<Row> rows;
  // Starts as an invalid QColor, which is also what the view is expected to report for rows added
  // before any SetTextColor.
  QColor colour;
  // Positions in text(), from 0 to length() inclusive. The selection lies between them in either
  // order, and equal values mean that nothing is selected.
  qsizetype cursor = 0, anchor = 0;

  // Splits at CR LF, a lone CR or a lone LF, and pushes what is left as a last row even when it is
  // empty. So "a\r\n" gives "a" and "", and empty input still adds one empty row. Caret and anchor
  // stay put, because an append is not expected to move them.
  void add(const QByteArray &bytes) {
    QString row;
    for (qsizetype i = 0; i < bytes.size(); ++i) {
      const char c = bytes[i];
      if (c == '\r' || c == '\n') {
        rows.push_back({row, colour});
        row.clear();
        // Steps over the LF of a CR LF pair, which would otherwise count as a second break and add
        // an empty row.
        if (c == '\r' && i + 1 < bytes.size() && bytes[i + 1] == '\n') ++i;
      } else {
        // The unsigned cast keeps bytes from 0x80 up at the same character code where char is
        // signed, so 0xFF becomes U+00FF.
        row.append(QChar(static_cast<unsigned char>(c)));
      }
    }
    rows.push_back({row, colour});
  }
  // No break follows the last row. A model without rows and one with a single empty row therefore
  // give the same text, and just the row count tells them apart.
  QString text() const {
    QStringList all;
    for (const Row &r : rows) all << r.text;
    return all.join(u'\n');
  }
  qsizetype length() const { return text().size(); }
  // Adds one for the break after each earlier row: with rows "ab" and "c", row 1 starts at 3.
  qsizetype rowStart(size_t row) const {
    qsizetype at = 0;
    for (size_t i = 0; i < row; ++i) at += rows[i].text.size() + 1;
    return at;
  }
  // The position of a line break belongs to the row it ends: in "ab\nc", position 2 is row 0,
  // column 2, and position 3 is row 1, column 0. Without rows it returns row 0, which must not be
  // used as an index then.
  std::pair<size_t, qsizetype> rowColumn(qsizetype position) const {
    size_t row = 0;
    while (row + 1 < rows.size() && rowStart(row + 1) <= position) ++row;
    return {row, position - rowStart(row)};
  }
  // The row must exist, but the column may be too large and is cut to the row's end. Callers use
  // that for moves into a shorter row and for the End key.
  qsizetype position(size_t row, qsizetype column) const {
    return rowStart(row) + std::clamp<qsizetype>(column, 0, rows[row].text.size());
  }
  QString selected() const {
    return text().mid(std::min(cursor, anchor), std::abs(cursor - anchor));
  }
  // Clamping makes a step past either end harmless. Without Shift the anchor joins the caret, so a
  // plain Left with a selection goes one character from the caret, not to the selection's edge.
  void move(qsizetype to, bool shift) {
    cursor = std::clamp<qsizetype>(to, 0, length());
    if (!shift) anchor = cursor;
  }
};

// A row in the received-data dump layout, its characters the bytes or dots.
std::string DumpRow(std::mt19937 &rng) {
  const size_t r = 1 + rng() % 8;
  std::string hex, chars;
  for (size_t i = 0; i < r; ++i) {
    const auto b = static_cast<unsigned char>(rng());
    hex += "0123456789ABCDEF"[b >> 4];
    hex += "0123456789ABCDEF"[b & 15];
    hex += ' ';
    // A printable byte also turns into a dot about one time in four. Such a row has the outline of
    // a dump row while its characters disagree with its hex, and it still has to read back exactly
    // as given.
    chars += b < 0x20 || rng() % 4 == 0 ? '.' : static_cast<char>(b);
  }
  return hex + std::string(25 - 3 * r, ' ') + chars;
}

// Dump texts (rows joined by CR LF) or any bytes, CR and LF among them.
QByteArray RandomText(std::mt19937 &rng) {
  QByteArray text;
  if (rng() % 3 == 0) {
    // One to four rows with breaks between them and none after the last, so a dump text does not
    // end in an extra empty row.
    for (int rows = 1 + static_cast<int>(rng() % 4); rows > 0; --rows) {
      text += QByteArray::fromStdString(DumpRow(rng)) + (rows > 1 ? "\r\n" : "");
    }
    return text;
  }
  // Zero is possible, so appending empty text is exercised too.
  const int n = static_cast<int>(rng() % 40);
  for (int i = 0; i < n; ++i) {
    switch (rng() % 12) {
      case 0:
        text += "\r\n";
        break;
      case 1:
        text += rng() % 2 ? '\r' : '\n';
        break;
      default:
        text += static_cast<char>(rng() % 256);  // every byte value, breaks included
    }
  }
  return text;
}

// The ASSERT macros leave just this function when they fail, so the caller has to wrap the call in
// ASSERT_NO_FATAL_FAILURE to stop as well. The history lists the operations so far, to show how a
// mismatch came about.
void ExpectSame(TReceiveView &view, const Model &m, const std::string &history) {
  ASSERT_EQ(view.LineCount(), static_cast<int>(m.rows.size())) << history;
  ASSERT_EQ(view.Text(), m.text()) << history;
  ASSERT_EQ(view.TextLength(), m.length()) << history;
  for (size_t i = 0; i < m.rows.size(); ++i) {
    ASSERT_EQ(view.RowText(static_cast<int>(i)), m.rows[i].text) << "row " << i << history;
    ASSERT_EQ(view.RowColor(static_cast<int>(i)), m.rows[i].colour) << "row " << i << history;
  }
  ASSERT_EQ(view.CursorPosition(), m.cursor) << history;
  // The start is the lower end, whichever way the selection was made.
  ASSERT_EQ(view.SelectionStart(), std::min(m.cursor, m.anchor)) << history;
  ASSERT_EQ(view.SelectedText(), m.selected()) << history;

  // The accessible text says the same as the view.
  QAccessibleInterface *a = QAccessible::queryAccessibleInterface(&view);
  ASSERT_NE(a, nullptr);
  QAccessibleTextInterface *t = a->textInterface();
  ASSERT_NE(t, nullptr);
  ASSERT_EQ(t->characterCount(), m.length()) << history;
  ASSERT_EQ(t->text(0, t->characterCount()), m.text()) << history;
  ASSERT_EQ(t->cursorPosition(), m.cursor) << history;
  ASSERT_EQ(t->selectionCount(), m.cursor != m.anchor ? 1 : 0) << history;
  if (m.cursor != m.anchor) {
    int start = -1, end = -1;
    t->selection(0, &start, &end);
    // Compares the text between the reported ends, so a wrong offset shows even if the selection
    // count is right.
    ASSERT_EQ(t->text(start, end), m.selected()) << history;
  }
  // With no rows, rowColumn still answers row 0, and reading m.rows[0] would be out of bounds.
  if (!m.rows.empty()) {
    // The line at the caret, with its line break.
    const auto [row, column] = m.rowColumn(m.cursor);
    int start = -1, end = -1;
    const QString line =
        t->textAtOffset(static_cast<int>(m.cursor), QAccessible::LineBoundary, &start, &end);
    const QString expected = m.rows[row].text + (row + 1 < m.rows.size() ? "\n" : "");
    ASSERT_EQ(line, expected) << history;
    ASSERT_EQ(start, m.rowStart(row)) << history;
  }
}

TEST(ReceiveView, RandomAppendsSelectionsAndCopiesFollowTheReferenceModel) {
  // The fixed seed repeats the same steps on each run, so a failure can be reproduced.
  std::mt19937 rng(20261230);
  const QColor colours[] = {widgets::clWindowText, widgets::clRed, widgets::clGreen};
  for (int round = 0; round < 12; ++round) {
    TReceiveView view;
    view.resize(320, 160);
    view.show();
    Model m;
    std::string history;
    for (int step = 0; step < 120; ++step) {
      const unsigned op = rng() % 14;
      const bool shift = rng() % 2 == 0;
      const Qt::KeyboardModifiers mods = shift ? Qt::ShiftModifier : Qt::NoModifier;
      // Recorded before the operation runs, so that a failure inside the switch also names it.
      history += " " + std::to_string(op);
      switch (op) {
        case 0:
        case 1:
        case 2:
        case 3: {
          const QByteArray text = RandomText(rng);
          view.AddLine(text);
          m.add(text);
          break;
        }
        case 4: {
          const QColor c = colours[rng() % 3];
          view.SetTextColor(c);
          // Rows already added keep their colour; the new one applies from the next append on.
          m.colour = c;
          break;
        }
        case 5: {
          // Draws up to two past the end, so the view has to clamp. With a length of 10 the values
          // run from 0 to 12, and 11 and 12 must act as 10. The first argument is the anchor, the
          // second the caret.
          const qsizetype a = static_cast<qsizetype>(rng() % (m.length() + 3));
          const qsizetype c = static_cast<qsizetype>(rng() % (m.length() + 3));
          view.SetSelection(a, c);
          m.anchor = std::min(a, m.length());
          m.cursor = std::min(c, m.length());
          break;
        }
        case 6:
          Key(view, Qt::Key_Left, mods);
          m.move(m.cursor - 1, shift);
          break;
        case 7:
          Key(view, Qt::Key_Right, mods);
          m.move(m.cursor + 1, shift);
          break;
        case 8: {
          // Without rows there is nothing to move between, and the row found below could not be
          // used as an index.
          if (m.rows.empty()) break;
          const auto [row, column] = m.rowColumn(m.cursor);
          if (rng() % 2) {
            Key(view, Qt::Key_Up, mods);
            // The column comes from the caret as it is now, not from an earlier, longer row: going
            // up from column 9 into a row of 4 lands on 4, and the next step starts from 4. On the
            // first row nothing moves, so a selection stays even without Shift.
            if (row > 0) m.move(m.position(row - 1, column), shift);
          } else {
            Key(view, Qt::Key_Down, mods);
            if (row + 1 < m.rows.size()) m.move(m.position(row + 1, column), shift);
          }
          break;
        }
        case 9: {
          const bool ctrl = rng() % 2;
          // Stands in for rowColumn when there are no rows; the moves below then go to 0 or to the
          // length, which is 0 too.
          const auto [row, column] =
              m.rows.empty() ? std::pair<size_t, qsizetype>{0, 0} : m.rowColumn(m.cursor);
          const Qt::KeyboardModifiers all = mods | (ctrl ? Qt::ControlModifier : Qt::NoModifier);
          if (rng() % 2) {
            Key(view, Qt::Key_Home, all);
            m.move(ctrl || m.rows.empty() ? 0 : m.position(row, 0), shift);
          } else {
            Key(view, Qt::Key_End, all);
            // The whole text's length is at least as large as any column, so position() cuts it to
            // the end of this row.
            m.move(ctrl || m.rows.empty() ? m.length() : m.position(row, m.length()), shift);
          }
          break;
        }
        case 10:
          Key(view, Qt::Key_A, Qt::ControlModifier);
          m.anchor = 0;
          m.cursor = m.length();
          break;
        case 11: {
          // Puts a known text on the clipboard, so that a copy without a selection can be seen to
          // leave it alone.
          QGuiApplication::clipboard()->setText(QStringLiteral("before"));
          Key(view, Qt::Key_C, Qt::ControlModifier);
          const QString expected = m.cursor != m.anchor ? m.selected() : QStringLiteral("before");
          ASSERT_EQ(QGuiApplication::clipboard()->text(), expected) << history;
          break;
        }
        case 12: {
          // Through the accessible interface, as a screen reader selects.
          QAccessibleTextInterface *t =
              QAccessible::queryAccessibleInterface(&view)->textInterface();
          // Stays within 0 to the length, both included. The first offset may be larger than the
          // second; the view must then keep the caret at the lower end.
          const int a = static_cast<int>(rng() % (m.length() + 1));
          const int c = static_cast<int>(rng() % (m.length() + 1));
          t->setSelection(0, a, c);
          m.anchor = a;
          m.cursor = c;
          break;
        }
        case 13:
          // One in eight of these steps empties the view, so that text can build up in between.
          // The model's colour is kept, since emptying does not reset the colour for later rows.
          if (rng() % 8 == 0) {
            view.Clear();
            m.rows.clear();
            m.cursor = m.anchor = 0;
          }
          break;
      }
      // Typing changes nothing.
      Key(view, Qt::Key_X, Qt::NoModifier, QStringLiteral("x"));
      ASSERT_NO_FATAL_FAILURE(ExpectSame(view, m, history));
    }
    // Readers written against a text document see the same rows.
    const QTextDocument *doc = view.document();
    // A QTextDocument has one block even when it is empty, hence the minimum of 1.
    ASSERT_EQ(doc->blockCount(), std::max<int>(1, static_cast<int>(m.rows.size())));
    int i = 0;
    // The test for rows skips that lone block of an empty document, for which the model has no row
    // to compare.
    for (QTextBlock b = doc->begin(); b.isValid() && !m.rows.empty(); b = b.next(), ++i) {
      ASSERT_EQ(b.text(), m.rows[static_cast<size_t>(i)].text);
      // An empty block has no fragment, so there is no character format to read a colour from.
      if (!b.text().isEmpty()) {
        const QTextCharFormat f = b.begin().fragment().charFormat();
        // A format without a foreground stands for the default colour, which the model holds as an
        // invalid QColor.
        const QColor c =
            f.hasProperty(QTextFormat::ForegroundBrush) ? f.foreground().color() : QColor();
        ASSERT_EQ(c, m.rows[static_cast<size_t>(i)].colour) << "row " << i;
      }
    }
  }
}

TEST(RowStore, EveryRowReadsBackAsAppendedAcrossPages) {
  std::mt19937 rng(7);
  widgets::RowStore store;
  std::string whole;
  std::vector<std::string> rows;
  // About 3 MiB: dump rows (kept as bytes), the same with one character
  // changed (most of them no longer in the layout), text rows of varied
  // length, and one row longer than a page.
  for (int i = 0; whole.size() < (3u << 20); ++i) {
    std::string row;
    // Row 40 is forced to the long case, so the row that outgrows a page comes after ordinary rows
    // and is followed by more of them.
    switch (i == 40 ? 3 : rng() % 4) {
      case 0:
        row = DumpRow(rng);
        break;
      case 1:
        row = DumpRow(rng);
        // Some of the picks, such as '0', 'F' or a space, may happen to fit the place they land on
        // and leave a valid dump row. The store has to return the exact text in either case.
        row[rng() % row.size()] = "a.x 0F\xff"[rng() % 7];
        break;
      case 2:
        // The length runs from 0 to 4999, so empty rows turn up here as well.
        row.assign(rng() % 5000, '\0');
        for (char &c : row) c = static_cast<char>('a' + rng() % 26);
        break;
      case 3:
        row.assign(i == 40 ? (3u << 19) : rng() % 40, 'w');
        break;
    }
    store.Append(row, i % 3 == 0 ? widgets::RowStore::kWindowText : 0xFFFF0000);
    // Asks whether there are rows, not whether there is text: after an empty first row a break is
    // still due.
    if (!rows.empty()) whole += '\n';
    whole += row;
    rows.push_back(std::move(row));
  }
  ASSERT_EQ(store.RowCount(), rows.size());
  ASSERT_EQ(store.TextLength(), whole.size());
  uint64_t start = 0;
  widgets::RowStore::RowBuffer buffer;
  for (size_t i = 0; i < rows.size(); ++i) {
    ASSERT_EQ(store.Row(i, buffer), rows[i]) << i;
    ASSERT_EQ(store.RowLength(i), rows[i].size()) << i;
    // A row kept as its bytes gives them back.
    char bytes[8];
    const size_t n = store.RowBytes(i, bytes);
    // Zero means the row is not kept as bytes, which this test accepts for text that merely
    // resembles a dump row.
    if (n != 0) {
      // The hex of n bytes takes 3n - 1 characters, because toHex puts the separator between bytes
      // and not after the last: "41 42" is 5 characters for 2 bytes.
      ASSERT_EQ(QByteArray(bytes, static_cast<qsizetype>(n)).toHex(' ').toUpper(),
                QByteArray::fromStdString(rows[i].substr(0, 3 * n - 1)))
          << i;
    }
    ASSERT_EQ(store.RowStart(i), start) << i;
    ASSERT_EQ(store.RowAt(start + rows[i].size()), i) << i;  // its line break
    ASSERT_EQ(store.ColourOf(i), i % 3 == 0 ? widgets::RowStore::kWindowText : 0xFFFF0000) << i;
    // One more for the line break, so start is where the next row begins.
    start += rows[i].size() + 1;
  }
  // Positions anywhere, also counted with a prefix in front of every row.
  for (int k = 0; k < 2000; ++k) {
    const uint64_t extra = k % 2 ? 11 : 0;
    const size_t row = rng() % rows.size();
    // Covers the prefix, the row and its break: a row of 4 characters with a prefix of 11 has 16
    // offsets, 0 to 15, and all of them must lead back to the same row.
    const uint64_t at = store.RowStart(row, extra) + rng() % (rows[row].size() + extra + 1);
    ASSERT_EQ(store.RowAt(at, extra), row) << at;
  }
  EXPECT_EQ(store.TextLength(11), whole.size() + 11 * rows.size());
  store.Clear();
  EXPECT_EQ(store.RowCount(), 0u);
  EXPECT_EQ(store.TextLength(), 0u);
  // The store has to be usable again after Clear, with numbering from row 0.
  store.Append("again", widgets::RowStore::kWindowText);
  EXPECT_EQ(store.Row(0, buffer), "again");
}

// The dump text of some bytes, laid out as the transfer page lays it out.
QByteArray DumpOf(const QByteArray &bytes) {
  QByteArray text;
  for (qsizetype at = 0; at < bytes.size(); at += 8) {
    const QByteArray row = bytes.mid(at, 8);
    QByteArray hex, chars;
    for (const char c : row) {
      const auto b = static_cast<unsigned char>(c);
      hex += QByteArray(1, c).toHex().toUpper() + ' ';
      chars += b < 0x20 ? '.' : c;
    }
    if (at != 0) text += "\r\n";
    text += hex + QByteArray(25 - hex.size(), ' ') + chars;
  }
  return text;
}

// Received bytes, added as the transfer page adds them.
void AddDump(TReceiveView &view, const QByteArray &bytes) {
  view.AddDump(std::span(reinterpret_cast<const uint8_t *>(bytes.constData()),
                         static_cast<size_t>(bytes.size())));
}

QByteArray AllByteValues() {
  QByteArray bytes;
  for (int i = 0; i < 256; ++i) bytes.append(static_cast<char>(i));
  return bytes;
}

QByteArray ReadAll(const QString &path) {
  QFile file(path);
  // A missing file gives a marker instead of empty data, so a save that wrote nothing cannot pass
  // as an empty file.
  if (!file.open(QIODevice::ReadOnly)) return "unreadable";
  return file.readAll();
}

TEST(ReceiveView, SavesTheTextAsShownAndTheReceivedBytes) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  TReceiveView view;
  const QByteArray received = AllByteValues() + "tail";
  // 100 bytes fill twelve rows and leave a row of four. The remaining 160 start a new row, so a
  // save has to join the bytes over a short row in the middle.
  AddDump(view, received.left(100));
  view.SetTextColor(widgets::clGreen);
  view.AddLine("Received 100 bytes successfully.");
  view.SetTextColor(widgets::clWindowText);
  AddDump(view, received.mid(100));
  view.SetTextColor(widgets::clRed);
  // The second row looks like hex data but arrives as text, so the raw save must leave it out.
  view.AddLine("Dumping buffer content:\r\n00 09 0A AB FF 10 00 7F 0D ");

  QString error;
  const QString text = dir.filePath("received.txt");
  ASSERT_TRUE(view.SaveText(text, &error)) << error.toStdString();
  QByteArray rows;
  // The saved text ends each row with CR LF, the last one too, unlike Text(), which joins with a
  // single LF and ends without one.
  for (int i = 0; i < view.LineCount(); ++i) rows += view.RowText(i).toLatin1() + "\r\n";
  EXPECT_EQ(ReadAll(text), rows);
  EXPECT_TRUE(ReadAll(text).startsWith(DumpOf(received.left(100)) + "\r\n"));

  // Only the dump rows' bytes, every value exactly as received.
  const QString raw = dir.filePath("received.bin");
  ASSERT_TRUE(view.SaveRawBytes(raw, &error)) << error.toStdString();
  EXPECT_EQ(ReadAll(raw), received);

  // Through the context menu, with the file chosen.
  const QString chosen = dir.filePath("chosen.bin");
  // Answers in place of the file dialog, so triggering the entry runs through without a user.
  view.ChooseSaveFile = [&](const QString &, const QString &) { return chosen; };
  std::unique_ptr<QMenu> menu(view.CreateContextMenu());
  // Entries are found by their exact label, mnemonic and dots included. If the label changes,
  // nothing is triggered and the file comparison below fails.
  for (QAction *a : menu->actions())
    if (a->text() == QStringLiteral("Save as &Raw Bytes...")) a->trigger();
  EXPECT_EQ(ReadAll(chosen), received);
}

// "Save as Text" and "Save as Raw Bytes" never turn a FIFO or a device node
// into a regular file; a link to a regular file is followed and stays.
TEST(ReceiveView, SavesRefuseAFifoOrADeviceAndFollowALink) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  TReceiveView view;
  const uint8_t abc[] = {'a', 'b', 'c'};
  view.AddDump(abc);
  const QString fifo = dir.filePath("fifo");
  // Opening a FIFO for writing blocks until a reader comes, and there is none here. A save that
  // simply opened the path would hang instead of returning an error.
  ASSERT_EQ(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
  for (const QString &path : {fifo, QStringLiteral("/dev/null")}) {
    SCOPED_TRACE(path.toStdString());
    QString error;
    EXPECT_FALSE(view.SaveText(path, &error));
    EXPECT_TRUE(error.contains(path) && error.contains("not a regular file"))
        << error.toStdString();
    EXPECT_FALSE(view.SaveRawBytes(path, &error));
  }
  EXPECT_TRUE(QFileInfo(fifo).exists() && !QFileInfo(fifo).isFile());
  EXPECT_FALSE(QFileInfo("/dev/null").isFile());

  const QString target = dir.filePath("target.bin");
  const QString link = dir.filePath("link.bin");
  {
    // The inner scope closes the file, so the old content is on disk before the view saves over
    // it.
    QFile old(target);
    ASSERT_TRUE(old.open(QIODevice::WriteOnly));
    old.write("old");
  }
  ASSERT_TRUE(QFile::link(target, link));
  QString error;
  ASSERT_TRUE(view.SaveRawBytes(link, &error)) << error.toStdString();
  EXPECT_TRUE(QFileInfo(link).isSymLink());
  EXPECT_EQ(ReadAll(target), QByteArray("abc"));
}

TEST(ReceiveView, AFailedSaveNamesTheFileAndTheSystemsReason) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  TReceiveView view;
  view.AddLine(DumpOf("abc"));
  struct Case {
    QString path;
    const char *reason;
  };
  const QString missing = dir.filePath("no/such/folder/out.txt");
  const Case cases[] = {{missing, "No such file or directory"}, {dir.path(), ""}};
  for (const Case &c : cases) {
    QString error;
    EXPECT_FALSE(view.SaveText(c.path, &error)) << c.path.toStdString();
    EXPECT_TRUE(error.contains(c.path)) << error.toStdString();
    EXPECT_TRUE(error.contains(QString::fromLatin1(c.reason))) << error.toStdString();
    EXPECT_GT(error.size(), c.path.size() + 20) << error.toStdString();  // a reason follows
  }
  // The menu shows the error; a cancelled choice writes nothing.
  std::vector<QString> shown;
  // Collects the messages that would otherwise go to the user, and keeps the earlier sink to put
  // back. The lambda refers to the local vector, so it must not stay installed beyond this test.
  const widgets::MessageSink previous = widgets::SetMessageSink(
      [&](QWidget *, widgets::MessageKind, const QString &text) { shown.push_back(text); });
  QString chosen = missing;
  // Captures the path by reference, so clearing it below makes the second trigger see a cancelled
  // choice.
  view.ChooseSaveFile = [&](const QString &, const QString &) { return chosen; };
  std::unique_ptr<QMenu> menu(view.CreateContextMenu());
  QAction *save = nullptr;
  for (QAction *a : menu->actions())
    if (a->text() == QStringLiteral("Save as &Text...")) save = a;
  ASSERT_NE(save, nullptr);
  save->trigger();
  chosen.clear();
  save->trigger();
  widgets::SetMessageSink(previous);
  // One message from the failed save and none from the cancelled one.
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_TRUE(shown[0].contains(missing));
}

TEST(ReceiveView, TimeStampsPrefixTheDumpRowsOfASendWhenSwitchedOn) {
  TReceiveView view;
  AddDump(view, "before");  // arrived before any send: no stamp
  view.SendStarted();
  // 22 bytes make rows of 8, 8 and 6, which are rows 1 to 3 of the view; row 0 came before the
  // send, and row 4 is text.
  AddDump(view, "first row and a second");
  view.SetTextColor(widgets::clGreen);
  view.AddLine("Received 22 bytes successfully.");
  const QString plain = view.Text();
  EXPECT_FALSE(view.Timestamps());  // off at first

  std::unique_ptr<QMenu> menu(view.CreateContextMenu());
  QAction *stamps = nullptr;
  // Keeps the last checkable entry of the menu, which has to be the one for timestamps. Adding
  // another checkable entry behind it would make this test trigger the wrong one.
  for (QAction *a : menu->actions())
    if (a->isCheckable()) stamps = a;
  ASSERT_NE(stamps, nullptr);
  EXPECT_FALSE(stamps->isChecked());
  stamps->trigger();
  ASSERT_TRUE(view.Timestamps());

  const QString blank(TReceiveView::kStampWidth, u' ');
  // Right-aligned seconds with three decimals and one space after them, such as "  0.012 ".
  const QRegularExpression stamp(QStringLiteral("^ *\\d+\\.\\d{3} $"));
  const QStringList before = plain.split(u'\n');
  ASSERT_EQ(view.LineCount(), before.size());
  for (int i = 0; i < view.LineCount(); ++i) {
    const QString row = view.RowText(i);
    EXPECT_EQ(row.mid(TReceiveView::kStampWidth), before[i]) << i;
    const QString prefix = row.left(TReceiveView::kStampWidth);
    const bool stamped = i >= 1 && i <= 3;  // the send's three dump rows
    if (stamped) {
      EXPECT_TRUE(stamp.match(prefix).hasMatch()) << prefix.toStdString();
    } else {
      EXPECT_EQ(prefix, blank) << i;
    }
  }
  // What is shown is what is read, selected and copied.
  EXPECT_EQ(view.Text().split(u'\n').size(), view.LineCount());
  // The prefix counts as text in each row, blank or not, so the length grows by the prefix width
  // times the number of rows.
  EXPECT_EQ(view.TextLength(), plain.size() + view.LineCount() * TReceiveView::kStampWidth);
  view.SelectAll();
  EXPECT_EQ(view.SelectedText(), view.Text());
  QAccessibleTextInterface *t = QAccessible::queryAccessibleInterface(&view)->textInterface();
  EXPECT_EQ(t->text(0, t->characterCount()), view.Text());

  // Switching off must give back the very same text, so the prefix may not become part of the
  // stored rows.
  view.SetTimestamps(false);
  EXPECT_EQ(view.Text(), plain);
}

TEST(ReceiveView, LinesTakeTheColourCurrentWhenAddedAndArePaintedInIt) {
  TReceiveView view;
  view.resize(400, 200);
  view.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&view));
  // Counts pixels that match the colour exactly; blended edge pixels do not count. It renders the
  // viewport as it stands, so rows just added have to be flushed first.
  auto count = [&](const QColor &colour) {
    const QImage image = view.viewport()->grab().toImage();
    int n = 0;
    for (int y = 0; y < image.height(); ++y)
      for (int x = 0; x < image.width(); ++x)
        if (image.pixelColor(x, y).rgb() == colour.rgb()) ++n;
    return n;
  };
  view.AddLine(QByteArray("41 42  AB"));
  view.Flush();
  EXPECT_EQ(count(widgets::clRed), 0);
  view.SetTextColor(widgets::clRed);
  view.AddLine("ERROR: Time Out !");
  view.SetTextColor(widgets::clWindowText);
  // Becomes rows 2 and 3, after the red row 1, to show that the colour goes back to the default
  // for later rows.
  view.AddLine(QByteArray("43 \r\n44"));
  view.Flush();
  // The default colour is reported as an invalid QColor rather than as the palette's actual text
  // colour.
  EXPECT_EQ(view.RowColor(0), QColor());
  EXPECT_EQ(view.RowColor(1), widgets::clRed);
  EXPECT_EQ(view.RowColor(3), QColor());
  EXPECT_GT(count(widgets::clRed), 0);

  // A selection is painted in the highlight colour, focused or not.
  const QColor highlight = view.palette().color(QPalette::Active, QPalette::Highlight);
  EXPECT_EQ(count(highlight), 0);
  view.SelectAll();
  EXPECT_GT(count(highlight), 0);
}

TEST(ReceiveView, RowsReachTheScreenThroughTheEventLoopWithinAFrame) {
  TReceiveView view;
  view.resize(300, 200);
  view.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&view));
  view.AddLine(QByteArray("first"));
  EXPECT_EQ(view.LineCount(), 1);  // the store has it at once
  EXPECT_TRUE(view.HasPending());
  QTRY_VERIFY(!view.HasPending());  // no Flush: the event loop shows it
  for (int i = 0; i < 500; ++i) view.AddLine(QByteArray("burst"));
  // No events have been processed since the loop, so the whole burst is still waiting for one
  // update.
  EXPECT_TRUE(view.HasPending());
  QTRY_VERIFY(!view.HasPending());
  // The bar counts in rows: with 12 rows visible, 1 + 500 rows give a maximum of 489.
  EXPECT_EQ(view.verticalScrollBar()->maximum(), 501 - view.VisibleRows());
}

TEST(ReceiveView, FollowsTheEndUnlessScrolledUp) {
  TReceiveView view;
  view.resize(300, 200);
  view.show();
  for (int i = 0; i < 500; ++i) view.AddLine(QByteArray("row"));
  view.Flush();
  QScrollBar *bar = view.verticalScrollBar();
  ASSERT_GT(bar->maximum(), 0);
  EXPECT_EQ(bar->value(), bar->maximum());
  for (int i = 0; i < 100; ++i) view.AddLine(QByteArray("more"));
  view.Flush();
  EXPECT_EQ(bar->value(), bar->maximum());
  EXPECT_EQ(view.FirstVisibleRow() + view.VisibleRows(), 600);  // the last row in sight

  // Any place short of the maximum counts as scrolled up, and new rows must then leave the value
  // alone.
  bar->setValue(10);
  for (int i = 0; i < 100; ++i) view.AddLine(QByteArray("while scrolled up"));
  view.Flush();
  EXPECT_EQ(bar->value(), 10);

  // Back at the end, it follows again; so does an emptied view.
  bar->setValue(bar->maximum());
  for (int i = 0; i < 100; ++i) view.AddLine(QByteArray("following again"));
  view.Flush();
  EXPECT_EQ(bar->value(), bar->maximum());
  // Scrolled up on purpose before the Clear: emptying has to bring back following the end,
  // whatever the bar's place was.
  bar->setValue(0);
  view.Clear();
  for (int i = 0; i < 100; ++i) view.AddLine(QByteArray("after clear"));
  view.Flush();
  EXPECT_EQ(bar->value(), bar->maximum());
}

TEST(ReceiveView, LinesAddedWhileHiddenShowAtTheEnd) {
  QWidget page;
  page.resize(300, 200);
  // Owned by the page through Qt's parent relation, so it must not be deleted here.
  auto *view = new TReceiveView(&page);
  view->setGeometry(0, 0, 300, 200);
  for (int i = 0; i < 400; ++i) view->AddLine(QByteArray("hidden"));
  view->Flush();
  page.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&page));
  QScrollBar *bar = view->verticalScrollBar();
  // The range depends on the viewport's real height, which may settle just after the page is
  // shown, so the check repeats while events run.
  QTRY_VERIFY(bar->maximum() > 0);
  EXPECT_EQ(bar->value(), bar->maximum());
  // The last row is the one at the bottom of the viewport.
  const qsizetype bottom = view->PositionAt(QPoint(5, view->viewport()->height() - 8));
  EXPECT_EQ(view->RowColumnOf(bottom).row, 399);
}

TEST(ReceiveView, MouseSelectsCharactersWordsAndRows) {
  TReceiveView view;
  view.resize(400, 200);
  view.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&view));
  view.AddLine(QByteArray("41 42 43 44 45 46 47 48  ABCDEFGH\r\n49 4A  IJ"));
  view.Flush();
  QWidget *port = view.viewport();
  // Column 3 of row 0 is where "42" begins, and column 2 of row 1 is just behind "49". Clicking
  // one pixel inside a cell's left edge puts the caret before that character, so the selection
  // ends in front of the target cell.
  const QRect a = view.CharacterRect(view.PositionOf(0, 3));
  const QRect b = view.CharacterRect(view.PositionOf(1, 2));
  QTest::mousePress(port, Qt::LeftButton, Qt::NoModifier, a.topLeft() + QPoint(1, 2));
  QTest::mouseMove(port, b.topLeft() + QPoint(1, 2));
  QTest::mouseRelease(port, Qt::LeftButton, Qt::NoModifier, b.topLeft() + QPoint(1, 2));
  EXPECT_EQ(view.SelectedText(), QStringLiteral("42 43 44 45 46 47 48  ABCDEFGH\n49"));

  // Column 28 is the D: the characters start at column 25. The word has to stop at the padding
  // before it and at the row's end after it.
  QTest::mouseDClick(port, Qt::LeftButton, Qt::NoModifier,
                     view.CharacterRect(view.PositionOf(0, 28)).center());
  EXPECT_EQ(view.SelectedText(), QStringLiteral("ABCDEFGH"));
  // A third click selects the row and its line break.
  QTest::mousePress(port, Qt::LeftButton, Qt::NoModifier,
                    view.CharacterRect(view.PositionOf(0, 28)).center());
  EXPECT_EQ(view.SelectedText(), QStringLiteral("41 42 43 44 45 46 47 48  ABCDEFGH\n"));
}

TEST(ReceiveView, ContextMenuCopiesAndSelectsAll) {
  TReceiveView view;
  view.AddLine(QByteArray("one\r\ntwo"));
  std::unique_ptr<QMenu> menu(view.CreateContextMenu());
  const QList<QAction *> actions = menu->actions();
  auto find = [&](const QString &text) -> QAction * {
    for (QAction *a : actions)
      if (a->text() == text) return a;
    return nullptr;
  };
  QAction *copy = find(QStringLiteral("&Copy"));
  QAction *all = find(QStringLiteral("Select &All"));
  ASSERT_NE(copy, nullptr);
  ASSERT_NE(all, nullptr);
  EXPECT_FALSE(copy->isEnabled());  // nothing selected yet
  all->trigger();
  EXPECT_EQ(view.SelectedText(), QStringLiteral("one\ntwo"));
  // A new menu is needed because the first was made without a selection. Replacing it deletes the
  // old one, so the action pointers found above must not be used from here on.
  menu.reset(view.CreateContextMenu());
  for (QAction *a : menu->actions())
    if (a->text() == QStringLiteral("&Copy")) {
      EXPECT_TRUE(a->isEnabled());
      a->trigger();
    }
  EXPECT_EQ(QGuiApplication::clipboard()->text(), QStringLiteral("one\ntwo"));
}

TEST(ReceiveView, ClearEmptiesTheViewAndDropsTheSelection) {
  TReceiveView view;
  view.AddLine(QByteArray("one"));
  view.SelectAll();
  view.Clear();
  EXPECT_EQ(view.LineCount(), 0);
  EXPECT_FALSE(view.HasSelection());
  EXPECT_TRUE(view.toPlainText().isEmpty());
  EXPECT_TRUE(view.document()->isEmpty());
  // The first row after a Clear must not carry a break from the rows that are gone.
  view.AddLine(QByteArray("three"));
  EXPECT_EQ(view.toPlainText(), QStringLiteral("three"));
}

TEST(ReceiveView, ShowsAFixedPitchUnwrappedLogThatTakesNoTypedText) {
  TReceiveView view;
  // Compares narrow and wide glyphs: the dump's columns line up just as long as all these advances
  // are equal.
  const QFontMetrics metrics(view.font());
  EXPECT_EQ(metrics.horizontalAdvance(QLatin1Char('i')),
            metrics.horizontalAdvance(QLatin1Char('W')));
  EXPECT_EQ(metrics.horizontalAdvance(QLatin1Char('.')),
            metrics.horizontalAdvance(QLatin1Char('0')));
  EXPECT_EQ(view.font().pixelSize(), 13);
  EXPECT_EQ(view.verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOn);
  EXPECT_EQ(view.horizontalScrollBarPolicy(), Qt::ScrollBarAlwaysOn);
  // A long row scrolls sideways instead of wrapping.
  view.resize(200, 100);
  // 300 characters in a view 200 pixels wide overflow even at one pixel each.
  view.AddLine(QByteArray(300, 'w'));
  view.Flush();
  EXPECT_EQ(view.LineCount(), 1);
  EXPECT_GT(view.horizontalScrollBar()->maximum(), 0);
  // Enter is taken (it presses no default button) and adds nothing.
  QKeyEvent enter(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier, QStringLiteral("\r"));
  QApplication::sendEvent(&view, &enter);
  EXPECT_TRUE(enter.isAccepted());
  EXPECT_EQ(view.LineCount(), 1);

  QAccessibleInterface *a = QAccessible::queryAccessibleInterface(&view);
  ASSERT_NE(a, nullptr);
  view.setAccessibleName(QStringLiteral("USB: received data"));
  EXPECT_EQ(a->text(QAccessible::Name), QStringLiteral("USB: received data"));
  EXPECT_EQ(a->role(), QAccessible::EditableText);
  EXPECT_TRUE(a->state().readOnly);
  EXPECT_EQ(a->text(QAccessible::Value), view.Text());
}

// ---- Received bytes kept as bytes ----------------------------------------------------------

// The rows the dump layout gives a chunk of bytes (each chunk starts a row).
std::vector<std::string> DumpRowsOf(const std::string &bytes) {
  std::vector<std::string> rows;
  const QByteArray text = DumpOf(QByteArray::fromStdString(bytes));
  for (const QByteArray &row : text.split('\n')) {
    rows.push_back(row.endsWith('\r') ? row.chopped(1).toStdString() : row.toStdString());
  }
  return rows;
}

TEST(RowStore, DumpChunksAndTextRowsReadBackAcrossPagesWithTheirBytes) {
  std::mt19937 rng(27);
  widgets::RowStore store;
  std::vector<std::string> rows;
  std::vector<bool> dump;
  std::string received;
  std::vector<uint64_t> bytesBefore;
  // About 3 MiB of received bytes in chunks of 1 to 300 (a dump page holds
  // 1 MiB), text rows between some of them.
  while (received.size() < (3u << 20)) {
    if (rng() % 50 == 0) {
      std::string text(rng() % 80, 'x');
      for (char &c : text) c = static_cast<char>(rng());
      // Break characters are replaced, so that what goes in as one row is also one row in the
      // reference.
      for (char &c : text)
        if (c == '\r' || c == '\n') c = '.';
      store.Append(text, widgets::RowStore::kWindowText);
      rows.push_back(text);
      dump.push_back(false);
      // A text row holds no received bytes, so its count is simply what arrived before it.
      bytesBefore.push_back(received.size());
      continue;
    }
    // Half of the chunks have 1 to 7 bytes and the others up to 300, so rows with fewer than eight
    // bytes turn up often and not just at the end of long runs.
    std::string chunk(1 + rng() % (rng() % 2 ? 7 : 300), '\0');
    for (char &c : chunk) c = static_cast<char>(rng());
    store.AppendDump(std::span(reinterpret_cast<const uint8_t *>(chunk.data()), chunk.size()),
                     0xFF00FF00);
    const std::vector<std::string> chunkRows = DumpRowsOf(chunk);
    for (size_t i = 0; i < chunkRows.size(); ++i) {
      rows.push_back(chunkRows[i]);
      dump.push_back(true);
      // Within a chunk just the last row can be short, so row i starts 8 * i bytes into it: a
      // chunk of 20 has rows at 0, 8 and 16.
      bytesBefore.push_back(received.size() + 8 * i);
    }
    received += chunk;
  }
  ASSERT_EQ(store.RowCount(), rows.size());
  ASSERT_EQ(store.ByteCount(), received.size());
  uint64_t start = 0;
  widgets::RowStore::RowBuffer buffer;
  std::string bytes;
  for (size_t i = 0; i < rows.size(); ++i) {
    ASSERT_EQ(store.Row(i, buffer), rows[i]) << i;
    ASSERT_EQ(store.RowLength(i), rows[i].size()) << i;
    ASSERT_EQ(store.IsDumpRow(i), dump[i]) << i;
    ASSERT_EQ(store.RowStart(i), start) << i;
    ASSERT_EQ(store.BytesBefore(i), bytesBefore[i]) << i;
    char row[8];
    const size_t n = store.RowBytes(i, row);
    if (dump[i] && n != 0) {
      // The last byte of a row is the edge case: one further belongs to the next dump row.
      ASSERT_EQ(store.RowOfByte(bytesBefore[i] + n - 1), i) << i;
    }
    bytes.append(row, n);
    start += rows[i].size() + 1;
  }
  // Holds just if text rows contributed nothing and no dump row lost or gained a byte.
  EXPECT_EQ(bytes, received);
  // The loop has added a break after the last row as well, which the text does not have.
  EXPECT_EQ(store.TextLength(), start - 1);

  // Byte sequences found where a plain search finds them, also across
  // rows, chunks and pages, forwards and backwards.
  for (int k = 0; k < 60; ++k) {
    // The first four needles start at bytes 1048574 to 1048577, around the 1 MiB mark where a page
    // ends. The others start at least seven bytes before the end, so up to five bytes fit.
    const size_t at = k < 4 ? (size_t{1} << 20) - 2 + k : rng() % (received.size() - 6);
    const std::string needle = received.substr(at, 1 + rng() % 5);
    const uint64_t from = rng() % received.size();
    const size_t forward = received.find(needle, from);
    EXPECT_EQ(store.FindBytes(needle, from, false),
              forward == std::string::npos ? -1 : static_cast<int64_t>(forward))
        << at;
    // A forward search may match at the start position itself, a backward one has to begin before
    // it. From 0 there is nothing before, and from - 1 would wrap round to the largest value.
    const size_t back = from == 0 ? std::string::npos : received.rfind(needle, from - 1);
    EXPECT_EQ(store.FindBytes(needle, from, true),
              back == std::string::npos ? -1 : static_cast<int64_t>(back))
        << at;
  }
  EXPECT_EQ(store.FindBytes(std::string(1, '\0') + "never" + "\xFF\xFE", 0, false), -1);
}

TEST(ReceiveView, KeepsTheBytesOfEachChunkInDumpRowsAndGivesThemBack) {
  TReceiveView view;
  AddDump(view, "ABCDEFGHI");
  view.AddLine("between");
  AddDump(view, "xyz");
  ASSERT_EQ(view.LineCount(), 4);
  EXPECT_EQ(view.RowText(0), QStringLiteral("41 42 43 44 45 46 47 48  ABCDEFGH"));
  // Two hex digits and 23 spaces reach column 25, where the character stands, even in a row of one
  // byte.
  EXPECT_EQ(view.RowText(1), QStringLiteral("49") + QString(23, u' ') + u'I');
  EXPECT_EQ(view.RowText(3), QStringLiteral("78 79 7A") + QString(17, u' ') + "xyz");
  EXPECT_EQ(view.ReceivedBytes(), "ABCDEFGHIxyz");
  EXPECT_EQ(view.ReceivedByteCount(), 12u);
  // A field that names the received data reads it from the view.
  TReceiveView *pointer = &view;
  // Bound to the pointer variable and not to a snapshot: the same object is expected to show bytes
  // that arrive later and to become empty when a send starts.
  const TReceivedData data(&pointer);
  EXPECT_EQ(data, "ABCDEFGHIxyz");
  EXPECT_EQ(data.size(), 12u);
  // Text that looks like a dump row stays text: only AddDump adds bytes.
  view.AddLine("41 42 43");
  EXPECT_EQ(data.size(), 12u);
  // Emptying the view keeps the bytes received; the next send drops them.
  view.Clear();
  EXPECT_EQ(view.LineCount(), 0);
  AddDump(view, "!");
  EXPECT_EQ(data, "ABCDEFGHIxyz!");
  view.Clear();
  EXPECT_EQ(data, "ABCDEFGHIxyz!");
  view.SendStarted();
  EXPECT_TRUE(data.empty());
  AddDump(view, "new");
  EXPECT_EQ(data, "new");
  // A null view pointer must read as no data.
  TReceiveView *none = nullptr;
  EXPECT_TRUE(TReceivedData(&none).empty());
}

TEST(ReceiveView, TheAsciiColumnHoldsEveryByteFromDelOnAsItsOwnCharacter) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  TReceiveView view;
  view.resize(420, 120);
  view.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&view));
  const QByteArray bytes("\x41\x7F\x80\x9F\xFF\x1F\x20\x41", 8);
  AddDump(view, bytes);
  view.Flush();
  const QString chars = QStringLiteral("A") + QChar(0x7F) + QChar(0x80) + QChar(0x9F) +
                        QChar(0xFF) + u'.' + u' ' + u'A';
  const QString row = QStringLiteral("41 7F 80 9F FF 1F 20 41  ") + chars;
  EXPECT_EQ(view.RowText(0), row);
  // Copied, saved as text and read by a screen reader alike.
  view.SelectAll();
  view.Copy();
  EXPECT_EQ(QGuiApplication::clipboard()->text(), row);
  QString error;
  const QString path = dir.filePath("row.txt");
  ASSERT_TRUE(view.SaveText(path, &error)) << error.toStdString();
  EXPECT_EQ(ReadAll(path), row.toLatin1() + "\r\n");
  QAccessibleTextInterface *t = QAccessible::queryAccessibleInterface(&view)->textInterface();
  // The characters start at column 25, so eight of them end at 33.
  EXPECT_EQ(t->text(25, 33), chars);
  // Drops the selection made for the copy; its highlight would differ from the base colour and
  // count as ink below.
  view.SetSelection(0, 0);

  // Painted: each character in its own cell of the fixed pitch, a byte
  // without a glyph as a visible mark inside its cell, so the two A's
  // look alike though four such bytes stand between them.
  const QImage image = view.viewport()->grab().toImage();
  const QColor base = view.palette().color(QPalette::Base);
  const QRect first = view.CharacterRect(25);
  // The box around a cell's ink, relative to the cell (empty: no ink).
  const auto inkIn = [&](const QRect &cell) {
    QRect box;
    for (int y = cell.top(); y <= cell.bottom(); ++y)
      for (int x = cell.left(); x <= cell.right(); ++x)
        if (image.pixelColor(x, y).rgb() != base.rgb()) {
          box |= QRect(x - cell.left(), y - cell.top(), 1, 1);
        }
    return box;
  };
  for (int column = 25; column < 33; ++column) {
    const QRect cell = view.CharacterRect(column);
    EXPECT_EQ(cell.top(), first.top());
    // Column 31 is 25 + 6, the space, and the one cell that must stay empty. Bytes such as 0x7F
    // and 0x80 need a visible mark.
    const bool blank = column == 31;
    EXPECT_EQ(inkIn(cell).isEmpty(), blank) << "column " << column;
  }
  // The same glyph at the same place in its cell (within the pixel a
  // fractional pitch may round to).
  const QRect a1 = inkIn(view.CharacterRect(25));
  const QRect a2 = inkIn(view.CharacterRect(32));
  EXPECT_LE(std::abs(a1.left() - a2.left()), 1);
  EXPECT_LE(std::abs(a1.right() - a2.right()), 1);
  EXPECT_EQ(a1.top(), a2.top());
  EXPECT_EQ(a1.bottom(), a2.bottom());
  // Nothing spills out of the row's last cell.
  const QRect after = view.CharacterRect(33).adjusted(2, 0, 20, 0);
  EXPECT_TRUE(inkIn(after).isEmpty());
}

TEST(ReceiveView, EachLinesColourIsItsFgColorTextAttribute) {
  TReceiveView view;
  AddDump(view, "received");
  view.SetTextColor(widgets::clGreen);
  view.AddLine("Received 8 bytes successfully.");
  view.SetTextColor(widgets::clRed);
  view.AddLine("ERROR: Time Out !");
  QAccessibleTextInterface *t = QAccessible::queryAccessibleInterface(&view)->textInterface();
  ASSERT_NE(t, nullptr);
  // A row without a colour of its own reports the palette's text colour, not an empty attribute.
  const QColor text = view.palette().color(QPalette::Text);
  const auto rgb = [](const QColor &c) {
    return QStringLiteral("fg-color:%1,%2,%3;").arg(c.red()).arg(c.green()).arg(c.blue());
  };
  struct Case {
    int offset;
    QString attributes;
    int start, end;
  };
  // Row 0 has 33 characters, so row 1 starts at 34; with its 30 characters and the break, row 2
  // starts at 65.
  const int row1 = view.RowText(0).size() + 1;
  const int row2 = row1 + view.RowText(1).size() + 1;
  const int length = static_cast<int>(view.TextLength());
  const Case cases[] = {
      {0, rgb(text), 0, row1},
      {row1 - 1, rgb(text), 0, row1},  // its line break belongs to it
      {row1, rgb(widgets::clGreen), row1, row2},
      {row2 + 3, rgb(widgets::clRed), row2, length},
      {length, rgb(widgets::clRed), row2, length},
  };
  for (const Case &c : cases) {
    // Starts from a value that is neither an offset nor the -1 of a refusal, so an output left
    // untouched is noticed.
    int start = -2, end = -2;
    EXPECT_EQ(t->attributes(c.offset, &start, &end), c.attributes) << c.offset;
    EXPECT_EQ(start, c.start) << c.offset;
    EXPECT_EQ(end, c.end) << c.offset;
  }
  int start = 0, end = 0;
  // The end of the text still answers for the last row, but one past it gives no attributes and a
  // start of -1.
  EXPECT_EQ(t->attributes(length + 1, &start, &end), QString());
  EXPECT_EQ(start, -1);
}

// Accessibility events, as a screen reader would be told of them.
struct Told {
  QString inserted, removed;
  // Offset of the latest insertion alone, while the texts of several events are joined.
  int insertedAt = -1;
  int insertions = 0;
};
void Record(Told *told, QAccessibleEvent *event) {
  // The type is checked before each cast, because the sink passes all kinds of event through the
  // base class.
  if (event->type() == QAccessible::TextInserted) {
    auto *e = static_cast<QAccessibleTextInsertEvent *>(event);
    told->inserted += e->textInserted();
    told->insertedAt = e->changePosition();
    ++told->insertions;
  } else if (event->type() == QAccessible::TextRemoved) {
    told->removed += static_cast<QAccessibleTextRemoveEvent *>(event)->textRemoved();
  }
}

TEST(ReceiveView, AccessibleTextPastItsLimitHoldsTheNewestRowsAndIsToldOnlyWhatChanged) {
  TReceiveView view;
  view.SetAccessibleTextLimit(100);
  QAccessibleTextInterface *t = QAccessible::queryAccessibleInterface(&view)->textInterface();
  Told record;
  view.AccessibleEventSink = [&record](QAccessibleEvent *event) { Record(&record, event); };

  AddDump(view, "0123456789");  // two rows, 33 + 1 + 27 characters
  view.Flush();
  EXPECT_EQ(view.AccessibleTextBase(), 0);
  EXPECT_EQ(t->characterCount(), view.TextLength());
  EXPECT_EQ(record.inserted, view.Text());
  record = Told();

  // Past the limit: from the first row on which the rest fits.
  view.AddLine("a line of text");
  // Makes 61 + 1 + 14 + 1 + 33 = 110 characters, over the limit of 100. Without row 0 and its
  // break 76 remain, so the accessible text starts at 34.
  AddDump(view, "abcdefgh");
  view.Flush();
  const QString all = view.Text();
  ASSERT_GT(all.size(), 100);
  const qsizetype base = view.AccessibleTextBase();
  EXPECT_EQ(view.RowColumnOf(base).column, 0);
  EXPECT_LE(all.size() - base, 100);
  // Starting one row earlier would already exceed the limit, so no more rows were dropped than
  // needed.
  EXPECT_GT(all.size() - view.PositionOf(view.RowColumnOf(base).row - 1, 0), 100);
  EXPECT_EQ(t->characterCount(), all.size() - base);
  EXPECT_EQ(t->text(0, t->characterCount()), all.mid(base));
  // Offsets count from there: the caret, the selection and a line.
  view.SetSelection(base + 2, base + 5);
  int start = -1, end = -1;
  t->selection(0, &start, &end);
  EXPECT_EQ(start, 2);
  EXPECT_EQ(end, 5);
  EXPECT_EQ(t->cursorPosition(), 5);
  EXPECT_EQ(t->textAtOffset(0, QAccessible::LineBoundary, &start, &end),
            view.RowText(static_cast<int>(view.RowColumnOf(base).row)) + u'\n');
  EXPECT_EQ(start, 0);
  t->setSelection(0, 0, 3);
  EXPECT_EQ(view.SelectionStart(), base);
  // Told: the rows added, and the rows that left the accessible text.
  EXPECT_EQ(record.insertions, 1);
  // Begins with the line break that joins the new rows to the old: from 61 to 110 it is 49
  // characters.
  EXPECT_EQ(record.inserted, all.mid(61));
  EXPECT_EQ(record.removed, all.left(base));
  // The insertion is placed as if the old rows had already gone: with 76 characters left and 49
  // inserted it is at 27, the end of the remaining first row.
  EXPECT_EQ(record.insertedAt + record.inserted.size(), all.size() - base);

  // A frame that adds more than could be spoken tells the newest whole
  // rows that fit.
  view.SetAccessibleTextLimit(std::numeric_limits<int>::max());
  // Reset after the limit changes, so that events from the change itself are not counted below.
  record = Told();
  const qsizetype before = view.TextLength();
  AddDump(view, QByteArray(80000, 'z'));  // 10,000 rows of 34 characters
  view.Flush();
  ASSERT_EQ(record.insertions, 1);
  EXPECT_LE(record.inserted.size(), TReceiveView::kMaxToldChars);
  EXPECT_GT(record.inserted.size(), TReceiveView::kMaxToldChars - 34);
  // With the limit at its maximum the accessible text starts at 0, so the event's offset can be
  // used as a position in the view.
  EXPECT_EQ(view.RowColumnOf(record.insertedAt).column, 0);
  EXPECT_GT(record.insertedAt, before);
  EXPECT_EQ(record.inserted, view.Text().mid(record.insertedAt));

  // Emptied: what was told goes, as a text removed while it is small, as a
  // reorder (read it all again) when it is not.
  int reorders = 0;
  view.AccessibleEventSink = [&](QAccessibleEvent *event) {
    Record(&record, event);
    if (event->type() == QAccessible::ObjectReorder) ++reorders;
  };
  // The view still holds the large dump here, so the Clear that follows has to take the reorder
  // path, with no removed text told.
  record = Told();
  view.Clear();
  EXPECT_TRUE(record.removed.isEmpty());
  EXPECT_EQ(reorders, 1);
  AddDump(view, "small");
  view.Flush();
  const QString small = view.Text();
  view.Clear();
  EXPECT_EQ(record.removed, small);
  EXPECT_EQ(reorders, 1);
}

TEST(ReceiveView, ColumnsOfTimeOfDayAndOffsetInTheTransferAreOptions) {
  TReceiveView view;
  AddDump(view, "early");  // before any send: its offset counts from the start
  view.SendStarted();
  AddDump(view, QByteArray(20, 'a'));  // rows at 0, 8 and 16
  view.AddLine("Received 20 bytes successfully.");
  AddDump(view, "bc");  // at 20
  const QString plain = view.Text();
  std::unique_ptr<QMenu> menu(view.CreateContextMenu());
  QAction *clock = nullptr;
  QAction *offsets = nullptr;
  for (QAction *a : menu->actions()) {
    if (a->text() == QStringLiteral("Show &Time of Day")) clock = a;
    if (a->text() == QStringLiteral("Show &Offset in Transfer")) offsets = a;
  }
  ASSERT_TRUE(clock && offsets);
  EXPECT_FALSE(clock->isChecked());
  EXPECT_FALSE(offsets->isChecked());
  EXPECT_EQ(view.PrefixWidth(), 0);

  offsets->trigger();
  const int w = TReceiveView::kOffsetWidth;
  const QStringList expected = {"         0: ", "         0: ",   "         8: ",
                                "        16: ", QString(w, u' '), "        20: "};
  ASSERT_EQ(view.LineCount(), expected.size());
  // Received bytes alone advance the offset, so the text row is blank and the row after it
  // continues at 20.
  for (int i = 0; i < view.LineCount(); ++i) {
    EXPECT_EQ(view.RowText(i).left(w), expected[i]) << i;
    EXPECT_EQ(view.RowText(i).mid(w), plain.split(u'\n')[i]) << i;
  }
  // A new send counts from 0 again; a Clear during a send goes on counting.
  view.SendStarted();
  AddDump(view, "0123456789");
  // The ten bytes before the Clear still count, so the next row starts at 10 although it is the
  // first one shown.
  view.Clear();
  AddDump(view, "x");
  EXPECT_EQ(view.RowText(0).left(w), QStringLiteral("        10: "));

  view.SetOffsets(false);
  // The row "x" was added before these columns were switched on and still has to show its times,
  // so they must be recorded whether shown or not.
  view.SetAbsoluteTimes(true);
  view.SetTimestamps(true);
  view.AddLine("text");
  // The clock column comes first, then the seconds since the send, in that order whichever was
  // switched on first.
  const QRegularExpression stamped(
      QStringLiteral("^([01]\\d|2[0-3]):[0-5]\\d:[0-5]\\d\\.\\d{3}  *\\d+\\.\\d{3} $"));
  const int prefix = TReceiveView::kClockWidth + TReceiveView::kStampWidth;
  EXPECT_EQ(view.PrefixWidth(), prefix);
  EXPECT_TRUE(stamped.match(view.RowText(0).left(prefix)).hasMatch())
      << view.RowText(0).toStdString();
  EXPECT_EQ(view.RowText(1), QString(prefix, u' ') + "text");
  // The time of day is the send's start plus the time since it.
  const QTime clockTime =
      QTime::fromString(view.RowText(0).left(12), QStringLiteral("hh:mm:ss.zzz"));
  ASSERT_TRUE(clockTime.isValid());
  EXPECT_LE(std::abs(clockTime.msecsTo(QTime::currentTime())), 60000);
}

TEST(ReceiveView, FindsTextAndHexBytesForwardsAndBackwardsAndSelectsTheMatch) {
  TReceiveView view;
  view.resize(500, 200);
  view.show();
  view.AddLine("first Line");
  AddDump(view, "xxxxxxAB");  // "41 42" ends the row
  AddDump(view, "A");         // and "41" starts the next chunk: 42 41 across
  AddDump(view, "BCline");
  view.AddLine("last line");
  // Text: ASCII letters in any case, from the caret on, round the end.
  view.SetCursorPosition(0);
  ASSERT_TRUE(view.FindText("LINE"));
  EXPECT_EQ(view.SelectedText(), QStringLiteral("Line"));
  EXPECT_EQ(view.SelectionStart(), 6);
  // Goes on behind the current match, so repeating the same search steps from one match to the
  // next.
  ASSERT_TRUE(view.FindText("line"));
  EXPECT_EQ(view.SelectedText(), QStringLiteral("line"));  // in the dump's ASCII column
  EXPECT_EQ(view.RowColumnOf(view.SelectionStart()).row, 3);
  ASSERT_TRUE(view.FindText("line"));
  EXPECT_EQ(view.RowColumnOf(view.SelectionStart()).row, 4);
  ASSERT_TRUE(view.FindText("line"));  // round the end
  EXPECT_EQ(view.SelectionStart(), 6);
  ASSERT_TRUE(view.FindText("line", true));  // back round the start
  EXPECT_EQ(view.RowColumnOf(view.SelectionStart()).row, 4);
  EXPECT_FALSE(view.FindText("absent"));
  EXPECT_EQ(view.RowColumnOf(view.SelectionStart()).row, 4);  // the selection stays

  // Bytes: among the received bytes, across rows and chunks; the hex
  // entries selected.
  view.SetCursorPosition(0);
  ASSERT_TRUE(view.FindBytes(QByteArray("AB")));
  EXPECT_EQ(view.SelectedText(), QStringLiteral("41 42"));
  ASSERT_TRUE(view.FindBytes(QByteArray("AB")));  // the next: 41 | 42 across chunks
  EXPECT_EQ(view.RowColumnOf(view.SelectionStart()).row, 2);
  EXPECT_EQ(view.RowColumnOf(view.SelectionEnd()).row, 3);
  EXPECT_TRUE(view.SelectedText().startsWith(QStringLiteral("41")));
  EXPECT_TRUE(view.SelectedText().endsWith(QStringLiteral("\n42")));
  ASSERT_TRUE(view.FindBytes(QByteArray("AB"), true));
  EXPECT_EQ(view.SelectedText(), QStringLiteral("41 42"));
  // The length is given because the literal holds a NUL, which would otherwise end it.
  EXPECT_FALSE(view.FindBytes(QByteArray("\x00", 1)));

  struct Hex {
    const char *typed;
    std::optional<QByteArray> bytes;
  };
  // Either case of digit is taken, and spaces or commas may stand between pairs but not inside
  // one: "4142" is two bytes, while "4 142" is refused. An odd number of digits, other letters and
  // empty input give no value.
  const Hex hex[] = {
      {"41 42", QByteArray("AB")}, {"4142", QByteArray("AB")}, {" 0a,FF ", QByteArray("\x0A\xFF")},
      {"4 142", std::nullopt},     {"414", std::nullopt},      {"GG", std::nullopt},
      {"", std::nullopt}};
  for (const Hex &h : hex) EXPECT_EQ(TReceiveView::ParseHexBytes(h.typed), h.bytes) << h.typed;

  // Ctrl+F opens the bar; Enter finds the next match, Shift+Enter the one before.
  view.setFocus();
  view.SetCursorPosition(0);
  Key(view, Qt::Key_F, Qt::ControlModifier);
  QWidget *bar = view.FindBar();
  ASSERT_NE(bar, nullptr);
  ASSERT_TRUE(bar->isVisible());
  // Children are looked up by object name, so renaming one in the bar breaks this test.
  auto *field = bar->findChild<QLineEdit *>(QStringLiteral("FindText"));
  auto *hexBox = bar->findChild<QCheckBox *>(QStringLiteral("FindHex"));
  auto *next = bar->findChild<QToolButton *>(QStringLiteral("FindNext"));
  auto *previous = bar->findChild<QToolButton *>(QStringLiteral("FindPrevious"));
  auto *status = bar->findChild<QLabel *>(QStringLiteral("FindStatus"));
  ASSERT_TRUE(field && hexBox && next && previous && status);
  EXPECT_FALSE(hexBox->isChecked());
  // Without a window that has the focus, as on some test platforms, the field cannot have it
  // either.
  EXPECT_TRUE(field->hasFocus() || !QGuiApplication::focusWindow());
  field->setText(QStringLiteral("line"));
  QTest::keyClick(field, Qt::Key_Return);
  EXPECT_EQ(view.SelectionStart(), 6);
  next->click();
  EXPECT_EQ(view.RowColumnOf(view.SelectionStart()).row, 3);
  previous->click();
  EXPECT_EQ(view.SelectionStart(), 6);
  QTest::keyClick(field, Qt::Key_Return, Qt::ShiftModifier);  // back round the start
  EXPECT_EQ(view.RowColumnOf(view.SelectionStart()).row, 4);
  QTest::keyClick(field, Qt::Key_F3);
  EXPECT_EQ(view.SelectionStart(), 6);
  hexBox->setChecked(true);
  field->setText(QStringLiteral("42 41"));  // the last byte of row 1, the first of row 2
  next->click();
  EXPECT_EQ(view.RowColumnOf(view.SelectionStart()).row, 1);
  // Reaches from the last hex entry of row 1 over its character column to the first entry of row
  // 2, because a selection is one unbroken stretch of text.
  EXPECT_EQ(view.SelectedText(), QStringLiteral("42  xxxxxxAB\n41"));
  EXPECT_TRUE(status->text().isEmpty());
  field->setText(QStringLiteral("4"));
  next->click();
  EXPECT_EQ(status->text(), QStringLiteral("Not hex bytes: 4"));
  field->setText(QStringLiteral("00"));
  // Valid hex that does not occur, which must give another message than input that cannot be read.
  next->click();
  EXPECT_EQ(status->text(), QStringLiteral("Not found"));
  // Over many rows the bar finds text in slices, the event loop turning
  // meanwhile.
  hexBox->setChecked(false);
  view.SetCursorPosition(0);
  const QByteArray filler(8, 'x');
  for (int i = 0; i < 150000; ++i) AddDump(view, filler);
  view.AddLine("needle at the end");
  field->setText(QStringLiteral("NEEDLE"));
  next->click();
  EXPECT_EQ(status->text(), QStringLiteral("Searching..."));
  // The click has returned with the search still under way, so the match far down must not be
  // selected yet.
  EXPECT_FALSE(view.HasSelection() && view.SelectedText() == QStringLiteral("needle"));
  QTRY_VERIFY_WITH_TIMEOUT(status->text() != QStringLiteral("Searching..."), 30000);
  EXPECT_TRUE(status->text().isEmpty());
  EXPECT_EQ(view.SelectedText(), QStringLiteral("needle"));
  EXPECT_EQ(view.RowColumnOf(view.SelectionStart()).row, view.LineCount() - 1);
  field->setText(QStringLiteral("absent"));
  next->click();
  QTRY_VERIFY_WITH_TIMEOUT(status->text() != QStringLiteral("Searching..."), 30000);
  // Ends without a match, so the status must change from the running search to a result.
  EXPECT_EQ(status->text(), QStringLiteral("Not found"));
  // Emptying the view ends a search that runs.
  field->setText(QStringLiteral("absent too"));
  next->click();
  // No events run between the click and this call, so the search is still unfinished when its rows
  // go away.
  view.Clear();
  QTRY_VERIFY_WITH_TIMEOUT(status->text() != QStringLiteral("Searching..."), 30000);
  EXPECT_EQ(status->text(), QStringLiteral("Not found"));

  // The bar takes room under the rows and gives it back when closed.
  const int withBar = view.viewport()->height();
  QTest::keyClick(field, Qt::Key_Escape);
  EXPECT_FALSE(bar->isVisible());
  EXPECT_GT(view.viewport()->height(), withBar);
}

}  // namespace
