#pragma once
// The few calls to the system halvoric-cli makes itself: whether standard
// output is a terminal, the termination signals turned into a Qt signal, the
// process's CPU time, the host name.
#include <QObject>

#include <memory>
#include <string>

class QSocketNotifier;

namespace cli {

bool StdoutIsTerminal();
std::string HostName();
// User plus system CPU time of the whole process so far, in seconds.
double ProcessCpuSeconds();

// Catches SIGINT and SIGTERM while it exists and reports them on the main
// thread (through a pipe the handler writes to); the previous handlers come
// back when it goes. One at a time.
class TerminationWatcher : public QObject {
  Q_OBJECT
 public:
  explicit TerminationWatcher(QObject *parent = nullptr);
  ~TerminationWatcher() override;
  bool Ok() const { return ok_; }

 signals:
  void Terminated(int signalNumber);

 private:
  void Drain();
  int fds_[2] = {-1, -1};
  bool ok_ = false;
  std::unique_ptr<QSocketNotifier> notifier_;
};

}  // namespace cli
