// The transfer engine over scripted endpoints, a hand-driven tick source and
// a hand-set clock.
#include "engine/engine.h"

#include <gtest/gtest.h>

#include <deque>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace transfer {
namespace {

using namespace std::chrono_literals;

// The span only views the characters, so the string behind s must outlive it; the tests pass
// literals.
std::span<const uint8_t> Bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t *>(s.data()), s.size()};
}

// Copies by length, so zero bytes and bytes above 0x7F survive and the text stays valid after the
// sender's buffer is gone.
std::string Text(std::span<const uint8_t> b) {
  return std::string(reinterpret_cast<const char *>(b.data()), b.size());
}

// A 9-byte input report: ID 0, count, data.
std::vector<uint8_t> Report(uint8_t count, std::string_view data = {}) {
  // The count is written as given and not checked against the data, so a test can build a report
  // whose count contradicts it. Data beyond the seven places after ID and count is cut off, and
  // places without data stay 0.
  std::vector<uint8_t> r(9, 0);
  r[1] = count;
  for (std::size_t i = 0; i < data.size() && 2 + i < r.size(); ++i) r[2 + i] = uint8_t(data[i]);
  return r;
}

// Every call to the endpoints and the tick source, in order.
struct Log {
  std::vector<std::string> calls;
};

// Holds the Log by reference, as the other fakes do, so calls to different endpoints land in one
// list and their relative order can be checked.
class FakeSerial : public SerialEndpoint {
 public:
  explicit FakeSerial(Log &log) : log_(log) {}
  void PurgeInput() override {
    log_.calls.push_back("purge input");
    // Logged before it throws, so a purge that fails still shows up as a call.
    if (failPurge) throw std::runtime_error("PurgeComm function failed");
  }
  void PurgeOutput() override {
    log_.calls.push_back("purge output");
    if (failPurge) throw std::runtime_error("PurgeComm function failed");
  }
  std::size_t Write(std::span<const uint8_t> bytes) override {
    // Logs what was offered, while line collects only what was taken. After a short write the two
    // differ, which is how a test sees the engine offer the rest again.
    log_.calls.push_back("write " + Text(bytes));
    std::size_t n = bytes.size();
    // One entry is used up per write; once the list is empty, writes take everything.
    if (!accepts.empty()) {
      n = std::min(n, accepts.front());
      accepts.pop_front();
    }
    line += Text(bytes.first(n));
    return n;
  }
  bool failPurge = false;
  std::deque<std::size_t> accepts;  // bytes each write takes (all when empty)
  std::string line;                 // what left

 private:
  Log &log_;
};

// Only the flush goes to the shared log. Reports are kept in their own list, and refused ones are
// kept too, so its size counts attempts and not successes.
class FakeHid : public HidEndpoint {
 public:
  explicit FakeHid(Log &log) : log_(log) {}
  void FlushInput() override { log_.calls.push_back("flush"); }
  bool WriteReport(std::span<const uint8_t> report) override {
    reports.emplace_back(report.begin(), report.end());
    return !failWrites;
  }
  std::vector<std::vector<uint8_t>> reports;
  bool failWrites = false;

 private:
  Log &log_;
};

// Nothing ticks by itself: the fake only remembers whether it was started, and the tests call
// Tick() on the engine by hand.
class FakeTicks : public TickSource {
 public:
  explicit FakeTicks(Log &log) : log_(log) {}
  void Start() override {
    log_.calls.push_back("ticks start");
    running = true;
  }
  void Stop() override {
    log_.calls.push_back("ticks stop");
    running = false;
  }
  bool running = false;

 private:
  Log &log_;
};

