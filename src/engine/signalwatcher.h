#pragma once
// SIGINT (Ctrl+C in the terminal) and SIGTERM as a Qt signal, for both
// programs: while a SignalWatcher exists it owns the two signals' handlers,
// which only write the signal's number to a socket; the event loop of the
// thread that made the watcher reads it and emits Terminated there, once per
// signal that came. Its destruction puts the previous handlers back. One at
// a time: a second watcher stays inactive.
#include <QObject>

#include <memory>

class QSocketNotifier;

namespace transfer {

namespace platform {
class SignalRequests;
}

class SignalWatcher : public QObject {
  Q_OBJECT
 public:
  explicit SignalWatcher(QObject *parent = nullptr);
  ~SignalWatcher() override;
  SignalWatcher(const SignalWatcher &) = delete;
  SignalWatcher &operator=(const SignalWatcher &) = delete;

  // False when the handlers could not be installed (the program then ends
  // on these signals as any program does).
  bool Active() const;
  // The first signal caught so far (0: none), also asked between event-loop
  // runs: it takes what is waiting first.
  int Caught();

 signals:
  void Terminated(int signalNumber);

 private:
  void Drain();

  int caught_ = 0;

  std::unique_ptr<platform::SignalRequests> requests_;
  std::unique_ptr<QSocketNotifier> notifier_;  // over requests_'s descriptor
};

}  // namespace transfer
