#include "sim/bridge_model.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <ctime>

namespace sim {
namespace {

using namespace std::chrono_literals;
using Clock = BridgeModel::Clock;

constexpr auto kUsbFrame = 1ms;
// The clock thread works in passes on the bus's 1 ms frame grid: each pass
// moves the bytes that came due since the last one, each at its own time,
// and hands the host the report of its frame, as a host controller polling
// every frame gets it. Every bridge of the process shares the grid, so that
// many bridges cost one wake-up of the clock per frame rather than one per
// byte, frame and report of each.
constexpr auto kPassPeriod = kUsbFrame;
// How often a writer that handed over a batch of output reports looks again
// (and is told which were taken). The transmit buffer holds 11 ms of bytes
// at the fastest speed, so the line never waits for the writer; the first
// report of a batch is taken at once.
constexpr auto kWriterLook = 8ms;
// How long the answer to "do the two ends' speeds differ" stays fresh.
constexpr auto kSpeedsFresh = 8ms;
// How far apart the line's bytes are written to the PC end while it streams.
constexpr auto kPcWritePeriod = 8ms;
// How far back a batch of output reports may be taken: a host that hands
// over its reports late gets the frames it missed, up to this far.
constexpr auto kMaxLookBack = 32ms;
// How far behind its frame schedule the clock thread still makes up frames.
// The made-up reports reach the host in one burst, which its queue (63
// reports on hidraw) must hold.
constexpr auto kMaxCatchUp = 32ms;
constexpr size_t kSerialToUsb = static_cast<size_t>(Direction::SerialToUsb);
constexpr size_t kUsbToSerial = static_cast<size_t>(Direction::UsbToSerial);
constexpr size_t kMaxReadBatch = 512;

// Vendor page 0xFF80, usage 1, application collection with three reports of
// 8 bytes each and no report IDs. The feature value carries usage 1 so that
// the host finds the command value by page and usage.
constexpr uint8_t kDescriptor[] = {
    0x06, 0x80, 0xFF,  // Usage Page (0xFF80)
    0x09, 0x01,        // Usage (1)
    0xA1, 0x01,        // Collection (Application)
    0x15, 0x00,        //   Logical Minimum (0)
    0x26, 0xFF, 0x00,  //   Logical Maximum (255)
    0x75, 0x08,        //   Report Size (8)
    0x95, 0x08,        //   Report Count (8)
    0x09, 0x02,        //   Usage (2)
    0x81, 0x02,        //   Input (Data, Variable, Absolute)
    0x09, 0x03,        //   Usage (3)
    0x91, 0x02,        //   Output (Data, Variable, Absolute)
    0x09, 0x01,        //   Usage (1)
    0xB1, 0x02,        //   Feature (Data, Variable, Absolute)
    0xC0,              // End Collection
};

size_t Index(Direction d) { return static_cast<size_t>(d); }

// Passes of every bridge's clock fall on one grid, so that a program
// serving several bridges is woken by their serial lines about once per
// pass, not once per bridge. `offset` into the period: another grid.
Clock::time_point NextPass(Clock::time_point now, Clock::duration offset = {},
                           Clock::duration period = kPassPeriod) {
  const auto since = now.time_since_epoch() - offset;
  return Clock::time_point((since / period + 1) * period + offset);
}

// The first frame of the grid at or after t.
Clock::time_point FrameFrom(Clock::time_point t) {
  const Clock::duration frame = kUsbFrame;
  const auto since = t.time_since_epoch();
  const auto rest = since % frame;
  return Clock::time_point(rest == Clock::duration::zero() ? since : since - rest + frame);
}

timespec ToTimespec(std::chrono::nanoseconds ns) {
  if (ns < 0ns) ns = 0ns;
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(ns);
  timespec ts{};
  ts.tv_sec = static_cast<time_t>(secs.count());
  ts.tv_nsec = static_cast<long>((ns - secs).count());
  return ts;
}

}  // namespace

std::span<const uint8_t> ReportDescriptor() { return kDescriptor; }

// A line at the wrong speed samples the wrong bits; any fixed mapping without
// a fixed point stands for that.
uint8_t GarbleByte(uint8_t b) { return static_cast<uint8_t>(b ^ 0xA5); }
uint8_t CorruptByte(uint8_t b) { return static_cast<uint8_t>(~b); }

BridgeModel::BridgeModel(std::unique_ptr<SerialLine> line) : line_(std::move(line)) {
  wakeFd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
}

BridgeModel::~BridgeModel() {
  Stop();
  if (wakeFd_ >= 0) ::close(wakeFd_);
}

void BridgeModel::SetInputSink(InputSink sink, InputFlush flush) {
  std::lock_guard lk(mu_);
  sink_ = std::move(sink);
  flush_ = std::move(flush);
}

void BridgeModel::SetReportTap(ReportTap tap) {
  auto shared = tap ? std::make_shared<const ReportTap>(std::move(tap)) : nullptr;
  std::lock_guard lk(mu_);
  tap_ = std::move(shared);
}

void BridgeModel::SetDeliveryTap(DeliveryTap tap) {
  auto shared = tap ? std::make_shared<const DeliveryTap>(std::move(tap)) : nullptr;
  std::lock_guard lk(mu_);
  deliveryTap_ = std::move(shared);
}

bool BridgeModel::Start(std::string *error) {
  {
    std::lock_guard lk(mu_);
    if (started_) return true;
    if (wakeFd_ < 0) {
      if (error) {
        *error =
            std::string("virtual bridge: cannot create its wake-up event: ") + std::strerror(errno);
      }
      return false;
    }
    if (stopping_) {
      if (error) *error = "virtual bridge: already stopped";
      return false;
    }
    ApplyLineSettings();
    started_ = true;
  }
  // The clock takes the model's turns from now on. Joined without the
  // model's lock: the clock takes that lock inside its own.
  std::shared_ptr<SharedClock> clock = SharedClock::Join(this, error);
  if (!clock) return false;
  std::unique_lock lk(mu_);
  if (stopping_) {  // stopped meanwhile
    lk.unlock();
    clock->Leave(this);
    if (error) *error = "virtual bridge: already stopped";
    return false;
  }
  clock_ = std::move(clock);
  return true;
}

void BridgeModel::Stop() {
  std::shared_ptr<SharedClock> clock;
  {
    std::lock_guard lk(mu_);
    stopping_ = true;
    clock = std::move(clock_);
  }
  outputCv_.notify_all();
  batchCv_.notify_all();
  // Waits for a turn in progress; the last model to leave ends the thread.
  if (clock) clock->Leave(this);
}

void BridgeModel::Wake() {
  if (wakeFd_ < 0) return;
  const uint64_t one = 1;
  // A full counter still wakes the thread; nothing to do on failure.
  [[maybe_unused]] ssize_t n = ::write(wakeFd_, &one, sizeof one);
}

BridgeModel::Clock::duration BridgeModel::ByteTime() const {
  // 10 bits per byte on the wire: start, 8 data, stop.
  return std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(10'000'000'000LL) /
                                                     BaudForSpeedIndex(speedIndex_));
}

void BridgeModel::AskSpeeds(Clock::time_point now) {
  speedsDiffer_ = SpeedsDiffer() ? 1 : 0;
  speedsAskedAt_ = now;
}

bool BridgeModel::SpeedsDiffer() const {
  if (!line_ || !line_->IsPty()) return false;
  return line_->PcBaud() != BaudForSpeedIndex(speedIndex_);
}

bool BridgeModel::HoldForPc() const { return flowOn_ && line_ && line_->PcHardwareFlow(); }

bool BridgeModel::ReceiveHeld() const {
  return receive_.size() + rxInFlight_.size() >= limit_ && HoldForPc();
}

void BridgeModel::ResetDeviceState() {
  speedIndex_ = 0;
  speedsDiffer_ = -1;
  flowOn_ = false;
  limit_ = kPowerUpBufferLimit;
  transmit_.clear();
  txBusy_ = false;
  txLineFree_ = {};
  pcPending_.clear();
  pcFull_ = false;
  pcWriteDue_ = {};
  rxInFlight_.clear();
  rxLineFree_ = {};
  rxContinuing_ = false;
  receive_.clear();
  receiveSeen_ = 0;
  overflowEpisode_ = false;
  specials_.clear();
  nextInFrame_ = FrameFrom(Clock::now());
  stallUntil_ = {};
  hostBlocked_ = false;
}

void BridgeModel::ApplyLineSettings() {
  if (!line_ || lineFailed_) return;
  std::string why;
  if (!line_->Configure(BaudForSpeedIndex(speedIndex_), flowOn_, &why)) lineError_ = why;
}

void BridgeModel::FailLine(const std::string &what, int err) {
  lineFailed_ = true;
  lineError_ =
      what + " " + (line_ ? line_->Description() : std::string()) + ": " + std::strerror(err);
}

// --- USB side ------------------------------------------------------------------

OutputResult BridgeModel::OnOutputReport(std::span<const uint8_t> report) {
  std::unique_lock lk(mu_);
  speedsDiffer_ = -1;
  const OutputResult result = TakeOutput(report, Clock::now());
  const auto tap = tap_;
  // The bytes carry their time; the clock thread needs waking only when its
  // next pass is not near.
  const bool wake = result == OutputResult::Accepted && clockWake_ > Clock::now() + kPassPeriod;
  lk.unlock();
  if (wake) Wake();
  if (tap && result != OutputResult::Busy) (*tap)(HostReport::Output, report);
  return result;
}

OutputResult BridgeModel::TakeOutput(std::span<const uint8_t> report, Clock::time_point now) {
  if (stopping_ || !powered_ || report.size() < 2 || report.size() > kReportBytes + 1 ||
      report[0] != 0) {
    ++counters_.refusedOutputReports;
    return OutputResult::Refused;
  }
  // One report per frame of the bus's 1 ms grid, as the host schedules
  // them: a write a little before a full millisecond after the last one
  // still gets the next frame (but never two within half a frame).
  if (now < lastOutput_ + kUsbFrame / 2 || now < nextOutFrame_ - kUsbFrame / 4) {
    return OutputResult::Busy;
  }
  const size_t count = report[1];
  // The line has gone on since the clock's last pass: room is counted now.
  MoveTransmit(now);
  if (count > kDataBytesPerReport || count > report.size() - 2) {
    // The bridge takes the report off the bus and ignores it.
    TakeOutFrame(now);
    ++counters_.badOutputReports;
    return OutputResult::Accepted;
  }
  if (transmit_.size() + count > kTransmitBufferBytes) return OutputResult::Busy;
  for (size_t i = 0; i < count; ++i) transmit_.push_back({report[2 + i], now});
  TakeOutFrame(now);
  ++counters_.outputReports;
  return OutputResult::Accepted;
}

size_t BridgeModel::OnOutputReports(const OutputBatch &batch, OutputResult *failure) {
  const std::span<const uint8_t> reports = batch.reports;
  const size_t length = batch.length;
  const Clock::time_point *handedOver = batch.handedOver;
  auto cancelled = [&] { return batch.cancel && batch.cancel->load(); };
  const size_t count = length == 0 ? 0 : reports.size() / length;
  auto report = [&](size_t i) { return reports.subspan(i * length, length); };
  const auto wait =
      std::clamp<Clock::duration>(batch.wait, Clock::duration::zero(), std::chrono::hours(24));
  const auto called = Clock::now();
  // When report i came to the host; never before a look back allows.
  auto since = [&](size_t i, Clock::time_point now) {
    return std::max(handedOver ? std::min(handedOver[i], called) : called, now - kMaxLookBack);
  };
  OutputResult result = OutputResult::Accepted;
  size_t taken = 0;
  std::unique_lock lk(mu_);
  auto turn = since(0, called);  // when the report in turn came up
  auto at = turn;                // the earliest frame it may take
  bool looked = false;           // waited for a look at least once
  while (taken < count) {
    const auto now = Clock::now();
    if (cancelled()) break;
    // The clock's answer of its last pass, while that is recent.
    if (now - speedsAskedAt_ > kSpeedsFresh) speedsDiffer_ = -1;
    if (stopping_ || !powered_) {
      result = TakeOutput(report(taken), now);
      break;
    }
    // The frames since the last look, each at its own time: the report in
    // turn takes the first with room, as a host controller retries a
    // transfer the device answered busy in every frame.
    auto t = std::max(
        {at, now - kMaxLookBack, lastOutput_ + kUsbFrame / 2, nextOutFrame_ - kUsbFrame / 4});
    bool timedOut = false;
    while (taken < count && t <= now && !cancelled()) {
      MoveTransmit(t);
      result = TakeOutput(report(taken), t);
      if (result == OutputResult::Refused) break;
      if (result == OutputResult::Accepted) {
        ++taken;
        // The next report comes up in the next frame (or once it came).
        if (taken < count) t = turn = std::max(t + kUsbFrame, since(taken, now));
        continue;
      }
      if (t >= turn + wait) {
        timedOut = true;
        break;
      }
      t += kUsbFrame;
    }
    if (result == OutputResult::Refused) break;
    if (taken == count || cancelled()) {
      // A batch taken at once is told done at the next look: the host then
      // hands over what it queued meanwhile in one go, instead of waking
      // for every few reports.
      if (taken == count && !looked) {
        if (clockWake_ > now + kPassPeriod) {
          lk.unlock();
          Wake();
          lk.lock();
        }
        batchCv_.wait_until(lk, NextPass(now, kWriterLook / 2, kWriterLook),
                            [&] { return stopping_ || !powered_ || cancelled(); });
      }
      break;
    }
    if (timedOut || t > turn + wait) {
      result = OutputResult::Busy;
      break;
    }
    result = OutputResult::Accepted;
    at = t;
    // The taken bytes go on the line at the clock's next pass; the rest
    // are looked at again a pass from now.
    if (clockWake_ > now + kPassPeriod) {
      lk.unlock();
      Wake();
      lk.lock();
    }
    // Half a pass off the clock's grid: the two do not meet at the lock.
    batchCv_.wait_until(lk, std::min(NextPass(now, kWriterLook / 2, kWriterLook), turn + wait));
    looked = true;
  }
  const auto tap = tap_;
  const bool wake = taken > 0 && clockWake_ > Clock::now() + kPassPeriod;
  lk.unlock();
  if (wake) Wake();
  if (tap) {
    for (size_t i = 0; i < taken; ++i) (*tap)(HostReport::Output, report(i));
    if (result == OutputResult::Refused) (*tap)(HostReport::Output, report(taken));
  }
  if (failure) *failure = result;
  return taken;
}

void BridgeModel::TakeOutFrame(Clock::time_point now) {
  lastOutput_ = now;
  nextOutFrame_ = std::max(nextOutFrame_, now) + kUsbFrame;
}

bool BridgeModel::WaitOutputReady(Clock::time_point deadline, size_t bytes) {
  std::unique_lock lk(mu_);
  bytes = std::min(bytes, kTransmitBufferBytes);
  for (;;) {
    if (stopping_ || !powered_) return false;
    const auto now = Clock::now();
    speedsDiffer_ = -1;
    MoveTransmit(now);
    const size_t wanted = transmit_.size() + bytes;
    const bool room = wanted <= kTransmitBufferBytes;
    const auto slot = std::max(lastOutput_ + kUsbFrame / 2, nextOutFrame_ - kUsbFrame / 4);
    if (room && now >= slot) return true;
    if (now >= deadline) return false;
    // Room comes as the line takes bytes from the buffer, one per byte
    // time after the one on the line; a held line tells when it goes on.
    auto until = deadline;
    if (room) {
      until = std::min(deadline, slot);
    } else if (txBusy_) {
      const auto leave = static_cast<int64_t>(wanted - kTransmitBufferBytes) - 1;
      until = std::min(deadline, txDone_ + ByteTime() * leave);
    }
    outputCv_.wait_until(lk, until);
  }
}

bool BridgeModel::OnSetFeature(std::span<const uint8_t> report) {
  std::unique_lock lk(mu_);
  const bool accepted = TakeFeature(report);
  const auto tap = tap_;
  lk.unlock();
  if (accepted) Wake();
  if (tap) (*tap)(HostReport::Feature, report);
  return accepted;
}

bool BridgeModel::TakeFeature(std::span<const uint8_t> report) {
  auto refuse = [&] {
    ++counters_.featureReportsRefused;
    return false;
  };
  if (stopping_ || !powered_ || refuseFeatures_) return refuse();
  if (report.size() != kReportBytes + 1 || report[0] != 0) return refuse();
  const uint8_t command = report[1];
  if (command <= kCmdSpeedLast) {
    speedIndex_ = command;
  } else if (command == kCmdFlowOff || command == kCmdFlowOn) {
    flowOn_ = command == kCmdFlowOn;
  } else if (command == kCmdBufferLimit) {
    limit_ = report[2];
  } else {
    return refuse();
  }
  speedsDiffer_ = -1;  // the bridge's own speed may have changed
  ApplyLineSettings();
  ++counters_.featureReportsAccepted;
  return true;
}

void BridgeModel::NotifyHostReady() {
  bool wasBlocked;
  {
    std::lock_guard lk(mu_);
    ++hostReadySeq_;
    wasBlocked = hostBlocked_;
    hostBlocked_ = false;
    // The frames the host did not take are gone; the schedule goes on from now.
    if (wasBlocked) nextInFrame_ = std::max(nextInFrame_, FrameFrom(Clock::now()));
  }
  if (wasBlocked) Wake();
}

void BridgeModel::PowerOn() {
  {
    std::lock_guard handover(handoverMu_);
    std::lock_guard lk(mu_);
    if (powered_) return;
    powered_ = true;
    ++powerEpoch_;
    ResetDeviceState();
    ApplyLineSettings();
  }
  Wake();
}

void BridgeModel::PowerOff() {
  {
    std::lock_guard handover(handoverMu_);
    std::lock_guard lk(mu_);
    if (!powered_) return;
    powered_ = false;
    ++powerEpoch_;
    ResetDeviceState();
  }
  outputCv_.notify_all();
  batchCv_.notify_all();
  Wake();
}

bool BridgeModel::Powered() const {
  std::lock_guard lk(mu_);
  return powered_;
}

// --- Fault injection -----------------------------------------------------------

void BridgeModel::SendOverflowNotice() { SendBadReport(kOverflowCount); }

void BridgeModel::SendBadReport(uint8_t count) {
  const uint8_t raw[1] = {count};
  SendInputReport(raw);
}

void BridgeModel::SendInputReport(std::span<const uint8_t> raw) {
  Special report{};
  std::copy_n(raw.begin(), std::min(raw.size(), report.size()), report.begin());
  {
    std::lock_guard lk(mu_);
    if (!powered_) return;
    // Frames in which nothing waited passed unused: the report takes the
    // next one from now.
    if (specials_.empty() && receive_.empty() && rxInFlight_.empty()) {
      nextInFrame_ = std::max(nextInFrame_, FrameFrom(Clock::now()));
    }
    specials_.push_back(report);
    if (report[0] == kOverflowCount) ++counters_.overflowNotices;
  }
  Wake();
}

void BridgeModel::DropNextByte(Direction direction) {
  std::lock_guard lk(mu_);
  ++dropArmed_[Index(direction)];
}

void BridgeModel::CorruptNextByte(Direction direction) {
  std::lock_guard lk(mu_);
  ++corruptArmed_[Index(direction)];
}

void BridgeModel::StallUsb(std::chrono::milliseconds duration) {
  {
    std::lock_guard lk(mu_);
    stallUntil_ = std::max(stallUntil_, FrameFrom(Clock::now() + duration));
  }
  Wake();
}

void BridgeModel::DelayWakeups(std::chrono::microseconds lateness) {
  {
    std::lock_guard lk(mu_);
    lateWakeups_ = std::max(lateness, std::chrono::microseconds::zero());
  }
  Wake();
}

void BridgeModel::SetRefuseFeatureReports(bool refuse) {
  std::lock_guard lk(mu_);
  refuseFeatures_ = refuse;
}

bool BridgeModel::UnplugSerialLine(std::string *error) {
  {
    // The clock reads and writes the line only with the lock held.
    std::lock_guard lk(mu_);
    if (!line_) {
      if (error) *error = "the virtual bridge has no serial line";
      return false;
    }
    if (!line_->Unplug(error)) return false;
    pcPending_.clear();
    pcFull_ = false;
    pcQueue_.clear();  // the PC end went, and its transmit queue with it
  }
  Wake();  // its poll may still hold the old line
  return true;
}

bool BridgeModel::PlugSerialLineIn(std::string *error) {
  {
    std::lock_guard lk(mu_);
    if (!line_) {
      if (error) *error = "the virtual bridge has no serial line";
      return false;
    }
    if (!line_->PlugIn(error)) return false;
    pcReadable_ = true;
  }
  Wake();
  return true;
}

// --- Read-outs -----------------------------------------------------------------

uint8_t BridgeModel::SpeedIndex() const {
  std::lock_guard lk(mu_);
  return speedIndex_;
}

unsigned BridgeModel::Baud() const {
  std::lock_guard lk(mu_);
  return BaudForSpeedIndex(speedIndex_);
}

bool BridgeModel::HardwareFlow() const {
  std::lock_guard lk(mu_);
  return flowOn_;
}

uint8_t BridgeModel::BufferLimit() const {
  std::lock_guard lk(mu_);
  return limit_;
}

unsigned BridgeModel::ArmedDrops(Direction direction) const {
  std::lock_guard lk(mu_);
  return dropArmed_[Index(direction)];
}

unsigned BridgeModel::ArmedCorruptions(Direction direction) const {
  std::lock_guard lk(mu_);
  return corruptArmed_[Index(direction)];
}

size_t BridgeModel::QueuedReports(uint8_t count) const {
  std::lock_guard lk(mu_);
  return static_cast<size_t>(std::count_if(specials_.begin(), specials_.end(),
                                           [count](const Special &r) { return r[0] == count; }));
}

bool BridgeModel::RefusesFeatureReports() const {
  std::lock_guard lk(mu_);
  return refuseFeatures_;
}

Counters BridgeModel::Counts() const {
  std::lock_guard lk(mu_);
  return counters_;
}

size_t BridgeModel::ReceiveBufferBytes() const {
  std::lock_guard lk(mu_);
  return receive_.size();
}

size_t BridgeModel::TransmitBufferBytes() const {
  std::lock_guard lk(mu_);
  return transmit_.size();
}

bool BridgeModel::TransmitIdle() const {
  std::lock_guard lk(mu_);
  return transmit_.empty() && !txBusy_ && pcPending_.empty();
}

size_t BridgeModel::PcQueueBytes() const {
  std::lock_guard lk(mu_);
  return pcQueue_.size();
}

std::string BridgeModel::PcPortPath() const { return line_ ? line_->PcPath() : std::string(); }

std::string BridgeModel::LineError() const {
  std::lock_guard lk(mu_);
  return lineError_;
}

// --- The clock thread ----------------------------------------------------------

void BridgeModel::MoveTransmit(Clock::time_point now) {
  const size_t pendingBefore = pcPending_.size();
  const auto bt = ByteTime();
  bool freed = false;
  for (;;) {
    if (txBusy_) {
      if (txDone_ > now) break;
      uint8_t b = txByte_;
      // Asked once per pass or call, when the first byte leaves.
      if (speedsDiffer_ < 0) AskSpeeds(now);
      if (speedsDiffer_) {
        b = GarbleByte(b);
        ++counters_.bytesGarbled;
      }
      ++counters_.bytesToSerial;
      if (line_ && !lineFailed_) pcPending_.push_back(b);
      txBusy_ = false;
      txLineFree_ = txDone_;
    }
    // With flow control on both ends the bridge waits while the PC end is full.
    if (transmit_.empty() || pcFull_) break;
    // A byte starts once the line is free and its report has been taken.
    const Clock::time_point start = std::max(txLineFree_, transmit_.front().taken);
    if (start > now) break;
    uint8_t b = transmit_.front().byte;
    transmit_.pop_front();
    freed = true;
    if (dropArmed_[kUsbToSerial] > 0) {
      --dropArmed_[kUsbToSerial];
      ++counters_.bytesDropped;
      continue;
    }
    if (corruptArmed_[kUsbToSerial] > 0) {
      --corruptArmed_[kUsbToSerial];
      ++counters_.bytesCorrupted;
      b = CorruptByte(b);
    }
    txByte_ = b;
    txBusy_ = true;
    txDone_ = start + bt;
  }
  if (freed) outputCv_.notify_all();
  if (deliveryTap_ && pcPending_.size() > pendingBefore) {
    (*deliveryTap_)(Direction::UsbToSerial,
                    {pcPending_.data() + pendingBefore, pcPending_.size() - pendingBefore});
  }
}

void BridgeModel::FlushPc(Clock::time_point now) {
  if (pcPending_.empty() || !line_ || lineFailed_) return;
  // While the line streams, the PC end gets its bytes in pieces
  // kPcWritePeriod apart, as a USB-serial adapter's latency timer hands
  // them on (each write to a pty costs the kernel a work item); the first
  // byte of a burst and its last go at once. A PC end that holds the line
  // back is written to as soon as it has room.
  const bool lineIdle = !txBusy_ && transmit_.empty();
  if (!pcFull_ && !lineIdle && now < pcWriteDue_) return;
  pcWriteDue_ = lineIdle ? Clock::time_point{} : NextPass(now, {}, kPcWritePeriod);
  const ssize_t n = ::write(line_->Fd(), pcPending_.data(), pcPending_.size());
  if (n > 0) {
    pcPending_.erase(pcPending_.begin(), pcPending_.begin() + n);
  } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
    FailLine("cannot write to", errno);
    pcPending_.clear();
    pcFull_ = false;
    return;
  }
  if (!pcPending_.empty() && !HoldForPc()) {
    // A line without flow control does not wait: the PC end loses what it
    // cannot take.
    counters_.bytesLostAtPc += pcPending_.size();
    pcPending_.clear();
  }
  // A line held for the PC end goes on from now.
  if (pcFull_ && pcPending_.empty()) txLineFree_ = std::max(txLineFree_, Clock::now());
  pcFull_ = !pcPending_.empty();
}

