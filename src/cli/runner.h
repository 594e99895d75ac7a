#pragma once
// Runs the transfers of one bridge and its port with the transfer engine,
// one engine per direction, so that a transfer is judged exactly as the
// window's page judges it. Several pairs run side by side on the main
// thread's event loop: a shared pump writes each engine's next piece or
// report when its wire time has come (a little ahead, so the line never
// idles) and hands the reports each bridge's HID read thread has queued to
// its engine, and the serial port's receive event feeds the other engine.
#include <QObject>
#include <QTimer>

#include <atomic>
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
#include "hid/jvhid.h"

class TComPort;

namespace cli {

// The serial side as the pump drives it: the pieces an engine writes during
// one pump tick are collected and go to the port in one write at the end of
// the tick (what the port did not take goes first at the next one), rather
// than one system call per piece.
class CollectingSerialEndpoint : public transfer::SerialEndpoint {
 public:
  explicit CollectingSerialEndpoint(TComPort *port) : port_(port) {}
  void PurgeInput() override { port_.PurgeInput(); }
  // Drops the collected bytes too.
  void PurgeOutput() override;
  // Collects the bytes; all count as written.
  std::size_t Write(std::span<const uint8_t> bytes) override;
  // Writes what was collected; the port's errors (EComPort) pass through.
  void Flush();

 private:
  transfer::ComPortEndpoint port_;
  std::vector<uint8_t> collected_;
};

// What one pair is to do.
struct Plan {
  DirectionMode direction = DirectionMode::Alternate;
  std::string data;                   // the bytes of every transfer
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

  // Starts the plan; `Done` is emitted when no transfer is left.
  void Run(const Plan &plan);
  // Waits until the reports handed to the bridge are written (before the
  // main thread sends the bridge its commands).
  void WaitIdle() { hidEndpoint_.WaitIdle(); }
  // Ends every running transfer (each in Stopped) and starts none.
  void StopAll();
  // Starts no further transfer; running ones end by themselves.
  void Wind();
  bool Done() const { return done_; }
  const Plan &CurrentPlan() const { return plan_; }

  // Writes what is due on both engines; called by the shared pump.
  void Pump(transfer::Clock::time_point now);

  // The HID read thread has begun reading and its connection is open:
  // input reports from now on reach the serial-to-USB engine.
  bool ReaderReady() const { return readerReady_->load() && device_->ReadSideOpen(); }

 signals:
  void Finished();

 private:
  struct Side;
  void StartNext(Side &side);
  void OnSideFinished(Side &side, const transfer::TransferResult &result);
  void Schedule(Side &side);
  void CheckDone();
  void TakeSerial();
  void TakeReports();
  bool WantsMore(const Side &side) const;

  std::string label_;
  HidDevicePtr device_;
  TComPort *port_;
  CollectingSerialEndpoint serialEndpoint_;
  transfer::QueuedHidEndpoint hidEndpoint_;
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
