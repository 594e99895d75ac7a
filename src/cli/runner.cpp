#include "cli/runner.h"

#include <QMetaObject>

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "engine/devicesource.h"
#include "serial/comport.h"

namespace cli {
namespace {

using transfer::Clock;

constexpr std::chrono::milliseconds kTick{40};
// The pump's tick: the virtual bridges hand over their reports every few
// milliseconds too, so a finer tick would only cost wake-ups.
constexpr int kPumpMs = 4;
// How far a send runs ahead of its wire time, so that the line never idles
// between two pump ticks, late ones included: sixteen reports (more than the
// bridge's transmit buffer holds), and somewhat more on the serial side (a
// pty takes the bytes at once).
constexpr size_t kUsbLead = 112;
constexpr size_t kSerialLead = 96;
// After a failed transfer, bytes of it may still be on the way (the bridge's
// buffers hold up to 64 + 40 bytes); the next transfer waits for them to
// pass so that it is not judged on them.
constexpr int64_t kSettleMs = 250;

}  // namespace

void CollectingSerialEndpoint::PurgeOutput() {
  collected_.clear();
  port_.PurgeOutput();
}

std::size_t CollectingSerialEndpoint::Write(std::span<const uint8_t> bytes) {
  collected_.insert(collected_.end(), bytes.begin(), bytes.end());
  return bytes.size();
}

void CollectingSerialEndpoint::Flush() {
  if (collected_.empty()) return;
  const std::size_t n = port_.Write(collected_);
  collected_.erase(collected_.begin(), collected_.begin() + static_cast<std::ptrdiff_t>(n));
}

struct PairRunner::Side {
  explicit Side(std::unique_ptr<transfer::TransferEngine> e)
      : engine(std::move(e)), ticks(tickTimer) {
    tickTimer.setInterval(kTick);
    tickTimer.setTimerType(Qt::CoarseTimer);
  }
  std::unique_ptr<transfer::TransferEngine> engine;
  QTimer tickTimer;
  transfer::TimerTickSource ticks;
  QTimer next;          // the pause before the next transfer
  bool active = false;  // takes part in the plan
  uint64_t begun = 0;   // transfers started
  bool sendFailed = false;
  Clock::time_point sendStart{};
};

PairRunner::PairRunner(std::string label, HidDevicePtr device, TComPort *port, QObject *parent)
    : QObject(parent),
      label_(std::move(label)),
      device_(std::move(device)),
      port_(port),
      serialEndpoint_(port),
      hidEndpoint_(device_) {
  s2u_ = std::make_unique<Side>(std::make_unique<transfer::SerialToUsbEngine>());
  u2s_ = std::make_unique<Side>(std::make_unique<transfer::UsbToSerialEngine>());
  for (Side *side : {s2u_.get(), u2s_.get()}) {
    transfer::TransferEngine &e = *side->engine;
    e.SetSerialEndpoint(&serialEndpoint_);
    e.SetHidEndpoint(&hidEndpoint_);
    e.SetTickSource(&side->ticks);
    connect(&side->tickTimer, &QTimer::timeout, &e, &transfer::TransferEngine::Tick);
    connect(&e, &transfer::TransferEngine::Finished, this,
            [this, side](const transfer::TransferResult &r) { OnSideFinished(*side, r); });
    side->next.setSingleShot(true);
    connect(&side->next, &QTimer::timeout, this, [this, side] { StartNext(*side); });
  }
  port_->OnRxChar = [this](TComPort *, int) { TakeSerial(); };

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
}

void PairRunner::Run(const Plan &plan) {
  plan_ = plan;
  winding_ = false;
  done_ = false;
  started_ = Clock::now();
  s2u_->active = plan.direction != DirectionMode::UsbToSerial;
  u2s_->active = plan.direction != DirectionMode::SerialToUsb;
  startedCount_ = 0;
  for (Side *side : {s2u_.get(), u2s_.get()}) {
    side->begun = 0;
    transfer::TimeOutSettings t;
    t.tick = kTick;
    if (plan.timeoutMs) {
      t.minimumTicks = static_cast<int>((*plan.timeoutMs + kTick.count() - 1) / kTick.count());
      t.extendByWireTime = false;
    } else {
      t.minimumTicks = 1;
      t.pcBaud = plan.baud;
      t.bridgeBaud = plan.baud;
      t.extendByWireTime = true;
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
  if (!WantsMore(side)) {
    CheckDone();
    return;
  }
  ++side.begun;
  side.sendFailed = false;
  side.sendStart = Clock::now();
  try {
    side.engine->Start(plan_.data);
  } catch (const EComPort &e) {
    // The transfer runs on and ends by its time-out, as in the window.
    std::fprintf(stderr, "%s: %s\n", label_.c_str(), e.what());
    side.sendFailed = true;
  }
  // Only now: Start flushes the input reports that came before it, and a
  // report the bridge sent on a hook's request just before could be among
  // them, on its way from the read thread.
  if (OnStarted) OnStarted(side.engine->TransferDirection(), ++startedCount_);
}

void PairRunner::Pump(Clock::time_point now) {
  TakeReports();
  for (Side *side : {s2u_.get(), u2s_.get()}) {
    transfer::TransferEngine &e = *side->engine;
    if (side->sendFailed || !e.Awaiting() || !e.Sending()) continue;
    const bool usb = e.TransferDirection() == transfer::Direction::UsbToSerial;
    const double elapsedS = std::chrono::duration<double>(now - side->sendStart).count();
    const double due =
        elapsedS * plan_.baud / 10.0 + static_cast<double>(usb ? kUsbLead : kSerialLead);
    try {
      // Pieces and reports as far as they are due (the reports wait in
      // the pair's writer queue for their USB frames).
      while (e.Awaiting() && e.Sending() && static_cast<double>(e.Progress().bytesSent) < due) {
        // The count includes reports the bridge took whose batch is not
        // told done yet (up to a pass of them).
        if (usb && hidEndpoint_.Pending() >= kUsbLead / 7 + 10) break;
        if (!e.SendStep()) break;
      }
    } catch (const EComPort &err) {
      std::fprintf(stderr, "%s: %s\n", label_.c_str(), err.what());
      side->sendFailed = true;
    }
  }
  // The serial-to-USB side's pieces of this tick leave in one write.
  if (s2u_->sendFailed) return;
  try {
    serialEndpoint_.Flush();
  } catch (const EComPort &err) {
    std::fprintf(stderr, "%s: %s\n", label_.c_str(), err.what());
    s2u_->sendFailed = true;
  }
}

void PairRunner::TakeReports() {
  {
    std::lock_guard lock(reportsMu_);
    takenReports_.swap(reports_);
  }
  auto *engine = static_cast<transfer::SerialToUsbEngine *>(s2u_->engine.get());
  for (const std::vector<uint8_t> &report : takenReports_) engine->TakeInputReport(report);
  takenReports_.clear();
}

void PairRunner::TakeSerial() {
  auto *engine = static_cast<transfer::UsbToSerialEngine *>(u2s_->engine.get());
  // Bytes that come while no transfer wants them stay queued: the next
  // USB-to-serial transfer purges them, as the window does.
  if (!engine->TakesReceptions()) return;
  char buffer[4096];
  try {
    for (;;) {
      const int n = port_->Read(buffer, sizeof buffer);
      if (n <= 0) break;
      engine->TakeSerialBytes({reinterpret_cast<const uint8_t *>(buffer), static_cast<size_t>(n)});
      if (!engine->TakesReceptions()) break;
    }
  } catch (const EComPort &e) {
    std::fprintf(stderr, "%s: %s\n", label_.c_str(), e.what());
  }
}

const transfer::TransferJudge &PairRunner::JudgeOf(transfer::Direction direction) const {
  return (direction == transfer::Direction::SerialToUsb ? s2u_ : u2s_)->engine->Judge();
}

void PairRunner::OnSideFinished(Side &side, const transfer::TransferResult &result) {
  // Reports of a transfer that ended early are not written any more.
  if (&side == u2s_.get()) hidEndpoint_.Discard();
  if (OnFinished) OnFinished(result, *this);
  Side &other = &side == s2u_.get() ? *u2s_ : *s2u_;
  Side *next = &side;
  if (plan_.direction == DirectionMode::Alternate) {
    next = WantsMore(other) ? &other : &side;
  }
  int64_t pause = plan_.intervalMs;
  if (result.outcome != transfer::Outcome::Success) pause = std::max(pause, kSettleMs);
  if (WantsMore(*next)) {
    next->next.start(static_cast<int>(std::min<int64_t>(pause, INT32_MAX)));
  }
  CheckDone();
}

void PairRunner::CheckDone() {
  if (done_) return;
  for (Side *side : {s2u_.get(), u2s_.get()}) {
    if (side->engine->Awaiting() || side->next.isActive()) return;
  }
  done_ = true;
  QMetaObject::invokeMethod(
      this, [this] { emit Finished(); }, Qt::QueuedConnection);
}

void PairRunner::Wind() {
  winding_ = true;
  for (Side *side : {s2u_.get(), u2s_.get()}) side->next.stop();
  CheckDone();
}

void PairRunner::StopAll() {
  winding_ = true;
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
