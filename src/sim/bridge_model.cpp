#include "sim/bridge_model.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace sim {
namespace {

using namespace std::chrono_literals;
using Clock = BridgeModel::Clock;

// The clock works in passes on the bus's 1 ms frame grid: each pass moves
// the bytes that came due since the last one, each at its own time, and
// hands the host the report of its frame, as a host controller polling
// every frame gets it. Every bridge of the process shares the grid, so that
// many bridges cost one wake-up of the clock per frame rather than one per
// byte, frame and report of each.
constexpr Clock::duration kPassPeriod = kUsbFrame;
// How often a writer that handed over a batch of output reports looks again
// (and is told which were taken). The transmit buffer holds 11 ms of bytes
// at the fastest speed, so the line never waits for the writer; the first
// report of a batch is taken at once.
constexpr Clock::duration kWriterLook = 8ms;
// How long the answer to "do the two ends' speeds differ" stays fresh.
constexpr auto kSpeedsFresh = 8ms;
// How far back a batch of output reports may be taken: a host that hands
// over its reports late gets the frames it missed, up to this far.
constexpr auto kMaxLookBack = 32ms;
// How far behind its frame schedule the clock thread still makes up frames.
// The made-up reports reach the host in one burst, which its queue (63
// reports on hidraw) must hold.
constexpr auto kMaxCatchUp = 32ms;

// The next pass of the clock after now.
Clock::time_point NextPass(Clock::time_point now) { return NextOnGrid(now, kPassPeriod); }
// A writer's next look: half a look off the grid of passes, so that the two
// do not meet at the lock.
Clock::time_point NextLook(Clock::time_point now) {
  return NextOnGrid(now, kWriterLook, kWriterLook / 2);
}

}  // namespace

