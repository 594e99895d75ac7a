// The serial -> USB path on its own, at made-up times, with a real pty as
// the PC end: ten bit times a byte, one report of at most seven bytes per
// frame, the buffer limit with one overflow notice per episode, and the PC
// held back instead with flow control on both ends.
#include <gtest/gtest.h>

#include <poll.h>

#include "pc_port.h"
#include "sim/fault_injector.h"
#include "sim/serial_to_usb.h"

namespace {

using namespace simtest;
using sim::ReceivePath;
using Clock = ReceivePath::Clock;
using std::chrono::microseconds;
using std::chrono::milliseconds;

const Clock::time_point kT0 = Clock::time_point(std::chrono::seconds(100));

struct Rig {
  explicit Rig(unsigned baud, bool holdForPc = false) {
    std::string error;
    line = sim::SerialLine::CreatePty(&error);
    if (!line) throw std::runtime_error(error);
    pcEnd = std::make_unique<sim::PcEnd>(line.get());
    pc = std::make_unique<PcPort>(line->PcPath(), baud, holdForPc);
    c.pc = pcEnd.get();
    c.baud = baud;
    c.byteTime = std::chrono::duration_cast<Clock::duration>(
        std::chrono::nanoseconds(10'000'000'000LL) / baud);
    c.limit = sim::kPowerUpBufferLimit;
    c.holdForPc = holdForPc;
    c.faults = &faults;
    c.counters = &counts;
    rx.Reset(kT0);
  }
  // The PC writes; the bridge's end sees the bytes once its poll says so.
  void pcWrites(const Bytes &bytes) {
    pc->write(bytes);
    pollfd p{line->Fd(), POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 5000), 1) << "the pty never became readable";
    rx.MarkReadable();
  }
  // Every frame up to `until`, the host taking each report offered when
  // `take` says so; returns the reports taken.
  std::vector<ReceivePath::Offer> run(Clock::time_point from, Clock::time_point until,
                                      bool take = true) {
    std::vector<ReceivePath::Offer> taken;
    for (auto t = from; t <= until; t += sim::kUsbFrame) {
      rx.Move(t, t, true, c);
      if (take && rx.NextFrame() <= t && rx.CarriesReport(false, c.limit)) {
        const ReceivePath::Offer o = rx.NextReport();
        rx.Taken(o, t, &counts);
        taken.push_back(o);
      }
    }
    return taken;
  }
  Bytes data(const std::vector<ReceivePath::Offer> &offers) {
    Bytes out;
    for (const auto &o : offers)
      if (!o.injected) out.insert(out.end(), o.report.begin() + 1, o.report.begin() + 1 + o.data);
    return out;
  }
  std::unique_ptr<sim::SerialLine> line;
  std::unique_ptr<sim::PcEnd> pcEnd;
  std::unique_ptr<PcPort> pc;
  sim::FaultInjector faults;
  sim::Counters counts;
  sim::PathContext c;
  ReceivePath rx;
};

Bytes Counting(size_t n) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i);
  return b;
}

TEST(ReceivePath, EachByteReachesTheBufferTenBitTimesAfterThePreviousOne) {
  for (unsigned baud : {4800u, 57600u}) {
    Rig r(baud);
    r.pcWrites(Counting(20));
    const auto bt = r.c.byteTime;
    // Looked at every quarter frame, nothing taken: the k-th byte is in the
    // buffer at the first look at or after k byte times from the start.
    const auto step = microseconds(250);
    size_t seen = 0;
    for (auto t = kT0; seen < 20 && t < kT0 + milliseconds(100); t += step) {
      r.rx.Move(t, t, true, r.c);
      while (seen < r.rx.Buffered()) {
        ++seen;
        const auto due = kT0 + bt * static_cast<Clock::rep>(seen);
        EXPECT_GE(t, due) << baud << " baud, byte " << seen;
        EXPECT_LT(t, due + step) << baud << " baud, byte " << seen;
      }
    }
    EXPECT_EQ(seen, 20u);
  }
}

TEST(ReceivePath, OneReportOfAtMostSevenBytesPerFrame) {
  Rig r(57600);
  const Bytes sent = Counting(100);
  r.pcWrites(sent);
  const auto offers = r.run(kT0, kT0 + milliseconds(60));
  EXPECT_EQ(r.data(offers), sent);
  for (const auto &o : offers) {
    EXPECT_FALSE(o.injected);
    EXPECT_GE(o.data, 1u);
    EXPECT_LE(o.data, sim::kDataBytesPerReport);
    EXPECT_EQ(o.report[0], o.data);
  }
  // A frame passes between any two reports: 100 bytes take 15 frames at
  // least, and as many as 17.4 ms of line need.
  EXPECT_GE(offers.size(), 15u);
  EXPECT_EQ(r.counts.inputReports, offers.size());
  EXPECT_EQ(r.counts.bytesToUsb, sent.size());
  EXPECT_EQ(r.counts.bytesLost, 0u);
}

