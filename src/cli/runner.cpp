#include "cli/runner.h"

#include <QMetaObject>

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "bridge/protocol.h"
#include "engine/devicesource.h"
#include "engine/line.h"
#include "serial/comport.h"

namespace cli {
namespace {

using transfer::Clock;

// The pump's tick: a bridge hands over each input report within a
// millisecond of its USB frame, so the pump takes them (and sends) as often,
// one wake-up for every pair, and the latency figures are the bridge's.
constexpr int kPumpMs = 1;
// A sending side writes every few ticks (the first piece of a transfer at
// once): the lead below covers the gap, and each write to a pty costs the
// kernel a work item.
constexpr auto kSendEvery = std::chrono::microseconds(3500);
// How far a send runs ahead of its wire time, so that the line never idles
// between two pump ticks, late ones included: sixteen reports (more than the
// bridge's transmit buffer holds), and somewhat more on the serial side (a
// pty takes the bytes at once).
constexpr size_t kUsbLead = 112;
constexpr size_t kSerialLead = 96;
// After a failed transfer, bytes of it may still be on the way (a stalled
// bridge's buffers, a line held by flow control): the direction's next
// transfer waits until its receive path has been quiet for the send's wire
// time, and at least this long, so that it is not judged on them.
constexpr std::chrono::milliseconds kMinimumGuard{100};
// The system's output queue holds at most this much wire time of bytes.
constexpr double kQueuedSeconds = 0.02;
// How often a lost line is tried again.
constexpr int kReconnectEveryMs = 100;

int MilliSecondsUntil(Clock::time_point when, Clock::time_point now) {
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(when - now).count();
  return static_cast<int>(std::clamp<int64_t>(ms, 0, INT32_MAX));
}

// The time-out of one engine on the monotonic clock: a precise single-shot
// timer armed for the end of the transfer's time-out (its tick limit times
// its tick from the start), which ends the transfer there.
class DeadlineTicks : public transfer::TickSource {
 public:
  explicit DeadlineTicks(transfer::TransferEngine &engine) : engine_(engine) {
    timer_.setSingleShot(true);
    timer_.setTimerType(Qt::PreciseTimer);
    QObject::connect(&timer_, &QTimer::timeout, &engine, [this] { Fire(); });
  }
  void Start() override {
    deadline_ = engine_.Progress().started + engine_.TimeOutDuration();
    timer_.start(MilliSecondsUntil(deadline_, Clock::now()));
  }
  void Stop() override { timer_.stop(); }

 private:
  void Fire() {
    const auto now = Clock::now();
    if (now < deadline_) {
      timer_.start(std::max(1, MilliSecondsUntil(deadline_, now)));
      return;
    }
    engine_.Expire();
  }

