// The bridge model against a real pty, with a plain termios client as the PC.
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>

#include "hid/descriptor.h"
#include "pc_port.h"
#include "sim/bridge_model.h"
#include "support/pty_pair.h"

namespace {

using namespace simtest;
using sim::BridgeModel;
using sim::Direction;
using sim::OutputResult;

// Builds a 9-byte output report: byte 0 is the report ID, 0 for this device, byte 1 the count, and
// bytes 2 to 8 the data, padded with zeros. The count is not derived from the data, so tests can
// build reports whose count is out of range, such as 8.
Bytes Report(uint8_t count, const Bytes &data = {}) {
  Bytes r(9, 0);
  r[1] = count;
  std::copy_n(data.begin(), std::min<size_t>(data.size(), 7), r.begin() + 2);
  return r;
}

// Builds a 9-byte feature report with the command in byte 1 and its argument in byte 2. The
// argument matters for the buffer limit: Command(12, 40) sets it to 40.
Bytes Command(uint8_t command, uint8_t argument = 0) {
  Bytes r(9, 0);
  r[1] = command;
  r[2] = argument;
  return r;
}

// Writes bytes as the host does: reports of at most 7, waiting while the
// bridge is busy.
void SendUsb(BridgeModel &model, const Bytes &bytes) {
  // The last report carries the remainder: 256 bytes go out as 36 reports of 7 and one of 4, 37 in
  // all.
  for (size_t at = 0; at < bytes.size(); at += 7) {
    const size_t n = std::min<size_t>(7, bytes.size() - at);
    const Bytes r =
        Report(static_cast<uint8_t>(n), Bytes(bytes.begin() + at, bytes.begin() + at + n));
    // Busy means the report was not taken, so offering the same one again cannot put its bytes on
    // the line twice.
    for (;;) {
      const auto result = model.OnOutputReport(r);
      if (result == OutputResult::Accepted) break;
      // A failed ASSERT leaves this helper but not the test that called it, so the caller's own
      // checks of the received bytes still run.
      ASSERT_EQ(result, OutputResult::Busy);
      ASSERT_TRUE(model.WaitOutputReady(BridgeModel::Clock::now() + 5s, n));
    }
  }
}

// Joins a model on a fresh pty, a Host that collects its input reports, and a PcPort on the PC
// end. Tests drive one side and look at the other. The model works on a thread of its own, so what
// it has done is checked through bounded waits.
class BridgeModelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    auto line = sim::SerialLine::CreatePty(&error);
    ASSERT_TRUE(line) << error;
    model_ = std::make_unique<BridgeModel>(std::move(line));
    // The sink is installed before Start so that no report can be made without a taker. Its false
    // result, given while the host is full, tells the model that the report was not taken.
    model_->SetInputSink([this](std::span<const uint8_t> r) { return host_.take(r); });
    ASSERT_TRUE(model_->Start(&error)) << error;
    // 9600 is the speed the bridge has at power-up, so both ends agree without a speed command.
    pc_ = std::make_unique<PcPort>(model_->PcPortPath(), 9600);
  }

  // Changes both ends, because bytes are garbled while the speeds differ. The index and the baud
  // must name the same speed, for example 5 and 57600 or 1 and 4800.
  void setSpeed(uint8_t index, unsigned pcBaud) {
    ASSERT_TRUE(model_->OnSetFeature(Command(index)));
    pc_->setup(pcBaud);
  }

  // The sink reaches host_ through the fixture, so host_ is declared ahead of the model: members
  // are destroyed in reverse order, which closes the PC port first, then ends the model, then the
  // host.
  Host host_;
  std::unique_ptr<BridgeModel> model_;
  std::unique_ptr<PcPort> pc_;
};

// The parsed lengths of 9 are 8 bytes of report plus one for the report ID, which is counted
// although this descriptor uses no IDs. The input reports the sink gets lack that byte and are 8
// long.
TEST(BridgeDescriptor, ParsesToTheBridgeFigures) {
  const auto d = sim::ReportDescriptor();
  const auto parse = hid::ParseReportDescriptor(d.data(), d.size());
  ASSERT_TRUE(parse.ok) << parse.error << " at " << parse.errorOffset;
  EXPECT_FALSE(parse.info.usesReportIds);
  // This and the later size check are ASSERTs because the elements are indexed right after them.
  ASSERT_EQ(parse.info.collections.size(), 1u);
  const auto &c = parse.info.collections[0];
  EXPECT_EQ(c.caps.UsagePage, 0xFF80);
  EXPECT_EQ(c.caps.Usage, 1);
  EXPECT_EQ(c.caps.InputReportByteLength, 9);
  EXPECT_EQ(c.caps.OutputReportByteLength, 9);
  EXPECT_EQ(c.caps.FeatureReportByteLength, 9);
  EXPECT_EQ(c.caps.NumberFeatureValueCaps, 1);
  ASSERT_EQ(c.featureValueCaps.size(), 1u);
  EXPECT_EQ(c.featureValueCaps[0].UsagePage, 0xFF80);
  EXPECT_EQ(c.featureValueCaps[0].Usage, 1);
  EXPECT_EQ(c.featureValueCaps[0].ReportID, 0);
}

// The mismatch and fault tests tell a changed byte from an unchanged one by its value. If a
// transform mapped some byte to itself, a fault on that byte could not be seen.
TEST(BridgeByteTransforms, NeverLeaveAByteUnchanged) {
  for (int b = 0; b < 256; ++b) {
    EXPECT_NE(sim::GarbleByte(static_cast<uint8_t>(b)), b);
    EXPECT_NE(sim::CorruptByte(static_cast<uint8_t>(b)), b);
  }
}

