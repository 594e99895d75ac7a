#pragma once
// Where a running transfer stands, as a user follows it: bytes sent and
// received against the send's length, the share done and the time left.
// The share is that of the received bytes while a verdict is awaited (the
// transfer ends with the last byte received), else that of the bytes sent.
// The time left is extrapolated from the rate the bytes have come at so
// far; before the first byte, from the line's nominal wire time when its
// speed is known.
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>

#include "engine/engine.h"

namespace transfer {

struct ProgressSnapshot {
  std::size_t total = 0;
  std::size_t sent = 0;
  std::size_t received = 0;
  int percent = 0;  // 0 to 100, rounded down
  std::optional<std::chrono::seconds> timeLeft;
};

// `awaiting`: a verdict is awaited (the received bytes count); `baud`: the
// slower speed of the line, 0 when unknown.
ProgressSnapshot SnapshotOf(const TransferProgress &progress, bool awaiting, Clock::time_point now,
                            int baud);

// "Sent 1024 of 65536 bytes, received 1000; about 1:05 left" (or "time left
// unknown").
std::string ProgressText(const ProgressSnapshot &snapshot);

}  // namespace transfer