void BridgeModel::DeliverReceived(uint8_t byte) {
  ++counters_.bytesFromSerial;
  if (dropArmed_[kSerialToUsb] > 0) {
    --dropArmed_[kSerialToUsb];
    ++counters_.bytesDropped;
    return;
  }
  if (corruptArmed_[kSerialToUsb] > 0) {
    --corruptArmed_[kSerialToUsb];
    ++counters_.bytesCorrupted;
    byte = CorruptByte(byte);
  }
  if (receive_.size() >= limit_) {
    ++counters_.bytesLost;
    if (!overflowEpisode_) {
      overflowEpisode_ = true;
      specials_.push_back(Special{kOverflowCount});
      ++counters_.overflowNotices;
    }
    return;
  }
  receive_.push_back(byte);
}

void BridgeModel::PullFromPc(size_t upTo) {
  std::array<uint8_t, kMaxReadBatch> buf;
  while (line_ && !lineFailed_) {
    const size_t room = upTo > pcQueue_.size() ? upTo - pcQueue_.size() : 0;
    bool purged = false;
    const ssize_t n = line_->ReadFromPc(buf.data(), std::min(room, buf.size()), &purged);
    if (purged) {
      // Everything taken off before is older than the purge.
      counters_.bytesPurgedAtPc += pcQueue_.size();
      pcQueue_.clear();
    }
    if (n > 0) {
      pcQueue_.insert(pcQueue_.end(), buf.begin(), buf.begin() + n);
      continue;
    }
    if (n < 0 && errno != EAGAIN && errno != EINTR) FailLine("cannot read from", errno);
    // A full queue that a purge emptied has room for what waits behind it.
    if (n == 0 && purged) continue;
    return;
  }
}

