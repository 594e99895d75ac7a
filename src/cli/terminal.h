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

// SIGINT and SIGTERM held back from the first instruction of main until a
// TerminationWatcher (or, for commands without one, the default action) takes
// them: one that comes meanwhile is delivered at the release.
void HoldTerminationSignals();
void ReleaseTerminationSignals();
// SIGPIPE and SIGXFSZ ignored: a closed standard output or a file-size
// limit then fails the write with its reason instead of ending the process.
void IgnoreWriteSignals();

// Catches SIGINT and SIGTERM while it exists and reports them on the main
// thread (through a pipe the handler writes to); the previous handlers come
// back when it goes. One at a time.
class TerminationWatcher : public QObject {
  Q_OBJECT
 public:
  explicit TerminationWatcher(QObject *parent = nullptr);
  ~TerminationWatcher() override;
  bool Ok() const { return ok_; }
  // The first signal caught so far (0: none), also between event-loop runs.
  int Caught();

 signals:
  void Terminated(int signalNumber);

 private:
  void Drain();
  int fds_[2] = {-1, -1};
  bool ok_ = false;
  int caught_ = 0;
  std::unique_ptr<QSocketNotifier> notifier_;
};

}  // namespace cli
