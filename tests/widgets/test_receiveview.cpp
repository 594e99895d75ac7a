#include <gtest/gtest.h>
#include <sys/stat.h>
#include <QAccessible>
#include <QApplication>
#include <QClipboard>
#include <QFile>
#include <QFileInfo>
#include <QFontMetrics>
#include <QImage>
#include <QKeyEvent>
#include <QMenu>
#include <QRegularExpression>
#include <QScrollBar>
#include <QTemporaryDir>
#include <QTest>
#include <QTextBlock>
#include <QTextDocument>

#include <algorithm>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "widgets/colors.h"
#include "widgets/messages.h"
#include "widgets/receiveview.h"
#include "widgets/rowstore.h"

namespace {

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
  QColor colour;
  qsizetype cursor = 0, anchor = 0;

  void add(const QByteArray &bytes) {
    QString row;
    for (qsizetype i = 0; i < bytes.size(); ++i) {
      const char c = bytes[i];
      if (c == '\r' || c == '\n') {
        rows.push_back({row, colour});
        row.clear();
        if (c == '\r' && i + 1 < bytes.size() && bytes[i + 1] == '\n') ++i;
      } else {
        row.append(QChar(static_cast<unsigned char>(c)));
      }
    }
    rows.push_back({row, colour});
  }
  QString text() const {
    QStringList all;
    for (const Row &r : rows) all << r.text;
    return all.join(u'\n');
  }
  qsizetype length() const { return text().size(); }
  qsizetype rowStart(size_t row) const {
    qsizetype at = 0;
    for (size_t i = 0; i < row; ++i) at += rows[i].text.size() + 1;
    return at;
  }
  std::pair<size_t, qsizetype> rowColumn(qsizetype position) const {
    size_t row = 0;
    while (row + 1 < rows.size() && rowStart(row + 1) <= position) ++row;
    return {row, position - rowStart(row)};
  }
  qsizetype position(size_t row, qsizetype column) const {
    return rowStart(row) + std::clamp<qsizetype>(column, 0, rows[row].text.size());
  }
  QString selected() const {
    return text().mid(std::min(cursor, anchor), std::abs(cursor - anchor));
  }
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
    chars += b < 0x20 || rng() % 4 == 0 ? '.' : static_cast<char>(b);
  }
  return hex + std::string(25 - 3 * r, ' ') + chars;
}