// One engine of each direction over the fakes, with what it told.
class EngineTest : public ::testing::Test {
 protected:
  // Both engines share the endpoints, the clock and the three records, so a test that uses both
  // must clear results in between or count across them.
  void SetUp() override {
    for (TransferEngine *e : {static_cast<TransferEngine *>(&serialToUsb),
                              static_cast<TransferEngine *>(&usbToSerial)}) {
      e->SetSerialEndpoint(&serial);
      e->SetHidEndpoint(&hid);
      e->SetTickSource(&ticks);
      // The engine reads now at the moment it asks, so a test moves time simply by adding to now.
      e->SetClock([this] { return now; });
      QObject::connect(e, &TransferEngine::DataReceived,
                       [this](std::span<const uint8_t> b) { data.push_back(Text(b)); });
      QObject::connect(e, &TransferEngine::OverflowNoticed, [this] { ++overflows; });
      QObject::connect(e, &TransferEngine::Finished,
                       [this](const TransferResult &r) { results.push_back(r); });
    }
  }

  void SendAll(TransferEngine &e) {
    // The guard turns a send that never finishes into a failure instead of a hang. The ASSERT
    // leaves only this helper; the calling test goes on.
    for (int guard = 0; e.SendStep(); ++guard) ASSERT_LT(guard, 100000);
  }

  // Must stay declared before the fakes: members are built in this order, and each fake binds a
  // reference to it.
  Log log;
  FakeSerial serial{log};
  FakeHid hid{log};
  FakeTicks ticks{log};
  Clock::time_point now{};
  SerialToUsbEngine serialToUsb;
  UsbToSerialEngine usbToSerial;
  std::vector<std::string> data;
  int overflows = 0;
  std::vector<TransferResult> results;
};

TEST_F(EngineTest, SerialToUsbSendsPiecesOfSevenAndSucceedsWithItsFigures) {
  // Of 17 bytes the first write takes 7 and the second 4 of "789ABCD", so 11 are gone. The third
  // piece therefore starts at offset 11, the 'B', and the 6 bytes left are taken whole because the
  // list is empty.
  serial.accepts = {7, 4};  // the second write takes 4 of 7: the rest follows
  serialToUsb.Start("0123456789ABCDEFG");
  EXPECT_EQ(log.calls, (std::vector<std::string>{"flush", "ticks start", "purge output"}));
  log.calls.clear();
  SendAll(serialToUsb);
  EXPECT_EQ(log.calls,
            (std::vector<std::string>{"write 0123456", "write 789ABCD", "write BCDEFG"}));
  EXPECT_EQ(serial.line, "0123456789ABCDEFG");
  EXPECT_EQ(Text(serialToUsb.LastPiece()), "BCDEFG");

  // The clock has stood still since Start, so the first report comes at 5 ms and the last at 5 + 3
  // + 2 = 10 ms, which is also the elapsed time.
  now += 5ms;
  serialToUsb.TakeInputReport(Report(7, "0123456"));
  EXPECT_TRUE(serialToUsb.Awaiting());
  now += 3ms;
  serialToUsb.Tick();
  serialToUsb.TakeInputReport(Report(7, "789ABCD"));
  now += 2ms;
  serialToUsb.TakeInputReport(Report(3, "EFG"));
  EXPECT_EQ(data, (std::vector<std::string>{"0123456", "789ABCD", "EFG"}));
  ASSERT_EQ(results.size(), 1u);
  const TransferResult &r = results[0];
  EXPECT_EQ(r.outcome, Outcome::Success);
  EXPECT_EQ(r.direction, Direction::SerialToUsb);
  EXPECT_EQ(r.bytesToSend, 17u);
  EXPECT_EQ(r.bytesSent, 17u);
  EXPECT_EQ(r.bytesReceived, 17u);
  // Ticks count calls of Tick() and not the clock: one call was made, although 10 ms went by.
  EXPECT_EQ(r.ticks, 1);
  EXPECT_EQ(r.tickLimit, 100);
  EXPECT_EQ(r.firstByte, Clock::duration(5ms));
  EXPECT_EQ(r.lastByte, Clock::duration(10ms));
  EXPECT_EQ(r.elapsed, Clock::duration(10ms));
  EXPECT_FALSE(r.mismatch);
  EXPECT_FALSE(ticks.running);
  EXPECT_FALSE(serialToUsb.Awaiting() || serialToUsb.Timing());
  // Idle with comparison on: a late report is not taken.
  serialToUsb.TakeInputReport(Report(1, "x"));
  EXPECT_EQ(data.size(), 3u);
  EXPECT_EQ(results.size(), 1u);
}

