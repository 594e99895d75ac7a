/*
 * Derives a snapshot from a transfer's counters and the time passed, then renders it as one line
 * of text. SnapshotOf does the estimating and leaves timeLeft empty when it has nothing to go by;
 * ProgressText only formats and puts that case into words. Neither keeps state between calls.
 */
#include "engine/progress.h"

#include <algorithm>
#include <cstdio>

namespace transfer {

ProgressSnapshot SnapshotOf(const TransferProgress &progress, bool awaiting, Clock::time_point now,
                            int baud) {
  ProgressSnapshot s;
  s.total = progress.bytesToSend;
  s.sent = progress.bytesSent;
  s.received = progress.bytesReceived;
  if (s.total == 0) return s;
  // Capped at the total, so surplus received bytes can neither push percent above 100 nor wrap the
  // unsigned subtraction for left.
  const std::size_t done = std::min(awaiting ? s.received : s.sent, s.total);
  s.percent = static_cast<int>(done * 100 / s.total);
  const std::size_t left = s.total - done;
  if (left == 0) {
    s.timeLeft = std::chrono::seconds(0);
    return s;
  }
  const auto elapsed = now - progress.started;
  if (done > 0 && elapsed > Clock::duration::zero()) {
    // The rate so far, carried on over what is left (rounded up).
    const double perByte = std::chrono::duration<double>(elapsed).count() / double(done);
    const double seconds = perByte * double(left);
    // The cast cuts off fractions, hence the 0.999: 4.2 s becomes 5.199 and then 5, while 4.0
    // stays 4.
    s.timeLeft = std::chrono::seconds(static_cast<long long>(seconds + 0.999));
  } else if (baud > 0) {
    const auto wire = NominalWireTime(left, baud);
    s.timeLeft = std::chrono::ceil<std::chrono::seconds>(wire);
  }
  return s;
}

std::string ProgressText(const ProgressSnapshot &s) {
  std::string text = "Sent " + std::to_string(s.sent) + " of " + std::to_string(s.total) +
                     " bytes, received " + std::to_string(s.received) + "; ";
  if (!s.timeLeft) return text + "time left unknown";
  const long long seconds = s.timeLeft->count();
  char left[32];
  if (seconds >= 3600) {
    // 3725 s reads 1:02:05.
    std::snprintf(left, sizeof left, "%lld:%02lld:%02lld", seconds / 3600, seconds / 60 % 60,
                  seconds % 60);
  } else {
    std::snprintf(left, sizeof left, "%lld:%02lld", seconds / 60, seconds % 60);
  }
  return text + "about " + left + " left";
}

}  // namespace transfer
