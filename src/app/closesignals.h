#pragma once
// SIGINT (Ctrl+C in the terminal that started the tool) and SIGTERM close the
// main window as its Quit command does, so that the settings are saved; the
// close rule still applies. While a CloseOnSignals exists it owns the two
// signals' handlers; its destruction puts the previous ones back. One at a
// time; it must not outlive the window.
#include <QObject>

#include <csignal>
#include <memory>

class QSocketNotifier;
class QWidget;

namespace app {

class CloseOnSignals : public QObject {
 public:
  explicit CloseOnSignals(QWidget &window);
  ~CloseOnSignals() override;
  CloseOnSignals(const CloseOnSignals &) = delete;
  CloseOnSignals &operator=(const CloseOnSignals &) = delete;

  // False when the handlers could not be installed (the tool then ends on
  // these signals as any program does).
  bool active() const { return active_; }

 private:
  void Drain();

  QWidget &window_;
  std::unique_ptr<QSocketNotifier> notifier_;
  struct sigaction previousInt_ {};
  struct sigaction previousTerm_ {};
  bool active_ = false;
};

}  // namespace app
