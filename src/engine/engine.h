#pragma once
// The transfer engine: one object per direction runs transfer tests without
// any widget. It cuts a send into pieces (7 bytes per serial write, one data
// output report per 7 bytes towards the bridge), takes what comes back
// (serial bytes, or HID input reports judged by their count byte), judges the
// received bytes against the sent ones as they arrive, counts time-out ticks
// and ends each transfer in one verdict: success, mismatch, bad report,
// time-out, or stopped by its owner. Overflow notices are counted and told,
// and leave the transfer running.
//
// Contract
// - Threads: every call, and every signal, happens on the thread that owns
//   the engine (the UI thread in the window, the main thread of a headless
//   runner). Nothing here locks; a read thread hands its reports over to
//   that thread (a posted event or a queued call) before TakeInputReport.
// - Ownership: the endpoints and the tick source are not owned; they must
//   outlive the engine or be replaced (Set...) before they go. A null
//   endpoint is skipped: nothing is flushed, purged or written there.
// - Driving a send: Start(data), then SendStep() until it returns false,
//   letting receptions and ticks in between (the window runs its pending
//   events after every step; a headless runner may interleave several
//   engines' steps in its own loop). SendStep() never blocks longer than one
//   endpoint write.
// - Receptions: the owner reads its serial port and calls TakeSerialBytes
//   (USB-to-serial engine), or calls TakeInputReport with each whole input
//   report (serial-to-USB engine). TakesReceptions() tells whether they are
//   wanted at all: with comparison on and no transfer running they are not.
// - Ticks: the engine calls TickSource::Start() when a time-out starts and
//   Stop() when it ends; the owner calls Tick() for every tick in between.
// - Results: Started when a transfer begins, DataReceived for each taken chunk of data bytes
// (before any
//   verdict it leads to), OverflowNoticed for each overflow notice, Finished
//   once per verdict with the whole TransferResult. Signal handlers may call
//   back into the engine (Start included).
// - Errors of an endpoint (a COM port error, thrown as an exception) leave
//   Start or SendStep at once; the transfer then keeps running and ends by
//   its time-out, as the window shows it.
// - Cost: O(1) amortised per received byte whatever the transfer's size;
//   the received bytes are kept once (by the judge) until the next Start.
#include <QObject>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/judge.h"

class QTimer;

namespace transfer {

using Clock = std::chrono::steady_clock;

enum class Direction {
  SerialToUsb,  // sent out of the PC's serial port, received as input reports
  UsbToSerial,  // sent as output reports, received on the PC's serial port
};

// How a transfer ended.
enum class Outcome {
  Success,    // the received bytes equal the sent ones
  Mismatch,   // the received bytes can no longer match
  BadReport,  // an input report whose count byte is impossible
  TimeOut,    // no verdict within the tick limit
  Stopped,    // ended by its owner (Stop), e.g. on a termination request
};

// "Success", "Mismatch", "BadReport", "TimeOut", "Stopped".
const char *OutcomeName(Outcome outcome);

// ---- Time-out ----------------------------------------------------------------

// A transfer gets at least `minimumTicks` ticks; a send whose nominal wire
// time (10 bits per byte at the slower of the two speeds) needs more gets
// that time plus a margin: a quarter of it for the idle gaps between pieces
// and reports, the bridge's own pacing and the clock tolerance of the two
// UARTs, and one second for the first report's latency on a busy machine.
struct TimeOutSettings {
  int minimumTicks = 100;
  std::chrono::milliseconds tick{40};
  int pcBaud = 0;      // speed of the PC's port; 0 unknown
  int bridgeBaud = 0;  // speed of the bridge's serial line; 0 unknown
  bool extendByWireTime = true;
};

// Time 10 bits per byte take at `baud` (baud > 0).
std::chrono::microseconds NominalWireTime(std::size_t bytes, int baud);
// The tick limit of a send of `bytes` bytes (at least 1).
int TimeOutTicks(std::size_t bytes, const TimeOutSettings &settings);

// ---- Endpoints -----------------------------------------------------------------

// The PC's serial port as the engine uses it. Failures throw.
class SerialEndpoint {
 public:
  virtual ~SerialEndpoint() = default;
  virtual void PurgeInput() = 0;   // discards received bytes not yet read
  virtual void PurgeOutput() = 0;  // discards bytes not yet sent
  // Writes the bytes; returns how many left (0 up to the size).
  virtual std::size_t Write(std::span<const uint8_t> bytes) = 0;
};

// The bridge's HID side as the engine uses it.
class HidEndpoint {
 public:
  virtual ~HidEndpoint() = default;
  virtual void FlushInput() = 0;  // discards queued input reports
  // Data bytes of the input reports that reached the device before its
  // reads began (while it was being opened and configured), since the last
  // FlushInput: they never reach TakeInputReport. 0 where unknown.
  virtual std::size_t EarlyDataBytes() { return 0; }
  // Writes one output report (byte 0 = report ID); false when it failed or
  // was given up on.
  virtual bool WriteReport(std::span<const uint8_t> report) = 0;
};

// Where ticks come from: started when a time-out starts, stopped when it
// ends. Starting a source that runs already must not restart its interval.
class TickSource {
 public:
  virtual ~TickSource() = default;
  virtual void Start() = 0;
  virtual void Stop() = 0;
};

// A QTimer as tick source (it is not owned; its timeout signal is for the
// owner to connect to Tick).
class TimerTickSource : public TickSource {
 public:
  explicit TimerTickSource(QTimer &timer) : timer_(timer) {}
  void Start() override;
  void Stop() override;

