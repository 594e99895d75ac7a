#pragma once
// The receive view as it was before its compact row store: a QPlainTextEdit
// over a text document, one block per row. Kept only so that the benchmark
// can compare the two in one run.
//
// Built for volume: adding a line costs the same whatever the view holds
// (undo off, insertion at the end with one cursor, no relayout of the whole
// document). Added lines are batched and written into the document at most
// once per display frame (~16 ms): the first line after a quiet period is
// written at the next turn of the event loop, later ones at the end of the
// frame. Flush() writes pending lines at once; Text(), LineCount() and
// toPlainText() flush first, so reads always see every line added.
// The view keeps itself scrolled to the end unless the user has scrolled up
// (also while hidden: it shows the end when shown). document() gives the
// lines written so far only; flush before reading it directly.
#include <QByteArray>
#include <QColor>
#include <QElapsedTimer>
#include <QPlainTextEdit>
#include <QString>
#include <QTextCursor>
#include <QTimer>

#include <vector>

class LegacyReceiveView : public QPlainTextEdit {
  Q_OBJECT
 public:
  static constexpr int kFrameMs = 16;

  explicit LegacyReceiveView(QWidget *parent = nullptr);

  // Colour of the lines added from now on; an invalid colour
  // (widgets::clWindowText) means the palette's text colour.
  void SetTextColor(const QColor &color);
  QColor TextColor() const { return color_; }

  // Appends the text (Latin-1) as new lines at the end; CR LF, CR or LF
  // inside it start a new row.
  void AddLine(const QByteArray &latin1Text);
  void AddLine(const QString &text);
  void AddLine(const char *latin1Text) { AddLine(QByteArray(latin1Text)); }
  // Empties the view, pending lines included.
  void Clear();
  // Writes pending lines into the document now.
  void Flush();

  // Number of rows in the view (0 when nothing was added since Clear).
  int LineCount() const;
  // All rows joined by '\n', characters as added (no-break spaces kept).
  QString Text() const;
  // Hides the base version so that it flushes first.
  QString toPlainText() const;

  bool HasPending() const { return !pending_.empty(); }

 protected:
  void changeEvent(QEvent *event) override;
  void showEvent(QShowEvent *event) override;

 private:
  struct Pending {
    QColor color;
    QString text;  // rows joined by '\n'
  };
  void ScheduleFlush();
  void KeepSelectionVisible();
  void FlushNow() const;

  QColor color_;
  mutable std::vector<Pending> pending_;
  mutable bool empty_ = true;
  mutable QElapsedTimer sinceFlush_;
  QTimer flushTimer_;
  mutable QTextCursor end_;
  bool adjustingPalette_ = false;
  bool follow_ = true;
};