// The 256 bytes take about 267 ms at 9600 baud with 10 bits a byte, well inside the read's default
// timeout of 5 s.
TEST_F(BridgeModelTest, EveryByteValueCrossesUsbToSerialUnchanged) {
  const Bytes all = AllByteValues();
  SendUsb(*model_, all);
  EXPECT_EQ(pc_->read(all.size()), all);
  const auto c = model_->Counts();
  EXPECT_EQ(c.bytesToSerial, 256u);
  EXPECT_EQ(c.outputReports, 37u);
  EXPECT_EQ(c.bytesGarbled, 0u);
}

TEST_F(BridgeModelTest, EveryByteValueCrossesSerialToUsbInReportsOfAtMostSeven) {
  setSpeed(5, 57600);
  const Bytes all = AllByteValues();
  pc_->write(all);
  EXPECT_EQ(host_.data(all.size()), all);
  for (const auto &r : host_.snapshot()) {
    // Eight bytes are the count and seven data bytes, whatever the count says. This is an ASSERT
    // because r[0] is read next.
    ASSERT_EQ(r.size(), 8u);
    EXPECT_GE(r[0], 1);
    EXPECT_LE(r[0], 7);
  }
  // The model counts a report's bytes once the host has taken it, just
  // after handing it over.
  EXPECT_TRUE(WaitFor([&] { return model_->Counts().bytesToUsb == 256u; }))
      << model_->Counts().bytesToUsb;
}

// A busy machine wakes the clock thread late. The host still polls once per
// frame on its schedule, so at 57600 baud (5.76 bytes a frame against 7) a
// stream never fills the receive buffer however late each wake-up comes.
TEST_F(BridgeModelTest, LateWakeupsCostNoFramesAndLoseNoBytes) {
  setSpeed(5, 57600);
  // The host keeps its reports from round to round, so the expected data grows with each stream
  // and is compared from the first byte on.
  Bytes expected;
  for (const auto lateness : {2ms, 10ms, 60ms}) {
    // At 60 ms the line carries about 345 bytes between two wake-ups (60 x 5.76), far more than
    // the receive buffer holds. If the model handed over one report per wake-up, not one per
    // elapsed frame, this round would overflow.
    model_->DelayWakeups(lateness);
    Bytes stream(600);
    // Adding the size so far starts the three rounds at 0, 88 (600 mod 256) and 176 (1200 mod
    // 256), so the start of one stream cannot pass for the start of another.
    for (size_t i = 0; i < stream.size(); ++i)
      stream[i] = static_cast<uint8_t>(i * 7 + expected.size());
    expected.insert(expected.end(), stream.begin(), stream.end());
    pc_->write(stream);
    EXPECT_EQ(host_.data(expected.size(), 10s), expected) << lateness.count() << " ms late";
    EXPECT_EQ(model_->Counts().bytesLost, 0u) << lateness.count() << " ms late";
    EXPECT_EQ(model_->Counts().overflowNotices, 0u) << lateness.count() << " ms late";
  }
}

TEST_F(BridgeModelTest, SpeedMismatchGarblesBothWaysUntilTheSpeedsAgree) {
  pc_->setup(19200);  // the bridge runs at Default = 9600
  const Bytes data = {0x00, 0x41, 0x7F, 0xFF};
  // GarbleByte gives the same result for the same byte, so the test can work out what a mismatch
  // delivers in either direction.
  Bytes garbled;
  for (uint8_t b : data) garbled.push_back(sim::GarbleByte(b));

  SendUsb(*model_, data);
  EXPECT_EQ(pc_->read(data.size()), garbled);
  pc_->write(data);
  EXPECT_EQ(host_.data(data.size()), garbled);

  // The PC end is at 19200 already, so what changes here is the bridge.
  setSpeed(3, 19200);
  EXPECT_EQ(model_->Baud(), 19200u);
  SendUsb(*model_, data);
  EXPECT_EQ(pc_->read(data.size()), data);
  pc_->write(data);
  // The host still holds the garbled bytes of the first half, so they come ahead of the clean
  // ones.
  Bytes expected = garbled;
  expected.insert(expected.end(), data.begin(), data.end());
  EXPECT_EQ(host_.data(expected.size()), expected);
}

TEST_F(BridgeModelTest, ReceiveBufferPastTheLimitLosesTheRestAndSendsOneNotice) {
  setSpeed(5, 57600);
  // A full host takes no report, so the receive buffer can only fill and the numbers below do not
  // depend on timing.
  host_.setFull(true);
  Bytes data(100);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i);
  pc_->write(data);
  // bytesFromSerial counts lost bytes too, so 100 means that the whole write has crossed the line:
  // 40 bytes were kept, the power-up limit, and 60 were lost.
  ASSERT_TRUE(WaitFor([&] { return model_->Counts().bytesFromSerial == 100; }));
  EXPECT_EQ(model_->ReceiveBufferBytes(), 40u);
  EXPECT_EQ(model_->Counts().bytesLost, 60u);

  host_.setFull(false);
  // setFull only changes the Host's flag. The model has to be told that the host takes reports
  // again.
  model_->NotifyHostReady();
  EXPECT_EQ(host_.data(40), Bytes(data.begin(), data.begin() + 40));
  size_t notices = 0;
  // A count byte of 170 marks the overflow notice. Host::data skips it because it gathers bytes
  // from reports with counts 1 to 7, so the 40 bytes above are pure data.
  for (const auto &r : host_.snapshot()) notices += r[0] == 170;
  EXPECT_EQ(notices, 1u);
  EXPECT_EQ(model_->Counts().overflowNotices, 1u);

  // A new episode gives a new notice.
  host_.setFull(true);
  // The buffer was emptied above, so these 50 bytes pass the limit of 40 again and bring the total
  // to 150. The notice is counted while the host is still full, before it can be delivered.
  pc_->write(Bytes(50, 0x55));
  ASSERT_TRUE(WaitFor([&] { return model_->Counts().bytesFromSerial == 150; }));
  EXPECT_EQ(model_->Counts().overflowNotices, 2u);
}

