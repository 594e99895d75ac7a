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
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "sim/serial_line.h"

namespace sim {

class BridgeModel;
class SharedClock;

// Identity (USB descriptors of the bridge).
inline constexpr uint16_t kVendorId = 0x1209;
inline constexpr uint16_t kProductId = 0x0B71;
inline constexpr uint16_t kReleaseNumber = 0x0100;
inline constexpr char kManufacturer[] = "Halvoric";
inline constexpr char kProduct[] = "Virtual USB-RS232 Bridge";
inline constexpr char kSerialNumber[] = "VB0001";
inline constexpr uint16_t kUsagePage = 0xFF80;  // top-level collection and command value
inline constexpr uint16_t kUsage = 0x0001;

// Report geometry: 8 bytes each, no report IDs (9 with the ID byte in the
// Windows layout).
inline constexpr size_t kReportBytes = 8;
inline constexpr size_t kDataBytesPerReport = 7;
inline constexpr uint8_t kOverflowCount = 170;

// The bridge's buffers. The transmit buffer (USB -> serial) makes the USB
// side wait (NAK) when full; the receive buffer (serial -> USB) holds at most
// the buffer limit and loses the excess.
inline constexpr size_t kTransmitBufferBytes = 64;
// The PC end's transmit queue as the bridge keeps it for a pty line (a
// PC's serial driver buffers about as much); beyond it the pty fills and
// the PC's writes wait.
inline constexpr size_t kPcQueueBytes = 4096;
inline constexpr uint8_t kPowerUpBufferLimit = 40;

// Configuration commands (feature report byte 1).
inline constexpr uint8_t kCmdSpeedLast = 5;  // 0..5: speed index
inline constexpr uint8_t kCmdFlowOff = 10;
inline constexpr uint8_t kCmdFlowOn = 11;
inline constexpr uint8_t kCmdBufferLimit = 12;

// Baud rate of speed index 0..5 ("Default" is 9600); 0 for another index.
constexpr unsigned BaudForSpeedIndex(uint8_t index) {
  constexpr unsigned kBauds[] = {9600, 4800, 9600, 19200, 38400, 57600};
  return index < std::size(kBauds) ? kBauds[index] : 0;
}

// The bridge's report descriptor: vendor page 0xFF80, usage 1, one
// application collection with an 8-byte input, an 8-byte output and an
// 8-byte feature report (the feature value has page 0xFF80, usage 1).
std::span<const uint8_t> ReportDescriptor();

// Deterministic transforms the model applies to a byte: one for a line whose
// two ends run at different speeds, one for an injected corruption. Neither
// leaves any byte value unchanged.
uint8_t GarbleByte(uint8_t b);
uint8_t CorruptByte(uint8_t b);

enum class Direction { UsbToSerial, SerialToUsb };

enum class OutputResult {
  Accepted,  // taken (a report with a count above 7 is taken and ignored)
  Busy,      // the transmit buffer has no room or this USB frame is used: retry
  Refused,   // malformed (length or report ID), or the bridge is powered off
};

struct Counters {
  uint64_t outputReports = 0;     // data output reports taken
  uint64_t badOutputReports = 0;  // output reports ignored: count above 7 or missing bytes
  uint64_t refusedOutputReports = 0;
  uint64_t bytesToSerial = 0;    // bytes put on the serial line
  uint64_t bytesFromSerial = 0;  // bytes received on the serial line
  uint64_t inputReports = 0;     // input reports the host took
  uint64_t bytesToUsb = 0;       // data bytes in those reports
  uint64_t bytesLost = 0;        // lost past the buffer limit
  uint64_t overflowNotices = 0;  // overflow notices queued (episodes and injected)
  uint64_t bytesLostAtPc = 0;    // the PC end did not take them (its buffer full)
  uint64_t bytesPurgedAtPc = 0;  // the PC end purged them before the line took them
  uint64_t bytesGarbled = 0;     // sent or received while the two speeds differed
  uint64_t bytesDropped = 0;     // by DropNextByte
  uint64_t bytesCorrupted = 0;   // by CorruptNextByte
  uint64_t featureReportsAccepted = 0;
  uint64_t featureReportsRefused = 0;
};

class BridgeModel {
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
  // its buffer has room, each at its own frame time; the caller waits once
  // per pass rather than once per report.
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
  using Special = std::array<uint8_t, kReportBytes>;
  struct InFlight {
    uint8_t byte;
    Clock::time_point done;
  };
  struct Waiting {
    uint8_t byte;
    Clock::time_point taken;  // when its output report was taken
  };

