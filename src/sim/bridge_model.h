#pragma once
// A software model of the USB-to-RS232 bridge: its USB identity and report
// descriptor, its data and configuration reports, its serial line moving
// bytes at the configured speed, its receive buffer with the buffer limit and
// the overflow notice, and fault injection for tests.
//
// The model knows nothing of Qt or of any HID backend. Its USB side is plain
// calls in (OnOutputReport, OnSetFeature) and a sink out (input reports), so
// the in-process backend (virtual_backend.h) and the /dev/uhid front drive
// the same model.
//
// Report layouts at this interface:
//  - output and feature reports come in as a host writes them through hidapi
//    or hidraw (and as UHID_OUTPUT / UHID_SET_REPORT deliver them): byte 0 is
//    the report ID, always 0 for this device, then the 8 report bytes;
//  - input reports go out raw, 8 bytes without a report ID (as UHID_INPUT2
//    takes them and as hidapi returns them): byte 0 count, bytes 1..7 data.
//
// A clock paces both directions of the serial line, emits at most one input
// report per 1 ms USB frame and sleeps while there is nothing to do. Every
// byte and frame has its own time; the clock works in passes on the 1 ms
// frame grid, so each input report reaches the host at its frame, as from a
// host controller polling every frame (a pass that comes late, on a busy
// machine, hands over the reports of the frames it missed at once). While
// the line streams towards the PC end, its bytes are written to the pty in
// pieces 8 ms apart, the first and last of a burst at once. One clock
// thread serves every model of the process (SharedClock). Every public call
// is thread-safe.
//
// Behaviour of the line:
//  - bytes take 10 bit times each at the bridge's speed, both ways; while
//    the PC end (a pty slave) is set to another speed, every byte in either
//    direction arrives garbled (GarbleByte);
//  - what the PC end writes waits in its transmit queue until the line takes
//    it, and the PC's output purge empties that queue. On a pty the bridge
//    takes the PC's bytes off at once into a queue of its own (up to
//    kPcQueueBytes; beyond that the pty fills and the PC's writes wait),
//    since Linux keeps what waits in a pty through a tcflush of its PC end.
//    Only bytes written just before the purge that the clock thread had not
//    taken off yet escape it;
//  - serial -> USB: bytes wait in the receive buffer until the host takes a
//    report; once the buffer holds the buffer limit (power-up 40), further
//    bytes are lost and one overflow notice (count 170) is queued; the
//    episode ends when the buffer has run empty, and the next loss queues a
//    new notice. Injected and overflow reports go ahead of the data;
//  - USB -> serial: at most one output report per USB frame and only when
//    the transmit buffer has room, otherwise Busy. The line does not wait
//    for the PC: bytes the PC end cannot take are lost (bytesLostAtPc);
//  - hardware flow control (command 11) has no lines to act on over a pty,
//    but when the PC end has RTS/CTS on as well, the bridge holds the PC
//    back instead of losing bytes at the limit and waits for a PC end that
//    is full. On a real tty it sets CRTSCTS.
//  - bytes the bridge sends while no PC program has the pty open wait in the
//    pty's buffer, as in a UART's, until a program reads or purges them.
//
// The figures a report card may rely on (tests/sim/test_bridge_fidelity.cpp
// measures each through this interface):
//  - transmit buffer depth: 64 bytes (kTransmitBufferBytes) besides the byte
//    being shifted out; an output report that would pass them is answered
//    Busy and nothing is lost;
//  - receive buffer depth: the buffer limit (40 at power-up, 0..255 by
//    command 12); every byte past it is lost;
//  - overflow: one notice (count 170) per episode, ahead of the bytes kept;
//    the episode ends once the buffer has run empty;
//  - flow-control stop: with hardware flow control on both ends the bridge
//    takes the PC's bytes up to exactly the limit and no further; nothing is
//    lost, the rest waits in the PC's queue (4096 bytes on a pty, then the
//    pty itself);
//  - frame delivery: one input report per 1 ms frame, each on the frame grid
//    and handed to the host at its frame (OfferedFrame), so the first byte of
//    a send reaches the host one byte time plus at most a frame after it
//    was written;
//  - hot-plug: a power change acts at once, with no settle time: after a
//    power-off output reports and commands are refused and nothing the
//    bridge held before reaches the host; after power-on the
//    bridge has its power-up settings and takes an output report in its
//    first free frame.
//
// The model is its parts, each with one job: DeviceState (power, commands,
// identity), TransmitPath (USB -> serial), ReceivePath (serial -> USB),
// FaultInjector, PcEnd (the line's PC end as both paths see it), and the
// SharedClock that turns them. This class holds them under one lock and
// is the only one with threads in view.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>

#include "sim/bridge_clock.h"
#include "sim/device_state.h"
#include "sim/fault_injector.h"
#include "sim/pc_end.h"
#include "sim/serial_line.h"
#include "sim/serial_to_usb.h"
#include "sim/usb_to_serial.h"