// Dump texts (rows joined by CR LF) or any bytes, CR and LF among them.
QByteArray RandomText(std::mt19937 &rng) {
  QByteArray text;
  if (rng() % 3 == 0) {
    for (int rows = 1 + static_cast<int>(rng() % 4); rows > 0; --rows) {
      text += QByteArray::fromStdString(DumpRow(rng)) + (rows > 1 ? "\r\n" : "");
    }
    return text;
  }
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

void ExpectSame(TReceiveView &view, const Model &m, const std::string &history) {
  ASSERT_EQ(view.LineCount(), static_cast<int>(m.rows.size())) << history;
  ASSERT_EQ(view.Text(), m.text()) << history;
  ASSERT_EQ(view.TextLength(), m.length()) << history;
  for (size_t i = 0; i < m.rows.size(); ++i) {
    ASSERT_EQ(view.RowText(static_cast<int>(i)), m.rows[i].text) << "row " << i << history;
    ASSERT_EQ(view.RowColor(static_cast<int>(i)), m.rows[i].colour) << "row " << i << history;
  }
  ASSERT_EQ(view.CursorPosition(), m.cursor) << history;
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
    ASSERT_EQ(t->text(start, end), m.selected()) << history;
  }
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
          m.colour = c;
          break;
        }
        case 5: {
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
          if (m.rows.empty()) break;
          const auto [row, column] = m.rowColumn(m.cursor);
          if (rng() % 2) {
            Key(view, Qt::Key_Up, mods);
            if (row > 0) m.move(m.position(row - 1, column), shift);
          } else {
            Key(view, Qt::Key_Down, mods);
            if (row + 1 < m.rows.size()) m.move(m.position(row + 1, column), shift);
          }
          break;
        }
        case 9: {
          const bool ctrl = rng() % 2;
          const auto [row, column] =
              m.rows.empty() ? std::pair<size_t, qsizetype>{0, 0} : m.rowColumn(m.cursor);
          const Qt::KeyboardModifiers all = mods | (ctrl ? Qt::ControlModifier : Qt::NoModifier);
          if (rng() % 2) {
            Key(view, Qt::Key_Home, all);
            m.move(ctrl || m.rows.empty() ? 0 : m.position(row, 0), shift);
          } else {
            Key(view, Qt::Key_End, all);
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
          const int a = static_cast<int>(rng() % (m.length() + 1));
          const int c = static_cast<int>(rng() % (m.length() + 1));
          t->setSelection(0, a, c);
          m.anchor = a;
          m.cursor = c;
          break;
        }
        case 13:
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
    ASSERT_EQ(doc->blockCount(), std::max<int>(1, static_cast<int>(m.rows.size())));
    int i = 0;
    for (QTextBlock b = doc->begin(); b.isValid() && !m.rows.empty(); b = b.next(), ++i) {
      ASSERT_EQ(b.text(), m.rows[static_cast<size_t>(i)].text);
      if (!b.text().isEmpty()) {
        const QTextCharFormat f = b.begin().fragment().charFormat();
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
    switch (i == 40 ? 3 : rng() % 4) {
      case 0:
        row = DumpRow(rng);
        break;
      case 1:
        row = DumpRow(rng);
        row[rng() % row.size()] = "a.x 0F\xff"[rng() % 7];
        break;
      case 2:
        row.assign(rng() % 5000, '\0');
        for (char &c : row) c = static_cast<char>('a' + rng() % 26);
        break;
      case 3:
        row.assign(i == 40 ? (3u << 19) : rng() % 40, 'w');
        break;
    }
    store.Append(row, i % 3 == 0 ? widgets::RowStore::kWindowText : 0xFFFF0000);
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
    if (n != 0) {
      ASSERT_EQ(QByteArray(bytes, static_cast<qsizetype>(n)).toHex(' ').toUpper(),
                QByteArray::fromStdString(rows[i].substr(0, 3 * n - 1)))
          << i;
    }
    ASSERT_EQ(store.RowStart(i), start) << i;
    ASSERT_EQ(store.RowAt(start + rows[i].size()), i) << i;  // its line break
    ASSERT_EQ(store.ColourOf(i), i % 3 == 0 ? widgets::RowStore::kWindowText : 0xFFFF0000) << i;
    start += rows[i].size() + 1;
  }
  // Positions anywhere, also counted with a prefix in front of every row.
  for (int k = 0; k < 2000; ++k) {
    const uint64_t extra = k % 2 ? 11 : 0;
    const size_t row = rng() % rows.size();
    const uint64_t at = store.RowStart(row, extra) + rng() % (rows[row].size() + extra + 1);
    ASSERT_EQ(store.RowAt(at, extra), row) << at;
  }
  EXPECT_EQ(store.TextLength(11), whole.size() + 11 * rows.size());
  store.Clear();
  EXPECT_EQ(store.RowCount(), 0u);
  EXPECT_EQ(store.TextLength(), 0u);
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
      chars += b < 0x20 || (b >= 0x7F && b <= 0x9F) ? '.' : c;
    }
    if (at != 0) text += "\r\n";
    text += hex + QByteArray(25 - hex.size(), ' ') + chars;
  }
  return text;
}

QByteArray AllByteValues() {
  QByteArray bytes;
  for (int i = 0; i < 256; ++i) bytes.append(static_cast<char>(i));
  return bytes;
}

QByteArray ReadAll(const QString &path) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) return "unreadable";
  return file.readAll();
}

TEST(ReceiveView, SavesTheTextAsShownAndTheReceivedBytes) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  TReceiveView view;
  const QByteArray received = AllByteValues() + "tail";
  view.AddLine(DumpOf(received.left(100)));
  view.SetTextColor(widgets::clGreen);
  view.AddLine("Received 100 bytes successfully.");
  view.SetTextColor(widgets::clWindowText);
  view.AddLine(DumpOf(received.mid(100)));
  view.SetTextColor(widgets::clRed);
  view.AddLine("Dumping buffer content:\r\n00 09 0A AB FF 10 00 7F 0D ");

  QString error;
  const QString text = dir.filePath("received.txt");
  ASSERT_TRUE(view.SaveText(text, &error)) << error.toStdString();
  QByteArray rows;
  for (int i = 0; i < view.LineCount(); ++i) rows += view.RowText(i).toLatin1() + "\r\n";
  EXPECT_EQ(ReadAll(text), rows);
  EXPECT_TRUE(ReadAll(text).startsWith(DumpOf(received.left(100)) + "\r\n"));

  // Only the dump rows' bytes, every value exactly as received.
  const QString raw = dir.filePath("received.bin");
  ASSERT_TRUE(view.SaveRawBytes(raw, &error)) << error.toStdString();
  EXPECT_EQ(ReadAll(raw), received);

  // Through the context menu, with the file chosen.
  const QString chosen = dir.filePath("chosen.bin");
  view.ChooseSaveFile = [&](const QString &, const QString &) { return chosen; };
  std::unique_ptr<QMenu> menu(view.CreateContextMenu());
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
  view.AddLine(DumpOf("abc"));
  const QString fifo = dir.filePath("fifo");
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
  const widgets::MessageSink previous = widgets::SetMessageSink(
      [&](QWidget *, widgets::MessageKind, const QString &text) { shown.push_back(text); });
  QString chosen = missing;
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
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_TRUE(shown[0].contains(missing));
}

