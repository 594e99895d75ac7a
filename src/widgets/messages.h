#pragma once
// How the tool shows messages and errors to the user. Handlers run inside
// Qt's event delivery, where an exception must not escape: every handler
// that can meet a component's error runs its body through Guarded(), which
// shows the error in the application's standard error box and ends the
// handler there. Tests replace the sink to capture what would be shown.
#include <QMessageBox>
#include <QString>
#include <QWidget>

#include <exception>
#include <functional>
#include <utility>

namespace widgets {

enum class MessageKind { Error, Information };

using MessageSink = std::function<void(QWidget *parent, MessageKind kind, const QString &text)>;

namespace detail {
inline MessageSink &Sink() {
  static MessageSink sink;
  return sink;
}
}  // namespace detail

// Replaces the way messages are shown (nullptr restores the modal box);
// returns the previous sink.
inline MessageSink SetMessageSink(MessageSink sink) {
  return std::exchange(detail::Sink(), std::move(sink));
}

// A modal box with an OK button, or the installed sink. A text
// "message\n\ndetails" shows the details below the message.
inline void ShowMessage(QWidget *parent, const QString &text,
                        MessageKind kind = MessageKind::Information) {
  if (const MessageSink &sink = detail::Sink()) {
    sink(parent, kind, text);
    return;
  }
  QWidget *window = parent ? parent->window() : nullptr;
  const qsizetype split = text.indexOf(QStringLiteral("\n\n"));
  QMessageBox box(kind == MessageKind::Error ? QMessageBox::Critical : QMessageBox::Information,
                  window ? window->windowTitle() : QString(), text.left(split), QMessageBox::Ok,
                  window);
  if (split >= 0) box.setInformativeText(text.mid(split + 2));
  // Paths, addresses and reasons can be selected and copied.
  box.setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
  box.exec();
}

inline void ShowError(QWidget *parent, const std::exception &error) {
  ShowMessage(parent, QString::fromUtf8(error.what()), MessageKind::Error);
}

// Runs f; an exception it throws is shown as an error and swallowed.
// Returns false when f threw.
template <class F>
bool Guarded(QWidget *parent, F &&f) {
  try {
    std::forward<F>(f)();
    return true;
  } catch (const std::exception &error) {
    ShowError(parent, error);
    return false;
  }
}

}  // namespace widgets
