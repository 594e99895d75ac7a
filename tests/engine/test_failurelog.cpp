// The session's failure log: its bounds, the lines kept per failure and the
// lines of the pane and of a log file.
#include <gtest/gtest.h>

#include <QDateTime>

#include <chrono>
#include <string>
#include <vector>

#include "engine/failurelog.h"

namespace {

using namespace std::chrono_literals;
using transfer::FailureLog;
using transfer::LogKind;

TEST(FailureLog, KeepsTheLastFailuresLinesAndBoundsItsEntries) {
  FailureLog log;
  const auto at = transfer::WallClock::now();
  std::vector<uint64_t> failures;
  // One failure more than the log keeps lines for, so exactly the first loses its lines.
  for (std::size_t i = 0; i < FailureLog::kFailures + 1; ++i) {
    failures.push_back(
        log.Add(LogKind::Failure, "Serial to USB", "Mismatch", at, {"dump " + std::to_string(i)})
            .id);
    // Put between the failures to show that entries without lines do not use up the room for kept
    // lines.
    log.Add(LogKind::Overflow, "Serial to USB", "Buffer Overflow !", at);  // keeps no lines
  }
  EXPECT_EQ(log.Lines(failures.front()), nullptr);  // the oldest failure's lines are gone
  ASSERT_NE(log.Lines(failures[1]), nullptr);
  EXPECT_EQ(*log.Lines(failures[1]), std::vector<std::string>{"dump 1"});
  EXPECT_EQ(*log.Lines(failures.back()), std::vector<std::string>{"dump 100"});
  // Losing its lines does not remove a failure's entry: all entries, two per round, are still
  // listed.
  EXPECT_EQ(log.Entries().size(), 2 * (FailureLog::kFailures + 1));

  // As many new entries as the log holds, so everything from the first loop is pushed out.
  for (std::size_t i = 0; i < FailureLog::kEntries; ++i)
    log.Add(LogKind::Line, "USB", "USB bridge is gone", at);
  EXPECT_EQ(log.Entries().size(), FailureLog::kEntries);
  EXPECT_EQ(log.Entries().front().kind, LogKind::Line);
  // Ids count up from 1 and are not reused when old entries drop out, so the last id equals the
  // number of entries ever added.
  EXPECT_EQ(log.Entries().back().id, 2 * (FailureLog::kFailures + 1) + FailureLog::kEntries);

  log.Clear();
  EXPECT_TRUE(log.Entries().empty());
  EXPECT_EQ(log.Lines(failures.back()), nullptr);
}

TEST(FailureLog, PaneLinesHaveTheTimeOfDayAndFileLinesTheDateAndZone) {
  FailureLog log;
  // Built as local time and converted from there, so the expected text holds in whatever time zone
  // the test runs.
  const QDateTime local(QDate(2027, 1, 3), QTime(1, 40, 41, 123));
  const transfer::WallClock::time_point at{std::chrono::milliseconds(local.toMSecsSinceEpoch())};
  const auto &entry = log.Add(LogKind::Failure, "USB to serial", "TimeOut: 3 of 10 bytes", at);
  EXPECT_EQ(FailureLog::PaneLine(entry), "01:40:41.123  USB to serial  TimeOut: 3 of 10 bytes");
  const std::string file = FailureLog::FileLine(entry);
  EXPECT_EQ(file.substr(0, 24), "2027-01-03 01:40:41.123 ");
  // The zone: a sign and four digits.
  ASSERT_GE(file.size(), 29u);
  EXPECT_TRUE(file[24] == '+' || file[24] == '-') << file;
  // Date, time and their blanks fill 24 characters and the zone 5, so the rest starts at 29.
  EXPECT_EQ(file.substr(29), "  USB to serial  TimeOut: 3 of 10 bytes");
}

}  // namespace