TEST_F(BridgeModelTest, BufferLimitCommandSetsTheLimitAndStallHoldsReportsBack) {
  setSpeed(5, 57600);
  ASSERT_TRUE(model_->OnSetFeature(Command(sim::kCmdBufferLimit, 10)));
  EXPECT_EQ(model_->BufferLimit(), 10);
  // The stall lasts far longer than the test, so no report leaves although the host is willing.
  // With a limit of 10, 20 of the 30 bytes are lost, and the notice is counted although it cannot
  // be sent.
  model_->StallUsb(60s);
  pc_->write(Bytes(30, 0x11));
  ASSERT_TRUE(WaitFor([&] { return model_->Counts().bytesFromSerial == 30; }));
  EXPECT_TRUE(host_.snapshot().empty());
  EXPECT_EQ(model_->ReceiveBufferBytes(), 10u);
  EXPECT_EQ(model_->Counts().bytesLost, 20u);
  EXPECT_EQ(model_->Counts().overflowNotices, 1u);
}

// Both ends must take part: the command turns flow control on in the bridge, and CRTSCTS turns it
// on at the PC. The limit then becomes the point where the PC is stopped and no longer the point
// where bytes are lost.
TEST_F(BridgeModelTest, FlowControlOnBothEndsHoldsThePcBackInsteadOfLosing) {
  setSpeed(5, 57600);
  ASSERT_TRUE(model_->OnSetFeature(Command(sim::kCmdFlowOn)));
  EXPECT_TRUE(model_->HardwareFlow());
  ASSERT_TRUE(model_->OnSetFeature(Command(sim::kCmdBufferLimit, 10)));
  pc_->setup(57600, /*rtsCts=*/true);
  host_.setFull(true);
  Bytes data(50);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(0x80 + i);
  pc_->write(data);
  // With 10 bytes in the buffer the other 40 have to wait at the PC, and they follow once the host
  // takes reports again.
  ASSERT_TRUE(WaitFor([&] { return model_->ReceiveBufferBytes() == 10; }));
  host_.setFull(false);
  model_->NotifyHostReady();
  EXPECT_EQ(host_.data(50), data);
  EXPECT_EQ(model_->Counts().bytesLost, 0u);

  ASSERT_TRUE(model_->OnSetFeature(Command(sim::kCmdFlowOff)));
  EXPECT_FALSE(model_->HardwareFlow());
}

// What the PC end has written waits in its transmit queue until the line
// takes it, held back by flow control or only by a line slower than the PC.
// The PC's output purge (a send starting over) empties that queue: only the
// bytes the line had taken arrive, then those written after the purge. A
// pty keeps what waits in it through a tcflush on its PC end, so this is the
// bridge's own doing; without it every send after an aborted one would begin
// with the stale bytes of the sends before it.
struct PurgeCase {
  const char *name;
  // The speed index and the baud must name the same speed, since the test hands both to setSpeed.
  uint8_t speedIndex;
  unsigned baud;
  bool heldByFlowControl;  // RTS/CTS on both ends, buffer limit 10, host full
  size_t bytes;            // sent at once; at most one kernel buffer of a pty
};

// GoogleTest finds this function by argument lookup and prints the case's name in failure
// messages, where it would otherwise dump the struct's bytes.
void PrintTo(const PurgeCase &c, std::ostream *os) { *os << c.name; }

// WithParamInterface adds the parameter to the existing fixture. TestWithParam would bring in a
// second ::testing::Test base, as BridgeModelTest already has one.
class BridgePurgeTest : public BridgeModelTest, public ::testing::WithParamInterface<PurgeCase> {};