TEST_F(EngineTest, UsbToSerialWritesEveryReportEvenAfterAVerdict) {
  usbToSerial.Start("0123456");
  EXPECT_EQ(log.calls, (std::vector<std::string>{"purge input", "ticks start"}));
  ASSERT_TRUE(usbToSerial.SendStep());
  usbToSerial.TakeSerialBytes(Bytes("0123456"));  // the verdict comes first
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].outcome, Outcome::Success);
  SendAll(usbToSerial);
  // 7 bytes: counts 7 and 0.
  ASSERT_EQ(hid.reports.size(), 2u);
  // A report is always 9 bytes: ID 0, the count, then seven data places. A full last piece is
  // followed by a report with count 0.
  EXPECT_EQ(hid.reports[0], (std::vector<uint8_t>{0, 7, '0', '1', '2', '3', '4', '5', '6'}));
  EXPECT_EQ(hid.reports[1], (std::vector<uint8_t>{0, 0, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(usbToSerial.Progress().bytesSent, 7u);
  // Reports that failed do not count as sent.
  hid.failWrites = true;
  hid.reports.clear();
  usbToSerial.Start("0123456789");
  SendAll(usbToSerial);
  // Ten bytes make reports of 7 and 3. The last is not full, so no report with count 0 follows.
  // Both were attempted despite the first refusal.
  EXPECT_EQ(hid.reports.size(), 2u);
  EXPECT_EQ(usbToSerial.Progress().bytesSent, 0u);
}

// One row of the table: the reports are fed in order after sending the text. The mismatch fields
// are compared only when the outcome is Mismatch.
struct VerdictCase {
  const char *name;
  std::string sent;
  std::vector<std::vector<uint8_t>> reports;
  std::optional<Outcome> outcome;  // none: still running
  std::size_t offset = 0;          // of a mismatch
  // Empty when the received byte lies past the end of what was sent, so there is nothing to
  // compare it with.
  std::optional<uint8_t> expected;
  uint8_t received = 0;
};

TEST_F(EngineTest, VerdictsOfReceivedReports) {
  // In "leaves the sent bytes", CAB fits ABCABC only at offset 2 and covers 2 to 4, so the D is
  // held against the 'C' at offset 5. The bad counts 8, 9 and 255 all exceed the seven data
  // places, yet 170 is taken as the overflow notice and ends nothing.
  const VerdictCase cases[] = {
      {"inside, not at the start", "ABCABC", {Report(3, "CAB")}, std::nullopt, 0, std::nullopt, 0},
      // The detail names the difference where the judge had placed CAB.
      {"leaves the sent bytes",
       "ABCABC",
       {Report(3, "CAB"), Report(1, "D")},
       Outcome::Mismatch,
       5,
       'C',
       'D'},
      {"differs after a prefix", "ABCDEF", {Report(3, "ABX")}, Outcome::Mismatch, 2, 'C', 'X'},
      {"more than sent", "AB", {Report(3, "ABA")}, Outcome::Mismatch, 2, std::nullopt, 'A'},
      {"overflow keeps it running",
       "AB",
       {Report(170), Report(2, "AB")},
       Outcome::Success,
       0,
       std::nullopt,
       0},
      {"count L", "AB", {Report(9)}, Outcome::BadReport, 0, std::nullopt, 0},
      {"count L - 1",
       "AB",
       {Report(1, "A"), Report(8, "BBBBBBB")},
       Outcome::BadReport,
       0,
       std::nullopt,
       0},
      {"count 255", "AB", {Report(255)}, Outcome::BadReport, 0, std::nullopt, 0},
      {"empty slot", "AB", {Report(0)}, std::nullopt, 0, std::nullopt, 0},
  };
  for (const VerdictCase &c : cases) {
    SCOPED_TRACE(c.name);
    // Also drops the result of the Stop that ended a previous running case. The overflow counter
    // is not reset here, so the check after the loop covers the whole table.
    results.clear();
    serialToUsb.Start(c.sent);
    for (const auto &report : c.reports) serialToUsb.TakeInputReport(report);
    if (!c.outcome) {
      EXPECT_TRUE(results.empty());
      EXPECT_TRUE(serialToUsb.Awaiting() && ticks.running);
      // Ends the running transfer so that the next row starts from an idle engine.
      serialToUsb.Stop();
      continue;
    }
    ASSERT_EQ(results.size(), 1u);
    const TransferResult &r = results[0];
    EXPECT_EQ(r.outcome, *c.outcome);
    EXPECT_FALSE(ticks.running);
    if (*c.outcome == Outcome::Mismatch) {
      ASSERT_TRUE(r.mismatch);
      EXPECT_EQ(r.mismatch->offset, c.offset);
      EXPECT_EQ(r.mismatch->expected, c.expected);
      EXPECT_EQ(r.mismatch->received, c.received);
    } else {
      EXPECT_FALSE(r.mismatch);
    }
    if (*c.outcome == Outcome::BadReport) {
      // The offending report is handed on whole, all 9 bytes, and not just its count.
      EXPECT_EQ(r.badReport, c.reports.back());
    }
  }
  EXPECT_EQ(overflows, 1);
}

TEST(FindMismatch, GivesContextAroundTheOffset) {
  const std::string sent(40, 'a');
  std::string received = sent.substr(0, 30);
  received[20] = 'X';
  const auto d = FindMismatch(sent, received);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->offset, 20u);
  // The context begins 16 bytes before the difference: 20 - 16 = 4. It spans 33 bytes, 16 on
  // either side of the differing one, but the received text ends at 30 and so gives only 26.
  EXPECT_EQ(d->contextStart, 4u);
  EXPECT_EQ(d->expectedAround, sent.substr(4, 33));
  EXPECT_EQ(d->receivedAround, received.substr(4));  // what there is of it
  // A received text that is merely shorter is no mismatch: more bytes may still come.
  EXPECT_FALSE(FindMismatch("abc", "ab"));
  EXPECT_FALSE(FindMismatch("abc", "abc"));
}

TEST_F(EngineTest, TheTimeOutBoundsTheWholeTransfer) {
  for (TransferEngine *e :
       {static_cast<TransferEngine *>(&serialToUsb), static_cast<TransferEngine *>(&usbToSerial)}) {
    // Both engines report into the same list, so the first one's time-out must go before the
    // second runs.
    results.clear();
    e->Start("AB");
    ASSERT_EQ(e->TicksLeft(), 100);
    for (int i = 0; i < 50; ++i) e->Tick();
    // A reception midway restarts nothing.
    if (e == &serialToUsb) {
      serialToUsb.TakeInputReport(Report(1, "A"));
    } else {
      usbToSerial.TakeSerialBytes(Bytes("A"));
    }
    // 50 + 49 = 99 ticks, one short of the limit. Had the reception in between restarted the
    // count, the next tick would not end the transfer.
    for (int i = 0; i < 49; ++i) e->Tick();
    EXPECT_TRUE(results.empty());
    e->Tick();
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].outcome, Outcome::TimeOut);
    EXPECT_EQ(results[0].ticks, 100);
    EXPECT_EQ(results[0].bytesReceived, 1u);
    // After the end the count stands at the full limit again, not at 0.
    EXPECT_EQ(e->TicksLeft(), 100);
    EXPECT_FALSE(ticks.running);
    e->Tick();  // no time-out runs any more
    EXPECT_EQ(results.size(), 1u);
  }
}

