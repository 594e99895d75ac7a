// The bridge's documented figures (bridge_model.h, README "Trying it without
// hardware"), measured through the model's public interface the way a
// report card measures a bridge: buffer depths, overflow behaviour, the
// flow-control stop, hot-plug and frame delivery. Times are the model's own
// frame stamps, never the test's clock.
#include <gtest/gtest.h>

#include <mutex>

#include "pc_port.h"
#include "sim/bridge_model.h"

namespace {

using namespace simtest;
using sim::BridgeModel;
using sim::OutputResult;
using Clock = BridgeModel::Clock;

Bytes Report(uint8_t count, uint8_t fill = 0x33) {
  Bytes r(9, 0);
  r[1] = count;
  std::fill(r.begin() + 2, r.end(), fill);
  return r;
}

Bytes Command(uint8_t command, uint8_t argument = 0) {
  Bytes r(9, 0);
  r[1] = command;
  r[2] = argument;
  return r;
}

Bytes Counting(size_t n) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i);
  return b;
}

// A host that keeps each report with the frame the bridge stamped it with.
struct FramedHost {
  std::mutex mu;
  bool full = false;
  std::vector<std::pair<Bytes, Clock::time_point>> reports;
};

class BridgeFidelityTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    auto line = sim::SerialLine::CreatePty(&error);
    ASSERT_TRUE(line) << error;
    model_ = std::make_unique<BridgeModel>(std::move(line));
    model_->SetInputSink([this](std::span<const uint8_t> r) {
      std::lock_guard lk(host_.mu);
      if (host_.full) return false;
      host_.reports.emplace_back(Bytes(r.begin(), r.end()), model_->OfferedFrame());
      return true;
    });
    ASSERT_TRUE(model_->Start(&error)) << error;
    ASSERT_TRUE(model_->OnSetFeature(Command(5)));  // 57600
    pc_ = std::make_unique<PcPort>(model_->PcPortPath(), 57600);
  }
  void setFull(bool full) {
    {
      std::lock_guard lk(host_.mu);
      host_.full = full;
    }
    if (!full) model_->NotifyHostReady();
  }
  std::vector<std::pair<Bytes, Clock::time_point>> reports() {
    std::lock_guard lk(host_.mu);
    return host_.reports;
  }
  Bytes data() {
    Bytes out;
    for (const auto &[r, frame] : reports())
      if (r[0] >= 1 && r[0] <= 7) out.insert(out.end(), r.begin() + 1, r.begin() + 1 + r[0]);
    return out;
  }
  bool waitData(size_t n) {
    return WaitFor([&] { return data().size() >= n; }, 10s);
  }

  FramedHost host_;
  std::unique_ptr<BridgeModel> model_;
  std::unique_ptr<PcPort> pc_;
};

// Transmit buffer: 64 bytes wait besides the one on the line; a report
// that would pass them is answered Busy and nothing is lost.
TEST_F(BridgeFidelityTest, TransmitBufferDepthIs64BytesBesidesTheOneOnTheLine) {
  ASSERT_TRUE(model_->OnSetFeature(Command(1)));  // 4800: 2 ms a byte
  pc_->setup(4800);
  size_t accepted = 0;
  size_t busyAt = 0;
  for (int i = 0; i < 200 && busyAt == 0; ++i) {
    const OutputResult r = model_->OnOutputReport(Report(7));
    if (r == OutputResult::Accepted) {
      accepted += 7;
    } else {
      ASSERT_EQ(r, OutputResult::Busy);
      // Busy for room, not for the frame: wait for the next frame and ask again.
      if (model_->WaitOutputReady(Clock::now() + 2ms, 1) &&
          model_->OnOutputReport(Report(7)) == OutputResult::Busy) {
        busyAt = model_->TransmitBufferBytes();
      } else {
        accepted += 7;
      }
    }
  }
  ASSERT_GT(busyAt, 0u) << "the buffer never filled";
  EXPECT_LE(busyAt, sim::kTransmitBufferBytes);
  EXPECT_GT(busyAt + 7, sim::kTransmitBufferBytes);
  const auto c = model_->Counts();
  // What was taken is in the buffer, on the line or gone to the PC end.
  EXPECT_LE(accepted - c.bytesToSerial - model_->TransmitBufferBytes(), 1u);
  EXPECT_EQ(pc_->read(accepted, 30s).size(), accepted);
  EXPECT_EQ(model_->Counts().bytesLostAtPc, 0u);
}

// Receive buffer: the buffer limit is its depth, at every limit the
// command sets; past it every byte is lost and one notice is sent per
// episode, ahead of the data kept.
TEST_F(BridgeFidelityTest, ReceiveBufferDepthIsTheLimitAndEachEpisodeGivesOneNotice) {
  struct Case {
    uint8_t limit;
    size_t sent;
  };
  uint64_t notices = 0, lost = 0, from = 0;
  for (const Case k : {Case{sim::kPowerUpBufferLimit, 100}, Case{1, 20}, Case{255, 400}}) {
    ASSERT_TRUE(model_->OnSetFeature(Command(sim::kCmdBufferLimit, k.limit)));
    setFull(true);
    const size_t before = data().size();
    const Bytes sent = Counting(k.sent);
    pc_->write(sent);
    from += k.sent;
    ASSERT_TRUE(WaitFor([&] { return model_->Counts().bytesFromSerial == from; }, 10s));
    EXPECT_EQ(model_->ReceiveBufferBytes(), k.limit) << int(k.limit);
    lost += k.sent - k.limit;
    ++notices;
    EXPECT_EQ(model_->Counts().bytesLost, lost) << int(k.limit);
    EXPECT_EQ(model_->Counts().overflowNotices, notices) << int(k.limit);
    EXPECT_EQ(model_->QueuedReports(sim::kOverflowCount), 1u) << int(k.limit);
    setFull(false);
    ASSERT_TRUE(waitData(before + k.limit)) << int(k.limit);
    const Bytes got = data();
    EXPECT_EQ(Bytes(got.begin() + static_cast<std::ptrdiff_t>(before), got.end()),
              Bytes(sent.begin(), sent.begin() + k.limit))
        << int(k.limit);
    // The notice came ahead of the episode's data.
    const auto rs = reports();
    size_t firstData = rs.size();
    for (size_t i = rs.size(); i-- > 0;)
      if (rs[i].first[0] == sim::kOverflowCount) {
        firstData = i + 1;
        break;
      }
    ASSERT_LT(firstData, rs.size()) << int(k.limit);
    EXPECT_EQ(rs[firstData].first[1], 0) << "the episode's first byte follows the notice";
  }
}

