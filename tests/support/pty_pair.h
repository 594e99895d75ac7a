#pragma once
// A pseudo-terminal pair for tests: the slave end plays a serial port that
// the code under test opens by path; the master end is the far side of the
// line (raw mode, no echo).
#include <chrono>
#include <string>

namespace testsupport {

class PtyPair {
 public:
  PtyPair();
  ~PtyPair();
  PtyPair(const PtyPair &) = delete;
  PtyPair &operator=(const PtyPair &) = delete;

  int masterFd() const { return master_; }
  // Path of the slave end, for example /dev/pts/7.
  const std::string &slavePath() const { return slavePath_; }

  // Writes all bytes to the master end.
  void writeMaster(const std::string &bytes);
  // Reads from the master end until `count` bytes arrived or `timeout` passed.
  std::string readMaster(size_t count, std::chrono::milliseconds timeout);

 private:
  int master_ = -1;
  int slaveKeep_ = -1;  // keeps the slave side alive between opens
  std::string slavePath_;
};

}  // namespace testsupport