TEST_F(EngineTest, ASerialSendStopsOnceTheTransferEnded) {
  serialToUsb.Start(std::string(30, 'x'));
  ASSERT_TRUE(serialToUsb.SendStep());
  // Leaves a single tick, so one call brings the time-out without a hundred.
  serialToUsb.SetTicksLeft(1);
  serialToUsb.Tick();
  EXPECT_FALSE(serialToUsb.SendStep());
  EXPECT_EQ(serial.line, std::string(7, 'x'));
  EXPECT_EQ(results.at(0).bytesSent, 7u);
}

TEST_F(EngineTest, WithoutComparisonEveryReceptionIsToldAndNoVerdictButABadReport) {
  serialToUsb.SetCompare(false);
  serialToUsb.Start("AB");
  // With comparison off, Start stops the tick source instead of starting it, so no time-out can
  // end this transfer.
  EXPECT_EQ(log.calls, (std::vector<std::string>{"flush", "ticks stop", "purge output"}));
  EXPECT_FALSE(serialToUsb.Awaiting() || serialToUsb.Timing());
  serialToUsb.TakeInputReport(Report(2, "AB"));
  serialToUsb.TakeInputReport(Report(1, "Z"));
  for (int i = 0; i < 100; ++i) serialToUsb.TakeInputReport(Report(7, "0123456"));
  EXPECT_EQ(data.size(), 102u);
  EXPECT_TRUE(results.empty());
  // 2 + 1 + 100 * 7 = 703 bytes in 102 receptions: progress counts them all, although the judge
  // keeps only a few.
  EXPECT_EQ(serialToUsb.Progress().bytesReceived, 703u);
  // What can no longer match is not kept a second time.
  EXPECT_LE(serialToUsb.Judge().Received().size(), 3u);
  serialToUsb.TakeInputReport(Report(9));
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].outcome, Outcome::BadReport);
}