  transfer::TransferEngine &engine_;
  QTimer timer_;
  Clock::time_point deadline_{};
};

}  // namespace

void PumpSerialEndpoint::NextTick() {
  full_ = false;
  room_ = 0;
  TComPort *port = port_.Port();
  if (port && port->Connected()) room_ = std::max(0, maxQueued_ - port->OutputQueued());
}

std::size_t PumpSerialEndpoint::Write(std::span<const uint8_t> bytes) {
  TComPort *port = port_.Port();
  if (full_ || bytes.empty() || !port) return 0;
  const int count = static_cast<int>(std::min<std::size_t>(bytes.size(), room_));
  const int taken =
      count > 0 ? port->WriteNow(reinterpret_cast<const char *>(bytes.data()), count) : 0;
  room_ -= std::clamp(taken, 0, count);
  if (taken < static_cast<int>(std::min<std::size_t>(bytes.size(), INT32_MAX))) full_ = true;
  return static_cast<std::size_t>(std::clamp(taken, 0, count));
}

struct PairRunner::Side {
  explicit Side(std::unique_ptr<transfer::TransferEngine> e)
      : engine(std::move(e)), ticks(*engine) {}
  std::unique_ptr<transfer::TransferEngine> engine;
  DeadlineTicks ticks;
  QTimer next;          // the pause before the next transfer
  bool active = false;  // takes part in the plan
  uint64_t begun = 0;   // transfers started
  bool sendFailed = false;
  Clock::time_point sendStart{};
  Clock::time_point nextSend{};
  // The last transfer: its number, and the bytes that came after its verdict.
  uint64_t number = 0;
  uint64_t late = 0;
  // After a failure: the next transfer waits for a quiet receive path.
  bool guarding = false;
  Clock::duration guard{};
  Clock::time_point quietSince{};
};

PairRunner::PairRunner(std::string label, HidDevicePtr device, TComPort *port, QObject *parent)
    : QObject(parent),
      label_(std::move(label)),
      device_(std::move(device)),
      port_(port),
      serialEndpoint_(port),
      hidEndpoint_(std::make_unique<transfer::QueuedHidEndpoint>(device_)) {
  s2u_ = std::make_unique<Side>(std::make_unique<transfer::SerialToUsbEngine>());
  u2s_ = std::make_unique<Side>(std::make_unique<transfer::UsbToSerialEngine>());
  for (Side *side : {s2u_.get(), u2s_.get()}) {
    transfer::TransferEngine &e = *side->engine;
    e.SetSerialEndpoint(&serialEndpoint_);
    e.SetHidEndpoint(hidEndpoint_.get());
    e.SetTickSource(&side->ticks);
    connect(&e, &transfer::TransferEngine::Finished, this,
            [this, side](const transfer::TransferResult &r) { OnSideFinished(*side, r); });
    side->next.setSingleShot(true);
    connect(&side->next, &QTimer::timeout, this, [this, side] { StartNext(*side); });
  }
  port_->OnRxChar = [this](TComPort *, int) { TakeSerial(); };
  port_->OnLineLost = [this](TComPort *) { SerialLost(); };
  reconnect_.setInterval(kReconnectEveryMs);
  connect(&reconnect_, &QTimer::timeout, this, [this] { TryReconnect(); });

  StartReader();
}

void PairRunner::StartReader() {
  // The read thread runs from the start, so that its connection is open
  // before the first byte is sent towards the bridge.
  transfer::ReportSource source = transfer::DeviceReportSource(device_);
  source.read = [read = std::move(source.read), ready = readerReady_](
                    uint8_t *buffer, size_t size, const std::atomic<bool> &stop) {
    ready->store(true);
    return read(buffer, size, stop);
  };
  // The reports wait in a queue of the runner's own until the next pump
  // tick takes them to the engine on the main thread (at most a
  // millisecond later), rather than one posted event per report.
  reader_ = std::make_unique<THIDReadThread>(
      std::move(source),
      [this](std::vector<uint8_t> report) {
        std::lock_guard lock(reportsMu_);
        reports_.push_back(std::move(report));
      },
      false);
  reader_->Start();
}

PairRunner::~PairRunner() {
  if (reader_) reader_->Stop();
  port_->OnRxChar = nullptr;
  port_->OnLineLost = nullptr;
}

void PairRunner::Run(const Plan &plan) {
  plan_ = plan;
  winding_ = false;
  done_ = false;
  started_ = Clock::now();
  s2u_->active = plan.direction != DirectionMode::UsbToSerial;
  u2s_->active = plan.direction != DirectionMode::SerialToUsb;
  startedCount_ = 0;
  serialEndpoint_.SetMaxQueued(std::max(8, static_cast<int>(plan.baud / 10.0 * kQueuedSeconds)));
  for (Side *side : {s2u_.get(), u2s_.get()}) {
    side->begun = 0;
    side->number = 0;
    side->late = 0;
    side->guarding = false;
    transfer::TimeOutSettings t = transfer::TransferTimeOut(plan.baud, plan.timeoutMs);
    if (plan.timeoutMs) {
      // To the millisecond: the deadline timer ends it there.
      t.tick = std::chrono::milliseconds(1);
      t.minimumTicks = static_cast<int>(std::clamp<int64_t>(*plan.timeoutMs, 1, INT32_MAX));
    }
    side->engine->SetTimeOut(t);
  }
  alternateTurnSerial_ = true;
  if (plan.direction == DirectionMode::Alternate) {
    StartNext(*s2u_);
  } else {
    if (s2u_->active) StartNext(*s2u_);
    if (u2s_->active) StartNext(*u2s_);
  }
  CheckDone();
}

bool PairRunner::WantsMore(const Side &side) const {
  if (winding_ || !side.active) return false;
  if (plan_.durationMs) {
    return Clock::now() - started_ < std::chrono::milliseconds(*plan_.durationMs);
  }
  return side.begun < plan_.count;
}

void PairRunner::StartNext(Side &side) {
  if (Down()) return;  // started again once the line is back
  if (!WantsMore(side)) {
    CheckDone();
    return;
  }
  if (side.guarding) {
    // Late bytes of the failed transfer keep the next one waiting.
    const auto now = Clock::now();
    const auto quietUntil = side.quietSince + side.guard;
    if (now < quietUntil) {
      side.next.start(std::max(1, MilliSecondsUntil(quietUntil, now)));
      return;
    }
    side.guarding = false;
  }
  TellLate(side);
  ++side.begun;
  side.sendFailed = false;
  side.sendStart = Clock::now();
  std::string data = plan_.data;
  if (plan_.pattern) {
    data = transfer::MakeTestPattern(*plan_.pattern, plan_.data.size(),
                                     (side.begun - 1) * plan_.data.size());
  }
  // Start purges the direction's receive queue (and the port's transmit
  // queue) before the send, so nothing of an earlier transfer is judged.
  std::string failure;
  try {
    side.engine->Start(data);
  } catch (const EComPort &e) {
    // The transfer runs on and ends by its time-out, as in the window.
    std::fprintf(stderr, "%s: %s\n", label_.c_str(), e.what());
    side.sendFailed = true;
    failure = e.what();
  }
  const bool begun = side.engine->Awaiting();
  if (!begun) {
    // The port failed before the transfer could begin (the purge of a line
    // that is gone): it begins without the port and ends at once, failed.
    side.engine->SetSerialEndpoint(nullptr);
    side.engine->Start(std::move(data));
    side.engine->SetSerialEndpoint(&serialEndpoint_);
  }
  // Only now: Start flushes the input reports that came before it, and a
  // report the bridge sent on a hook's request just before could be among
  // them, on its way from the read thread.
  side.number = ++startedCount_;
  if (OnStarted) OnStarted(side.engine->TransferDirection(), side.number);
  if (begun) return;
  side.engine->Expire();
  // A port that cannot begin a transfer is as good as lost: it is opened
  // again until it works (or the reconnect time-out ends the pair).
  port_->SetConnected(false);
  if (!serialDown_) {
    serialDown_ = true;
    Lost(failure);
  }
}

void PairRunner::ExpireIfDue(Side &side) {
  // Bytes that come after the time-out (its timer not run yet on a busy
  // thread) cannot make the transfer pass: it has ended by then.
  transfer::TransferEngine &e = *side.engine;
  if (e.Timing() && Clock::now() >= e.Progress().started + e.TimeOutDuration()) e.Expire();
}

void PairRunner::CountLate(Side &side, size_t bytes) {
  if (bytes == 0) return;
  side.quietSince = Clock::now();
  if (side.number > 0) side.late += bytes;
}

void PairRunner::TellLate(Side &side) {
  if (side.late > 0 && OnLate) OnLate(side.engine->TransferDirection(), side.number, side.late);
  side.late = 0;
}

void PairRunner::Pump(Clock::time_point now) {
  TakeReports();
  if (!bridgeDown_ && !device_->IsPluggedIn()) {
    bridgeDown_ = true;
    Lost("the bridge " + device_->Info().path + " was unplugged");
  }
  if (Down()) return;
  try {
    serialEndpoint_.NextTick();
  } catch (const EComPort &err) {
    std::fprintf(stderr, "%s: %s\n", label_.c_str(), err.what());
    s2u_->sendFailed = true;
  }
  for (Side *side : {s2u_.get(), u2s_.get()}) {
    transfer::TransferEngine &e = *side->engine;
    if (side->sendFailed || !e.Awaiting() || !e.Sending()) continue;
    if (now < side->nextSend && e.Progress().bytesSent > 0) continue;
    side->nextSend = now + kSendEvery;
    const bool usb = e.TransferDirection() == transfer::Direction::UsbToSerial;
    const double elapsedS = std::chrono::duration<double>(now - side->sendStart).count();
    const double due =
        elapsedS * plan_.baud / 10.0 + static_cast<double>(usb ? kUsbLead : kSerialLead);
    try {
      // Pieces and reports as far as they are due and taken: a piece the
      // port took only in part goes on from its first byte not taken at
      // the next tick (the reports wait in the pair's writer queue for
      // their USB frames).
      while (e.Awaiting() && e.Sending() && static_cast<double>(e.Progress().bytesSent) < due) {
        // The count includes reports the bridge took whose batch is not
        // told done yet (up to a pass of them).
        if (usb && hidEndpoint_->Pending() >= kUsbLead / 7 + 10) break;
        if (!usb && serialEndpoint_.Full()) break;
        if (!e.SendStep()) break;
      }
    } catch (const EComPort &err) {
      std::fprintf(stderr, "%s: %s\n", label_.c_str(), err.what());
      side->sendFailed = true;
    }
  }
}

void PairRunner::TakeReports() {
  {
    std::lock_guard lock(reportsMu_);
    takenReports_.swap(reports_);
  }
  auto *engine = static_cast<transfer::SerialToUsbEngine *>(s2u_->engine.get());
  if (!takenReports_.empty()) ExpireIfDue(*s2u_);
  for (const std::vector<uint8_t> &report : takenReports_) {
    if (engine->TakesReceptions()) {
      engine->TakeInputReport(report);
      continue;
    }
    // No transfer wants it: its data bytes are late ones of the last.
    const bridge::InputReportInfo info = bridge::JudgeInputReport(report);
    if (info.kind == bridge::InputReportKind::Data) CountLate(*s2u_, info.data.size());
  }
  takenReports_.clear();
}

void PairRunner::TakeSerial() {
  auto *engine = static_cast<transfer::UsbToSerialEngine *>(u2s_->engine.get());
  ExpireIfDue(*u2s_);
  char buffer[4096];
  try {
    for (;;) {
      const int n = port_->Read(buffer, sizeof buffer);
      if (n <= 0) break;
      // Bytes that come while no transfer wants them are late ones of the
      // last (the next transfer would purge them anyway).
      if (!engine->TakesReceptions()) {
        CountLate(*u2s_, static_cast<size_t>(n));
        continue;
      }
      engine->TakeSerialBytes({reinterpret_cast<const uint8_t *>(buffer), static_cast<size_t>(n)});
    }
  } catch (const EComPort &e) {
    std::fprintf(stderr, "%s: %s\n", label_.c_str(), e.what());
  }
}

const transfer::TransferJudge &PairRunner::JudgeOf(transfer::Direction direction) const {
  return (direction == transfer::Direction::SerialToUsb ? s2u_ : u2s_)->engine->Judge();
}

void PairRunner::OnSideFinished(Side &side, const transfer::TransferResult &finished) {
  transfer::TransferResult result = finished;
  if (&side == u2s_.get()) {
    // Sent counts the reports the bridge took: those still queued are not,
    // and the reports of a transfer that ended early are not written any
    // more. The queued ones are the send's last, all full but its very last.
    // (A success had every byte arrive: the bridge took them all, even if
    // its writer has not told the last batch done yet.)
    if (result.outcome != transfer::Outcome::Success) {
      const size_t queued = (result.bytesSent + 6) / 7;
      const size_t written = queued - std::min(queued, hidEndpoint_->Pending());
      result.bytesSent = std::min(result.bytesSent, written * 7);
    }
    hidEndpoint_->Discard();
  }
  const bool failed =
      result.outcome != transfer::Outcome::Success && result.outcome != transfer::Outcome::Stopped;
  if (failed) {
    side.guarding = true;
    side.quietSince = Clock::now();
    side.guard = std::max<Clock::duration>(
        kMinimumGuard, transfer::NominalWireTime(result.bytesToSend, plan_.baud));
  }
  if (OnFinished) OnFinished(result, *this);
  Side &other = &side == s2u_.get() ? *u2s_ : *s2u_;
  Side *next = &side;
  if (plan_.direction == DirectionMode::Alternate) {
    next = WantsMore(other) ? &other : &side;
  }
  if (WantsMore(*next)) {
    next->next.start(static_cast<int>(std::min<int64_t>(plan_.intervalMs, INT32_MAX)));
  }
  CheckDone();
}

void PairRunner::CheckDone() {
  if (done_) return;
  for (Side *side : {s2u_.get(), u2s_.get()}) {
    if (side->engine->Awaiting() || side->next.isActive()) return;
    if (reconnect_.isActive() && WantsMore(*side)) return;
  }
  for (Side *side : {s2u_.get(), u2s_.get()}) TellLate(*side);
  done_ = true;
  QMetaObject::invokeMethod(
      this, [this] { emit Finished(); }, Qt::QueuedConnection);
}

void PairRunner::SerialLost() {
  if (serialDown_) return;
  serialDown_ = true;
  Lost(port_->LastError().toStdString());
}

void PairRunner::Lost(const std::string &why) {
  // A line that comes and goes again while it is being found keeps the
  // time it was first lost.
  if (!reconnect_.isActive()) lost_ = Clock::now();
  std::fprintf(stderr, "%s: %s\n", label_.c_str(), why.c_str());
  // What runs is cut short: it ends failed now rather than at its time-out.
  for (Side *side : {s2u_.get(), u2s_.get()}) side->engine->Expire();
  // The next transfers wait for the line (TryReconnect starts them).
  for (Side *side : {s2u_.get(), u2s_.get()}) side->next.stop();
  reconnect_.start();
  CheckDone();
}

void PairRunner::Attach(HidDevicePtr device) {
  reader_->Stop();
  reader_.reset();
  {
    std::lock_guard lock(reportsMu_);
    reports_.clear();
  }
  readerReady_->store(false);
  device_ = std::move(device);
  hidEndpoint_ = std::make_unique<transfer::QueuedHidEndpoint>(device_);
  for (Side *side : {s2u_.get(), u2s_.get()}) side->engine->SetHidEndpoint(hidEndpoint_.get());
  StartReader();
}

void PairRunner::TryReconnect() {
  std::string why;
  if (serialDown_) {
    port_->SetConnected(true);
    serialDown_ = !port_->Connected();
    if (serialDown_) {
      why = port_->LastError().toStdString();
    } else {
      // Opened: it counts as back once it stayed so (a port that opens but
      // is hung up still is reported lost by then).
      settled_ = Clock::now() + std::chrono::milliseconds(kReconnectEveryMs);
    }
  }
  if (bridgeDown_) {
    HidDevicePtr device = FindBridge ? FindBridge(&why) : nullptr;
    if (device) {
      Attach(std::move(device));
      bridgeDown_ = false;
    } else if (why.empty()) {
      why = "the bridge " + device_->Info().path + " is not back";
    }
  }
  // Both are back once the port stayed open and the new read thread has
  // its connection open.
  if (Down() || !readerReady_->load() || Clock::now() < settled_) {
    if (!Down()) why = "the line is not steady yet";
    if (Clock::now() - lost_ < reconnectTimeout_ && !winding_) return;
    // Gone for good: the pair starts nothing more.
    reconnect_.stop();
    lineGone_ = true;
    std::fprintf(stderr, "%s: the line did not come back within %lld ms: %s\n", label_.c_str(),
                 static_cast<long long>(reconnectTimeout_.count()), why.c_str());
    for (Side *side : {s2u_.get(), u2s_.get()}) side->next.stop();
    CheckDone();
    return;
  }
  reconnect_.stop();
  for (Side *side : {s2u_.get(), u2s_.get()}) {
    side->guarding = false;
    if (!side->engine->Awaiting() && WantsMore(*side) &&
        (plan_.direction != DirectionMode::Alternate || side == s2u_.get() || !WantsMore(*s2u_))) {
      side->next.start(0);
      if (plan_.direction == DirectionMode::Alternate) break;
    }
  }
  CheckDone();
}

void PairRunner::Wind() {
  winding_ = true;
  for (Side *side : {s2u_.get(), u2s_.get()}) side->next.stop();
  CheckDone();
}

void PairRunner::StopAll() {
  winding_ = true;
  reconnect_.stop();
  for (Side *side : {s2u_.get(), u2s_.get()}) {
    side->next.stop();
    if (side->engine->Awaiting()) side->engine->Stop();
  }
  CheckDone();
}

Pump::Pump(QObject *parent) : QObject(parent) {
  timer_.setInterval(kPumpMs);
  timer_.setTimerType(Qt::PreciseTimer);
  connect(&timer_, &QTimer::timeout, this, [this] {
    const auto now = Clock::now();
    for (PairRunner *r : runners_) r->Pump(now);
  });
}

}  // namespace cli
