// The verdict detail line and the per-direction statistics, from finished
// transfers made by hand.
#include <gtest/gtest.h>

#include <chrono>
#include <iterator>
#include <string>

#include "engine/statistics.h"

namespace {

using namespace std::chrono_literals;
using transfer::Outcome;
using transfer::TransferResult;

// Builds a finished transfer by hand. With the default elapsed time of 1 s, the rate in bytes per
// second equals the received count. Mismatch details and direction are not set here, so a test
// that needs them assigns them afterwards.
TransferResult Result(Outcome outcome, std::size_t toSend, std::size_t sent, std::size_t received,
                      transfer::Clock::duration elapsed = 1s) {
  TransferResult r;
  r.outcome = outcome;
  r.bytesToSend = toSend;
  r.bytesSent = sent;
  r.bytesReceived = received;
  r.elapsed = elapsed;
  return r;
}

TEST(VerdictDetail, SaysWhereAndHowMuch) {
  // The total of 733 comes from the result, while the position comes from FindMismatch: 16 equal
  // bytes put the first difference at index 16, shown as byte 17 because positions count from 1.
  TransferResult corrupted = Result(Outcome::Mismatch, 733, 733, 17);
  corrupted.mismatch =
      transfer::FindMismatch(std::string(16, 'x') + "A", std::string(16, 'x') + "B");
  TransferResult first = Result(Outcome::Mismatch, 3, 3, 1);
  // 0x0F needs a leading zero to fill two hex digits, and 0xFF has its top bit set, so it would
  // print wrongly if a signed char were widened without care.
  first.mismatch = transfer::FindMismatch("\x0f\x01\x02", std::string("\xff", 1));
  TransferResult beyond = Result(Outcome::Mismatch, 2, 2, 3);
  // The sent bytes run out before any difference, so there is no sent value to show, and the
  // position (3) may exceed the total (2).
  beyond.mismatch = transfer::FindMismatch("ab", "abc");
  const struct {
    const char *name;
    TransferResult result;
    std::string line;
  } cases[] = {
      {"corrupted byte", corrupted, "at byte 17 of 733: sent 41, received 42"},
      {"first byte, two hex digits", first, "at byte 1 of 3: sent 0F, received FF"},
      {"more than was sent", beyond, "at byte 3 of 2: nothing sent, received 63"},
      {"time-out", Result(Outcome::TimeOut, 733, 733, 412), "412 of 733 bytes received"},
      {"time-out, nothing came", Result(Outcome::TimeOut, 5, 5, 0), "0 of 5 bytes received"},
      {"success", Result(Outcome::Success, 5, 5, 5), ""},
      {"bad report", Result(Outcome::BadReport, 5, 5, 0), ""},
      {"stopped", Result(Outcome::Stopped, 5, 2, 1), ""},
  };
  for (const auto &c : cases) EXPECT_EQ(transfer::VerdictDetail(c.result), c.line) << c.name;
}

TEST(TransferStatistics, CountsByVerdictAndBytesBothWays) {
  transfer::TransferStatistics stats;
  EXPECT_EQ(stats.Text(), "Transfers: 0 passed, 0 failed\nBytes: 0 sent, 0 received\nLast: none");
  // The six results add up to 100+60+100+100+100+10 = 470 bytes sent and 100+20+99+0+7+3 = 229
  // received: failed and stopped transfers count their bytes too.
  stats.Add(Result(Outcome::Success, 100, 100, 100), 960, false);
  stats.Add(Result(Outcome::Mismatch, 100, 60, 20), 960, false);
  stats.Add(Result(Outcome::TimeOut, 100, 100, 99), 960, false);
  stats.Add(Result(Outcome::TimeOut, 100, 100, 0), 960, false);
  stats.Add(Result(Outcome::BadReport, 100, 100, 7), 960, false);
  // 3 bytes in half a second are 6 B/s, which is 0.6 % of 960 and is shown rounded to 1 %.
  stats.Add(Result(Outcome::Stopped, 100, 10, 3, 500ms), 960, false);
  EXPECT_EQ(stats.Passed(), 1u);
  // One mismatch, two time-outs and one bad report; the stopped transfer is counted apart from
  // these.
  EXPECT_EQ(stats.Failed(), 4u);
  EXPECT_EQ(stats.TransfersLine(),
            "Transfers: 1 passed, 4 failed (1 mismatch, 2 time-outs, 1 bad report), 1 stopped");
  EXPECT_EQ(stats.BytesLine(), "Bytes: 470 sent, 229 received");
  EXPECT_EQ(stats.LastLine(), "Last: 3 bytes in 0.500 s, 6 B/s (1 % of 960 B/s)");
  // Sent counts what left the PC; reports written after an early verdict
  // add to the last transfer, once each, and a new transfer starts over.
  TransferResult usb = Result(Outcome::Mismatch, 40, 14, 7);
  usb.direction = transfer::Direction::UsbToSerial;
  stats.Add(usb, 960, false);
  EXPECT_EQ(stats.BytesSent(), 470u + 14u);
  // The argument is the transfer's running total, not an increment. Add already counted 14, so 30
  // adds 16, 40 adds 10 and the repeated 40 adds nothing, which leaves 40 for this transfer.
  stats.WrittenAfterVerdict(30);
  stats.WrittenAfterVerdict(40);
  stats.WrittenAfterVerdict(40);
  EXPECT_EQ(stats.BytesSent(), 470u + 40u);
  usb.outcome = Outcome::Stopped;
  // The same result added again is a new transfer: its 14 bytes count afresh, and later reports
  // are measured against this 14, not the earlier 40.
  stats.Add(usb, 960, false);
  stats.WrittenAfterVerdict(10);  // fewer than counted: nothing added
  EXPECT_EQ(stats.BytesSent(), 470u + 40u + 14u);
  stats.Reset();
  EXPECT_EQ(stats.TransfersLine(), "Transfers: 0 passed, 0 failed");
  EXPECT_EQ(stats.LastLine(), "Last: none");
}

TEST(TransferStatistics, LastThroughputAndItsShareOfTheNominalRate) {
  // 733 bytes in 0.812 s are 902.7 B/s, shown as 903, and 94 % of the 960 that 9600 baud gives. A
  // nominal rate of 0 drops the share, and a zero elapsed time drops the rate as well, as there is
  // nothing to divide by.
  const struct {
    std::size_t bytes;
    transfer::Clock::duration elapsed;
    double nominal;
    std::string line;
  } cases[] = {
      {733, 812ms, transfer::NominalRate(9600),
       "Last: 733 bytes in 0.812 s, 903 B/s (94 % of 960 B/s)"},
      {1, 1s, 0, "Last: 1 byte in 1.000 s, 1 B/s"},  // the line's speed unknown
      {0, 0ms, 960, "Last: 0 bytes in 0.000 s"},     // no time, no rate
  };
  for (const auto &c : cases) {
    transfer::TransferStatistics stats;
    stats.Add(Result(Outcome::Success, c.bytes, c.bytes, c.bytes, c.elapsed), c.nominal, false);
    EXPECT_EQ(stats.LastLine(), c.line);
  }
}

// Bytes that came in a burst before an early mismatch would be "405 % of
// 960 B/s": a failed transfer shows no rate above the line's.
TEST(TransferStatistics, AFailedTransferShowsNoRateAboveTheNominalOne) {
  // 70 bytes in 18 ms are 3889 B/s, about 4.05 times the nominal 960. Only the outcome differs
  // between the rows, so the outcome alone decides whether that rate is shown.
  const struct {
    Outcome outcome;
    std::string line;
  } cases[] = {
      {Outcome::Mismatch, "Last: 70 bytes in 0.018 s"},
      {Outcome::BadReport, "Last: 70 bytes in 0.018 s"},
      {Outcome::Success, "Last: 70 bytes in 0.018 s, 3889 B/s (405 % of 960 B/s)"},
  };
  for (const auto &c : cases) {
    transfer::TransferStatistics stats;
    stats.Add(Result(c.outcome, 733, 70, 70, 18ms), transfer::NominalRate(9600), false);
    EXPECT_EQ(stats.LastLine(), c.line);
  }
  transfer::TransferStatistics slow;  // at or below the nominal rate it is shown
  // A time-out is a failure too, but 412 B/s lies below 960, so the rate stays, with its share of
  // 42.9 % rounded to 43.
  slow.Add(Result(Outcome::TimeOut, 733, 412, 412, 1s), transfer::NominalRate(9600), false);
  EXPECT_EQ(slow.LastLine(), "Last: 412 bytes in 1.000 s, 412 B/s (43 % of 960 B/s)");
}

TEST(TransferStatistics, TheLoopLineCountsOnlyWhileALoopRuns) {
  transfer::TransferStatistics stats;
  // Added before the loop starts, this pass goes into the totals but not into the loop's count.
  stats.Add(Result(Outcome::Success, 1, 1, 1), 0, false);
  EXPECT_EQ(stats.LoopLine(), "");
  stats.SetLoopRunning(true);
  stats.Add(Result(Outcome::Success, 1, 1, 1), 0, true);
  stats.Add(Result(Outcome::Success, 1, 1, 1), 0, true);
  stats.Add(Result(Outcome::TimeOut, 1, 1, 0), 0, true);
  stats.Add(Result(Outcome::Stopped, 1, 1, 0), 0, true);  // neither passed nor failed
  EXPECT_EQ(stats.LoopLine(), "Loop running: 2 passed, 1 failed");
  // The loop line comes last in the full text, so whatever follows the final line break must be
  // exactly that line.
  EXPECT_EQ(stats.Text().substr(stats.Text().rfind('\n') + 1), "Loop running: 2 passed, 1 failed");
  stats.SetLoopRunning(false);
  EXPECT_EQ(stats.LoopLine(), "");
  // One pass from before the loop and two within it: stopping the loop hides its line without
  // touching the totals.
  EXPECT_EQ(stats.Passed(), 3u);  // the totals stay
  stats.SetLoopRunning(true);     // a new loop counts from zero
  EXPECT_EQ(stats.LoopLine(), "Loop running: 0 passed, 0 failed");
}

// Both faces name and count an outcome alike: the page's failed count and the
// runner's exit status and JUnit failures rest on the same rule.
TEST(OutcomeVocabulary, NamesAndTheFailedRuleForEveryOutcome) {
  struct Case {
    Outcome outcome;
    const char *engine, *runner;
    bool pass, failure;
  };
  // The rows must stand in the order of kOutcomes, since the loop below compares the two by index.
  // Stopped is the one row that is neither a pass nor a failure.
  const Case cases[] = {
      {Outcome::Success, "Success", "success", true, false},
      {Outcome::Mismatch, "Mismatch", "mismatch", false, true},
      {Outcome::BadReport, "BadReport", "bad-report", false, true},
      {Outcome::TimeOut, "TimeOut", "time-out", false, true},
      {Outcome::Stopped, "Stopped", "stopped", false, false},
  };
  // Must stop the test on a difference, as the loop indexes kOutcomes by the number of cases. It
  // also makes an added outcome fail here until it has a row.
  ASSERT_EQ(std::size(transfer::kOutcomes), std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case &c = cases[i];
    SCOPED_TRACE(c.runner);
    EXPECT_EQ(transfer::kOutcomes[i], c.outcome);
    EXPECT_STREQ(transfer::OutcomeName(c.outcome), c.engine);
    EXPECT_STREQ(transfer::VerdictName(c.outcome), c.runner);
    EXPECT_EQ(transfer::IsPass(c.outcome), c.pass);
    EXPECT_EQ(transfer::IsFailure(c.outcome), c.failure);
    transfer::TransferStatistics stats;
    // Fresh statistics for each outcome tie the counters to IsPass and IsFailure: one transfer
    // must raise exactly the count that those two name, and for Stopped neither.
    stats.Add(Result(c.outcome, 4, 4, c.pass ? 4 : 1), 960, false);
    EXPECT_EQ(stats.Passed(), c.pass ? 1u : 0u);
    EXPECT_EQ(stats.Failed(), c.failure ? 1u : 0u);
  }
  // A byte past the send's end, in each face's words.
  const auto beyond = transfer::FindMismatch("AB", "ABC");
  // Checked before the dereferences below, because FindMismatch can come back with nothing to
  // point at.
  ASSERT_TRUE(beyond);
  EXPECT_EQ(transfer::MismatchText(*beyond, 2, transfer::DetailForm::Page),
            "at byte 3 of 2: nothing sent, received 43");
  EXPECT_EQ(transfer::MismatchText(*beyond, 2, transfer::DetailForm::Runner),
            "at byte 3 of 2: sent nothing (past the end), received 43");
}

}  // namespace