TEST_F(EngineTest, ComparisonSwitchedOffWhileRunningLeavesTheTimeOutRunning) {
  serialToUsb.Start("XY");
  // Differs from switching off before Start: the ticks already run and go on, so the transfer
  // waits for no verdict but still ends by time-out.
  serialToUsb.SetCompare(false);
  serialToUsb.TakeInputReport(Report(1, "X"));
  EXPECT_FALSE(serialToUsb.Awaiting());
  EXPECT_TRUE(serialToUsb.Timing());
  serialToUsb.SetTicksLeft(1);
  serialToUsb.Tick();
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].outcome, Outcome::TimeOut);
}

TEST_F(EngineTest, EndpointFailures) {
  serial.failPurge = true;
  // The serial purge comes last: the transfer runs and ends by its time-out.
  EXPECT_THROW(serialToUsb.Start("AB"), std::runtime_error);
  EXPECT_TRUE(serialToUsb.Awaiting() && serialToUsb.Timing());
  // The USB side's purge comes first: nothing starts.
  const uint64_t generation = usbToSerial.Generation();
  EXPECT_THROW(usbToSerial.Start("AB"), std::runtime_error);
  EXPECT_EQ(usbToSerial.Generation(), generation);
  EXPECT_FALSE(usbToSerial.Awaiting() || usbToSerial.Timing() || usbToSerial.Sending());
  // Without endpoints nothing is touched and nothing leaves.
  SerialToUsbEngine bare;
  bare.Start("AB");
  // Steps must still come to an end without an endpoint, or this loop would never finish.
  while (bare.SendStep()) {
  }
  EXPECT_EQ(bare.Progress().bytesSent, 0u);
}

TEST_F(EngineTest, StopEndsARunningTransfer) {
  EXPECT_FALSE(usbToSerial.Stop());
  usbToSerial.Start(std::string(100, 'z'));
  ASSERT_TRUE(usbToSerial.SendStep());
  EXPECT_TRUE(usbToSerial.Stop());
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].outcome, Outcome::Stopped);
  EXPECT_FALSE(usbToSerial.SendStep());  // the rest is not sent
  EXPECT_FALSE(ticks.running);
  EXPECT_FALSE(usbToSerial.Stop());

  // Judged while its reports are still written: the verdict stands alone.
  usbToSerial.Start("AB");
  // No report has been written yet, so the verdict arrives while the send is still pending. Stop
  // then returns false and adds no result, but it does end the sending.
  usbToSerial.TakeSerialBytes(Bytes("AB"));
  ASSERT_TRUE(usbToSerial.Sending());
  EXPECT_FALSE(usbToSerial.Stop());
  EXPECT_FALSE(usbToSerial.Sending());
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[1].outcome, Outcome::Success);

  // Without comparison a send still writing is what runs.
  usbToSerial.SetCompare(false);
  // 20 bytes need more than one report, so after a single step the send is still under way and
  // Stop has something to end.
  usbToSerial.Start(std::string(20, 'w'));
  ASSERT_TRUE(usbToSerial.SendStep());
  EXPECT_TRUE(usbToSerial.Stop());
  ASSERT_EQ(results.size(), 3u);
  EXPECT_EQ(results[2].outcome, Outcome::Stopped);
}

