#include <gtest/gtest.h>
#include <QApplication>
#include <QClipboard>
#include <QImage>
#include <QKeyEvent>
#include <QMimeData>
#include <QSignalSpy>
#include <QTest>

#include <algorithm>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "widgets/colors.h"
#include "widgets/hexeditor.h"

namespace {

using Column = THexEditor::Column;

QByteArray AllByteValues() {
  QByteArray bytes;
  for (int i = 0; i < 256; ++i) bytes.append(static_cast<char>(i));
  return bytes;
}

int HexDigitValue(int c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void Key(QWidget &w, int key, Qt::KeyboardModifiers mods = Qt::NoModifier,
         const QString &text = QString()) {
  QKeyEvent press(QEvent::KeyPress, key, mods, text);
  QApplication::sendEvent(&w, &press);
}

void Type(QWidget &w, const QString &text) {
  for (const QChar ch : text) Key(w, Qt::Key_unknown, Qt::NoModifier, QString(ch));
}

void SetClipboardBytes(const QByteArray &bytes) {
  auto mime = std::make_unique<QMimeData>();
  mime->setData(QString::fromLatin1(THexEditor::kBytesMimeType), bytes);
  QGuiApplication::clipboard()->setMimeData(mime.release());
}

// The editing rules written out on a plain byte array.
struct Model {
  QByteArray data;
  std::vector<bool> changed;
  qsizetype cursor = 0, anchor = 0;
  int nibble = 0;
  bool insert = false;
  Column column = Column::kHex;

  qsizetype selStart() const { return std::min(cursor, anchor); }
  qsizetype selLen() const { return std::abs(cursor - anchor); }
  void replace(qsizetype at, qsizetype len, const QByteArray &bytes) {
    data.remove(at, len);
    data.insert(at, bytes);
    changed.erase(changed.begin() + at, changed.begin() + at + len);
    changed.insert(changed.begin() + at, static_cast<size_t>(bytes.size()), true);
  }
  void deleteSelection() {
    const qsizetype s = selStart();
    replace(s, selLen(), {});
    cursor = anchor = s;
    nibble = 0;
  }
  void move(qsizetype to, bool shift) {
    cursor = std::clamp<qsizetype>(to, 0, data.size());
    nibble = 0;
    if (!shift) anchor = cursor;
  }
  void hexDigit(int d) {
    if (selLen()) deleteSelection();
    if (nibble == 0) {
      if (insert || cursor == data.size()) {
        replace(cursor, 0, QByteArray(1, static_cast<char>(d << 4)));
      } else {
        data[cursor] = static_cast<char>((d << 4) | (data[cursor] & 0x0F));
        changed[static_cast<size_t>(cursor)] = true;
      }
      nibble = 1;
    } else {
      data[cursor] = static_cast<char>((data[cursor] & 0xF0) | d);
      changed[static_cast<size_t>(cursor)] = true;
      ++cursor;
      nibble = 0;
    }
    anchor = cursor;
  }
  void byte(char b) {
    if (selLen()) deleteSelection();
    nibble = 0;
    if (insert || cursor == data.size()) {
      replace(cursor, 0, QByteArray(1, b));
    } else {
      data[cursor] = b;
      changed[static_cast<size_t>(cursor)] = true;
    }
    anchor = ++cursor;
  }
  void backspace() {
    if (selLen()) {
      deleteSelection();
    } else if (cursor > 0) {
      replace(cursor - 1, 1, {});
      anchor = --cursor;
      nibble = 0;
    }
  }
  void del() {
    if (selLen()) {
      deleteSelection();
    } else if (cursor < data.size()) {
      replace(cursor, 1, {});
      nibble = 0;
    }
  }
  void paste(const QByteArray &bytes) {
    if (bytes.isEmpty()) return;
    if (selLen()) {
      deleteSelection();
      replace(cursor, 0, bytes);
    } else if (insert) {
      replace(cursor, 0, bytes);
    } else {
      replace(cursor, std::min(bytes.size(), data.size() - cursor), bytes);
    }
    anchor = cursor += bytes.size();
    nibble = 0;
  }
};

void ExpectSame(const widgets::HexEditModel &e, const Model &m, const std::string &history) {
  ASSERT_EQ(e.Data(), m.data) << history;
  ASSERT_EQ(e.Cursor(), m.cursor) << history;
  ASSERT_EQ(e.SelectionStart(), m.selStart()) << history;
  ASSERT_EQ(e.SelectionLength(), m.selLen()) << history;
  ASSERT_EQ(e.Nibble(), m.nibble) << history;
  ASSERT_EQ(e.InsertMode(), m.insert) << history;
  ASSERT_EQ(e.CurrentColumn(), m.column) << history;
  for (qsizetype i = 0; i < m.data.size(); ++i) {
    ASSERT_EQ(e.IsChanged(i), m.changed[static_cast<size_t>(i)]) << "byte " << i << history;
  }
}

TEST(HexEditor, WholeContentIsLosslessForEveryByteValue) {
  THexEditor editor;
  const QByteArray all = AllByteValues();
  editor.SetData(all);
  EXPECT_EQ(editor.Data(), all);
  for (int i = 0; i < 256; ++i) EXPECT_FALSE(editor.IsChanged(i));

  // Raw bytes through the clipboard, and every value typed in hex.
  THexEditor pasted;
  SetClipboardBytes(all);
  pasted.Paste();
  EXPECT_EQ(pasted.Data(), all);
  THexEditor typed;
  for (int i = 0; i < 256; ++i) Type(typed, QStringLiteral("%1").arg(i, 2, 16, QLatin1Char('0')));
  EXPECT_EQ(typed.Data(), all);

  editor.SetData(QByteArray());
  EXPECT_TRUE(editor.Data().isEmpty());
  EXPECT_EQ(editor.CursorPosition(), 0);
}

TEST(HexEditor, CharacterColumnStoresLatin1WithoutTranslation) {
  THexEditor editor;
  editor.SetCurrentColumn(Column::kChar);
  QString printable;
  QByteArray expected;
  for (int c = 0x20; c <= 0xFF; ++c) {
    if (c == 0x7F) continue;
    printable.append(QChar(c));
    expected.append(static_cast<char>(c));
  }
  Type(editor, printable);
  EXPECT_EQ(editor.Data(), expected);

  QSignalSpy replaced(&editor, &THexEditor::CharactersReplaced);
  QSignalSpy rejected(&editor, &THexEditor::InputRejected);
  editor.SetData("ab");
  editor.SetCurrentColumn(Column::kChar);
  editor.SetCursorPosition(2);
  Type(editor, QStringLiteral("\u20ac"));
  QGuiApplication::clipboard()->setText(QStringLiteral("x\u00e9\U0001F600"));
  editor.Paste();
  EXPECT_EQ(editor.Data(), QByteArray("ab?x\xe9?"));
  ASSERT_EQ(replaced.size(), 2);
  EXPECT_EQ(replaced[0][0].toInt(), 1);
  EXPECT_EQ(replaced[1][0].toInt(), 1);
  EXPECT_EQ(rejected.size(), 0);
}

// The same random edits twice: straight to the editing model, and as keys
// and clipboard contents to the widget, which maps them onto the model.
// Both must follow the rules written out in Model.
TEST(HexEditor, RandomEditsFollowTheReferenceModel) {
  for (const bool throughKeys : {false, true}) {
    std::mt19937 rng(20240229);
    for (int round = 0; round < 40; ++round) {
      THexEditor editor;
      editor.resize(400, 200);
      widgets::HexEditModel direct;
      widgets::HexEditModel &model = direct;
      const widgets::HexEditModel &state = throughKeys ? editor.Model() : direct;
      Model m;
      {
        QByteArray start;
        const int n = static_cast<int>(rng() % 20);
        for (int i = 0; i < n; ++i) start.append(static_cast<char>(rng() % 256));
        editor.SetData(start);
        model.SetData(start);
        m.data = start;
        m.changed.assign(static_cast<size_t>(n), false);
      }
      std::string history = throughKeys ? "keys:" : "model:";
      // A key to the widget, or the model's operation for it.
      const auto press = [&](int key, Qt::KeyboardModifiers mods, const auto &operation) {
        if (throughKeys) {
          Key(editor, key, mods);
        } else {
          operation();
        }
      };
      const auto typeChar = [&](QChar c) {
        if (throughKeys) {
          Key(editor, Qt::Key_unknown, Qt::NoModifier, QString(c));
        } else if (model.CurrentColumn() == Column::kChar) {
          model.TypeByte(static_cast<char>(c.unicode()));
        } else if (const int d = widgets::HexDigitValue(c); d >= 0) {
          model.TypeHexDigit(d);
        }
      };
      for (int step = 0; step < 150; ++step) {
        const unsigned op = rng() % 16;
        const bool shift = rng() % 3 == 0;
        const Qt::KeyboardModifiers mods = shift ? Qt::ShiftModifier : Qt::NoModifier;
        const qsizetype lineStart = m.cursor - m.cursor % 8;
        history += " " + std::to_string(op);
        switch (op) {
          case 0:
          case 1:
          case 2: {
            const int d = static_cast<int>(rng() % 16);
            const char digit = "0123456789abcdefABCDEF"[d + (d >= 10 && rng() % 2 ? 6 : 0)];
            typeChar(QLatin1Char(digit));
            if (m.column == Column::kHex) {
              m.hexDigit(d);
            } else {
              m.byte(digit);
            }
            break;
          }
          case 3: {
            int c = 0x20 + static_cast<int>(rng() % 0xE0);
            if (c == 0x7F) c = 'x';
            typeChar(QChar(c));
            if (m.column == Column::kChar) {
              m.byte(static_cast<char>(c));
            } else if (const int d = HexDigitValue(c); d >= 0) {
              m.hexDigit(d);
            }
            break;
          }
          case 4:
            press(Qt::Key_Insert, Qt::NoModifier,
                  [&] { model.SetInsertMode(!model.InsertMode()); });
            m.insert = !m.insert;
            break;
          case 5:
            press(Qt::Key_Tab, Qt::NoModifier, [&] {
              model.SetColumn(model.CurrentColumn() == Column::kHex ? Column::kChar : Column::kHex);
            });
            m.column = m.column == Column::kHex ? Column::kChar : Column::kHex;
            m.nibble = 0;
            break;
          case 6:
            press(Qt::Key_Backspace, Qt::NoModifier, [&] { model.Backspace(); });
            m.backspace();
            break;
          case 7:
            press(Qt::Key_Delete, Qt::NoModifier, [&] { model.DeleteForward(); });
            m.del();
            break;
          case 8:
            press(Qt::Key_Left, mods, [&] { model.MoveBy(-1, shift); });
            m.move(m.cursor - 1, shift);
            break;
          case 9:
            press(Qt::Key_Right, mods, [&] { model.MoveBy(1, shift); });
            m.move(m.cursor + 1, shift);
            break;
          case 10:
            if (rng() % 2) {
              press(Qt::Key_Up, mods, [&] { model.MoveBy(-8, shift); });
              m.move(m.cursor - 8, shift);
            } else {
              press(Qt::Key_Down, mods, [&] { model.MoveBy(8, shift); });
              m.move(m.cursor + 8, shift);
            }
            break;
          case 11:
            if (rng() % 2) {
              press(Qt::Key_Home, mods, [&] { model.MoveToLineStart(shift); });
              m.move(lineStart, shift);
            } else {
              press(Qt::Key_End, mods, [&] { model.MoveToLineEnd(shift); });
              m.move(std::min(lineStart + 7, m.data.size()), shift);
            }
            break;
          case 12:
            if (rng() % 2) {
              press(Qt::Key_Home, mods | Qt::ControlModifier, [&] { model.MoveCursor(0, shift); });
              m.move(0, shift);
            } else {
              press(Qt::Key_End, mods | Qt::ControlModifier,
                    [&] { model.MoveCursor(model.Size(), shift); });
              m.move(m.data.size(), shift);
            }
            break;
          case 13: {
            QByteArray bytes;
            const int n = static_cast<int>(rng() % 5);
            for (int i = 0; i < n; ++i) bytes.append(static_cast<char>(rng() % 256));
            SetClipboardBytes(bytes);
            press(Qt::Key_V, Qt::ControlModifier, [&] { model.Paste(bytes); });
            m.paste(bytes);
            break;
          }
          case 14: {
            // Copy the selection and paste it back as text: hex text in the
            // hex column, Latin-1 text (of the hex digits) in the other.
            const QByteArray selected = m.data.mid(m.selStart(), m.selLen());
            if (selected.isEmpty()) break;
            const QString text = widgets::HexText(selected);
            if (throughKeys) {
              Key(editor, Qt::Key_C, Qt::ControlModifier);
              ASSERT_EQ(QGuiApplication::clipboard()->text(), text) << history;
              QGuiApplication::clipboard()->setText(text);
              Key(editor, Qt::Key_V, Qt::ControlModifier);
            } else if (model.CurrentColumn() == Column::kHex) {
              model.Paste(*widgets::ParseHexText(text, nullptr));
            } else {
              model.Paste(text.toLatin1());
            }
            m.paste(m.column == Column::kHex ? selected : text.toLatin1());
            break;
          }
          case 15:
            if (rng() % 4 == 0) {
              press(Qt::Key_A, Qt::ControlModifier, [&] { model.SelectAll(); });
              m.anchor = 0;
              m.cursor = m.data.size();
              m.nibble = 0;
            }
            break;
        }
        ASSERT_NO_FATAL_FAILURE(ExpectSame(state, m, history));
      }
    }
  }
}

TEST(HexEditor, CopyPutsHexTextAndRawBytes) {
  THexEditor editor;
  editor.SetData(QByteArray("\x00\x41\xff\x0a", 4));
  Key(editor, Qt::Key_End, Qt::ControlModifier | Qt::ShiftModifier);
  Key(editor, Qt::Key_C, Qt::ControlModifier);
  const QMimeData *mime = QGuiApplication::clipboard()->mimeData();
  ASSERT_NE(mime, nullptr);
  EXPECT_EQ(mime->text(), QStringLiteral("00 41 FF 0A"));
  EXPECT_EQ(mime->data(QString::fromLatin1(THexEditor::kBytesMimeType)),
            QByteArray("\x00\x41\xff\x0a", 4));

  Key(editor, Qt::Key_X, Qt::ControlModifier);
  EXPECT_TRUE(editor.Data().isEmpty());
}

TEST(HexEditor, PastingTextIntoTheHexColumnParsesHexOrRefuses) {
  struct Case {
    const char *text;
    QByteArray bytes;  // empty: refused
  };
  const std::vector<Case> cases = {
      {"41 42 43", "ABC"},
      {"414243", "ABC"},
      {"0x41, 0x42;0X43", "ABC"},
      {"a b\r\nf", QByteArray("\x0a\x0b\x0f")},
      {"00 ff", QByteArray("\x00\xff", 2)},
      {"41 4G", {}},
      {"414", {}},
      {"0x", {}},
      {"   ", {}},
      {"hello", {}},
  };
  for (const Case &c : cases) {
    THexEditor editor;
    editor.SetData("xy");
    editor.SetInsertMode(true);
    QSignalSpy rejected(&editor, &THexEditor::InputRejected);
    QSignalSpy changed(&editor, &THexEditor::DataChanged);
    QGuiApplication::clipboard()->setText(QString::fromLatin1(c.text));
    editor.Paste();
    if (c.bytes.isEmpty()) {
      EXPECT_EQ(editor.Data(), QByteArray("xy")) << c.text;
      EXPECT_EQ(rejected.size(), 1) << c.text;
      EXPECT_EQ(changed.size(), 0) << c.text;
    } else {
      EXPECT_EQ(editor.Data(), c.bytes + "xy") << c.text;
      EXPECT_EQ(rejected.size(), 0) << c.text;
      EXPECT_EQ(changed.size(), 1) << c.text;
    }
  }
}

TEST(HexEditor, NonHexKeysInTheHexColumnChangeNothing) {
  THexEditor editor;
  editor.SetData("A");
  QSignalSpy rejected(&editor, &THexEditor::InputRejected);
  Type(editor, QStringLiteral("g"));
  Key(editor, Qt::Key_B, Qt::ControlModifier, QStringLiteral("\x02"));
  EXPECT_EQ(editor.Data(), QByteArray("A"));
  EXPECT_EQ(rejected.size(), 1);
}

TEST(HexEditor, PageKeysMoveByTheVisibleLinesWithinTheData) {
  THexEditor editor;
  editor.resize(400, 120);
  editor.show();
  editor.SetData(QByteArray(800, 'z'));
  Key(editor, Qt::Key_PageDown);
  const qsizetype down = editor.CursorPosition();
  EXPECT_GT(down, 8);
  EXPECT_EQ(down % 8, 0);
  Key(editor, Qt::Key_PageDown, Qt::ShiftModifier);
  EXPECT_EQ(editor.SelectionStart(), down);
  EXPECT_EQ(editor.SelectionLength(), down);
  Key(editor, Qt::Key_End, Qt::ControlModifier);
  Key(editor, Qt::Key_PageDown);
  EXPECT_EQ(editor.CursorPosition(), 800);
  Key(editor, Qt::Key_PageUp);
  EXPECT_EQ(editor.CursorPosition(), 800 - down);
}

TEST(HexEditor, MouseClickPicksColumnAndByte) {
  THexEditor editor;
  editor.resize(400, 200);
  editor.show();
  editor.SetData(QByteArray(24, 'q'));
  // Find the byte under the mouse from the painted layout: the character
  // column is right of the hex column.
  QTest::mouseClick(editor.viewport(), Qt::LeftButton, Qt::NoModifier, QPoint(395, 5));
  EXPECT_EQ(editor.CurrentColumn(), Column::kChar);
  EXPECT_EQ(editor.CursorPosition(), 7);
  QTest::mouseClick(editor.viewport(), Qt::LeftButton, Qt::ShiftModifier, QPoint(5, 500));
  EXPECT_EQ(editor.CurrentColumn(), Column::kHex);
  EXPECT_EQ(editor.SelectionLength(), 24 - 7);
}

TEST(HexEditor, PaintsChangedBytesCursorAndColumnColours) {
  THexEditor editor;
  editor.resize(400, 120);
  editor.show();
  editor.SetData("ABCDEFGH");
  auto count = [&](const QColor &colour) {
    const QImage image = editor.viewport()->grab().toImage();
    int n = 0;
    for (int y = 0; y < image.height(); ++y)
      for (int x = 0; x < image.width(); ++x)
        if (image.pixelColor(x, y).rgb() == colour.rgb()) ++n;
    return n;
  };
  EXPECT_GT(count(widgets::clMaroon), 0);  // the current position
  EXPECT_EQ(count(widgets::clChangedBackground), 0);
  Key(editor, Qt::Key_Right);
  Type(editor, QStringLiteral("99"));
  EXPECT_TRUE(editor.IsChanged(1));
  EXPECT_GT(count(widgets::clChangedBackground), 0);
  EXPECT_GT(count(widgets::clNavy), 0);
  EXPECT_GT(count(widgets::clBlue), 0);
  editor.SetData("ABCDEFGH");
  EXPECT_EQ(count(widgets::clChangedBackground), 0);
}

TEST(HexEditor, OnEnterRunsWhenEnteredFromAnotherControl) {
  QWidget window;
  auto *other = new QWidget(&window);
  other->setFocusPolicy(Qt::StrongFocus);
  auto *editor = new THexEditor(&window);
  int entered = 0;
  editor->OnEnter = [&] { ++entered; };
  window.show();
  window.activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
  other->setFocus(Qt::OtherFocusReason);
  QTRY_VERIFY(other->hasFocus());
  editor->setFocus(Qt::TabFocusReason);
  QTRY_VERIFY(editor->hasFocus());
  EXPECT_EQ(entered, 1);
  // Focus that only comes back after a popup is no new entry.
  QFocusEvent out(QEvent::FocusOut, Qt::PopupFocusReason);
  QApplication::sendEvent(editor, &out);
  QFocusEvent in(QEvent::FocusIn, Qt::PopupFocusReason);
  QApplication::sendEvent(editor, &in);
  EXPECT_EQ(entered, 1);
}

TEST(HexEditor, EnterIsLeftToTheParent) {
  THexEditor editor;
  QKeyEvent enter(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier, QStringLiteral("\r"));
  QApplication::sendEvent(&editor, &enter);
  EXPECT_FALSE(enter.isAccepted());
  EXPECT_TRUE(editor.Data().isEmpty());
}

}  // namespace