TEST_P(BridgePurgeTest, ThePcOutputPurgeDropsWhatTheLineHasNotTaken) {
  const PurgeCase &pc = GetParam();
  setSpeed(pc.speedIndex, pc.baud);
  if (pc.heldByFlowControl) {
    ASSERT_TRUE(model_->OnSetFeature(Command(sim::kCmdFlowOn)));
    ASSERT_TRUE(model_->OnSetFeature(Command(sim::kCmdBufferLimit, 10)));
    pc_->setup(pc.baud, /*rtsCts=*/true);
    host_.setFull(true);
  }
  Bytes stream(pc.bytes);
  // The mask keeps the stream below 0x80, so the bytes 0xF0 to 0xF2 written after the purge cannot
  // occur in it. Since 13 is odd, 128 successive values differ, and a gap or a swap in the stream
  // shows.
  for (size_t i = 0; i < stream.size(); ++i) stream[i] = static_cast<uint8_t>((i * 13 + 5) & 0x7F);
  const Bytes after = {0xF0, 0xF1, 0xF2};  // values the stream never has

  pc_->write(stream);
  // Both conditions are needed: the line must have taken something, and something must still wait
  // for the purge to drop. In the slow case 1500 bytes at 480 a second last about 3 s, which
  // leaves ample time to see this state.
  ASSERT_TRUE(WaitFor([&] {
    return model_->Counts().bytesFromSerial > 0 && model_->PcQueueBytes() > 0;
  })) << "the line never started on the stream";
  // The purge comes before the new bytes, or it would drop them too, and before the host is freed,
  // or flow control would let the stale bytes through first.
  pc_->purgeOutput();
  pc_->write(after);
  host_.setFull(false);
  model_->NotifyHostReady();

  Bytes got;
  // data(0, 0ms) returns at once with everything taken so far. The size test stands first because
  // stepping back three bytes from the end of a shorter vector would be undefined.
  const auto endsWithAfter = [&] {
    got = host_.data(0, 0ms);
    return got.size() >= after.size() &&
           std::equal(after.begin(), after.end(),
                      got.end() - static_cast<std::ptrdiff_t>(after.size()));
  };
  ASSERT_TRUE(WaitFor(endsWithAfter, 20s)) << got.size() << " bytes came, not the last ones";
  // How many bytes crossed before the purge depends on timing, so it is worked out from the
  // result. What came must be an unbroken start of the stream, and the rest must be counted as
  // purged: if 10 of 50 were carried, bytesPurgedAtPc is 40.
  const size_t carried = got.size() - after.size();
  EXPECT_LT(carried, stream.size()) << "the purge dropped nothing";
  EXPECT_EQ(Bytes(got.begin(), got.begin() + static_cast<std::ptrdiff_t>(carried)),
            Bytes(stream.begin(), stream.begin() + static_cast<std::ptrdiff_t>(carried)));
  EXPECT_EQ(model_->Counts().bytesPurgedAtPc, stream.size() - carried);
  EXPECT_EQ(model_->PcQueueBytes(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Purges, BridgePurgeTest,
                         ::testing::Values(PurgeCase{"HeldByFlowControl", 5, 57600, true, 50},
                                           PurgeCase{"BehindASlowLine", 1, 4800, false, 1500}),
                         [](const ::testing::TestParamInfo<PurgeCase> &p) {
                           return std::string(p.param.name);
                         });

TEST_F(BridgeModelTest, FeatureReportsNeedTheRightLengthIdAndAKnownCommand) {
  struct Case {
    const char *what;
    Bytes report;
    bool accepted;
  };
  // The short, long and numbered reports all carry command 2, which is valid, so nothing but the
  // length or the ID can be the reason for refusing them.
  Bytes shortReport(8, 0);
  shortReport[1] = 2;
  Bytes longReport(10, 0);
  longReport[1] = 2;
  Bytes numbered = Command(2);
  numbered[0] = 1;
  const Case cases[] = {
      {"speed 57600", Command(5), true},
      {"speed Default", Command(0), true},
      {"flow on", Command(11), true},
      {"flow off", Command(10), true},
      {"limit 40", Command(12, 40), true},
      {"unused command 6", Command(6), false},
      {"unused command 9", Command(9), false},
      {"command 13", Command(13), false},
      {"command 255", Command(255), false},
      {"8 bytes", shortReport, false},
      {"10 bytes", longReport, false},
      {"report ID 1", numbered, false},
      {"empty", {}, false},
  };
  for (const auto &c : cases) {
    // The counters run on over the whole test, so each row compares the difference.
    const auto before = model_->Counts();
    const uint8_t speed = model_->SpeedIndex();
    EXPECT_EQ(model_->OnSetFeature(c.report), c.accepted) << c.what;
    const auto after = model_->Counts();
    EXPECT_EQ(after.featureReportsAccepted - before.featureReportsAccepted, c.accepted ? 1u : 0u)
        << c.what;
    // The accepted rows leave the speed index at 0, so had a refused report with command 2 been
    // obeyed, it would show as index 2.
    if (!c.accepted) {
      EXPECT_EQ(model_->SpeedIndex(), speed) << c.what;
    }
  }

  // With refusal switched on, even a valid command fails and must change nothing. The index is
  // still 0 from the accepted Default command in the table, and the same command works once the
  // switch is off.
  model_->SetRefuseFeatureReports(true);
  EXPECT_FALSE(model_->OnSetFeature(Command(3)));
  EXPECT_EQ(model_->SpeedIndex(), 0);
  model_->SetRefuseFeatureReports(false);
  EXPECT_TRUE(model_->OnSetFeature(Command(3)));
  EXPECT_EQ(model_->SpeedIndex(), 3);
}

// Index 0, Default, and index 2 both give 9600, so the baud alone does not tell which command was
// sent.
TEST_F(BridgeModelTest, SpeedCommandsSetTheBaud) {
  const unsigned bauds[] = {9600, 4800, 9600, 19200, 38400, 57600};
  for (uint8_t i = 0; i < 6; ++i) {
    ASSERT_TRUE(model_->OnSetFeature(Command(i)));
    EXPECT_EQ(model_->Baud(), bauds[i]);
  }
}

TEST_F(BridgeModelTest, OutputReportsOutOfRangeAreIgnoredOrRefused) {
  // Count above 7: taken off the bus and ignored, counted as an error.
  EXPECT_EQ(model_->OnOutputReport(Report(8, Bytes(7, 0x33))), OutputResult::Accepted);
  // The bridge takes one output report per frame. Without this wait the next report could be
  // answered Busy, not Accepted.
  ASSERT_TRUE(model_->WaitOutputReady(BridgeModel::Clock::now() + 5s));
  EXPECT_EQ(model_->OnOutputReport(Report(255)), OutputResult::Accepted);
  ASSERT_TRUE(model_->WaitOutputReady(BridgeModel::Clock::now() + 5s));
  // Count 0: nothing to send.
  EXPECT_EQ(model_->OnOutputReport(Report(0)), OutputResult::Accepted);
  // Not this device's layout.
  Bytes numbered = Report(1, {0x44});
  numbered[0] = 2;
  // The three refusals need no wait before them: Refused is expected even though the report just
  // accepted may still occupy the frame.
  EXPECT_EQ(model_->OnOutputReport(numbered), OutputResult::Refused);
  EXPECT_EQ(model_->OnOutputReport(Bytes(10, 0)), OutputResult::Refused);
  EXPECT_EQ(model_->OnOutputReport(Bytes{0}), OutputResult::Refused);
  // A short report naming more bytes than it holds is ignored.
  ASSERT_TRUE(model_->WaitOutputReady(BridgeModel::Clock::now() + 5s));
  // The report names 3 bytes and holds 1. It is dropped whole, so 0x44 must not reach the line.
  EXPECT_EQ(model_->OnOutputReport(Bytes{0, 3, 0x44}), OutputResult::Accepted);

  const auto c = model_->Counts();
  // The bad ones are the counts 8 and 255 and the short report. The refused ones are the report
  // with ID 2, the 10-byte one and the 1-byte one.
  EXPECT_EQ(c.badOutputReports, 3u);
  EXPECT_EQ(c.refusedOutputReports, 3u);
  // Only the marker byte sent now comes out of the line.
  SendUsb(*model_, {0x5A});
  // Asking for two bytes when one is expected makes the read wait the full 300 ms, so a stray byte
  // from the ignored reports would show up.
  EXPECT_EQ(pc_->read(2, 300ms), Bytes{0x5A});
}

// Hands the reports to the model as one batch; returns how many it took.
size_t SendBatch(BridgeModel &model, const std::vector<Bytes> &reports,
                 std::chrono::milliseconds wait, OutputResult *failure) {
  // The reports are laid end to end without separators, and batch.length tells the model where to
  // cut, so each must be exactly 9 bytes long.
  Bytes packed;
  for (const Bytes &r : reports) packed.insert(packed.end(), r.begin(), r.end());
  BridgeModel::OutputBatch batch;
  batch.reports = packed;
  batch.length = 9;
  batch.wait = wait;
  return model.OnOutputReports(batch, failure);
}

// A host that hands over several reports at once: the bridge takes them in
// order as single reports would be taken, and stops at the first it refuses.
TEST_F(BridgeModelTest, ABatchOfOutputReportsIsTakenInOrderUpToARefusedOne) {
  Bytes numbered = Report(1, {0x44});
  numbered[0] = 1;
  struct Case {
    const char *what;
    std::vector<Bytes> reports;
    size_t taken;
    // Accepted here means that the batch ran to its end.
    OutputResult failure;
    Bytes onLine;
  };
  const Case cases[] = {
      {"plain reports",
       {Report(7, {1, 2, 3, 4, 5, 6, 7}), Report(2, {8, 9}), Report(1, {10})},
       3,
       OutputResult::Accepted,
       {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}},
      {"a count above 7 is taken and ignored",
       {Report(2, {0x21, 0x22}), Report(8, Bytes(7, 0x33)), Report(1, {0x23})},
       3,
       OutputResult::Accepted,
       {0x21, 0x22, 0x23}},
      {"a report with ID 1 ends the batch",
       {Report(1, {0x31}), numbered, Report(1, {0x32})},
       1,
       OutputResult::Refused,
       {0x31}},
  };
  for (const Case &c : cases) {
    const auto before = model_->Counts();
    // Starts as Busy, which no row expects, so the call has to set it even when every report was
    // taken.
    OutputResult failure = OutputResult::Busy;
    EXPECT_EQ(SendBatch(*model_, c.reports, 5s, &failure), c.taken) << c.what;
    EXPECT_EQ(failure, c.failure) << c.what;
    // The extra byte asked for would catch one from a report that should have been ignored or that
    // follows the refused one, such as 0x32 in the last row.
    EXPECT_EQ(pc_->read(c.onLine.size() + 1, 300ms), c.onLine) << c.what;
    const auto after = model_->Counts();
    EXPECT_EQ(after.refusedOutputReports - before.refusedOutputReports,
              c.failure == OutputResult::Refused ? 1u : 0u)
        << c.what;
  }
}

TEST_F(BridgeModelTest, ABatchThatFindsTheTransmitBufferFullEndsBusyAndLosesNothing) {
  setSpeed(1, 4800);  // 64 bytes take 133 ms on the line
  std::vector<Bytes> reports;
  Bytes data;
  for (uint8_t i = 0; i < 20; ++i) {
    // A fill value for each report, 0x40 to 0x53, makes a lost, doubled or reordered report
    // visible in the data.
    const Bytes bytes(7, static_cast<uint8_t>(0x40 + i));
    reports.push_back(Report(7, bytes));
    data.insert(data.end(), bytes.begin(), bytes.end());
  }
  OutputResult failure = OutputResult::Accepted;
  // No time to wait: what the buffer holds is taken, then the batch ends.
  const size_t taken = SendBatch(*model_, reports, 0ms, &failure);
  EXPECT_EQ(failure, OutputResult::Busy);
  // The 140 bytes cannot fit in a buffer of 64, so the batch must end early. How many reports go
  // in depends on how far the line has drained meanwhile, hence bounds and no exact number.
  EXPECT_GT(taken, 0u);
  EXPECT_LT(taken, reports.size());
  EXPECT_LE(model_->TransmitBufferBytes(), sim::kTransmitBufferBytes);
  // Reading one byte beyond the reports taken shows that the report answered Busy was not sent in
  // part.
  EXPECT_EQ(pc_->read(taken * 7 + 1, 2s), Bytes(data.begin(), data.begin() + taken * 7));
}

TEST_F(BridgeModelTest, PowerOffReleasesAWaitingBatch) {
  setSpeed(1, 4800);
  // These 280 bytes need over half a second at 4800 baud, so the batch is still waiting for room
  // when the power goes.
  std::vector<Bytes> reports(40, Report(7, Bytes(7, 0x5A)));
  auto batch = std::async(std::launch::async, [&] {
    OutputResult failure = OutputResult::Accepted;
    const size_t taken = SendBatch(*model_, reports, 10s, &failure);
    return std::make_pair(taken, failure);
  });
  ASSERT_TRUE(WaitFor([&] { return model_->TransmitBufferBytes() > 50; }));
  model_->PowerOff();
  // The limit of 5 s is shorter than the batch's own wait of 10 s, so a batch that merely ran out
  // of time would not pass for one released by the power-off. The failure must then be Refused,
  // not Busy.
  ASSERT_EQ(batch.wait_for(5s), std::future_status::ready);
  const auto [taken, failure] = batch.get();
  EXPECT_LT(taken, reports.size());
  EXPECT_EQ(failure, OutputResult::Refused);
}

TEST_F(BridgeModelTest, ATransmitBufferFullMakesTheUsbSideWaitAndLosesNothing) {
  setSpeed(1, 4800);
  Bytes data(140);
  // The factor 7 is odd, so the 140 values are all different and a lost or swapped byte cannot go
  // unnoticed.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7 + 1);
  for (size_t at = 0; at < data.size(); at += 7) {
    const Bytes r = Report(7, Bytes(data.begin() + at, data.begin() + at + 7));
    // No size is given here, and the Accepted check that follows has no retry, so a true result
    // must mean room for a full report of 7.
    ASSERT_TRUE(model_->WaitOutputReady(BridgeModel::Clock::now() + 5s));
    ASSERT_EQ(model_->OnOutputReport(r), OutputResult::Accepted);
    EXPECT_LE(model_->TransmitBufferBytes(), sim::kTransmitBufferBytes);
  }
  EXPECT_EQ(pc_->read(data.size()), data);
}

struct FaultCase {
  const char *name;
  Direction direction;
  // True drops the byte, so the receiver gets one less. False corrupts it, so the length stays the
  // same.
  bool drop;
};

class BridgeFaultTest : public BridgeModelTest, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(BridgeFaultTest, ActsOnTheNextByteOfItsDirectionOnly) {
  const auto &fc = GetParam();
  const Bytes data = {'A', 'B', 'C', 'D', 'E'};
  // Starts as the data without 'A', which is what a drop leaves. For a corruption the changed 'A'
  // goes back in front, so the fault must hit the first byte.
  Bytes changed(data.begin() + 1, data.end());
  if (!fc.drop) changed.insert(changed.begin(), sim::CorruptByte('A'));
  if (fc.drop) {
    model_->DropNextByte(fc.direction);
  } else {
    model_->CorruptNextByte(fc.direction);
  }
  const bool toSerial = fc.direction == Direction::UsbToSerial;

  // The other direction is untouched...
  if (toSerial) {
    // The untouched direction runs first, while the fault is armed. A fault acting on the wrong
    // direction would spoil this exchange.
    pc_->write(data);
    EXPECT_EQ(host_.data(data.size()), data);
  } else {
    SendUsb(*model_, data);
    EXPECT_EQ(pc_->read(data.size()), data);
  }
  // ...the armed one changes exactly one byte, and the next send is clean.
  for (const Bytes &expected : {changed, data}) {
    if (toSerial) {
      SendUsb(*model_, data);
      EXPECT_EQ(pc_->read(expected.size()), expected);
    } else {
      // The host never forgets its reports, so the bytes already there are counted first and
      // skipped in the comparison.
      const size_t before = host_.data(0, 0ms).size();
      pc_->write(data);
      const Bytes got = host_.data(before + expected.size());
      EXPECT_EQ(Bytes(got.begin() + before, got.end()), expected);
    }
  }
  const auto c = model_->Counts();
  EXPECT_EQ(c.bytesDropped, fc.drop ? 1u : 0u);
  EXPECT_EQ(c.bytesCorrupted, fc.drop ? 0u : 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Faults, BridgeFaultTest,
    ::testing::Values(FaultCase{"DropUsbToSerial", Direction::UsbToSerial, true},
                      FaultCase{"CorruptUsbToSerial", Direction::UsbToSerial, false},
                      FaultCase{"DropSerialToUsb", Direction::SerialToUsb, true},
                      FaultCase{"CorruptSerialToUsb", Direction::SerialToUsb, false}),
    [](const ::testing::TestParamInfo<FaultCase> &p) { return std::string(p.param.name); });

TEST_F(BridgeModelTest, InjectedReportsCarryTheirCountAndLeaveTheDataAlone) {
  pc_->write({0x01, 0x02});
  // Waiting here puts the first two bytes at the host before the injected reports are queued, so
  // they surround data on both sides.
  ASSERT_EQ(host_.data(2), (Bytes{0x01, 0x02}));
  model_->SendOverflowNotice();
  model_->SendBadReport(9);
  model_->SendBadReport(8);
  model_->SendBadReport(255);
  pc_->write({0x03});
  // Waiting for 0x03 also waits for the four injected reports queued ahead of it. Their counts lie
  // outside 1 to 7, so Host::data leaves them out.
  EXPECT_EQ(host_.data(3), (Bytes{0x01, 0x02, 0x03}));
  std::vector<uint8_t> counts;
  for (const auto &r : host_.snapshot()) {
    if (r[0] <= 7) continue;
    counts.push_back(r[0]);
    EXPECT_EQ(Bytes(r.begin() + 1, r.end()), Bytes(7, 0));
  }
  EXPECT_EQ(counts, (std::vector<uint8_t>{170, 9, 8, 255}));
  // The injected notice is a report and nothing more: no byte was really lost, and the loss
  // counter must not move.
  EXPECT_EQ(model_->Counts().bytesLost, 0u);
}

TEST_F(BridgeModelTest, PowerCycleClearsBuffersAndRestoresPowerUpSettings) {
  // Speed, flow control and limit are all moved away from their power-up values, so that the
  // checks after PowerOn can tell a reset from settings that were kept.
  ASSERT_TRUE(model_->OnSetFeature(Command(5)));
  ASSERT_TRUE(model_->OnSetFeature(Command(11)));
  ASSERT_TRUE(model_->OnSetFeature(Command(12, 7)));
  model_->SetRefuseFeatureReports(false);
  // The full host keeps the three bytes in the receive buffer, below the limit of 7, so there is
  // something for the power-off to clear.
  host_.setFull(true);
  pc_->setup(57600);
  pc_->write({1, 2, 3});
  ASSERT_TRUE(WaitFor([&] { return model_->ReceiveBufferBytes() == 3; }));

  model_->PowerOff();
  EXPECT_FALSE(model_->Powered());
  EXPECT_EQ(model_->ReceiveBufferBytes(), 0u);
  EXPECT_EQ(model_->OnOutputReport(Report(1, {9})), OutputResult::Refused);
  EXPECT_FALSE(model_->OnSetFeature(Command(2)));
  // A bridge without power can never become ready, so the wait must report false despite its
  // deadline of 5 s.
  EXPECT_FALSE(model_->WaitOutputReady(BridgeModel::Clock::now() + 5s));

  model_->PowerOn();
  EXPECT_TRUE(model_->Powered());
  EXPECT_EQ(model_->SpeedIndex(), 0);
  EXPECT_FALSE(model_->HardwareFlow());
  EXPECT_EQ(model_->BufferLimit(), sim::kPowerUpBufferLimit);
  pc_->setup(9600);
  // The host takes reports again before the exchange, so bytes that had survived the power cycle
  // could now arrive and would fail the last check.
  host_.setFull(false);
  SendUsb(*model_, {0x42});
  EXPECT_EQ(pc_->read(1), Bytes{0x42});
  EXPECT_TRUE(host_.snapshot().empty());
}

// A report the bridge made before it lost power is not handed to the host
// after the power came back, however late the clock thread gets to it.
TEST_F(BridgeModelTest, AReportMadeBeforeAPowerCycleIsNotHandedOverAfterIt) {
  // The delivery tap runs just before a report is handed over: the first
  // time, it holds the clock thread there until the power cycle is done.
  struct Hold {
    std::mutex mu;
    std::condition_variable cv;
    bool holding = false;
    bool held = false;
    bool release = false;
  };
  // The tap stays in the model after the test body has ended, because the fixture destroys the
  // model later. Shared ownership keeps the mutex and the flags alive for it.
  auto hold = std::make_shared<Hold>();
  model_->SetDeliveryTap([hold](Direction direction, std::span<const uint8_t>) {
    if (direction != Direction::SerialToUsb) return;
    std::unique_lock lk(hold->mu);
    // The hold happens once. Without this line the delivery of 0x22 would stop at the tap as well.
    if (hold->held) return;
    hold->held = hold->holding = true;
    hold->cv.notify_all();
    // The wait gives up the mutex, so the test can set release, and its limit of 10 s keeps a
    // failing test from blocking the clock thread for good.
    hold->cv.wait_for(lk, 10s, [&] { return hold->release; });
    hold->holding = false;
  });
  const auto release = [hold] {
    std::lock_guard lk(hold->mu);
    hold->release = true;
    hold->cv.notify_all();
  };
  // A failed ASSERT returns early, and the guard then frees the clock thread before the fixture
  // destroys the model. Releasing a second time after the normal release only sets the same flag
  // again.
  struct Guard {
    std::function<void()> release;
    ~Guard() { release(); }
  } guard{release};

  pc_->write({0x11});
  {
    std::unique_lock lk(hold->mu);
    // Once holding is set, the report with 0x11 exists but has not reached the host, which is the
    // moment the power cycle has to hit.
    ASSERT_TRUE(hold->cv.wait_for(lk, 5s, [&] { return hold->holding; }));
  }
  model_->PowerOff();
  model_->PowerOn();
  release();
  // A byte after the power cycle comes through; the one before it does not.
  pc_->write({0x22});
  // Looks at the last report for a count of 1 and the byte 0x22. Had the old report been handed
  // over as well, the data compared below would be 0x11, 0x22.
  ASSERT_TRUE(WaitFor([&] {
    const auto reports = host_.snapshot();
    return !reports.empty() && reports.back()[0] == 1 && reports.back()[1] == 0x22;
  }));
  EXPECT_EQ(host_.data(1), Bytes{0x22});
}

TEST_F(BridgeModelTest, StopsPromptlyWhileBusyAndReleasesAWaitingWriter) {
  setSpeed(1, 4800);
  pc_->write(Bytes(200, 0x77));
  // Atomic because the test thread clears it while the writer thread reads it.
  std::atomic<bool> writing{true};
  auto writer = std::async(std::launch::async, [&] {
    // Keeps the transmit buffer full until the model stops.
    while (writing) {
      // Either way out counts as released: the model refuses the report, or the wait for room ends
      // with false.
      if (model_->OnOutputReport(Report(7, Bytes(7, 1))) == OutputResult::Refused) return true;
      if (!model_->WaitOutputReady(BridgeModel::Clock::now() + 10s)) return true;
    }
    return false;
  });
  ASSERT_TRUE(WaitFor([&] { return model_->TransmitBufferBytes() > 50; }));
  // Stop runs on another thread so that its duration can be checked against a limit. The line
  // still has work then: 200 bytes at 4800 baud last about 417 ms.
  auto stopped = std::async(std::launch::async, [&] { model_->Stop(); });
  EXPECT_EQ(stopped.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(writer.wait_for(10s), std::future_status::ready);
  // Ends the loop if the stop did not release the writer. It then returns false and fails the
  // check below, where get() would otherwise wait on.
  writing = false;
  EXPECT_TRUE(writer.get());
  model_->Stop();  // again: nothing happens
}

TEST(BridgeModelTty, DrivesAnExistingTtyAtTheBridgeSpeed) {
  testsupport::PtyPair far;  // its slave plays the bridge's UART, its master the PC
  std::string error;
  auto line = sim::SerialLine::OpenTty(far.slavePath(), &error);
  ASSERT_TRUE(line) << error;
  EXPECT_FALSE(line->IsPty());
  // The model made no PC end for an existing tty, so there is no path to offer.
  EXPECT_TRUE(line->PcPath().empty());
  BridgeModel model(std::move(line));
  Host host;
  model.SetInputSink([&](std::span<const uint8_t> r) { return host.take(r); });
  ASSERT_TRUE(model.Start(&error)) << error;
  ASSERT_TRUE(model.OnSetFeature(Command(5)));

  termios tio{};
  // On Linux both ends of a pty share one set of terminal settings, so the master shows the speed
  // the model set on the slave.
  ASSERT_EQ(::tcgetattr(far.masterFd(), &tio), 0);
  EXPECT_EQ(cfgetospeed(&tio), B57600);

  SendUsb(model, {'h', 'i'});
  EXPECT_EQ(far.readMaster(2, 5s), "hi");
  far.writeMaster("yo");
  EXPECT_EQ(host.data(2), (Bytes{'y', 'o'}));
  EXPECT_EQ(model.Counts().bytesGarbled, 0u);
}

TEST(BridgeModelTty, OpeningAnUnusableLineSaysWhichAndWhy) {
  std::string error;
  EXPECT_FALSE(sim::SerialLine::OpenTty("/nonexistent/ttyX", &error));
  EXPECT_NE(error.find("/nonexistent/ttyX"), std::string::npos) << error;
  EXPECT_NE(error.find("No such file"), std::string::npos) << error;
  // Cleared so that the second check cannot be met by text left from the first. /dev/null can be
  // opened but is no terminal, which takes the other way to fail.
  error.clear();
  EXPECT_FALSE(sim::SerialLine::OpenTty("/dev/null", &error));
  EXPECT_NE(error.find("/dev/null is not a serial line"), std::string::npos) << error;
}

// Counts the entries of /proc/self/fd, a Linux directory with one entry per open descriptor. The
// iterator's own descriptor is in every count, so it cancels out when two counts are compared.
size_t OpenDescriptors() {
  size_t n = 0;
  for ([[maybe_unused]] const auto &e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

TEST(BridgeModelLifetime, LeavesNoDescriptorOrPtyBehind) {
  const size_t before = OpenDescriptors();
  std::string slave;
  {
    std::string error;
    auto line = sim::SerialLine::CreatePty(&error);
    ASSERT_TRUE(line) << error;
    slave = line->PcPath();
    BridgeModel model(std::move(line));
    ASSERT_TRUE(model.Start(&error)) << error;
    PcPort pc(slave);
    pc.write({1, 2, 3});
    // Makes sure the line was really in use before everything is torn down. The end of the block
    // then closes the PC port and destroys the model, ahead of the second count.
    ASSERT_TRUE(WaitFor([&] { return model.Counts().bytesFromSerial == 3; }));
  }
  // A pty lives while a descriptor holds it, so no descriptor left means no
  // pty left. (Its /dev/pts name cannot be checked: another process running
  // beside this test may have been given the same number already.)
  EXPECT_EQ(OpenDescriptors(), before) << "after using " << slave;
}

// Several models share one clock thread: each keeps its own line and host,
// one that stops leaves the others running, and the last one leaves no
// descriptor behind.
TEST(BridgeModelLifetime, ModelsSharingTheClockStayApartAndStopOneByOne) {
  const size_t before = OpenDescriptors();
  {
    struct Bridge {
      std::unique_ptr<BridgeModel> model;
      Host host;
      std::unique_ptr<PcPort> pc;
    };
    // The bridges live on the heap because each sink keeps the address of its Host. The address
    // must stay the same while the vector grows, and a Host, which holds a mutex, cannot be moved.
    std::vector<std::unique_ptr<Bridge>> bridges;
    for (int i = 0; i < 3; ++i) {
      std::string error;
      auto line = sim::SerialLine::CreatePty(&error);
      ASSERT_TRUE(line) << error;
      auto b = std::make_unique<Bridge>();
      b->model = std::make_unique<BridgeModel>(std::move(line));
      // Captures the Host's address and not b, which is moved into the vector at the end of this
      // round.
      b->model->SetInputSink([h = &b->host](std::span<const uint8_t> r) { return h->take(r); });
      ASSERT_TRUE(b->model->Start(&error)) << error;
      b->pc = std::make_unique<PcPort>(b->model->PcPortPath(), 9600);
      bridges.push_back(std::move(b));
    }
    // Sends three bytes each way through one bridge. The tag sets the values, so a byte that
    // strayed in from another bridge would be recognised.
    auto exchange = [](Bridge &b, uint8_t tag) {
      const Bytes data = {tag, static_cast<uint8_t>(tag + 1), static_cast<uint8_t>(tag + 2)};
      const size_t had = b.host.data(0, 0ms).size();
      b.pc->write(data);
      const Bytes got = b.host.data(had + data.size());
      EXPECT_EQ(Bytes(got.begin() + static_cast<std::ptrdiff_t>(had), got.end()), data)
          << "tag " << int(tag);
      SendUsb(*b.model, data);
      // One byte more than expected is asked for, so the read waits out its 300 ms and would catch
      // a byte meant for another line.
      EXPECT_EQ(b.pc->read(data.size() + 1, 300ms), data) << "tag " << int(tag);
    };
    for (uint8_t i = 0; i < bridges.size(); ++i) exchange(*bridges[i], 0x10 * (i + 1));
    // The middle one stops, so the bridges that joined the clock before and after it are both
    // checked for going on.
    bridges[1]->model->Stop();
    exchange(*bridges[0], 0x40);
    exchange(*bridges[2], 0x50);
    // The three bytes are those of its first exchange.
    EXPECT_EQ(bridges[1]->host.data(0, 0ms).size(), 3u) << "a stopped model takes no more turns";
  }
  EXPECT_EQ(OpenDescriptors(), before);
}

TEST(BridgeModelNoLine, CountsWhatWouldGoOnTheLine) {
  BridgeModel model(nullptr);
  std::string error;
  ASSERT_TRUE(model.Start(&error)) << error;
  SendUsb(model, {1, 2, 3});
  // SendUsb returns once the report is accepted, which can be before its bytes have had their time
  // on the line, so the count is waited for.
  EXPECT_TRUE(WaitFor([&] { return model.Counts().bytesToSerial == 3; }));
  EXPECT_TRUE(model.PcPortPath().empty());
}

}  // namespace