// Flow-control stop: with hardware flow control on both ends the bridge
// takes the PC's bytes up to exactly the limit and no further; nothing is
// lost, the rest waits at the PC.
TEST_F(BridgeFidelityTest, FlowControlStopsThePcAtExactlyTheLimit) {
  for (uint8_t limit : {uint8_t{1}, uint8_t{10}, sim::kPowerUpBufferLimit}) {
    ASSERT_TRUE(model_->OnSetFeature(Command(sim::kCmdFlowOn)));
    ASSERT_TRUE(model_->OnSetFeature(Command(sim::kCmdBufferLimit, limit)));
    pc_->setup(57600, /*rtsCts=*/true);
    setFull(true);
    const size_t before = data().size();
    const Bytes sent = Counting(300);
    pc_->write(sent);
    ASSERT_TRUE(WaitFor([&] { return model_->ReceiveBufferBytes() == limit; }, 10s));
    ASSERT_TRUE(WaitFor([&] { return model_->PcQueueBytes() == sent.size() - limit; }, 10s))
        << int(limit) << ": " << model_->PcQueueBytes();
    EXPECT_EQ(model_->ReceiveBufferBytes(), limit) << "stopped, not only slowed";
    EXPECT_EQ(model_->Counts().bytesLost, 0u);
    setFull(false);
    ASSERT_TRUE(waitData(before + sent.size())) << int(limit);
    const Bytes got = data();
    EXPECT_EQ(Bytes(got.begin() + static_cast<std::ptrdiff_t>(before), got.end()), sent);
  }
}

// Frame delivery: one input report per 1 ms frame, each stamped with a
// frame of the bus's grid, and none before its first byte crossed the line.
TEST_F(BridgeFidelityTest, EachReportHasAFrameOfItsOwnOnTheMillisecondGrid) {
  const auto written = Clock::now();
  pc_->write(Counting(200));
  ASSERT_TRUE(waitData(200));
  const auto rs = reports();
  ASSERT_GE(rs.size(), 200u / 7);
  const auto byteTime = std::chrono::nanoseconds(10'000'000'000LL / 57600);
  EXPECT_GE(rs.front().second, written + byteTime) << "a report before its byte could arrive";
  for (size_t i = 0; i < rs.size(); ++i) {
    EXPECT_EQ(rs[i].second.time_since_epoch() % sim::kUsbFrame, Clock::duration::zero()) << i;
    if (i > 0) {
      EXPECT_GE(rs[i].second - rs[i - 1].second, sim::kUsbFrame) << i;
    }
  }
}

// Hot-plug: a power-off acts at once (output refused, the buffers empty,
// nothing the bridge held before reaches the host);
// after power-on the bridge has its power-up settings and takes an output
// report in its first free frame.
TEST_F(BridgeFidelityTest, PowerChangesActAtOnce) {
  ASSERT_TRUE(model_->OnSetFeature(Command(sim::kCmdBufferLimit, 5)));
  setFull(true);
  pc_->write(Counting(20));
  ASSERT_TRUE(WaitFor([&] { return model_->Counts().bytesFromSerial == 20; }));
  ASSERT_EQ(model_->ReceiveBufferBytes(), 5u);
  ASSERT_EQ(model_->OnOutputReport(Report(7)), OutputResult::Accepted);

  model_->PowerOff();
  EXPECT_FALSE(model_->Powered());
  EXPECT_EQ(model_->ReceiveBufferBytes(), 0u);
  EXPECT_EQ(model_->TransmitBufferBytes(), 0u);
  EXPECT_EQ(model_->QueuedReports(sim::kOverflowCount), 0u);
  EXPECT_EQ(model_->OnOutputReport(Report(1)), OutputResult::Refused);
  EXPECT_FALSE(model_->OnSetFeature(Command(3)));
  setFull(false);

  const auto on = Clock::now();
  model_->PowerOn();
  EXPECT_TRUE(model_->Powered());
  EXPECT_EQ(model_->Baud(), 9600u);
  EXPECT_EQ(model_->BufferLimit(), sim::kPowerUpBufferLimit);
  EXPECT_FALSE(model_->HardwareFlow());
  // The frame of the report before the power-off may still be running.
  ASSERT_TRUE(model_->WaitOutputReady(Clock::now() + 5s, 7));
  EXPECT_EQ(model_->OnOutputReport(Report(1)), OutputResult::Accepted);
  pc_->setup(9600);
  pc_->write({0x5A});
  ASSERT_TRUE(WaitFor([&] { return !data().empty(); }));
  EXPECT_EQ(data(), Bytes{0x5A}) << "nothing from before the power-off";
  EXPECT_GE(reports().back().second, on);
}

}  // namespace
