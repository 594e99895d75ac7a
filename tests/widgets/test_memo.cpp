#include <gtest/gtest.h>
#include <QApplication>
#include <QClipboard>
#include <QInputMethodEvent>
#include <QKeyEvent>
#include <QMimeData>
#include <QSignalSpy>
#include <QTest>
#include <QTextBlock>
#include <QTextDocument>

#include <vector>

#include "widgets/memo.h"

namespace {

void Key(QWidget &w, int key, Qt::KeyboardModifiers mods = Qt::NoModifier,
         const QString &text = QString()) {
  QKeyEvent press(QEvent::KeyPress, key, mods, text);
  QApplication::sendEvent(&w, &press);
}

TEST(Memo, BytesSurviveSetBytesUnchangedWhateverTheirValuesAndBreaks) {
  QByteArray all;
  for (int i = 0; i < 256; ++i) all.append(static_cast<char>(i));
  const std::vector<QByteArray> cases = {
      QByteArray(),
      all,
      "one\r\ntwo",
      "lone\rcr",
      "lone\nlf",
      "\n\r",
      "\r\r\n\n",
      "trailing\r\n",
      "trailing\r",
      "\r\n\r\n\r\n",
      QByteArray("\x00\r\x00\n\x00", 5),
      QByteArray("nbsp\xa0 and \xff\xfe"),
  };
  TMemo memo;
  for (const QByteArray &bytes : cases) {
    memo.SetBytes(bytes);
    EXPECT_EQ(memo.Bytes(), bytes) << bytes.toHex().constData();
  }
  // The three kinds of break show as line breaks.
  memo.SetBytes("a\r\nb\rc\nd");
  EXPECT_EQ(memo.document()->blockCount(), 4);
}

TEST(Memo, EditingKeepsTheBreaksAroundItAndNewBreaksAreCrLf) {
  TMemo memo;
  memo.SetBytes("ab\ncd\ref");
  QTextCursor cursor = memo.textCursor();
  cursor.setPosition(1);  // inside "ab"
  memo.setTextCursor(cursor);
  Key(memo, Qt::Key_Return, Qt::ShiftModifier, QStringLiteral("\r"));
  Key(memo, Qt::Key_X, Qt::NoModifier, QStringLiteral("x"));
  EXPECT_EQ(memo.Bytes(), QByteArray("a\r\nxb\ncd\ref"));

  // A pasted text keeps its own breaks.
  auto mime = std::make_unique<QMimeData>();
  mime->setText(QStringLiteral("1\n2\r3\r\n"));
  QGuiApplication::clipboard()->setMimeData(mime.release());
  cursor.movePosition(QTextCursor::End);
  memo.setTextCursor(cursor);
  memo.paste();
  EXPECT_EQ(memo.Bytes(), QByteArray("a\r\nxb\ncd\ref1\n2\r3\r\n"));

  // Joining two lines removes just their break.
  cursor.setPosition(memo.document()->findBlockByNumber(2).position());
  memo.setTextCursor(cursor);
  Key(memo, Qt::Key_Backspace);
  EXPECT_EQ(memo.Bytes(), QByteArray("a\r\nxbcd\ref1\n2\r3\r\n"));
  memo.undo();
  EXPECT_EQ(memo.Bytes(), QByteArray("a\r\nxb\ncd\ref1\n2\r3\r\n"));

  // A copy carries the breaks as they are, so copy and paste keeps them.
  memo.selectAll();
  memo.copy();
  EXPECT_EQ(QGuiApplication::clipboard()->text(), QStringLiteral("a\r\nxb\ncd\ref1\n2\r3\r\n"));
  memo.moveCursor(QTextCursor::End);
  memo.paste();
  EXPECT_EQ(memo.Bytes(), QByteArray("a\r\nxb\ncd\ref1\n2\r3\r\na\r\nxb\ncd\ref1\n2\r3\r\n"));
}

class KeyRecorder : public QWidget {
 public:
  std::vector<int> keys;

 protected:
  void keyPressEvent(QKeyEvent *event) override { keys.push_back(event->key()); }
};

TEST(Memo, PlainEnterGoesToTheParentAndInsertsNothing) {
  KeyRecorder parent;
  auto *memo = new TMemo(&parent);
  memo->SetBytes("abc");
  QTest::keyClick(memo, Qt::Key_Return);
  QTest::keyClick(memo, Qt::Key_Enter, Qt::KeypadModifier);
  EXPECT_EQ(memo->Bytes(), QByteArray("abc"));
  EXPECT_EQ(parent.keys, (std::vector<int>{Qt::Key_Return, Qt::Key_Enter}));
  memo->moveCursor(QTextCursor::End);
  Key(*memo, Qt::Key_Return, Qt::ControlModifier);
  Key(*memo, Qt::Key_Return, Qt::AltModifier);
  EXPECT_EQ(memo->Bytes(), QByteArray("abc\r\n"));
  EXPECT_EQ(parent.keys, (std::vector<int>{Qt::Key_Return, Qt::Key_Enter, Qt::Key_Return}));
}

TEST(Memo, CharactersOutsideLatin1BecomeQuestionMarksAndAreReported) {
  TMemo memo;
  QSignalSpy replaced(&memo, &TMemo::charactersReplaced);

  Key(memo, Qt::Key_unknown, Qt::NoModifier, QStringLiteral("\u00e9"));  // Latin-1: kept
  Key(memo, Qt::Key_unknown, Qt::NoModifier, QStringLiteral("\u20ac"));
  auto mime = std::make_unique<QMimeData>();
  mime->setText(QStringLiteral("a\u0100b\U0001F600c"));
  QGuiApplication::clipboard()->setMimeData(mime.release());
  memo.paste();
  QInputMethodEvent commit;
  commit.setCommitString(QStringLiteral("\u4e2d"));
  QApplication::sendEvent(&memo, &commit);

  EXPECT_EQ(memo.Bytes(), QByteArray("\xe9?a?b?c?"));
  ASSERT_EQ(replaced.size(), 3);
  EXPECT_EQ(replaced[0][0].toInt(), 1);
  EXPECT_EQ(replaced[1][0].toInt(), 2);
  EXPECT_EQ(replaced[2][0].toInt(), 1);
}

TEST(Memo, TextSetThroughTheBaseClassIsRepairedToo) {
  TMemo memo;
  QSignalSpy replaced(&memo, &TMemo::charactersReplaced);
  memo.setPlainText(QStringLiteral("x\u2014y\U0001F600"));
  EXPECT_EQ(memo.Bytes(), QByteArray("x?y?"));  // at once
  QTRY_COMPARE(replaced.size(), 1);
  EXPECT_EQ(replaced[0][0].toInt(), 2);
  EXPECT_EQ(memo.toPlainText(), QStringLiteral("x?y?"));
}

TEST(Memo, OnEnterRunsWhenEntered) {
  QWidget window;
  auto *other = new QWidget(&window);
  other->setFocusPolicy(Qt::StrongFocus);
  auto *memo = new TMemo(&window);
  int entered = 0;
  memo->OnEnter = [&] { ++entered; };
  window.show();
  window.activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
  other->setFocus(Qt::OtherFocusReason);
  QTRY_VERIFY(other->hasFocus());
  memo->setFocus(Qt::MouseFocusReason);
  QTRY_VERIFY(memo->hasFocus());
  EXPECT_EQ(entered, 1);
  other->setFocus(Qt::TabFocusReason);
  memo->setFocus(Qt::BacktabFocusReason);
  QTRY_VERIFY(memo->hasFocus());
  EXPECT_EQ(entered, 2);
}

}  // namespace