void BridgeModel::MoveReceive(Clock::time_point frame, Clock::time_point now) {
  while (!rxInFlight_.empty() && rxInFlight_.front().done <= frame) {
    DeliverReceived(rxInFlight_.front().byte);
    rxInFlight_.pop_front();
  }
  if (!line_ || lineFailed_) return;
  // A pty is read only once its poll said that something waits there (a
  // write or a purge of the PC end): most passes find nothing.
  const bool readable = !line_->IsPty() || pcReadable_;
  if (line_->IsPty()) pcReadable_ = false;
  if (!powered_) {
    // No power: whatever arrives on the line is lost.
    if (readable) {
      do {
        pcQueue_.clear();
        PullFromPc(kMaxReadBatch);
      } while (!pcQueue_.empty());
    }
    rxContinuing_ = false;
    return;
  }
  // A pty's bytes are the PC's transmit queue as soon as they are written;
  // a tty's arrive from its own line and are taken as this one carries them.
  if (line_->IsPty() && readable) PullFromPc(kPcQueueBytes);
  if (!rxInFlight_.empty() || rxLineFree_ > frame || ReceiveHeld()) return;
  const auto bt = ByteTime();
  // A byte found while the line was busy came right behind the previous one;
  // after an idle line it starts at this frame. One read takes what the line
  // carries until a frame past now, so that a pass reads once.
  const Clock::time_point start =
      rxContinuing_ ? std::max(rxLineFree_, frame - 2 * kUsbFrame) : frame;
  size_t slots = static_cast<size_t>((now + kUsbFrame - start) / bt);
  slots = std::clamp<size_t>(slots, 1, kMaxReadBatch);
  if (HoldForPc()) {
    const size_t held = receive_.size() + rxInFlight_.size();
    slots = std::min<size_t>(slots, limit_ > held ? limit_ - held : 0);
    if (slots == 0) return;
  }
  if (!line_->IsPty()) PullFromPc(slots);
  const size_t n = std::min(slots, pcQueue_.size());
  if (n == 0) {
    rxContinuing_ = false;
    return;
  }
  if (speedsDiffer_ < 0) AskSpeeds(now);
  const bool garble = speedsDiffer_ != 0;
  for (size_t i = 0; i < n; ++i) {
    uint8_t b = pcQueue_.front();
    pcQueue_.pop_front();
    if (garble) {
      b = GarbleByte(b);
      ++counters_.bytesGarbled;
    }
    rxInFlight_.push_back({b, start + bt * static_cast<Clock::rep>(i + 1)});
  }
  rxLineFree_ = start + bt * static_cast<Clock::rep>(n);
  rxContinuing_ = true;
  while (!rxInFlight_.empty() && rxInFlight_.front().done <= frame) {
    DeliverReceived(rxInFlight_.front().byte);
    rxInFlight_.pop_front();
  }
}