TEST(ReceivePath, PastTheLimitBytesAreLostWithOneNoticeAnEpisode) {
  struct Case {
    uint8_t limit;
    size_t sent;
  };
  for (const Case k : {Case{40, 100}, Case{7, 30}, Case{1, 5}}) {
    Rig r(57600);
    r.c.limit = k.limit;
    const Bytes sent = Counting(k.sent);
    r.pcWrites(sent);
    r.run(kT0, kT0 + milliseconds(40), false);  // the host takes nothing
    EXPECT_EQ(r.rx.Buffered(), k.limit) << int(k.limit);
    EXPECT_EQ(r.counts.bytesLost, k.sent - k.limit) << int(k.limit);
    EXPECT_EQ(r.counts.overflowNotices, 1u) << int(k.limit);
    EXPECT_EQ(r.rx.QueuedReports(sim::kOverflowCount), 1u) << int(k.limit);
    // The notice goes first, then the bytes held, in order.
    const auto offers = r.run(kT0 + milliseconds(41), kT0 + milliseconds(60));
    ASSERT_FALSE(offers.empty());
    EXPECT_TRUE(offers.front().injected);
    EXPECT_EQ(offers.front().report[0], sim::kOverflowCount);
    EXPECT_EQ(r.data(offers), Bytes(sent.begin(), sent.begin() + k.limit)) << int(k.limit);
    // The buffer ran empty: the next loss is a new episode.
    r.pcWrites(sent);
    r.run(kT0 + milliseconds(61), kT0 + milliseconds(100), false);
    EXPECT_EQ(r.counts.overflowNotices, 2u) << int(k.limit);
  }
}

TEST(ReceivePath, FlowControlOnBothEndsHoldsThePcBackAtTheLimit) {
  Rig r(57600, /*holdForPc=*/true);
  const Bytes sent = Counting(100);
  r.pcWrites(sent);
  r.run(kT0, kT0 + milliseconds(40), false);
  EXPECT_EQ(r.rx.Buffered(), sim::kPowerUpBufferLimit);
  EXPECT_EQ(r.rx.PcQueued(), 60u) << "the rest waits at the PC";
  EXPECT_EQ(r.counts.bytesLost, 0u);
  EXPECT_EQ(r.counts.overflowNotices, 0u);
  // Once the host takes reports the line goes on: nothing lost.
  const auto offers = r.run(kT0 + milliseconds(41), kT0 + milliseconds(120));
  EXPECT_EQ(r.data(offers), sent);
}

TEST(ReceivePath, InjectedReportsGoAheadOfTheDataOnePerFrame) {
  Rig r(57600);
  r.pcWrites(Counting(10));
  r.run(kT0, kT0 + milliseconds(3), false);
  ReceivePath::Report bad{9};
  r.rx.Inject(bad, kT0 + milliseconds(3), &r.counts);
  r.rx.Inject(ReceivePath::Report{sim::kOverflowCount}, kT0 + milliseconds(3), &r.counts);
  const auto offers = r.run(kT0 + milliseconds(4), kT0 + milliseconds(20));
  ASSERT_GE(offers.size(), 4u);
  EXPECT_EQ(offers[0].report[0], 9);
  EXPECT_EQ(offers[1].report[0], sim::kOverflowCount);
  EXPECT_FALSE(offers[2].injected);
  EXPECT_EQ(r.data(offers), Counting(10));
  EXPECT_EQ(r.counts.overflowNotices, 1u);
}

TEST(ReceivePath, AnOfferRefusedByTheHostIsSeenOnce) {
  Rig r(57600);
  r.pcWrites(Counting(5));
  r.run(kT0, kT0 + milliseconds(2), false);
  const auto first = r.rx.NextReport();
  EXPECT_EQ(r.rx.MarkSeen(first), first.data);
  EXPECT_EQ(r.rx.MarkSeen(r.rx.NextReport()), 0u) << "offered again, nothing new";
}

TEST(ReceivePath, WithoutPowerWhatArrivesIsLost) {
  Rig r(57600);
  r.pcWrites(Counting(50));
  r.rx.Move(kT0, kT0, /*powered=*/false, r.c);
  EXPECT_EQ(r.rx.PcQueued(), 0u);
  r.run(kT0 + milliseconds(1), kT0 + milliseconds(20));
  EXPECT_EQ(r.counts.bytesFromSerial, 0u);
  EXPECT_EQ(r.counts.bytesToUsb, 0u);
}

}  // namespace
