#pragma once
// What the page tells about finished transfers of one direction: the line
// that says where a failed transfer went wrong, and the running statistics
// (passes and failures by verdict, bytes each way, the last transfer's time
// and throughput, and the counts of a running loop). No widgets inside.
#include <cstddef>
#include <cstdint>
#include <string>

#include "engine/engine.h"

namespace transfer {

// The second verdict line: for a mismatch the first differing byte counted
// from 1 with both values in hex ("at byte 17 of 733: sent 41, received
// 42"), for a time-out how many bytes arrived ("412 of 733 bytes
// received"); empty for the other outcomes.
std::string VerdictDetail(const TransferResult &result);

// Bytes per second at `baud` with 10 bits per byte; 0 when unknown.
double NominalRate(int baud);

class TransferStatistics {
 public:
  // Counts a finished transfer; `nominalRate` (bytes/s, 0 unknown) is the
  // line's rate at that time. `inLoop` counts it for the running loop too.
  // Sent bytes are those that left the PC by the verdict.
  void Add(const TransferResult &result, double nominalRate, bool inLoop);
  // A USB send goes on writing its reports after an early verdict:
  // `bytesSent` is the last counted transfer's total written so far, and
  // what it adds to the count at its verdict is counted as sent.
  void WrittenAfterVerdict(std::size_t bytesSent);
  // Forgets everything.
  void Reset() { *this = TransferStatistics(); }
  // A loop starts (its counts from zero) or ends (its line goes).
  void SetLoopRunning(bool running);
  bool LoopRunning() const { return loopRunning_; }

  std::size_t Passed() const { return passed_; }
  std::size_t Failed() const { return mismatches_ + timeOuts_ + badReports_; }
  std::size_t Stopped() const { return stopped_; }
  uint64_t BytesSent() const { return bytesSent_; }
  uint64_t BytesReceived() const { return bytesReceived_; }
  std::size_t LoopPassed() const { return loopPassed_; }
  std::size_t LoopFailed() const { return loopFailed_; }

  // The lines shown, each a sentence a screen reader reads as it is:
  //   "Transfers: 3 passed, 2 failed (1 mismatch, 1 time-out)"
  //   "Bytes: 2199 sent, 1878 received"
  //   "Last: 733 bytes in 0.812 s, 903 B/s (94 % of 960 B/s)"  (no rate
  //   for a failed transfer whose rate would exceed the nominal one)
  //   "Loop running: 3 passed, 2 failed"   (only while a loop runs)
  std::string TransfersLine() const;
  std::string BytesLine() const;
  std::string LastLine() const;  // "Last: none" before the first transfer
  std::string LoopLine() const;  // empty while no loop runs
  // All lines, joined by "\n".
  std::string Text() const;

 private:
  std::size_t passed_ = 0;
  std::size_t mismatches_ = 0;
  std::size_t timeOuts_ = 0;
  std::size_t badReports_ = 0;
  std::size_t stopped_ = 0;
  uint64_t bytesSent_ = 0;
  uint64_t bytesReceived_ = 0;
  bool haveLast_ = false;
  std::size_t lastSent_ = 0;
  std::size_t lastBytes_ = 0;
  double lastSeconds_ = 0;
  double lastNominal_ = 0;
  bool lastFailed_ = false;
  bool loopRunning_ = false;
  std::size_t loopPassed_ = 0;
  std::size_t loopFailed_ = 0;
};

}  // namespace transfer
