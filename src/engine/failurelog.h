#pragma once
// What went wrong during a working session, kept after the next send: every
// failed transfer, overflow notice and line event (a bridge or port that
// went or came back) with its time, side and detail. The last kFailures
// failures keep their dump and detail lines, so they can be looked at again;
// the entries themselves are bounded to kEntries (the oldest go first).
//
// Lines for a log file carry the absolute date and time; a log file also
// takes every verdict (successes included), which the list does not keep.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

namespace transfer {

using WallClock = std::chrono::system_clock;

enum class LogKind {
  Failure,   // a transfer that failed (mismatch, bad report, time-out)
  Overflow,  // the bridge's overflow notice
  Line,      // a bridge or port that went or came back
  Verdict,   // any other verdict (only written to a log file)
};

struct LogEntry {
  WallClock::time_point at;
  LogKind kind = LogKind::Failure;
  std::string side;  // "Serial to USB", "USB to serial", or the line's name
  std::string text;  // "Mismatch: at byte 1 of 10: sent 30, received CF"
  uint64_t id = 0;   // numbers every entry from 1
};

class FailureLog {
 public:
  static constexpr std::size_t kEntries = 1000;
  static constexpr std::size_t kFailures = 100;

  // Adds an entry; `lines` (a failure's verdict, detail and dump lines) are
  // kept for the last kFailures failures. Returns the entry.
  const LogEntry &Add(LogKind kind, std::string side, std::string text, WallClock::time_point at,
                      std::vector<std::string> lines = {});
  const std::deque<LogEntry> &Entries() const { return entries_; }
  // The kept lines of the failure `id`; empty when it is no longer kept.
  const std::vector<std::string> *Lines(uint64_t id) const;
  void Clear();

  // "01:40:41.123  Serial to USB  Mismatch: ..." (local time).
  static std::string PaneLine(const LogEntry &entry);
  // "2027-01-03 01:40:41.123 +0100  Serial to USB  Mismatch: ..." (local
  // time with its offset from UTC).
  static std::string FileLine(const LogEntry &entry);

 private:
  struct Kept {
    uint64_t id;
    std::vector<std::string> lines;
  };
  std::deque<LogEntry> entries_;
  std::deque<Kept> kept_;
  uint64_t next_ = 1;
};

}  // namespace transfer
