#pragma once
// Runs the transfers of one bridge and its port with the transfer engine,
// one engine per direction, so that a transfer is judged exactly as the
// window's page judges it. Several pairs run side by side on the main
// thread's event loop: a shared pump writes each engine's next piece or
// report when its wire time has come (a little ahead, so the line never
// idles) and hands the reports each bridge's HID read thread has queued to
// its engine, and the serial port's receive event feeds the other engine.
// Nothing on that thread waits for a line: the pump writes what the port
// takes and keeps the rest for its next tick, so one held line never holds
// up another pair, and each time-out, measured on the monotonic clock from
// the transfer's start, ends its transfer on time whatever the line does.
#include <QObject>
#include <QTimer>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "cli/options.h"
#include "cli/results.h"
#include "engine/endpoints.h"
#include "engine/engine.h"
#include "engine/hidreadthread.h"
#include "engine/hidwriter.h"
#include "engine/testpattern.h"
#include "hid/jvhid.h"

class TComPort;

namespace cli {

// The serial side as the pump drives it: every piece goes to the port at
// once without waiting, and only the bytes the port took count as written;
// once it takes no more (flow control or a full line holds it), nothing
// more is tried until the next pump tick.
class PumpSerialEndpoint : public transfer::SerialEndpoint {
 public:
  explicit PumpSerialEndpoint(TComPort *port) : port_(port) {}
  void PurgeInput() override { port_.PurgeInput(); }
  void PurgeOutput() override { port_.PurgeOutput(); }
  // What the port takes now; the port's errors (EComPort) pass through.
  std::size_t Write(std::span<const uint8_t> bytes) override;
  // At most this many bytes wait in the system's output queue (a UART
  // holds them there while CTS holds the line).
  void SetMaxQueued(int bytes) { maxQueued_ = bytes; }
  // A new pump tick: the port is tried again, with room for what its
  // output queue lacks of the most it may hold. Throws as Write.
  void NextTick();
  bool Full() const { return full_; }

 private:
  transfer::ComPortEndpoint port_;
  int maxQueued_ = 96;
  int room_ = 0;  // bytes the port may still take this tick
  bool full_ = false;
};

// What one pair is to do.
struct Plan {
  DirectionMode direction = DirectionMode::Alternate;
  std::string data;  // the bytes of every transfer, or of each direction's first
  // Set: each transfer of a direction sends the pattern's next data.size()
  // bytes, going on where the direction's last transfer ended.
  std::optional<transfer::PatternSetting> pattern;
  uint64_t count = 1;                 // per direction; ignored with a duration
  std::optional<int64_t> durationMs;  // start no transfer after this
  int64_t intervalMs = 0;
  std::optional<int64_t> timeoutMs;  // empty: auto
  int baud = 9600;                   // nominal, for pacing and the time-out
};

class PairRunner : public QObject {
  Q_OBJECT
 public:
  // The runner uses the device and the port while it runs; they must
  // outlive it.
  PairRunner(std::string label, HidDevicePtr device, TComPort *port, QObject *parent = nullptr);
  ~PairRunner() override;

  const std::string &Label() const { return label_; }

  // Called once a transfer has started, before its first byte is sent (its
  // number counts both directions of the pair, from 1): what the bridge
  // sends from then on belongs to that transfer.
  std::function<void(transfer::Direction, uint64_t number)> OnStarted;
  // Called with every finished transfer.
  std::function<void(const transfer::TransferResult &, const PairRunner &)> OnFinished;
  // Called once the bytes that arrived after a transfer's verdict and
  // before the direction's next transfer (or the end) are counted: they are
  // late (or extra) bytes of that transfer and count for no other.
  std::function<void(transfer::Direction, uint64_t number, uint64_t bytes)> OnLate;
  // Finds the bridge again after it was unplugged: checked out and set up
  // for the run, or null with *why while it is not back.
  std::function<HidDevicePtr(std::string *why)> FindBridge;
  // How long a lost line may stay away before the pair gives up.
  void SetReconnectTimeout(std::chrono::milliseconds timeout) { reconnectTimeout_ = timeout; }
  // The line (port or bridge) was lost and did not come back in time.
  bool LineGone() const { return lineGone_; }
  // What the last transfer of a direction sent and received; read it in
  // OnFinished (the engine keeps it until its next start).
  const transfer::TransferJudge &JudgeOf(transfer::Direction direction) const;

  // Starts the plan; `Done` is emitted when no transfer is left.
  void Run(const Plan &plan);
  // Waits until the reports handed to the bridge are written (before the
  // main thread sends the bridge its commands).
  void WaitIdle() { hidEndpoint_->WaitIdle(); }
  // The bridge the pair runs on (another one after a plug-in).
  const HidDevicePtr &Device() const { return device_; }
  // Ends every running transfer (each in Stopped) and starts none.
  void StopAll();
  // Starts no further transfer; running ones end by themselves.
  void Wind();
  bool Done() const { return done_; }
  const Plan &CurrentPlan() const { return plan_; }

  // Writes what is due on both engines, as far as the port and the
  // bridge's queue take it; called by the shared pump.
  void Pump(transfer::Clock::time_point now);

  // The HID read thread has begun reading and its connection is open:
  // input reports from now on reach the serial-to-USB engine.
  bool ReaderReady() const { return readerReady_->load() && device_->ReadSideOpen(); }

 signals:
  void Finished();

 private:
  struct Side;
  void StartNext(Side &side);
  void OnSideFinished(Side &side, const transfer::TransferResult &finished);
  void Schedule(Side &side);
  void CheckDone();
  void TakeSerial();
  void TakeReports();
  bool WantsMore(const Side &side) const;
  void ExpireIfDue(Side &side);
  void CountLate(Side &side, size_t bytes);
  void TellLate(Side &side);
  void StartReader();
  void SerialLost();
  void Lost(const std::string &why);
  void Attach(HidDevicePtr device);
  void TryReconnect();
  bool Down() const { return serialDown_ || bridgeDown_; }

  std::string label_;
  HidDevicePtr device_;
  TComPort *port_;
  PumpSerialEndpoint serialEndpoint_;
  std::unique_ptr<transfer::QueuedHidEndpoint> hidEndpoint_;
  std::unique_ptr<Side> s2u_, u2s_;
  std::unique_ptr<THIDReadThread> reader_;
  std::mutex reportsMu_;
  std::vector<std::vector<uint8_t>> reports_;  // from the read thread, not yet taken
  std::vector<std::vector<uint8_t>> takenReports_;
  std::shared_ptr<std::atomic<bool>> readerReady_ = std::make_shared<std::atomic<bool>>(false);
  Plan plan_;
  transfer::Clock::time_point started_{};
  bool winding_ = false;
  bool done_ = true;
  bool alternateTurnSerial_ = true;  // alternate: whose turn is next
  uint64_t startedCount_ = 0;
  std::chrono::milliseconds reconnectTimeout_{10000};
  QTimer reconnect_;                       // tries to open the lost line again
  transfer::Clock::time_point lost_{};     // when the line was lost
  transfer::Clock::time_point settled_{};  // the reopened port counts as back from then
  bool serialDown_ = false;
  bool bridgeDown_ = false;
  bool lineGone_ = false;
};

// Drives several runners with one pump timer.
class Pump : public QObject {
  Q_OBJECT
 public:
  explicit Pump(QObject *parent = nullptr);
  void Add(PairRunner *runner) { runners_.push_back(runner); }
  void Start() { timer_.start(); }
  void Stop() { timer_.stop(); }

 private:
  QTimer timer_;
  std::vector<PairRunner *> runners_;
};

}  // namespace cli