  friend class SharedClock;
  // What a turn of the clock leaves it to wait for.
  struct ClockTurn {
    Clock::time_point deadline = Clock::time_point::max();
    Clock::duration lateness{};
    int lineFd = -1;  // the serial line to poll, with these events
    short events = 0;
  };
  // Moves what came due and offers the reports of the frames due, then
  // says when the next turn is wanted; false once the model stops.
  bool Turn(ClockTurn *turn);
  // The serial line's poll came back with these events.
  void AfterPoll(short revents);
  void Wake();
  // The rest runs with mu_ held.
  OutputResult TakeOutput(std::span<const uint8_t> report, Clock::time_point now);
  void TakeOutFrame(Clock::time_point now);
  bool TakeFeature(std::span<const uint8_t> report);
  Clock::duration ByteTime() const;
  bool SpeedsDiffer() const;
  void AskSpeeds(Clock::time_point now);
  bool HoldForPc() const;    // both ends do hardware flow control
  bool ReceiveHeld() const;  // the bridge holds the PC back (buffer at the limit)
  void ResetDeviceState();
  void MoveTransmit(Clock::time_point now);
  // Bytes received up to `frame` go to the receive buffer; the line takes
  // from the PC's queue what it carries until just past `now`.
  void MoveReceive(Clock::time_point frame, Clock::time_point now);
  // Reads what the PC end sent into pcQueue_ until it holds upTo bytes or
  // nothing more waits; a purge of the PC's output empties it first.
  void PullFromPc(size_t upTo);
  void DeliverReceived(uint8_t byte);
  void FlushPc(Clock::time_point now);
  void ApplyLineSettings();
  void FailLine(const std::string &what, int err);

  const std::unique_ptr<SerialLine> line_;
  InputSink sink_;
  InputFlush flush_;
  std::shared_ptr<const ReportTap> tap_;
  std::shared_ptr<const DeliveryTap> deliveryTap_;

  // Held by the clock thread while it hands a report to the sink (without
  // mu_), and by a power change before mu_.
  std::mutex handoverMu_;
  mutable std::mutex mu_;
  std::condition_variable outputCv_;
  std::condition_variable batchCv_;
  Clock::time_point
      offeredFrame_{};  // clock thread only  // OnOutputReports waits: stop and power changes
  bool stopping_ = false;
  bool started_ = false;
  int wakeFd_ = -1;
  std::shared_ptr<SharedClock> clock_;
  // When the clock thread wakes next (max: only when woken; min: running).
  Clock::time_point clockWake_ = Clock::time_point::min();

  // Device state.
  bool powered_ = true;
  uint64_t powerEpoch_ = 0;  // bumped at every power change
  uint8_t speedIndex_ = 0;
  bool flowOn_ = false;
  uint8_t limit_ = kPowerUpBufferLimit;

  // USB -> serial.
  std::deque<Waiting> transmit_;
  bool txBusy_ = false;  // a byte is on the line, done at txDone_
  uint8_t txByte_ = 0;
  Clock::time_point txDone_{};
  Clock::time_point txLineFree_{};  // the line can start the next byte
  // The two ends' speeds differ (1) or not (0); -1: to be asked. Asked
  // once per pass of the clock (a writer between two passes uses the
  // answer while it is fresh) and once per single output report.
  int speedsDiffer_ = -1;
  Clock::time_point speedsAskedAt_{};
  Clock::time_point lastOutput_{};
  Clock::time_point nextOutFrame_{};  // the next 1 ms frame an output report may take
  bool pcFull_ = false;               // the PC end refused bytes while flow control holds
  Clock::time_point pcWriteDue_{};    // the next write of pcPending_ to the PC end
  std::vector<uint8_t> pcPending_;  // bytes the PC end could not take yet (held with flow control)

  // Serial -> USB.
  std::deque<uint8_t> pcQueue_;  // the PC's transmit queue: written, not on the line yet
  bool pcReadable_ = true;       // the pty's poll said that something waits there
  std::deque<InFlight> rxInFlight_;
  Clock::time_point rxLineFree_{};
  bool rxContinuing_ = false;
  std::deque<uint8_t> receive_;
  size_t receiveSeen_ = 0;  // bytes at the front of receive_ the delivery tap has seen
  bool overflowEpisode_ = false;
  std::deque<Special> specials_;
  Clock::time_point nextInFrame_{};
  Clock::time_point stallUntil_{};
  bool hostBlocked_ = false;
  uint64_t hostReadySeq_ = 0;

  // Faults.
  unsigned dropArmed_[2] = {0, 0};
  unsigned corruptArmed_[2] = {0, 0};
  bool refuseFeatures_ = false;
  Clock::duration lateWakeups_{};

  std::string lineError_;
  bool lineFailed_ = false;
  Counters counters_;
};

// The clock thread of every model of the process: it takes each model's
// turns when they come due, when a call wakes the model or when its serial
// line is ready, so that many bridges cost one thread's wake-ups. Models
// join at Start and leave at Stop; the last to leave ends the thread.
class SharedClock {
  struct Key {
    explicit Key() = default;
  };

 public:
  static std::shared_ptr<SharedClock> Join(BridgeModel *model, std::string *error);
  explicit SharedClock(Key);
  ~SharedClock();  // joins the thread
  SharedClock(const SharedClock &) = delete;
  SharedClock &operator=(const SharedClock &) = delete;
  // Returns once the thread is done with the model (a turn in progress ends).
  void Leave(BridgeModel *model);

 private:
  struct Member {
    BridgeModel *model;
    BridgeModel::Clock::time_point due = BridgeModel::Clock::time_point::min();
    BridgeModel::Clock::duration lateness{};
    int lineFd = -1;
    short events = 0;
    short lineReady = 0;  // the line's poll events since its last turn
    bool woken = true;
  };
  bool Started(std::string *error) const;
  void WakeUp();
  void Run();

  std::mutex mu_;  // members_ and their turns
  std::vector<Member> members_;
  int wakeFd_ = -1;
  bool stop_ = false;
  std::string why_;  // why the thread could not start
  std::thread thread_;
};

}  // namespace sim