bool BridgeModel::Turn(ClockTurn *turn) {
  std::array<uint8_t, kReportBytes> report{};
  bool offered = false;  // reports went to the sink since the last flush
  std::unique_lock lk(mu_);
  // Asked again (once, in this pass) when the PC end wrote or purged, or
  // once the last answer is a few passes old: the PC's speed is a system
  // call away.
  if (pcReadable_ || Clock::now() - speedsAskedAt_ > kSpeedsFresh) speedsDiffer_ = -1;
  while (!stopping_) {
    const auto now = Clock::now();
    clockWake_ = Clock::time_point::min();
    // The host polls once per USB frame on a fixed schedule. A pass that
    // comes late (a busy machine) handles the frames it missed one by one,
    // each at its own time, so that bytes reach the receive buffer no sooner
    // than the frames before them emptied it. Frames in which nothing waits
    // pass unused and are not made up.
    if (specials_.empty() && receive_.empty() && rxInFlight_.empty()) {
      nextInFrame_ = std::max(nextInFrame_, FrameFrom(now));
    }
    const bool polling = powered_ && sink_ && !hostBlocked_;
    auto frame = std::max(nextInFrame_, stallUntil_);
    const bool frameDue = polling && frame <= now;
    if (frameDue && frame < now - kMaxCatchUp) {
      // Held off longer than a burst of made-up frames may be: the receive
      // side loses the time beyond that (its bytes come later), as if the
      // whole bridge had paused, so nothing overflows for it.
      const auto paused = now - kMaxCatchUp - frame;
      for (InFlight &b : rxInFlight_) b.done += paused;
      if (rxContinuing_) rxLineFree_ += paused;
      frame += paused;
    }
    if (!frameDue) frame = now;
    MoveReceive(frame, now);
    MoveTransmit(now);

    // While catching up (later than a pass may be), a frame that would carry
    // less than a full report leaves its bytes for the next one (unless the
    // buffer nears its limit), so that a burst of made-up frames is as short
    // as it can be. Frames within a pass each carry what they had.
    const bool catchingUp = frameDue && frame + kUsbFrame + kPassPeriod <= now;
    const bool partial =
        receive_.size() < kDataBytesPerReport && receive_.size() + kDataBytesPerReport < limit_;
    if (frameDue && specials_.empty() && (receive_.empty() || (catchingUp && partial))) {
      // The frame passes: the next one, or now once the line is quiet.
      const bool quiet = receive_.empty() && rxInFlight_.empty();
      nextInFrame_ = quiet ? std::max(frame + kUsbFrame, FrameFrom(now)) : frame + kUsbFrame;
      continue;
    }
    if (frameDue) {
      report.fill(0);
      const bool special = !specials_.empty();
      size_t n = 0;
      if (special) {
        report = specials_.front();
      } else {
        n = std::min(receive_.size(), kDataBytesPerReport);
        report[0] = static_cast<uint8_t>(n);
        std::copy_n(receive_.begin(), n, report.begin() + 1);
      }
      const uint64_t epoch = powerEpoch_;
      const uint64_t seq = hostReadySeq_;
      const auto deliveryTap = deliveryTap_;
      const size_t seen = std::min(receiveSeen_, n);
      receiveSeen_ = std::max(receiveSeen_, n);
      lk.unlock();
      if (deliveryTap && n > seen) {
        (*deliveryTap)(Direction::SerialToUsb, {report.data() + 1 + seen, n - seen});
      }
      bool taken = false;
      {
        // A power change waits for a report being handed over, and one
        // made before the change is not handed over after it: a bridge that
        // lost power sends nothing it held before.
        std::lock_guard handover(handoverMu_);
        lk.lock();
        const bool current = epoch == powerEpoch_;
        lk.unlock();
        if (current) {
          offeredFrame_ = frame;
          taken = sink_(report);
          offered = true;
        }
      }
      lk.lock();
      if (epoch != powerEpoch_) continue;
      if (taken) {
        if (special) {
          specials_.pop_front();
        } else {
          receive_.erase(receive_.begin(), receive_.begin() + static_cast<std::ptrdiff_t>(n));
          receiveSeen_ -= std::min(receiveSeen_, n);
          counters_.bytesToUsb += n;
        }
        if (receive_.empty()) overflowEpisode_ = false;
        ++counters_.inputReports;
        nextInFrame_ = frame + kUsbFrame;
      } else if (seq == hostReadySeq_) {
        hostBlocked_ = true;
      }
      continue;
    }

    FlushPc(now);
    // Sleep until the next byte or frame is due, or the line or a call wakes
    // us. Bytes and frames are moved in passes on the frame grid (their
    // times stay exact).
    auto deadline = Clock::time_point::max();
    auto consider = [&](Clock::time_point t) { deadline = std::min(deadline, t); };
    const auto batched = [&](Clock::time_point t) { consider(std::max(t, NextPass(now))); };
    if (pcFull_) {
      // Held by the PC end: its room wakes us; the byte on the line ends.
      if (txBusy_) batched(txDone_);
    } else {
      // The line's bytes are moved when the next write to the PC end is
      // due, or once the line has sent its last.
      auto due = pcPending_.empty() ? Clock::time_point::max() : pcWriteDue_;
      if (txBusy_) {
        due = std::min(due, transmit_.empty() ? txDone_ : std::max(txDone_, pcWriteDue_));
      } else if (!transmit_.empty()) {
        // The next report's bytes start later.
        const auto start = std::max(txLineFree_, transmit_.front().taken);
        due = std::min(due, std::max(start + ByteTime(), pcWriteDue_));
      }
      if (due != Clock::time_point::max()) batched(due);
    }
    const bool lineOk = line_ && !lineFailed_;
    if (!rxInFlight_.empty()) {
      batched(rxInFlight_.front().done);
    } else if (lineOk && (rxContinuing_ || !pcQueue_.empty()) && !ReceiveHeld()) {
      // The PC's queue no longer wakes this thread through the line's
      // descriptor once taken off it: its next byte goes when the line is free.
      batched(rxLineFree_);
    }
    if (polling && (!specials_.empty() || !receive_.empty())) {
      batched(std::max(nextInFrame_, stallUntil_));
    }
    turn->lineFd = -1;
    turn->events = 0;
    if (lineOk) {
      short events = 0;
      if (line_->IsPty()) {
        // The PC's bytes are taken as they come while the queue has room;
        // its purges are seen even when it is full.
        events |= POLLPRI;
        if (pcQueue_.size() < kPcQueueBytes) events |= POLLIN;
      } else if (rxInFlight_.empty() && !rxContinuing_ && !(powered_ && ReceiveHeld())) {
        events |= POLLIN;
      }
      if (pcFull_) events |= POLLOUT;  // the PC end holds the line back
      if (events != 0) {
        turn->lineFd = line_->Fd();
        turn->events = events;
      }
    }
    turn->deadline = deadline;
    turn->lateness = lateWakeups_;
    clockWake_ = deadline;
    lk.unlock();
    if (offered && flush_) flush_();
    return true;
  }
  return false;
}

