#include <gtest/gtest.h>
#include <QApplication>
#include <QFontMetrics>
#include <QScrollBar>
#include <QTest>
#include <QTextBlock>
#include <QTextDocument>

#include <vector>

#include "widgets/colors.h"
#include "widgets/receiveview.h"

namespace {

// The foreground of each row (an invalid colour: no colour of its own).
std::vector<QColor> RowColours(const TReceiveView &view) {
  std::vector<QColor> colours;
  for (QTextBlock b = view.document()->begin(); b.isValid(); b = b.next()) {
    QColor colour;
    for (auto it = b.begin(); !it.atEnd(); ++it) {
      const QTextCharFormat format = it.fragment().charFormat();
      colour =
          format.hasProperty(QTextFormat::ForegroundBrush) ? format.foreground().color() : QColor();
    }
    colours.push_back(colour);
  }
  return colours;
}

TEST(ReceiveView, LinesTakeTheColourCurrentWhenAdded) {
  TReceiveView view;
  view.AddLine(QByteArray("41 42  AB"));
  view.SetTextColor(widgets::clGreen);
  view.AddLine(QByteArray("Received 2 bytes successfully."));
  view.SetTextColor(widgets::clWindowText);
  view.AddLine(QByteArray("43 \r\n44"));
  view.SetTextColor(widgets::clRed);
  view.AddLine("ERROR: Time Out !");
  view.Flush();
  EXPECT_EQ(RowColours(view),
            (std::vector<QColor>{QColor(), widgets::clGreen, QColor(), QColor(), widgets::clRed}));
  EXPECT_EQ(widgets::clGreen, QColor(0, 128, 0));
  EXPECT_EQ(widgets::clRed, QColor(255, 0, 0));
}

TEST(ReceiveView, CrLfInsideATextSplitsRowsAndLatin1IsKept) {
  TReceiveView view;
  const QByteArray dump = "48 65 6C 6C 6F 2C 20 57  Hello, W\r\n6F 72 6C 64 21 0D 0A     orld!..";
  view.AddLine(dump);
  view.AddLine(QByteArray("A0 FF                    \xa0\xff"));
  EXPECT_EQ(view.LineCount(), 3);
  EXPECT_EQ(view.Text(), QStringLiteral("48 65 6C 6C 6F 2C 20 57  Hello, W\n"
                                        "6F 72 6C 64 21 0D 0A     orld!..\n"
                                        "A0 FF                    \u00a0\u00ff"));
  view.AddLine(QByteArray(""));
  view.AddLine(QByteArray("a\rb\nc"));
  EXPECT_EQ(view.LineCount(), 7);
}

TEST(ReceiveView, ClearEmptiesShownAndPendingLines) {
  TReceiveView view;
  view.AddLine(QByteArray("one"));
  view.Flush();
  view.AddLine(QByteArray("two"));
  view.Clear();
  EXPECT_FALSE(view.HasPending());
  EXPECT_EQ(view.LineCount(), 0);
  EXPECT_TRUE(view.toPlainText().isEmpty());
  view.AddLine(QByteArray("three"));
  EXPECT_EQ(view.toPlainText(), QStringLiteral("three"));
}

TEST(ReceiveView, AddedLinesReachTheDocumentThroughTheEventLoop) {
  TReceiveView view;
  view.resize(300, 200);
  view.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&view));
  view.AddLine(QByteArray("first"));
  EXPECT_TRUE(view.HasPending());
  QTRY_VERIFY(!view.HasPending());  // no Flush: the event loop writes it
  EXPECT_EQ(view.document()->firstBlock().text(), QStringLiteral("first"));

  // A burst is written together, within a frame.
  for (int i = 0; i < 50; ++i) view.AddLine(QByteArray("burst"));
  QTRY_VERIFY(!view.HasPending());
  EXPECT_EQ(view.document()->blockCount(), 51);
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

  bar->setValue(10);
  for (int i = 0; i < 100; ++i) view.AddLine(QByteArray("while scrolled up"));
  view.Flush();
  EXPECT_EQ(bar->value(), 10);

  // Back at the end, it follows again.
  bar->setValue(bar->maximum());
  for (int i = 0; i < 100; ++i) view.AddLine(QByteArray("following again"));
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
  // The last row is painted: it is under the bottom of the viewport.
  EXPECT_EQ(view->cursorForPosition(QPoint(5, view->viewport()->height() - 8)).blockNumber(), 399);
}

TEST(ReceiveView, ShowsAFixedPitchUnwrappedEditableLog) {
  TReceiveView view;
  const QFontMetrics metrics(view.font());
  EXPECT_EQ(metrics.horizontalAdvance(QLatin1Char('i')),
            metrics.horizontalAdvance(QLatin1Char('W')));
  EXPECT_EQ(metrics.horizontalAdvance(QLatin1Char('.')),
            metrics.horizontalAdvance(QLatin1Char('0')));
  EXPECT_EQ(view.font().pixelSize(), 13);
  EXPECT_FALSE(view.isReadOnly());
  EXPECT_FALSE(view.isUndoRedoEnabled());
  EXPECT_EQ(view.lineWrapMode(), QPlainTextEdit::NoWrap);
  EXPECT_EQ(view.verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOn);
  EXPECT_EQ(view.horizontalScrollBarPolicy(), Qt::ScrollBarAlwaysOn);
  const QPalette p = view.palette();
  EXPECT_EQ(p.color(QPalette::Inactive, QPalette::Highlight),
            p.color(QPalette::Active, QPalette::Highlight));
  QPalette changed = p;
  changed.setColor(QPalette::Active, QPalette::Highlight, Qt::darkCyan);
  view.setPalette(changed);
  EXPECT_EQ(view.palette().color(QPalette::Inactive, QPalette::Highlight), QColor(Qt::darkCyan));
}

}  // namespace
