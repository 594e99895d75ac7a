#pragma once
// Records a run as a capture file (engine/capture.h): one USB interface per
// bridge, one RTAC serial interface per PC port, the verdict of each
// transfer as a comment on the packet that closed it and as a custom block
// holding its JSON record, and the interfaces' statistics at the end.
//
// Contract
// - Threads: every call may come from any thread (the taps are called by
//   the HID read thread and writer threads, the verdicts on the engine's
//   thread); one mutex keeps the file whole. Each call costs a copy of the
//   bytes and, now and then, one buffered write.
// - Order: packets are held back for a moment (at most kHoldNs, or
//   kHoldPackets of them) so that a verdict that comes a little after its
//   last reception still finds that packet and puts its comment there.
// - Failures only (a ring of `ringSeconds`): packets are kept in memory for
//   that long and then dropped, unless a failed transfer's verdict came
//   within that time of them, so the file holds the windows around the
//   failures and memory stays bounded by the window.
// - Taps: BridgeTap and PortTap give what a device object or a serial port
//   calls; they hold the recorder only weakly and do nothing once it is
//   closed or gone.
// - Errors: a file that cannot be written is told by Error() (with the
//   file's name and what the system said); recording goes on in memory
//   until Close.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "engine/capture.h"
#include "engine/engine.h"
#include "hid/jvhid.h"
#include "hid/reporttap.h"
#include "serial/porttap.h"

namespace capture {

struct RecorderOptions {
  std::string userAppl;  // shb_userappl: the tool and its version
  int ringSeconds = 0;   // > 0: failures only, with this much before and after
  // Nanoseconds since the epoch (the system clock by default).
  std::function<uint64_t()> now;
};

// What a capture's made-up enumeration of `device` says: IDs, release,
// report descriptor and lengths; the interrupt endpoints' interval is the
// bridge's 1 ms frame.
UsbDeviceFacts FactsOf(const TJvHidDevice &device);

// The comment a transfer's verdict leaves on the packet that closed it:
// "transfer 17 usb-to-serial: mismatch at byte 412 of 733: sent 41,
// received 42" (hex bytes; `pair` after the number when not empty).
std::string VerdictComment(uint64_t number, const std::string &pair, transfer::Direction direction,
                           transfer::Outcome outcome, size_t size, size_t received,
                           const std::optional<transfer::MismatchDetail> &mismatch,
                           const std::vector<uint8_t> &badReport);

class Recorder : public std::enable_shared_from_this<Recorder> {
 public:
  static constexpr uint64_t kHoldNs = 500'000'000;
  static constexpr size_t kHoldPackets = 4096;

  // Writes to `path` (created or emptied); null with *why.
  static std::shared_ptr<Recorder> Create(const std::string &path, RecorderOptions options,
                                          std::string *why);
  // Keeps the file in memory (Contents).
  static std::shared_ptr<Recorder> InMemory(RecorderOptions options);
  ~Recorder();
  Recorder(const Recorder &) = delete;
  Recorder &operator=(const Recorder &) = delete;

  // A bridge's USB interface, opened with its enumeration; returns the
  // interface's number. `dropped` (may be empty) counts the input reports
  // the host dropped, for the statistics at the end.
  int AddBridge(const std::string &name, const std::string &path, const UsbDeviceFacts &facts,
                std::function<uint64_t()> dropped = {});
  // A PC port's serial interface at `baud`.
  int AddSerialPort(const std::string &name, int baud);

  std::shared_ptr<hid::ReportTap> BridgeTap(int interface);
  std::shared_ptr<serial::PortTap> PortTap(int interface);

  // What the taps record (also for callers without a tap).
  void OutputReport(int interface, std::span<const uint8_t> report, int error);
  void InputReport(int interface, std::span<const uint8_t> report);
  void FeatureReport(int interface, std::span<const uint8_t> report, int error);
  void SerialChunk(int interface, bool outbound, std::span<const uint8_t> bytes, int error,
                   const serial::LineState &line);

  // A transfer's verdict: `comment` on the last reception of
  // `closingInterface` still held (-1 for a verdict no reception closed,
  // a time-out), else on a status packet of `serialInterface`; `json` as a
  // custom block. A failed one keeps the ring's window around it.
  void Verdict(int closingInterface, int serialInterface, const std::string &comment,
               const std::string &json, bool failed);

  // Writes what is held and the statistics, and closes the file; later
  // calls record nothing. The error of the file, empty when it was written.
  std::string Close();
  std::string Error() const;
  // The file so far (in memory: all of it; on disk: what is not yet written).
  Bytes Contents() const;
  // Packets recorded and packets written.
  uint64_t PacketsSeen() const;
  uint64_t PacketsWritten() const;

 private:
  struct Entry {
    uint64_t timeNs = 0;
    bool custom = false;
    bool reception = false;  // an input report, or bytes read from the port
    PacketRecord packet;
    CustomRecord block;
  };
  struct Interface {
    InterfaceInfo info;
    std::unique_ptr<UsbEncoder> usb;  // USB interfaces
    std::function<uint64_t()> dropped;
    uint64_t received = 0;
    std::optional<int> lines;  // serial: last control lines seen
    std::optional<serial::LineState::Counts> counts;
  };

  explicit Recorder(RecorderOptions options);
  uint64_t Now() const;
  void AddInterface(Interface interface);
  void Hold(Entry entry);              // mutex_ held
  void Drain(uint64_t now, bool all);  // mutex_ held
  void Emit(const Entry &entry);       // mutex_ held
  void Flush();                        // mutex_ held
  void AddPacket(int interface, uint64_t timeNs, Bytes data, uint32_t flags,
                 bool reception = false);  // mutex_ held
  uint8_t RtacLines(const Interface &i) const;

  RecorderOptions options_;
  mutable std::mutex mutex_;
  std::FILE *file_ = nullptr;
  std::string path_;
  std::string error_;
  bool closed_ = false;
  Bytes out_;  // blocks not yet written to the file
  bool inMemory_ = false;
  std::vector<Interface> interfaces_;
  std::deque<Entry> held_;
  uint64_t keepUntil_ = 0;  // ring: entries up to this time are written
  uint64_t seen_ = 0, written_ = 0, notKept_ = 0;
};

}  // namespace capture