void BridgeModel::AfterPoll(short revents) {
  std::lock_guard lk(mu_);
  if (revents & (POLLIN | POLLPRI)) pcReadable_ = true;
  if (revents & (POLLERR | POLLNVAL)) {
    FailLine("lost the serial line", EIO);
  } else if ((revents & POLLHUP) && !(revents & POLLIN)) {
    FailLine("the far end hung up on", EIO);
  }
}

// --- The shared clock thread ------------------------------------------------------

std::shared_ptr<SharedClock> SharedClock::Join(BridgeModel *model, std::string *error) {
  static std::mutex registry;
  static std::weak_ptr<SharedClock> current;
  std::shared_ptr<SharedClock> clock;
  {
    std::lock_guard lk(registry);
    clock = current.lock();
    if (!clock) {
      clock = std::make_shared<SharedClock>(Key{});
      if (!clock->Started(error)) return nullptr;
      current = clock;
    }
  }
  {
    std::lock_guard lk(clock->mu_);
    clock->members_.push_back({model});
  }
  clock->WakeUp();
  return clock;
}

SharedClock::SharedClock(Key) : wakeFd_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {
  if (wakeFd_ < 0) {
    why_ = std::string("virtual bridge: cannot create its clock's wake-up event: ") +
           std::strerror(errno);
    return;
  }
  try {
    thread_ = std::thread(&SharedClock::Run, this);
  } catch (const std::system_error &e) {
    why_ = std::string("virtual bridge: cannot start its clock thread: ") + e.what();
  }
}