 private:
  QTimer &timer_;
};

// ---- Results -------------------------------------------------------------------

// Where received bytes first differ from the sent ones, placed as the judge
// places them: it accepts the received bytes anywhere inside the send, so
// they are laid against the send where they fit whole, at the leftmost
// place where the longest run of their first bytes agrees (the start of the
// send while they begin as it does, or when nothing agrees anywhere).
struct MismatchDetail {
  static constexpr std::size_t kContext = 16;  // bytes shown each side

  std::size_t offset = 0;           // 0-based in the send; its length when more arrived
  std::optional<uint8_t> expected;  // the sent byte there; none past the send
  uint8_t received = 0;             // the received byte there
  std::size_t alignment = 0;        // the send's byte the first received byte lies against
  // The bytes from contextStart on (in the send; the received ones from
  // contextStart - alignment), up to kContext before and after offset, never
  // before the first received byte.
  std::size_t contextStart = 0;
  std::string expectedAround;
  std::string receivedAround;
};

// A transfer while it runs.
struct TransferProgress {
  Direction direction = Direction::SerialToUsb;
  std::size_t bytesToSend = 0;
  std::size_t bytesSent = 0;      // bytes that left (data bytes of reports written)
  std::size_t bytesReceived = 0;  // data bytes taken since the start
  std::size_t overflowNotices = 0;
  int ticks = 0;      // ticks counted
  int tickLimit = 0;  // ticks the time-out allows
  Clock::time_point started{};
  // From the start to the first and to the last received data byte.
  std::optional<Clock::duration> firstByte;
  std::optional<Clock::duration> lastByte;
};

// A finished transfer.
struct TransferResult : TransferProgress {
  Outcome outcome = Outcome::Success;
  Clock::duration elapsed{};               // from the start to the verdict
  std::optional<MismatchDetail> mismatch;  // for Mismatch
  std::vector<uint8_t> badReport;          // the whole report, for BadReport
  // Serial-to-USB: data bytes that reached the bridge's device while it was
  // being configured, before its reads began (HidEndpoint::EarlyDataBytes
  // at the verdict); never judged.
  std::size_t bytesWhileConfiguring = 0;
};

// The first difference of received against sent, placed as the judge placed
// them; nullopt when received is a prefix of sent (or equal).
std::optional<MismatchDetail> FindMismatch(std::string_view sent, std::string_view received);

// ---- The engine ------------------------------------------------------------------

class TransferEngine : public QObject {
  Q_OBJECT

 public:
  using Now = std::function<Clock::time_point()>;

  ~TransferEngine() override;

  Direction TransferDirection() const { return progress_.direction; }

  void SetSerialEndpoint(SerialEndpoint *serial) { serial_ = serial; }
  void SetHidEndpoint(HidEndpoint *hid) { hid_ = hid; }
  void SetTickSource(TickSource *ticks) { ticks_ = ticks; }
  // For tests: the clock of the byte times (steady_clock by default).
  void SetClock(Now now);

  // Applies from the next Start.
  void SetTimeOut(const TimeOutSettings &settings) { timeOut_ = settings; }
  const TimeOutSettings &TimeOut() const { return timeOut_; }

  // Automatic comparison (on by default). Off: no transfer runs, every
  // reception is taken and told, and no verdict but a bad report is given.
  // Switching it off while a transfer runs leaves its time-out running; the
  // next data taken ends the wait for a verdict.
  void SetCompare(bool compare) { compare_ = compare; }
  bool Compare() const { return compare_; }

