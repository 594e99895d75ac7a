#pragma once
// SIGINT (Ctrl+C in the terminal that started the tool) and SIGTERM end the
// tool: the first request runs `onRequest` (by default it closes the main
// window as its Quit command does, so that the settings are saved and the
// close rule applies); a request that comes while an earlier one has not
// ended the tool yet runs `onRepeat` with the signal's number (by default the
// process ends at once with status 128 + the number).
// While a CloseOnSignals exists its SignalWatcher owns the two signals'
// handlers; its destruction puts the previous ones back. One at a time; it
// must not outlive the window.
#include <QObject>

#include <functional>

#include "engine/signalwatcher.h"

class QWidget;

namespace app {

class CloseOnSignals : public QObject {
 public:
  explicit CloseOnSignals(QWidget &window, std::function<void()> onRequest = {},
                          std::function<void(int signal)> onRepeat = {});
  CloseOnSignals(const CloseOnSignals &) = delete;
  CloseOnSignals &operator=(const CloseOnSignals &) = delete;

  // False when the handlers could not be installed (the tool then ends on
  // these signals as any program does).
  bool active() const { return watcher_.Active(); }

 private:
  void Request(int signal);

  QWidget &window_;
  std::function<void()> onRequest_;
  std::function<void(int signal)> onRepeat_;
  bool requested_ = false;
  transfer::SignalWatcher watcher_;
};

}  // namespace app