SharedClock::~SharedClock() {
  {
    std::lock_guard lk(mu_);
    stop_ = true;
  }
  WakeUp();
  if (thread_.joinable()) thread_.join();
  if (wakeFd_ >= 0) ::close(wakeFd_);
}

bool SharedClock::Started(std::string *error) const {
  if (why_.empty()) return true;
  if (error) *error = why_;
  return false;
}

void SharedClock::Leave(BridgeModel *model) {
  std::lock_guard lk(mu_);
  std::erase_if(members_, [model](const Member &m) { return m.model == model; });
}

void SharedClock::WakeUp() {
  if (wakeFd_ < 0) return;
  const uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(wakeFd_, &one, sizeof one);
}

void SharedClock::Run() {
  std::vector<pollfd> fds;
  std::vector<std::pair<BridgeModel *, bool>> polled;  // per fd: whose, and its line or its wake-up
  std::unique_lock lk(mu_);
  while (!stop_) {
    // Every model whose time has come, that was woken or whose line is ready
    // takes its turn; the others sleep on.
    const auto now = Clock::now();
    for (Member &m : members_) {
      if (m.due > now && !m.woken && m.lineReady == 0) continue;
      if (m.lineReady != 0) m.model->AfterPoll(m.lineReady);
      m.woken = false;
      m.lineReady = 0;
      BridgeModel::ClockTurn turn;
      if (!m.model->Turn(&turn)) {
        m.due = Clock::time_point::max();  // stopping: it leaves soon
        m.lineFd = -1;
        continue;
      }
      m.due = turn.deadline;
      m.lateness = turn.lateness;
      m.lineFd = turn.lineFd;
      m.events = turn.events;
    }
    fds.assign(1, pollfd{wakeFd_, POLLIN, 0});
    polled.assign(1, {nullptr, false});
    auto wait = Clock::duration::max();
    const auto before = Clock::now();
    for (const Member &m : members_) {
      fds.push_back({m.model->wakeFd_, POLLIN, 0});
      polled.push_back({m.model, false});
      if (m.lineFd >= 0) {
        fds.push_back({m.lineFd, m.events, 0});
        polled.push_back({m.model, true});
      }
      if (m.due == Clock::time_point::max()) continue;
      auto w = m.due - before;
      if (w > Clock::duration::zero()) w += m.lateness;
      wait = std::min(wait, w);
    }
    lk.unlock();
    timespec ts{};
    const timespec *timeout = nullptr;
    if (wait != Clock::duration::max()) {
      ts = ToTimespec(wait);
      timeout = &ts;
    }
    const int r = ::ppoll(fds.data(), fds.size(), timeout, nullptr);
    uint64_t count;
    lk.lock();
    if (r <= 0) continue;
    if (fds[0].revents & POLLIN) [[maybe_unused]]
      ssize_t n = ::read(wakeFd_, &count, sizeof count);
    for (size_t i = 1; i < fds.size(); ++i) {
      if (fds[i].revents == 0) continue;
      // A model that left meanwhile is not looked at again.
      const auto it = std::find_if(members_.begin(), members_.end(),
                                   [&](const Member &m) { return m.model == polled[i].first; });
      if (it == members_.end()) continue;
      if (polled[i].second) {
        it->lineReady = fds[i].revents;
      } else {
        [[maybe_unused]] ssize_t n = ::read(fds[i].fd, &count, sizeof count);
        it->woken = true;
      }
    }
  }
}

}  // namespace sim
