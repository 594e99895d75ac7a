#pragma once
// Another program with a port open, as `cat` or a terminal would have it:
// `sleep` holding the node on its standard input.
#include <QProcess>
#include <QString>

#include <string>

#include "serial/comport_platform.h"

namespace testsupport {

class PortHolder {
 public:
  explicit PortHolder(const std::string &path) {
    process_.start("sh", {"-c", QString::fromStdString("exec sleep 60 <>" + path)});
    process_.waitForStarted(5000);
  }
  ~PortHolder() {
    process_.kill();
    process_.waitForFinished(5000);
  }
  PortHolder(const PortHolder &) = delete;
  PortHolder &operator=(const PortHolder &) = delete;
  qint64 pid() const { return process_.processId(); }

 private:
  QProcess process_;
};

// Whether /proc shows process `pid` holding the node now.
inline bool HeldBy(const std::string &path, qint64 pid) {
  for (const auto &h : serial::platform::ProcessesHolding(path).holders)
    if (h.pid == pid) return true;
  return false;
}

}  // namespace testsupport