  // Starts a transfer of `data` (not empty), forgetting the last one:
  // serial-to-USB flushes the HID input queue, starts the time-out and
  // purges the serial port's transmit queue; USB-to-serial purges the
  // port's receive queue first (a failure there changes nothing) and then
  // starts the time-out. With comparison off no time-out starts.
  void Start(std::string data);
  // Writes the next piece or report. False when nothing more is to be
  // written: the send is complete or, serial-to-USB with comparison on, the
  // transfer ended meanwhile (the rest is not sent). Output reports are all
  // written whatever the verdict.
  bool SendStep();
  bool Sending() const { return sending_; }
  // The last piece handed to the serial port (serial-to-USB).
  std::span<const uint8_t> LastPiece() const;

  // One tick of the time-out; the last one ends the transfer in TimeOut.
  // Ignored while no time-out runs.
  void Tick();
  // Ends a running time-out at once in TimeOut, for an owner that measures
  // it on a clock of its own rather than counting ticks (all its ticks then
  // count as counted); false when no time-out runs.
  bool Expire();
  // How long the current (or last) transfer's time-out lasts: its tick
  // limit times the tick it started with.
  Clock::duration TimeOutDuration() const { return timeOutDuration_; }
  // Ends a running transfer in Stopped (a send still writing without
  // comparison counts as running); false when none ran. The reports a
  // judged transfer still had to write are dropped either way.
  bool Stop();

  // A verdict is awaited (with comparison on: the transfer runs).
  bool Awaiting() const { return awaiting_; }
  // The time-out runs.
  bool Timing() const { return timing_; }
  // Receptions are wanted (a transfer runs, or comparison is off).
  bool TakesReceptions() const { return awaiting_ || !compare_; }
  int TicksLeft() const { return ticksLeft_; }
  // For an owner that keeps its own count of the ticks left.
  void SetTicksLeft(int ticksLeft) { ticksLeft_ = ticksLeft; }
  // Counts the Starts: a send loop can tell that another send began.
  uint64_t Generation() const { return generation_; }

  const TransferProgress &Progress() const { return progress_; }
  const TransferJudge &Judge() const { return judge_; }
  // The bytes of the current (or last) send.
  const std::string &Sent() const { return judge_.Sent(); }

 signals:
  // A transfer has started: its state is set, nothing received yet (the
  // serial-to-USB purge of the port's transmit queue comes after this).
  void Started();
  void DataReceived(std::span<const uint8_t> bytes);
  void OverflowNoticed();
  void Finished(const transfer::TransferResult &result);

 protected:
  TransferEngine(Direction direction, QObject *parent);

  void TakeData(std::span<const uint8_t> bytes);
  void TakeReport(std::span<const uint8_t> report);

 private:
  void Finish(Outcome outcome, std::span<const uint8_t> badReport = {});

  SerialEndpoint *serial_ = nullptr;
  HidEndpoint *hid_ = nullptr;
  TickSource *ticks_ = nullptr;
  Now now_;
  TimeOutSettings timeOut_;
  bool compare_ = true;

  TransferJudge judge_;
  TransferProgress progress_;
  bool awaiting_ = false;
  bool timing_ = false;
  bool sending_ = false;
  bool finished_ = false;  // the current transfer has its verdict
  int ticksLeft_ = 100;
  Clock::duration timeOutDuration_{};
  uint64_t generation_ = 0;
  std::size_t sendPos_ = 0;     // next byte to write
  std::size_t nextReport_ = 0;  // next output report to write
  std::size_t pieceStart_ = 0;  // the last serial piece
  std::size_t pieceSize_ = 0;
};

// Sends out of the serial port, receives the bridge's input reports.
class SerialToUsbEngine : public TransferEngine {
 public:
  explicit SerialToUsbEngine(QObject *parent = nullptr)
      : TransferEngine(Direction::SerialToUsb, parent) {}
  // One whole input report (report ID byte first), judged by its own
  // length: data, overflow notice or bad report. Ignored while
  // TakesReceptions() is false.
  void TakeInputReport(std::span<const uint8_t> report) { TakeReport(report); }
};

// Sends output reports to the bridge, receives on the serial port.
class UsbToSerialEngine : public TransferEngine {
 public:
  explicit UsbToSerialEngine(QObject *parent = nullptr)
      : TransferEngine(Direction::UsbToSerial, parent) {}
  // Bytes read from the serial port. Ignored while TakesReceptions() is
  // false.
  void TakeSerialBytes(std::span<const uint8_t> bytes) { TakeData(bytes); }
};

}  // namespace transfer