TEST_F(EngineTest, AStartFromAHandlerOfTheVerdictBeginsTheNextTransfer) {
  int starts = 0;
  QObject::connect(&usbToSerial, &TransferEngine::Finished, [&](const TransferResult &) {
    // Restarts on the first verdict only; without the counter, the verdict on "CD" would start yet
    // another transfer.
    if (++starts == 1) usbToSerial.Start("CD");
  });
  usbToSerial.Start("AB");
  usbToSerial.TakeSerialBytes(Bytes("AB"));
  EXPECT_TRUE(usbToSerial.Awaiting());
  EXPECT_EQ(usbToSerial.Sent(), "CD");
  usbToSerial.TakeSerialBytes(Bytes("CD"));
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[1].outcome, Outcome::Success);

  // Started from the data handler: the bytes that came belong to the old
  // transfer and judge nothing of the new one.
  UsbToSerialEngine engine;
  std::vector<Outcome> outcomes;
  QObject::connect(&engine, &TransferEngine::Finished,
                   [&](const TransferResult &r) { outcomes.push_back(r.outcome); });
  QObject::connect(&engine, &TransferEngine::DataReceived, [&](std::span<const uint8_t>) {
    // The check on the sent text keeps the handler from restarting again once "GH" is the running
    // transfer.
    if (engine.Sent() == "EF") engine.Start("GH");
  });
  engine.Start("EF");
  engine.TakeSerialBytes(Bytes("EF"));
  EXPECT_TRUE(outcomes.empty());
  EXPECT_TRUE(engine.Awaiting());
  EXPECT_EQ(engine.Progress().bytesReceived, 0u);
}

TEST(TimeOutTicks, ExtendsBeyondTheMinimumByTheWireTimeAtTheSlowerSpeed) {
  struct Case {
    std::size_t bytes;
    int pcBaud, bridgeBaud;
    bool extend;
    int ticks;
  };
  // The extended time is 10 bits per byte at the slower known speed, times 1.25, plus 1 s, in
  // ticks of 40 ms rounded up. For 2500 bytes at 4800: 5.21 s becomes 7.51 s, or 187.75 ticks,
  // hence 188. Results under 100 are raised to 100.
  const Case cases[] = {
      {2, 9600, 9600, true, 100},           // small sends keep the minimum
      {2500, 4800, 4800, true, 188},        // 5.21 s on the wire: 5.21 * 1.25 + 1 s
      {2500, 57600, 4800, true, 188},       // the slower end counts
      {2500, 0, 4800, true, 188},           // an unknown speed is left out
      {2500, 0, 0, true, 100},              // no speed known
      {2500, 4800, 4800, false, 100},       // a fixed count
      {1 << 20, 57600, 57600, true, 5714},  // 182 s on the wire
  };
  for (const Case &c : cases) {
    TimeOutSettings s;
    s.pcBaud = c.pcBaud;
    s.bridgeBaud = c.bridgeBaud;
    s.extendByWireTime = c.extend;
    EXPECT_EQ(TimeOutTicks(c.bytes, s), c.ticks) << c.bytes << " " << c.pcBaud;
  }
  // 25000 bits at 4800 per second take 5208333.3 microseconds, rounded up.
  EXPECT_EQ(NominalWireTime(2500, 4800), std::chrono::microseconds(5208334));
}

}  // namespace
}  // namespace transfer