namespace sim {

class BridgeModel : private ClockMember {
 public:
  using Clock = std::chrono::steady_clock;
  // Receives one raw input report (8 bytes); returns false when the host's
  // input queue cannot take it now: the model keeps it and retries after
  // NotifyHostReady() (or on its next event). Called on the clock thread,
  // never with the model's lock held; must not change the bridge's power.
  using InputSink = std::function<bool(std::span<const uint8_t> report)>;
  // Called on the clock thread, without the lock, after a pass that offered
  // reports to the sink and before the thread sleeps: a sink may hold its
  // reader's wake-up until then (one per pass instead of one per report).
  using InputFlush = std::function<void()>;

  // line may be null: bytes for the serial line are then counted and
  // discarded and nothing ever arrives from it.
  explicit BridgeModel(std::unique_ptr<SerialLine> line);
  ~BridgeModel();  // stops the clock thread
  BridgeModel(const BridgeModel &) = delete;
  BridgeModel &operator=(const BridgeModel &) = delete;

  // For the sink, while it runs: the USB frame of the report it is offered.
  // A late pass hands over the reports of several frames at once, so a host
  // that drops what came before some moment tells them apart by this.
  Clock::time_point OfferedFrame() const { return offeredFrame_; }
  // Set the sink (and its flush, if any) before Start().
  void SetInputSink(InputSink sink, InputFlush flush = {});

  // Sees every output and feature report the bridge takes off the bus (not
  // a report it answered busy), as it came in. For tests and logs; called on
  // the caller's thread, without the model's lock.
  enum class HostReport { Output, Feature };
  using ReportTap = std::function<void(HostReport kind, std::span<const uint8_t> report)>;
  void SetReportTap(ReportTap tap);
  // Sees every data byte the bridge hands on, once and in order, before the
  // other end can have it: bytes going out on its serial line towards the PC
  // end (UsbToSerial; called with the model's lock held) and the data bytes
  // of the input reports it offers the host (SerialToUsb; without the lock).
  // A byte offered in a report that the host's full queue refused is seen
  // once; one lost by a power-off after it was seen is not taken back. Must
  // not call into the model. For tests that check a verdict against what the
  // bridge really delivered.
  using DeliveryTap = std::function<void(Direction direction, std::span<const uint8_t> bytes)>;
  void SetDeliveryTap(DeliveryTap tap);
  // Starts the model's clock (the process's clock thread, shared by every
  // model); false with *error when the system refuses.
  bool Start(std::string *error);
  // Stops the model's clock (returns within a few milliseconds; the last
  // model of the process joins the clock thread); waiting writers are
  // released. Idempotent. Not from a sink, flush or tap: they run on the
  // clock thread.
  void Stop();

  // --- USB side --------------------------------------------------------------
  // One output report, report ID first (2..9 bytes: ID 0, count, data).
  OutputResult OnOutputReport(std::span<const uint8_t> report);
  // Several output reports handed over at once, as a host controller
  // queues its transfers: the bridge takes them in order, one per frame as
  // its buffer has room, each at its own frame time; the caller looks again
  // every 8 ms rather than once per report.
  struct OutputBatch {
    std::span<const uint8_t> reports;  // back to back, `length` bytes each
    size_t length = 0;
    Clock::duration wait{};  // how long each may wait for room from its turn
    // When the host had each report (null: now). A report may take a frame
    // that passed since then, a few milliseconds back at most, as it would
    // have on a host that never sleeps.
    const Clock::time_point *handedOver = nullptr;
    // Set by another thread: the bridge takes no further report.
    const std::atomic<bool> *cancel = nullptr;
  };
  // Returns how many were taken. When fewer, *failure says why the next was
  // not: Refused (as OnOutputReport refuses it, or the model stopped), Busy
  // (not taken within `wait` of its turn), or Accepted (cancelled).
  size_t OnOutputReports(const OutputBatch &batch, OutputResult *failure);
  // Waits until an output report carrying `bytes` data bytes would be taken,
  // the deadline passes, the bridge is powered off or the model stops. True
  // when ready.
  bool WaitOutputReady(Clock::time_point deadline, size_t bytes = kDataBytesPerReport);
  // One feature report, report ID first: exactly 9 bytes, ID 0 and a known
  // command (0..5, 10, 11, 12). False (the control transfer stalls) otherwise.
  bool OnSetFeature(std::span<const uint8_t> report);
  // The host's input queue has room again after the sink refused.
  void NotifyHostReady();

  // Bus power: off empties every buffer and stops both directions (bytes from
  // the serial line are read and lost); on starts with the power-up settings
  // (speed Default, flow control off, buffer limit 40). Fault settings
  // (refused features, armed drops and corruptions) are the test's and stay.
  // A report being handed to the sink is done first; none made before the
  // change reaches the sink after it.
  void PowerOn();
  void PowerOff();
  bool Powered() const;