TEST(ReceiveView, TimeStampsPrefixTheDumpRowsOfASendWhenSwitchedOn) {
  TReceiveView view;
  view.AddLine(DumpOf("before"));  // arrived before any send: no stamp
  view.SendStarted();
  view.AddLine(DumpOf("first row and a second"));
  view.SetTextColor(widgets::clGreen);
  view.AddLine("Received 22 bytes successfully.");
  const QString plain = view.Text();
  EXPECT_FALSE(view.Timestamps());  // off at first

  std::unique_ptr<QMenu> menu(view.CreateContextMenu());
  QAction *stamps = nullptr;
  for (QAction *a : menu->actions())
    if (a->isCheckable()) stamps = a;
  ASSERT_NE(stamps, nullptr);
  EXPECT_FALSE(stamps->isChecked());
  stamps->trigger();
  ASSERT_TRUE(view.Timestamps());

  const QString blank(TReceiveView::kStampWidth, u' ');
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
  EXPECT_EQ(view.TextLength(), plain.size() + view.LineCount() * TReceiveView::kStampWidth);
  view.SelectAll();
  EXPECT_EQ(view.SelectedText(), view.Text());
  QAccessibleTextInterface *t = QAccessible::queryAccessibleInterface(&view)->textInterface();
  EXPECT_EQ(t->text(0, t->characterCount()), view.Text());

  view.SetTimestamps(false);
  EXPECT_EQ(view.Text(), plain);
}

TEST(ReceiveView, LinesTakeTheColourCurrentWhenAddedAndArePaintedInIt) {
  TReceiveView view;
  view.resize(400, 200);
  view.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&view));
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
  view.AddLine(QByteArray("43 \r\n44"));
  view.Flush();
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
  EXPECT_TRUE(view.HasPending());
  QTRY_VERIFY(!view.HasPending());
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

  bar->setValue(10);
  for (int i = 0; i < 100; ++i) view.AddLine(QByteArray("while scrolled up"));
  view.Flush();
  EXPECT_EQ(bar->value(), 10);

  // Back at the end, it follows again; so does an emptied view.
  bar->setValue(bar->maximum());
  for (int i = 0; i < 100; ++i) view.AddLine(QByteArray("following again"));
  view.Flush();
  EXPECT_EQ(bar->value(), bar->maximum());
  bar->setValue(0);
  view.Clear();
  for (int i = 0; i < 100; ++i) view.AddLine(QByteArray("after clear"));
  view.Flush();
  EXPECT_EQ(bar->value(), bar->maximum());
}

TEST(ReceiveView, LinesAddedWhileHiddenShowAtTheEnd) {
  QWidget page;
  page.resize(300, 200);
  auto *view = new TReceiveView(&page);
  view->setGeometry(0, 0, 300, 200);
  for (int i = 0; i < 400; ++i) view->AddLine(QByteArray("hidden"));
  view->Flush();
  page.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&page));
  QScrollBar *bar = view->verticalScrollBar();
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
  const QRect a = view.CharacterRect(view.PositionOf(0, 3));
  const QRect b = view.CharacterRect(view.PositionOf(1, 2));
  QTest::mousePress(port, Qt::LeftButton, Qt::NoModifier, a.topLeft() + QPoint(1, 2));
  QTest::mouseMove(port, b.topLeft() + QPoint(1, 2));
  QTest::mouseRelease(port, Qt::LeftButton, Qt::NoModifier, b.topLeft() + QPoint(1, 2));
  EXPECT_EQ(view.SelectedText(), QStringLiteral("42 43 44 45 46 47 48  ABCDEFGH\n49"));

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
  view.AddLine(QByteArray("three"));
  EXPECT_EQ(view.toPlainText(), QStringLiteral("three"));
}

TEST(ReceiveView, ShowsAFixedPitchUnwrappedLogThatTakesNoTypedText) {
  TReceiveView view;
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

}  // namespace
