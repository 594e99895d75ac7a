// The USB -> serial path on its own, at made-up times: one output report
// per frame, the 64-byte transmit buffer, ten bit times a byte, and the
// pieces in which the PC end gets the line's bytes.
#include <gtest/gtest.h>

#include <poll.h>

#include "pc_port.h"
#include "sim/fault_injector.h"
#include "sim/usb_to_serial.h"

namespace {

using namespace simtest;
using sim::OutputResult;
using sim::TransmitPath;
using Clock = TransmitPath::Clock;
using std::chrono::microseconds;
using std::chrono::milliseconds;

// On the grid of the PC end's 8 ms pieces, plus a little.
const Clock::time_point kT0 = Clock::time_point(std::chrono::seconds(100)) + microseconds(100);

Bytes Report(uint8_t count, uint8_t first = 0x30) {
  Bytes r(9, 0);
  r[1] = count;
  for (size_t i = 0; i < 7; ++i) r[2 + i] = static_cast<uint8_t>(first + i);
  return r;
}

// The path with its surroundings: a PC end without a line (bytes are
// counted, not kept) unless a line is given.
struct Rig {
  explicit Rig(unsigned baud, sim::SerialLine *line = nullptr) : pc(line) {
    c.pc = &pc;
    c.baud = baud;
    c.byteTime = std::chrono::duration_cast<Clock::duration>(
        std::chrono::nanoseconds(10'000'000'000LL) / baud);
    c.limit = sim::kPowerUpBufferLimit;
    c.faults = &faults;
    c.counters = &counts;
  }
  sim::PcEnd pc;
  sim::FaultInjector faults;
  sim::Counters counts;
  sim::PathContext c;
  TransmitPath tx;
};

TEST(TransmitPath, TakesOneOutputReportPerFrame) {
  Rig r(57600);
  EXPECT_EQ(r.tx.Take(Report(1), kT0, r.c), OutputResult::Accepted);
  // The same frame, and a write before three quarters of the next one.
  EXPECT_EQ(r.tx.Take(Report(1), kT0 + microseconds(400), r.c), OutputResult::Busy);
  EXPECT_EQ(r.tx.Take(Report(1), kT0 + microseconds(700), r.c), OutputResult::Busy);
  EXPECT_EQ(r.tx.Take(Report(1), kT0 + microseconds(750), r.c), OutputResult::Accepted);
  // Late writes take the frame they come in.
  EXPECT_EQ(r.tx.Take(Report(1), kT0 + milliseconds(5), r.c), OutputResult::Accepted);
  EXPECT_EQ(r.counts.outputReports, 3u);
}

TEST(TransmitPath, AFullTransmitBufferAnswersBusyAndLosesNothing) {
  Rig r(4800);  // 2.08 ms a byte: few leave while the buffer fills
  auto t = kT0;
  size_t accepted = 0;
  OutputResult last = OutputResult::Accepted;
  for (int i = 0; i < 20 && last == OutputResult::Accepted; ++i, t += milliseconds(1)) {
    const size_t before = r.tx.Buffered();
    last = r.tx.Take(Report(7), t, r.c);
    if (last == OutputResult::Accepted) {
      ++accepted;
    } else {
      // Busy exactly when seven more bytes would pass 64.
      EXPECT_GT(r.tx.Buffered() + 7, sim::kTransmitBufferBytes) << before;
    }
  }
  ASSERT_EQ(last, OutputResult::Busy);
  // A report that fits is taken in the same frame.
  const size_t room = sim::kTransmitBufferBytes - r.tx.Buffered();
  ASSERT_GT(room, 0u);
  EXPECT_EQ(r.tx.Take(Report(static_cast<uint8_t>(room)), t - milliseconds(1), r.c),
            OutputResult::Accepted);
  EXPECT_EQ(r.tx.Buffered(), sim::kTransmitBufferBytes);
  EXPECT_EQ(r.counts.outputReports, accepted + 1);
  // Everything taken reaches the line, one byte per byte time.
  r.tx.Move(t + r.c.byteTime * 100, r.c);
  EXPECT_EQ(r.counts.bytesToSerial, accepted * 7 + room);
  EXPECT_TRUE(r.tx.Idle());
}

TEST(TransmitPath, EachByteTakesTenBitTimes) {
  for (unsigned baud : {4800u, 9600u, 57600u}) {
    Rig r(baud);
    const auto bt = r.c.byteTime;
    ASSERT_EQ(r.tx.Take(Report(7), kT0, r.c), OutputResult::Accepted);
    for (uint64_t k = 1; k <= 7; ++k) {
      r.tx.Move(kT0 + bt * static_cast<Clock::rep>(k) - microseconds(1), r.c);
      EXPECT_EQ(r.counts.bytesToSerial, k - 1) << baud << " baud, byte " << k;
      r.tx.Move(kT0 + bt * static_cast<Clock::rep>(k), r.c);
      EXPECT_EQ(r.counts.bytesToSerial, k) << baud << " baud, byte " << k;
    }
    EXPECT_TRUE(r.tx.Idle());
  }
}

TEST(TransmitPath, AReportWithTooHighACountIsTakenAndIgnored) {
  Rig r(57600);
  Bytes eight = Report(8);
  EXPECT_EQ(r.tx.Take(eight, kT0, r.c), OutputResult::Accepted);
  Bytes short3 = Report(3);
  short3.resize(4);  // count 3, two data bytes
  EXPECT_EQ(r.tx.Take(short3, kT0 + milliseconds(1), r.c), OutputResult::Accepted);
  EXPECT_EQ(r.tx.Buffered(), 0u);
  EXPECT_EQ(r.counts.badOutputReports, 2u);
  EXPECT_EQ(r.tx.Take(Report(1), kT0 + microseconds(1200), r.c), OutputResult::Busy)
      << "an ignored report uses its frame";
}

TEST(TransmitPath, ThePcEndGetsABurstsFirstAndLastByteAtOnceTheRestInPieces) {
  std::string error;
  auto line = sim::SerialLine::CreatePty(&error);
  ASSERT_TRUE(line) << error;
  PcPort pc(line->PcPath(), 57600);
  Rig r(57600, line.get());
  const auto bt = r.c.byteTime;
  Bytes expected;
  // Ten reports in ten frames: the line streams for 70 byte times (12 ms).
  auto take = [&](int i) {
    const auto first = static_cast<uint8_t>(0x10 * i);
    ASSERT_EQ(r.tx.Take(Report(7, first), kT0 + milliseconds(i), r.c), OutputResult::Accepted);
    for (uint8_t k = 0; k < 7; ++k) expected.push_back(static_cast<uint8_t>(first + k));
  };
  auto flushAt = [&](Clock::time_point t) {
    r.tx.Move(t, r.c);
    r.tx.Flush(t, r.c);
    return r.tx.PcPending();
  };
  take(0);
  EXPECT_EQ(flushAt(kT0 + bt), 0u) << "the first byte goes at once";
  for (int i = 1; i <= 7; ++i) take(i);
  EXPECT_GT(flushAt(kT0 + milliseconds(7)), 0u) << "the next piece waits for its time";
  EXPECT_LE(r.tx.Due(r.c), kT0 + milliseconds(8));
  take(8);
  EXPECT_EQ(flushAt(kT0 + milliseconds(8)), 0u) << "a piece 8 ms on";
  take(9);
  EXPECT_GT(flushAt(kT0 + milliseconds(9)), 0u) << "still streaming";
  EXPECT_EQ(flushAt(kT0 + bt * 70), 0u) << "the last byte of the burst goes at once";
  EXPECT_TRUE(r.tx.Idle());
  EXPECT_EQ(pc.read(expected.size()), expected);
  EXPECT_EQ(r.counts.bytesLostAtPc, 0u);
}

TEST(TransmitPath, RoomIsTimedByTheByteOnTheLine) {
  Rig r(9600);
  auto t = kT0;
  while (r.tx.Take(Report(7), t, r.c) == OutputResult::Accepted) t += milliseconds(1);
  const size_t buffered = r.tx.Buffered();
  // Seven more need 7 - (64 - buffered) bytes to leave: the one on the
  // line, then one per byte time.
  const size_t leave = buffered + 7 - sim::kTransmitBufferBytes;
  const auto roomAt = r.tx.RoomAt(7, r.c.byteTime);
  r.tx.Move(roomAt - microseconds(1), r.c);
  EXPECT_GT(r.tx.Buffered() + 7, sim::kTransmitBufferBytes) << leave;
  r.tx.Move(roomAt, r.c);
  EXPECT_LE(r.tx.Buffered() + 7, sim::kTransmitBufferBytes) << leave;
  EXPECT_EQ(r.tx.RoomAt(7, r.c.byteTime), Clock::time_point::min());
}

}  // namespace
