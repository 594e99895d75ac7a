// What a run reports: statistics over the transfers, the mismatch rows for
// people (counting from 1) and for machines (from 0), and JUnit XML that a
// CI server reads.
#include "cli/results.h"

#include <gtest/gtest.h>

#include <QJsonDocument>
#include <QJsonObject>
#include <QXmlStreamReader>

#include <map>

namespace cli {
namespace {

using transfer::Direction;
using transfer::Outcome;

// Builds a record with a fixed pair, baud rate and 100 bytes sent; a test overrides the fields it
// cares about. Without firstMs both latencies stay empty, whatever received says. With it, the
// last byte counts as having come at elapsedMs.
TransferRecord Record(Outcome outcome, Direction direction, size_t received, double elapsedMs,
                      std::optional<double> firstMs = std::nullopt) {
  TransferRecord r;
  r.pair = "vbridge1";
  r.outcome = outcome;
  r.direction = direction;
  r.size = 100;
  r.sent = 100;
  r.received = received;
  r.elapsedMs = elapsedMs;
  r.firstByteMs = firstMs;
  r.lastByteMs = firstMs ? std::optional<double>(elapsedMs) : std::nullopt;
  r.baud = 9600;
  return r;
}

// The nearest rank of a share p among n sorted values is the value at position ceil(p * n), so the
// result is always a measured value and never an average of two. For {4, 1, 3, 2} the median is at
// position 2, which gives 2 and not 2.5, and p95 is at ceil(3.8) = 4, which gives 4.
TEST(CliResults, SpreadUsesNearestRanks) {
  struct Case {
    std::vector<double> values;
    double min, median, p95, max;
  };
  std::vector<double> hundred;
  // Filled from 100 down to 1, so the ranks come out right only if MakeSpread does not rely on the
  // order of its input.
  for (int i = 100; i >= 1; --i) hundred.push_back(i);
  const Case cases[] = {
      {{7}, 7, 7, 7, 7},
      {{3, 1, 2}, 1, 2, 3, 3},
      {{4, 1, 3, 2}, 1, 2, 4, 4},
      {hundred, 1, 50, 95, 100},
  };
  for (const Case &c : cases) {
    const Spread s = MakeSpread(c.values);
    EXPECT_EQ(s.n, c.values.size());
    EXPECT_EQ(s.min, c.min);
    EXPECT_EQ(s.median, c.median);
    EXPECT_EQ(s.p95, c.p95);
    EXPECT_EQ(s.max, c.max);
  }
  // No values is a valid input and gives a count of zero; the other fields are not checked here.
  EXPECT_EQ(MakeSpread({}).n, 0u);
}

TEST(CliResults, StatsCountVerdictsBytesAndTheShareOfTheNominalRate) {
  // Serial-to-USB holds only successes and USB-to-serial only the other verdicts, so each
  // direction's totals can be checked without the other's records mixing in.
  const std::vector<TransferRecord> records = {
      Record(Outcome::Success, Direction::SerialToUsb, 100, 200, 2.0),
      Record(Outcome::Success, Direction::SerialToUsb, 100, 300, 4.0),
      Record(Outcome::Mismatch, Direction::UsbToSerial, 40, 100, 3.0),
      Record(Outcome::TimeOut, Direction::UsbToSerial, 0, 4000),
      Record(Outcome::Stopped, Direction::UsbToSerial, 10, 50, 1.0),
  };
  const Stats s = Summarise(records);
  EXPECT_EQ(s.transfers, 5u);
  EXPECT_EQ(s.byOutcome[static_cast<size_t>(Outcome::Success)], 2u);
  EXPECT_EQ(s.Failed(), 2u);  // a stopped transfer is not a failure
  EXPECT_EQ(s.serialToUsb.bytesReceived, 200u);
  EXPECT_DOUBLE_EQ(s.serialToUsb.BytesPerS(), 400.0);  // 200 bytes in 0.5 s
  // 9600 baud at ten bits on the wire for each byte gives 960 bytes per second.
  EXPECT_DOUBLE_EQ(s.serialToUsb.nominalBytesPerS, 960.0);
  // The time-out had no byte; the stopped one counts for no latency.
  EXPECT_EQ(s.usbToSerial.firstByte.n, 1u);
  const std::string text = SummaryText("Summary", s, 5);
  // Verdicts that did not occur are listed too, with a zero, so the line keeps the same five
  // entries for any run.
  EXPECT_NE(text.find("2 success, 1 mismatch, 0 bad-report, 1 time-out, 1 stopped"),
            std::string::npos)
      << text;
  // The share is 400 / 960 = 0.41666..., rounded to three places.
  EXPECT_NE(text.find("400.0 B/s (0.417 of the nominal 960 B/s)"), std::string::npos) << text;
}

TEST(CliResults, MismatchCountsFromOneForPeopleAndFromZeroInJson) {
  const std::string sent = "ABCDEFGHIJKLMNOPQRSTU";
  // The first ten letters, A to J, agree. At offset 10 'K' (4B) was sent and 'x' (78) received,
  // which people read as byte 11.
  const auto m = transfer::FindMismatch(sent, "ABCDEFGHIJx");
  ASSERT_TRUE(m);
  TransferRecord r = Record(Outcome::Mismatch, Direction::SerialToUsb, 11, 10);
  // Record sets a size of 100; the real length is put in so that the record agrees with its
  // mismatch.
  r.size = sent.size();
  r.mismatch = m;
  r.index = 3;
  const std::string text = FailureText(r);
  EXPECT_EQ(text.substr(0, text.find('\n')),
            "FAIL #3 vbridge1 serial-to-usb: mismatch at byte 11 of 21: sent 4B, received 78 "
            "(11 bytes received)");
  // Rows of 8 from the context start, the difference marked in both columns.
  EXPECT_NE(text.find("         9   49 4A 4B 4C 4D 4E 4F 50    49 4A 78\n"
                      "                   ^^                         ^^\n"),
            std::string::npos)
      << text;
  // The line is parsed back rather than compared as text, so key order and spacing are free to
  // change.
  const QJsonObject json =
      QJsonDocument::fromJson(QByteArray::fromStdString(TransferJson(r))).object();
  EXPECT_EQ(json["verdict"].toString(), "mismatch");
  // toInt gives 0 for a missing key, so an offset other than 0 also proves that the key is there.
  EXPECT_EQ(json["mismatch"].toObject()["offset"].toInt(), 10);
  EXPECT_EQ(json["mismatch"].toObject()["expected"].toInt(), 'K');
  EXPECT_EQ(json["mismatch"].toObject()["received"].toInt(), 'x');

  // More received than sent: nothing was expected there.
  TransferRecord longer = Record(Outcome::Mismatch, Direction::UsbToSerial, 3, 10);
  longer.size = 2;
  // Both sent bytes agree, so the difference lies at offset 2, just past the end of what was sent.
  // The position for people is then 3 of 2, and code that reads the expected byte must allow for
  // there being none.
  longer.mismatch = transfer::FindMismatch("AB", "ABA");
  EXPECT_NE(FailureText(longer).find("at byte 3 of 2: sent nothing (past the end), received 41"),
            std::string::npos);
}

// A send made while the bridge was being configured: its time-out tells,
// in the window's words, the data bytes that reached the bridge's device
// before its reads began; the JSON line counts them, and has no such key
// when there were none.
TEST(CliResults, ATimeOutTellsTheBytesThatCameWhileTheBridgeWasConfigured) {
  // bytesReceived keeps its default, which the expected text shows as 0 of 20: the 13 early bytes
  // are told apart from the received ones and not added to them.
  transfer::TransferResult result;
  result.direction = Direction::SerialToUsb;
  result.outcome = Outcome::TimeOut;
  result.bytesToSend = 20;
  result.bytesSent = 20;
  result.bytesWhileConfiguring = 13;
  const std::string detail =
      "0 of 20 bytes received; 13 bytes arrived while the bridge was being configured and were "
      "not read";
  // Checked first because the failure line below must end in this same wording; if the wording
  // itself differs, the test stops here.
  ASSERT_EQ(transfer::VerdictDetail(result), detail);
  const TransferRecord r = transfer::MakeRecord(result, 2, "vbridge1", 9600, 0.5);
  const std::string text = FailureText(r);
  const std::string first = text.substr(0, text.find('\n'));
  // The 45 characters stop just short of the end of "after", so the elapsed time that follows is
  // left open.
  EXPECT_EQ(first.substr(0, 45), "FAIL #2 vbridge1 serial-to-usb: time-out afte") << first;
  EXPECT_TRUE(first.ends_with(": " + detail)) << first;
  const auto json = [](const TransferRecord &record) {
    return QJsonDocument::fromJson(QByteArray::fromStdString(TransferJson(record))).object();
  };
  EXPECT_EQ(json(r)["received_while_configuring"].toInt(), 13);

  result.bytesWhileConfiguring = 0;
  const TransferRecord plain = transfer::MakeRecord(result, 3, "vbridge1", 9600, 0.5);
  // The line break comes straight after the count, so neither the clause about configuring nor any
  // mismatch row follows.
  EXPECT_TRUE(FailureText(plain).ends_with(": 0 of 20 bytes received\n")) << FailureText(plain);
  // The key must be absent and not merely 0, which toInt could not tell apart.
  EXPECT_FALSE(json(plain).contains("received_while_configuring"));
}

TEST(CliResults, JUnitHoldsSuitesCasesAndFailures) {
  std::vector<JUnitCase> cases;
  TransferRecord ok = Record(Outcome::Success, Direction::SerialToUsb, 100, 250, 1.0);
  ok.index = 1;
  TransferRecord bad = Record(Outcome::TimeOut, Direction::UsbToSerial, 12, 4000);
  bad.index = 2;
  bad.pair = "vbridge2";
  TransferRecord stopped = Record(Outcome::Stopped, Direction::UsbToSerial, 0, 10);
  stopped.index = 3;
  // The pairs come in the order vbridge1, vbridge2, vbridge1, so two suites result only if cases
  // are grouped by pair and not by runs of neighbours.
  for (const TransferRecord &r : {ok, bad, stopped}) cases.push_back(CaseOf(r));
  const std::string xml = JUnitXml(cases, "2026-01-01T00:00:00Z", "station");

  QXmlStreamReader reader(QByteArray::fromStdString(xml));
  std::map<QString, int> elements;
  QString failureType, failureMessage;
  QXmlStreamAttributes root;
  std::vector<QXmlStreamAttributes> suites;
  while (!reader.atEnd()) {
    if (reader.readNext() != QXmlStreamReader::StartElement) continue;
    ++elements[reader.name().toString()];
    if (reader.name() == QLatin1String("testsuites")) root = reader.attributes();
    if (reader.name() == QLatin1String("testsuite")) suites.push_back(reader.attributes());
    if (reader.name() == QLatin1String("failure")) {
      failureType = reader.attributes().value("type").toString();
      failureMessage = reader.attributes().value("message").toString();
    }
  }
  // atEnd is also true after a parse error, so without this check broken XML would just look like
  // a short document.
  ASSERT_FALSE(reader.hasError()) << reader.errorString().toStdString();
  EXPECT_EQ(elements["testsuites"], 1);
  EXPECT_EQ(elements["testsuite"], 2);
  EXPECT_EQ(elements["testcase"], 3);
  EXPECT_EQ(elements["failure"], 1);
  EXPECT_EQ(elements["skipped"], 1);
  EXPECT_EQ(root.value("tests").toString(), "3");
  // Only the time-out is a failure; the stopped transfer is reported as skipped, though it still
  // counts among the three tests.
  EXPECT_EQ(root.value("failures").toString(), "1");
  // The skipped count is the suite's: CI servers' schema has none on the root.
  EXPECT_FALSE(root.hasAttribute("skipped"));
  EXPECT_EQ(suites[0].value("skipped").toString(), "1");
  ASSERT_EQ(suites.size(), 2u);
  EXPECT_EQ(suites[0].value("name").toString(), "vbridge1");
  EXPECT_EQ(suites[0].value("tests").toString(), "2");
  EXPECT_EQ(suites[1].value("failures").toString(), "1");
  EXPECT_EQ(suites[1].value("hostname").toString(), "station");
  EXPECT_EQ(failureType, "time-out");
  EXPECT_TRUE(failureMessage.contains("12 of 100 bytes received")) << failureMessage.toStdString();
}

TEST(CliResults, DeviceStringsCarryNoTerminalControl) {
  struct Case {
    std::string in;
    std::string text;
    bool utf8;
  };
  // Some literals are split because a hex escape takes in every hex digit after it: "\xbc"
  // followed directly by "cke" would swallow the c. A backslash in the input is doubled, so that
  // an escape written by SafeText can't be mistaken for the same characters sent by the device.
  const Case cases[] = {
      {"VB0001", "VB0001", true},
      {"Br\xc3\xbc"
       "cke \xe2\x82\xac",
       "Br\xc3\xbc"
       "cke \xe2\x82\xac",
       true},  // ü and €
      {"\x1b]0;owned\x07", "\\x1b]0;owned\\x07", true},
      {"\x1b[2J", "\\x1b[2J", true},
      {"a\\b", "a\\\\b", true},
      {"del\x7f", "del\\x7f", true},
      {"c1\xc2\x9b"
       "31m",
       "c1\\xc2\\x9b31m", true},  // CSI as one C1 character
      {"bad\xff", "bad\\xff", false},
      {"cut\xe2\x82", "cut\\xe2\\x82", false},
      {"overlong\xc0\xaf", "overlong\\xc0\\xaf", false},
      {"surrogate\xed\xa0\x80", "surrogate\\xed\\xa0\\x80", false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(SafeText(c.in), c.text);
    // Being valid UTF-8 and being printable are separate questions: the C1 character C2 9B is well
    // formed, yet SafeText still escapes it byte by byte.
    EXPECT_EQ(IsUtf8(c.in), c.utf8);
    QJsonObject o;
    PutDeviceString(o, "serial_number", c.in);
    // The hex form is added only when the bytes are not valid UTF-8, since a JSON string could not
    // carry them unchanged.
    EXPECT_EQ(o.contains("serial_number_hex"), !c.utf8);
    if (c.utf8) {
      // JSON keeps the device's own characters, control characters included; the escapes of
      // SafeText are for text output and must not end up here.
      EXPECT_EQ(o["serial_number"].toString().toStdString(), c.in);
    }
  }
}

}  // namespace
// The runner's statistics are counted as the records come, in fixed memory:
// the same counts, bytes and rates as over every kept record, and each
// latency within 1 % of the exact one.
TEST(CliResults, StatsCountedOneRecordAtATimeAgreeWithTheWholeRun) {
  std::vector<TransferRecord> records;
  StatsBuilder builder;
  for (int i = 0; i < 20000; ++i) {
    // The time-out is tested first, so an index divisible by both numbers, such as 0 or 8633, is a
    // time-out.
    const Outcome outcome = i % 97 == 0   ? Outcome::TimeOut
                            : i % 89 == 0 ? Outcome::Stopped
                                          : Outcome::Success;
    // 7919 and 1000 share no factor, so every 1000 records run through all the remainders in
    // scrambled order. The latencies lie between 5 and 32 ms and do not arrive sorted.
    const double first = 5.0 + (i * 7919 % 1000) / 37.0;
    TransferRecord r =
        Record(outcome, i % 2 ? Direction::UsbToSerial : Direction::SerialToUsb,
               outcome == Outcome::TimeOut ? 0 : 100, first * 30,
               outcome == Outcome::TimeOut ? std::nullopt : std::optional<double>(first));
    // The builder must see the record before the next line moves it away.
    builder.Add(r);
    records.push_back(std::move(r));
  }
  const Stats exact = Summarise(records);
  const Stats counted = builder.Result();
  EXPECT_EQ(counted.transfers, exact.transfers);
  EXPECT_EQ(counted.Failed(), exact.Failed());
  // In each pair the counted figure comes first and the exact one second; the tolerances below are
  // taken from the exact one.
  for (const auto &[a, b] : {std::pair{&counted.serialToUsb, &exact.serialToUsb},
                             std::pair{&counted.usbToSerial, &exact.usbToSerial}}) {
    EXPECT_EQ(a->bytesReceived, b->bytesReceived);
    EXPECT_DOUBLE_EQ(a->BytesPerS(), b->BytesPerS());
    for (const auto &[x, y] :
         {std::pair{a->firstByte, b->firstByte}, std::pair{a->lastByte, b->lastByte}}) {
      EXPECT_EQ(x.n, y.n);
      EXPECT_EQ(x.min, y.min);
      EXPECT_EQ(x.max, y.max);
      // Only the ranks in between may be approximate: an exact median of 20 ms allows 0.2 ms
      // either way, while the count, minimum and maximum must match exactly.
      EXPECT_NEAR(x.median, y.median, y.median * 0.01);
      EXPECT_NEAR(x.p95, y.p95, y.p95 * 0.01);
    }
  }
}

// 70 bytes that came in 18 ms before a mismatch would read as 405 % of the
// nominal 960 B/s: a failed transfer counts at least their wire time.
TEST(CliResults, AFailedTransferShowsNoRateAboveTheNominalOne) {
  // 70 bytes need 70 / 960 s, about 72.9 ms, on the wire. That replaces the shorter 18 ms as the
  // divisor, so the rate comes out at exactly 960.
  const Stats failed = Summarise({Record(Outcome::Mismatch, Direction::SerialToUsb, 70, 18)});
  EXPECT_DOUBLE_EQ(failed.serialToUsb.BytesPerS(), 960.0);
  // Only the verdict differs from the record above, and the measured 18 ms stand: 70 / 0.018 is
  // about 3889 bytes per second.
  const Stats passed = Summarise({Record(Outcome::Success, Direction::SerialToUsb, 70, 18)});
  EXPECT_GT(passed.serialToUsb.BytesPerS(), 960.0);  // a success is as it was measured
}

}  // namespace cli
