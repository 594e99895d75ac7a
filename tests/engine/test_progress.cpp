// Progress of a running transfer: the share done, the bytes, and the time
// left as the user sees them.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "engine/progress.h"

namespace {

using namespace std::chrono_literals;
using transfer::Clock;

transfer::TransferProgress Running(std::size_t total, std::size_t sent, std::size_t received) {
  transfer::TransferProgress p;
  p.bytesToSend = total;
  p.bytesSent = sent;
  p.bytesReceived = received;
  p.started = Clock::time_point(100s);
  return p;
}

TEST(Progress, ShareAndTimeLeftFollowTheBytesThatCount) {
  struct Case {
    const char *name;
    std::size_t total, sent, received;
    bool awaiting;
    Clock::duration elapsed;
    int baud;
    int percent;
    std::optional<long long> left;  // seconds
  };
  const Case cases[] = {
      // A quarter received in 10 s: three quarters more take 30 s.
      {"rate so far", 1000, 400, 250, true, 10s, 9600, 25, 30},
      // Without a verdict to wait for, the bytes sent count.
      {"no comparison", 1000, 400, 0, false, 10s, 9600, 40, 15},
      // Nothing received yet: the line's wire time for the whole send
      // (1000 bytes at 9600 baud, 10 bits each: 1.04 s, rounded up).
      {"wire time before the first byte", 1000, 700, 0, true, 1s, 9600, 0, 2},
      {"unknown speed, nothing yet", 1000, 0, 0, true, 0s, 0, 0, std::nullopt},
      {"all in", 64, 64, 64, true, 1s, 9600, 100, 0},
      // More received than sent (a faulty echo) never goes past 100 %.
      {"more than the send", 10, 10, 25, true, 1s, 9600, 100, 0},
      // Rounded down, so 100 % is only shown when all is in.
      {"one byte short", 1000, 1000, 999, true, 1s, 9600, 99, 1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const auto p = Running(c.total, c.sent, c.received);
    const auto s = transfer::SnapshotOf(p, c.awaiting, p.started + c.elapsed, c.baud);
    EXPECT_EQ(s.percent, c.percent);
    ASSERT_EQ(s.timeLeft.has_value(), c.left.has_value());
    if (c.left) {
      EXPECT_EQ(s.timeLeft->count(), *c.left);
    }
  }
}

TEST(Progress, TextNamesTheBytesAndTheTimeLeft) {
  transfer::ProgressSnapshot s;
  s.total = 65536;
  s.sent = 1024;
  s.received = 1000;
  s.timeLeft = std::chrono::seconds(65);
  EXPECT_EQ(transfer::ProgressText(s), "Sent 1024 of 65536 bytes, received 1000; about 1:05 left");
  s.timeLeft = std::chrono::seconds(3 * 3600 + 2 * 60 + 1);
  EXPECT_EQ(transfer::ProgressText(s),
            "Sent 1024 of 65536 bytes, received 1000; about 3:02:01 left");
  s.timeLeft.reset();
  EXPECT_EQ(transfer::ProgressText(s),
            "Sent 1024 of 65536 bytes, received 1000; time left unknown");
}

}  // namespace