  // --- Fault injection -------------------------------------------------------
  void SendOverflowNotice();          // an input report with count 170
  void SendBadReport(uint8_t count);  // an input report with this count, data bytes 0
  // Any raw input report, sent as it is in the next free USB frame ahead of
  // the data (cut or zero-padded to 8 bytes).
  void SendInputReport(std::span<const uint8_t> raw);
  void DropNextByte(Direction direction);  // each call arms one more byte
  void CorruptNextByte(Direction direction);
  void StallUsb(std::chrono::milliseconds duration);  // no input reports for that long
  void SetRefuseFeatureReports(bool refuse);
  // Every timed sleep of the clock thread ends this much after its deadline,
  // as on a machine whose cores are all busy (0: on time).
  void DelayWakeups(std::chrono::microseconds lateness);
  // The serial line's PC end is unplugged / plugged in again, as a USB-serial
  // adapter's port (a pty line only; see SerialLine). False with *error.
  bool UnplugSerialLine(std::string *error);
  bool PlugSerialLineIn(std::string *error);

  // --- Read-outs -------------------------------------------------------------
  uint8_t SpeedIndex() const;
  unsigned Baud() const;
  bool HardwareFlow() const;
  uint8_t BufferLimit() const;
  bool RefusesFeatureReports() const;
  // Faults armed and not fired yet: drops and corruptions waiting for their
  // byte, and injected input reports with this count byte waiting for their
  // USB frame.
  unsigned ArmedDrops(Direction direction) const;
  unsigned ArmedCorruptions(Direction direction) const;
  size_t QueuedReports(uint8_t count) const;
  Counters Counts() const;
  // Bytes waiting in the receive buffer (serial -> USB, not yet taken by the host).
  size_t ReceiveBufferBytes() const;
  // Bytes waiting in the transmit buffer (USB -> serial), besides the one
  // being shifted out on the line.
  size_t TransmitBufferBytes() const;
  // The USB -> serial side has nothing left to carry: the transmit buffer is
  // empty, no byte is on the line and the PC end has taken every byte.
  bool TransmitIdle() const;
  // Bytes the PC end has sent that the bridge took off its pty and that
  // wait in the PC's transmit queue for the line (serial -> USB).
  size_t PcQueueBytes() const;
  // The PC end of the serial line to open as a port (empty without a pty).
  std::string PcPortPath() const;
  // Why the serial line stopped working (empty while it works).
  std::string LineError() const;

 private:
  // The clock's side (ClockMember, on the clock thread).
  bool Turn(Wait *wait) override;
  void AfterPoll(short revents) override;
  int WakeFd() const override { return wakeFd_; }
  void Wake();

  // The rest runs with mu_ held.
  PathContext Context();
  // Moves both paths on to `now`; the frame due now (polled, and not
  // stalled), if any, after a hold-off longer than the clock catches up.
  std::optional<Clock::time_point> MoveOn(Clock::time_point now, const PathContext &c);
  // Offers the host the report of `frame`; false when a power change came
  // first (nothing was offered).
  bool OfferFrame(Clock::time_point frame, std::unique_lock<std::mutex> &lk);
  // What the clock waits for until the next turn.
  void PlanWait(Clock::time_point now, const PathContext &c, Wait *wait);
  bool Polling() const;  // the host polls for input reports
  OutputResult TakeOutput(std::span<const uint8_t> report, Clock::time_point now);
  bool MoveTransmit(Clock::time_point now, const PathContext &c);
  bool TakeFeature(std::span<const uint8_t> report);
  void ResetDeviceState();

  const std::unique_ptr<SerialLine> line_;
  InputSink sink_;
  InputFlush flush_;
  std::shared_ptr<const ReportTap> tap_;
  std::shared_ptr<const DeliveryTap> deliveryTap_;
  TransmitPath::SentTap sentTap_;  // the delivery tap's USB -> serial side

  // Held by the clock thread while it hands a report to the sink (without
  // mu_), and by a power change before mu_.
  std::mutex handoverMu_;
  mutable std::mutex mu_;
  std::condition_variable outputCv_;  // room in the transmit buffer
  std::condition_variable batchCv_;   // OnOutputReports waits: stop and power changes
  Clock::time_point offeredFrame_{};  // clock thread only
  bool stopping_ = false;
  bool started_ = false;
  int wakeFd_ = -1;
  std::shared_ptr<SharedClock> clock_;
  // When the clock thread wakes next (max: only when woken; min: running).
  Clock::time_point clockWake_ = Clock::time_point::min();

  // The parts.
  DeviceState device_;
  PcEnd pc_;
  TransmitPath tx_;
  ReceivePath rx_;
  FaultInjector faults_;
  Counters counters_;

  // The host's input queue refused a report: no frame is polled until it
  // says it has room (NotifyHostReady), counted by hostReadySeq_.
  bool hostBlocked_ = false;
  uint64_t hostReadySeq_ = 0;
};

}  // namespace sim