BridgeModel::BridgeModel(std::unique_ptr<SerialLine> line)
    : line_(std::move(line)), pc_(line_.get()) {
  wakeFd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  sentTap_ = [this](std::span<const uint8_t> bytes) {
    if (deliveryTap_) (*deliveryTap_)(Direction::UsbToSerial, bytes);
  };
  rx_.Reset(Clock::now());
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
    pc_.Configure(device_.Baud(), device_.FlowOn());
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

PathContext BridgeModel::Context() {
  PathContext c;
  c.pc = &pc_;
  c.byteTime = device_.ByteTime();
  c.baud = device_.Baud();
  c.limit = device_.BufferLimit();
  c.holdForPc = pc_.HoldsForPc(device_.FlowOn());
  c.faults = &faults_;
  c.counters = &counters_;
  return c;
}

void BridgeModel::ResetDeviceState() {
  const auto now = Clock::now();
  pc_.ForgetSpeeds();
  tx_.Reset();
  rx_.Reset(now);
  faults_.EndStall();
  hostBlocked_ = false;
}

bool BridgeModel::Polling() const { return device_.Powered() && sink_ && !hostBlocked_; }

// --- USB side ------------------------------------------------------------------

OutputResult BridgeModel::OnOutputReport(std::span<const uint8_t> report) {
  std::unique_lock lk(mu_);
  pc_.ForgetSpeeds();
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
  if (stopping_ || !device_.Powered() || report.size() < 2 || report.size() > kReportBytes + 1 ||
      report[0] != 0) {
    ++counters_.refusedOutputReports;
    return OutputResult::Refused;
  }
  const PathContext c = Context();
  // The line has gone on since the clock's last pass: room is counted now.
  MoveTransmit(now, c);
  return tx_.Take(report, now, c, &sentTap_);
}

bool BridgeModel::MoveTransmit(Clock::time_point now, const PathContext &c) {
  const bool freed = tx_.Move(now, c, &sentTap_);
  if (freed) outputCv_.notify_all();
  return freed;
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
  auto wakeClock = [&](Clock::time_point now) {
    if (clockWake_ <= now + kPassPeriod) return;
    lk.unlock();
    Wake();
    lk.lock();
  };
  while (taken < count) {
    const auto now = Clock::now();
    if (cancelled()) break;
    // The clock's answer of its last pass, while that is recent.
    if (now - pc_.SpeedsAskedAt() > kSpeedsFresh) pc_.ForgetSpeeds();
    if (stopping_ || !device_.Powered()) {
      result = TakeOutput(report(taken), now);
      break;
    }
    // The frames since the last look, each at its own time: the report in
    // turn takes the first with room, as a host controller retries a
    // transfer the device answered busy in every frame.
    auto t = std::max({at, now - kMaxLookBack, tx_.NextSlot()});
    bool timedOut = false;
    while (taken < count && t <= now && !cancelled()) {
      MoveTransmit(t, Context());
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
        wakeClock(now);
        batchCv_.wait_until(lk, NextLook(now),
                            [&] { return stopping_ || !device_.Powered() || cancelled(); });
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
    // are looked at again at the next look.
    wakeClock(now);
    batchCv_.wait_until(lk, std::min(NextLook(now), turn + wait));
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

bool BridgeModel::WaitOutputReady(Clock::time_point deadline, size_t bytes) {
  std::unique_lock lk(mu_);
  bytes = std::min(bytes, kTransmitBufferBytes);
  for (;;) {
    if (stopping_ || !device_.Powered()) return false;
    const auto now = Clock::now();
    pc_.ForgetSpeeds();
    const PathContext c = Context();
    MoveTransmit(now, c);
    const auto roomAt = tx_.RoomAt(bytes, c.byteTime);
    const bool room = roomAt == Clock::time_point::min();
    const auto slot = tx_.NextSlot();
    if (room && now >= slot) return true;
    if (now >= deadline) return false;
    // Room comes as the line takes bytes from the buffer; a held line
    // tells when it goes on.
    outputCv_.wait_until(lk, std::min(deadline, room ? slot : roomAt));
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
  if (stopping_ || !device_.Powered() || faults_.RefusesFeatures() || !device_.Apply(report)) {
    ++counters_.featureReportsRefused;
    return false;
  }
  pc_.ForgetSpeeds();  // the bridge's own speed may have changed
  pc_.Configure(device_.Baud(), device_.FlowOn());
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
    if (wasBlocked) rx_.ResumeFrames(Clock::now());
  }
  if (wasBlocked) Wake();
}

void BridgeModel::PowerOn() {
  {
    std::lock_guard handover(handoverMu_);
    std::lock_guard lk(mu_);
    if (!device_.SetPowered(true)) return;
    ResetDeviceState();
    pc_.Configure(device_.Baud(), device_.FlowOn());
  }
  Wake();
}

void BridgeModel::PowerOff() {
  {
    std::lock_guard handover(handoverMu_);
    std::lock_guard lk(mu_);
    if (!device_.SetPowered(false)) return;
    ResetDeviceState();
  }
  outputCv_.notify_all();
  batchCv_.notify_all();
  Wake();
}

bool BridgeModel::Powered() const {
  std::lock_guard lk(mu_);
  return device_.Powered();
}

// --- Fault injection -----------------------------------------------------------

void BridgeModel::SendOverflowNotice() { SendBadReport(kOverflowCount); }

void BridgeModel::SendBadReport(uint8_t count) {
  const uint8_t raw[1] = {count};
  SendInputReport(raw);
}

void BridgeModel::SendInputReport(std::span<const uint8_t> raw) {
  ReceivePath::Report report{};
  std::copy_n(raw.begin(), std::min(raw.size(), report.size()), report.begin());
  {
    std::lock_guard lk(mu_);
    if (!device_.Powered()) return;
    rx_.Inject(report, Clock::now(), &counters_);
  }
  Wake();
}

void BridgeModel::DropNextByte(Direction direction) {
  std::lock_guard lk(mu_);
  faults_.ArmDrop(direction);
}

void BridgeModel::CorruptNextByte(Direction direction) {
  std::lock_guard lk(mu_);
  faults_.ArmCorruption(direction);
}

void BridgeModel::StallUsb(std::chrono::milliseconds duration) {
  {
    std::lock_guard lk(mu_);
    faults_.StallUsbUntil(FrameFrom(Clock::now() + duration));
  }
  Wake();
}

void BridgeModel::DelayWakeups(std::chrono::microseconds lateness) {
  {
    std::lock_guard lk(mu_);
    faults_.SetLateWakeups(lateness);
  }
  Wake();
}

void BridgeModel::SetRefuseFeatureReports(bool refuse) {
  std::lock_guard lk(mu_);
  faults_.SetRefuseFeatures(refuse);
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
    tx_.DropPcSide();
    rx_.DropPcSide();  // the PC end went, and its transmit queue with it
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
    rx_.MarkReadable();
  }
  Wake();
  return true;
}

// --- Read-outs -----------------------------------------------------------------

uint8_t BridgeModel::SpeedIndex() const {
  std::lock_guard lk(mu_);
  return device_.SpeedIndex();
}

unsigned BridgeModel::Baud() const {
  std::lock_guard lk(mu_);
  return device_.Baud();
}

bool BridgeModel::HardwareFlow() const {
  std::lock_guard lk(mu_);
  return device_.FlowOn();
}

uint8_t BridgeModel::BufferLimit() const {
  std::lock_guard lk(mu_);
  return device_.BufferLimit();
}

unsigned BridgeModel::ArmedDrops(Direction direction) const {
  std::lock_guard lk(mu_);
  return faults_.ArmedDrops(direction);
}

unsigned BridgeModel::ArmedCorruptions(Direction direction) const {
  std::lock_guard lk(mu_);
  return faults_.ArmedCorruptions(direction);
}

size_t BridgeModel::QueuedReports(uint8_t count) const {
  std::lock_guard lk(mu_);
  return rx_.QueuedReports(count);
}

bool BridgeModel::RefusesFeatureReports() const {
  std::lock_guard lk(mu_);
  return faults_.RefusesFeatures();
}

Counters BridgeModel::Counts() const {
  std::lock_guard lk(mu_);
  return counters_;
}

size_t BridgeModel::ReceiveBufferBytes() const {
  std::lock_guard lk(mu_);
  return rx_.Buffered();
}

size_t BridgeModel::TransmitBufferBytes() const {
  std::lock_guard lk(mu_);
  return tx_.Buffered();
}

bool BridgeModel::TransmitIdle() const {
  std::lock_guard lk(mu_);
  return tx_.Idle();
}

size_t BridgeModel::PcQueueBytes() const {
  std::lock_guard lk(mu_);
  return rx_.PcQueued();
}

std::string BridgeModel::PcPortPath() const { return line_ ? line_->PcPath() : std::string(); }

std::string BridgeModel::LineError() const {
  std::lock_guard lk(mu_);
  return pc_.Error();
}

// --- The clock's turns ---------------------------------------------------------

bool BridgeModel::Turn(Wait *wait) {
  bool offered = false;  // reports went to the sink since the last flush
  std::unique_lock lk(mu_);
  // Asked again (once, in this pass) when the PC end wrote or purged, or
  // once the last answer is a few passes old: the PC's speed is a system
  // call away.
  if (rx_.Readable() || Clock::now() - pc_.SpeedsAskedAt() > kSpeedsFresh) pc_.ForgetSpeeds();
  while (!stopping_) {
    const auto now = Clock::now();
    clockWake_ = Clock::time_point::min();
    const PathContext c = Context();
    const std::optional<Clock::time_point> frame = MoveOn(now, c);
    if (!frame) {
      PlanWait(now, c, wait);
      lk.unlock();
      if (offered && flush_) flush_();
      return true;
    }
    // While catching up (later than a pass may be), a frame may leave its
    // bytes for the next one (see CarriesReport).
    const bool catchingUp = *frame + kUsbFrame + kPassPeriod <= now;
    if (rx_.CarriesReport(catchingUp, c.limit)) {
      offered |= OfferFrame(*frame, lk);
    } else {
      rx_.PassFrame(*frame, now);
    }
  }
  return false;
}

std::optional<Clock::time_point> BridgeModel::MoveOn(Clock::time_point now, const PathContext &c) {
  // The host polls once per USB frame on a fixed schedule. A pass that
  // comes late (a busy machine) handles the frames it missed one by one,
  // each at its own time, so that bytes reach the receive buffer no sooner
  // than the frames before them emptied it.
  rx_.SkipIdleFrames(now);
  std::optional<Clock::time_point> frame;
  const auto next = std::max(rx_.NextFrame(), faults_.UsbStalledUntil());
  if (Polling() && next <= now) {
    frame = next;
    if (next < now - kMaxCatchUp) {
      // Held off longer than a burst of made-up frames may be: the receive
      // side loses the time beyond that (its bytes come later), as if the
      // whole bridge had paused, so nothing overflows for it.
      const auto paused = now - kMaxCatchUp - next;
      rx_.Postpone(paused);
      *frame += paused;
    }
  }
  rx_.Move(frame.value_or(now), now, device_.Powered(), c);
  MoveTransmit(now, c);
  return frame;
}

bool BridgeModel::OfferFrame(Clock::time_point frame, std::unique_lock<std::mutex> &lk) {
  const ReceivePath::Offer offer = rx_.NextReport();
  const uint64_t epoch = device_.Epoch();
  const uint64_t seq = hostReadySeq_;
  const auto deliveryTap = deliveryTap_;
  const size_t fresh = rx_.MarkSeen(offer);
  // The sink and the tap run without the lock. A power change waits for a
  // report being handed over, and one made before the change is not handed
  // over after it: a bridge that lost power sends nothing it held before.
  lk.unlock();
  if (deliveryTap && fresh > 0) {
    (*deliveryTap)(Direction::SerialToUsb, {offer.report.data() + 1 + offer.data - fresh, fresh});
  }
  bool current = false;
  bool taken = false;
  {
    std::lock_guard handover(handoverMu_);
    lk.lock();
    current = epoch == device_.Epoch();
    lk.unlock();
    if (current) {
      offeredFrame_ = frame;
      taken = sink_(offer.report);
    }
  }
  lk.lock();
  if (epoch != device_.Epoch()) return current;
  if (taken) {
    rx_.Taken(offer, frame, &counters_);
  } else if (seq == hostReadySeq_) {
    hostBlocked_ = true;
  }
  return current;
}

void BridgeModel::PlanWait(Clock::time_point now, const PathContext &c, Wait *wait) {
  tx_.Flush(now, c);
  // Sleep until the next byte or frame is due, or the line or a call wakes
  // us. Bytes and frames are moved in passes on the frame grid (their
  // times stay exact).
  auto deadline = Clock::time_point::max();
  const auto batched = [&](Clock::time_point t) {
    if (t != Clock::time_point::max()) deadline = std::min(deadline, std::max(t, NextPass(now)));
  };
  batched(tx_.Due(c));
  batched(rx_.LineDue(c));
  if (Polling() && rx_.HasReport()) batched(std::max(rx_.NextFrame(), faults_.UsbStalledUntil()));
  short events = rx_.PollEvents(device_.Powered(), c);
  if (pc_.Ok() && tx_.WaitsForPc()) events |= POLLOUT;  // the PC end holds the line back
  wait->lineFd = events != 0 ? line_->Fd() : -1;
  wait->events = events;
  wait->deadline = deadline;
  wait->lateness = faults_.LateWakeups();
  clockWake_ = deadline;
}

void BridgeModel::AfterPoll(short revents) {
  std::lock_guard lk(mu_);
  if (revents & (POLLIN | POLLPRI)) rx_.MarkReadable();
  if (revents & (POLLERR | POLLNVAL)) {
    pc_.Fail("lost the serial line", EIO);
  } else if ((revents & POLLHUP) && !(revents & POLLIN)) {
    pc_.Fail("the far end hung up on", EIO);
  }
}

}  // namespace sim
