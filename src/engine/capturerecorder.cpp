/*
 * Turns reports, serial chunks and transfer verdicts from several threads into pcapng blocks for a
 * file or for memory. The taps forward device and port events to the recording methods, which take
 * the mutex, stamp the time and queue an entry in held_. Drain moves entries from the front of
 * that queue through Emit into out_, and Flush passes out_ on to the file. The delay in held_ lets
 * Verdict still attach a comment to an earlier packet, and in ring mode it decides what is kept.
 * An interface has to be added before its number can be recorded on, and Close drains the queue,
 * appends the statistics and ends the recording.
 */
#include "engine/capturerecorder.h"

#include <cerrno>
#include <cstring>

namespace capture {
namespace {

// Written to the file whenever this much has gathered.
constexpr size_t kWriteChunk = 256 * 1024;
// The ring never holds more packets than this, whatever its time.
constexpr size_t kRingMaxEntries = 4u << 20;

// The cast is needed because the tick of system_clock differs between standard libraries, while
// the capture counts in nanoseconds.
uint64_t SystemNow() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                   std::chrono::system_clock::now().time_since_epoch())
                                   .count());
}

// Holds the recorder weakly, so a device that keeps its tap does not keep the capture open. The
// lock in each method keeps the recorder alive for that call; if the owner lets go meanwhile, the
// recorder is closed on the tap's thread once the call has returned.
class BridgeTapImpl : public hid::ReportTap {
 public:
  BridgeTapImpl(std::weak_ptr<Recorder> r, int i) : recorder_(std::move(r)), interface_(i) {}
  void OutputReport(std::span<const uint8_t> report, int error) override {
    if (auto r = recorder_.lock()) r->OutputReport(interface_, report, error);
  }
  void FeatureReport(std::span<const uint8_t> report, int error) override {
    if (auto r = recorder_.lock()) r->FeatureReport(interface_, report, error);
  }
  void InputReport(std::span<const uint8_t> report) override {
    if (auto r = recorder_.lock()) r->InputReport(interface_, report);
  }

 private:
  std::weak_ptr<Recorder> recorder_;
  int interface_;
};

// The serial counterpart: both directions go to SerialChunk, told apart by its bool. A read
// carries error 0, since only a write can be marked as failed.
class PortTapImpl : public serial::PortTap {
 public:
  PortTapImpl(std::weak_ptr<Recorder> r, int i) : recorder_(std::move(r)), interface_(i) {}
  void Written(std::span<const uint8_t> bytes, int error, const serial::LineState &line) override {
    if (auto r = recorder_.lock()) r->SerialChunk(interface_, true, bytes, error, line);
  }
  void Read(std::span<const uint8_t> bytes, const serial::LineState &line) override {
    if (auto r = recorder_.lock()) r->SerialChunk(interface_, false, bytes, 0, line);
  }

 private:
  std::weak_ptr<Recorder> recorder_;
  int interface_;
};

// Two digits with a leading zero, so 0x0a gives "0a"; the buffer has room for them and the
// terminating null.
std::string HexByte(uint8_t b) {
  char text[4];
  std::snprintf(text, sizeof text, "%02x", b);
  return text;
}

}  // namespace

// Copies what it needs out of the device, so the recorder keeps no reference to it.
UsbDeviceFacts FactsOf(const TJvHidDevice &device) {
  UsbDeviceFacts f;
  f.vendorId = device.VendorID();
  f.productId = device.ProductID();
  f.release = device.VersionNumber();
  f.reportDescriptor = device.ReportDescriptor();
  f.usesReportIds = device.UsesReportIds();
  f.inputReportLength = device.Caps().InputReportByteLength;
  f.outputReportLength = device.Caps().OutputReportByteLength;
  f.intervalMs = 1;
  return f;
}

// Builds a common prefix and lets the outcome choose the rest. Success leaves out the size, the
// other outcomes set the received count or the position against it.
std::string VerdictComment(uint64_t number, const std::string &pair, transfer::Direction direction,
                           transfer::Outcome outcome, size_t size, size_t received,
                           const std::optional<transfer::MismatchDetail> &mismatch,
                           const std::vector<uint8_t> &badReport) {
  std::string text =
      "transfer " + std::to_string(number) + (pair.empty() ? "" : " " + pair) +
      (direction == transfer::Direction::SerialToUsb ? " serial-to-usb: " : " usb-to-serial: ");
  const std::string of = " of " + std::to_string(size);
  switch (outcome) {
    case transfer::Outcome::Success:
      return text + "success, " + std::to_string(received) + " bytes";
    case transfer::Outcome::Mismatch:
      if (!mismatch) return text + "mismatch, " + std::to_string(received) + of + " received";
      // The offset counts from 0 and the text from 1, so offset 411 reads "byte 412". Without an
      // expected byte, more arrived than was sent, or nothing was due there, and the text says
      // "nothing".
      text += "mismatch at byte " + std::to_string(mismatch->offset + 1) + of + ": sent ";
      text += mismatch->expected ? HexByte(*mismatch->expected) : std::string("nothing");
      return text + ", received " + HexByte(mismatch->received);
    case transfer::Outcome::BadReport:
      return text + "bad report, count " +
             (badReport.size() > 1 ? std::to_string(badReport[1]) : std::string("missing")) +
             ", after " + std::to_string(received) + of + " bytes";
    case transfer::Outcome::TimeOut:
      return text + "time-out, " + std::to_string(received) + of + " bytes received";
    case transfer::Outcome::Stopped:
      return text + "stopped, " + std::to_string(received) + of + " bytes received";
  }
  return text;
}

// The section header goes into out_ first, because a pcapng section has to begin with it;
// interfaces and packets are appended behind it.
Recorder::Recorder(RecorderOptions options) : options_(std::move(options)) {
  if (!options_.now) options_.now = SystemNow;
  AppendSectionHeader(out_, options_.userAppl);
}

std::shared_ptr<Recorder> Recorder::Create(const std::string &path, RecorderOptions options,
                                           std::string *why) {
  std::FILE *f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) {
    *why = "cannot write the capture " + path + ": " + std::strerror(errno);
    return nullptr;
  }
  // The constructor is private, so make_shared cannot reach it. Shared ownership is required all
  // the same, as weak_from_this gives the taps a usable pointer only when a shared_ptr owns the
  // recorder.
  std::shared_ptr<Recorder> r(new Recorder(std::move(options)));
  r->file_ = f;
  r->path_ = path;
  return r;
}

std::shared_ptr<Recorder> Recorder::InMemory(RecorderOptions options) {
  std::shared_ptr<Recorder> r(new Recorder(std::move(options)));
  r->inMemory_ = true;
  return r;
}

// Closes a recording its owner did not close; after an explicit Close this does nothing more. An
// error found here reaches nobody, so a caller that wants it has to call Close itself.
Recorder::~Recorder() { Close(); }

uint64_t Recorder::Now() const { return options_.now(); }

// Packets name their interface by the order of the interface blocks in the section, so the block
// and the vector element must be added together. The block goes straight to out_, ahead of packets
// still held, and so precedes whatever refers to it.
void Recorder::AddInterface(Interface interface) {
  AppendInterface(out_, interface.info);
  interfaces_.push_back(std::move(interface));
}

int Recorder::AddBridge(const std::string &name, const std::string &path,
                        const UsbDeviceFacts &facts, std::function<uint64_t()> dropped) {
  std::lock_guard lock(mutex_);
  Interface i;
  i.info.linkType = kLinkUsbLinuxMmapped;
  i.info.name = name;
  char ids[64];
  std::snprintf(ids, sizeof ids, "%04x:%04x", facts.vendorId, facts.productId);
  i.info.description = "bridge " + std::string(ids) + " at " + path +
                       " as the host's program sees it over hidraw (not a bus capture; the "
                       "enumeration is made up from the device's descriptors)";
  const int number = static_cast<int>(interfaces_.size());
  // Each bridge is a device of its own on bus 1, so that Wireshark keeps
  // their descriptors apart.
  i.usb = std::make_unique<UsbEncoder>(facts, 1, static_cast<uint8_t>(number % 127 + 1));
  i.dropped = std::move(dropped);
  AddInterface(std::move(i));
  // The enumeration is written at once, also in a ring: without it nothing
  // of the bridge decodes.
  const uint64_t now = Now();
  for (Bytes &p : interfaces_.back().usb->Enumeration(now)) {
    Entry e;
    e.timeNs = now;
    e.packet.interface = static_cast<uint32_t>(number);
    e.packet.timeNs = now;
    // Read before p is moved from below. A submit travels from host to device and its completion
    // comes back, whichever way the data go.
    e.packet.flags = DecodeUsbmon(p)->type == UrbType::Submit ? kOutbound : kInbound;
    e.packet.data = std::move(p);
    // Bypasses held_, so no ring can drop these packets. They count as written but not as seen,
    // and not in the interface's statistics.
    Emit(e);
  }
  Flush();
  return number;
}

int Recorder::AddSerialPort(const std::string &name, int baud) {
  std::lock_guard lock(mutex_);
  Interface i;
  i.info.linkType = kLinkRtacSerial;
  i.info.name = name;
  i.info.description = "the PC's serial port " + name + " at " + std::to_string(baud) +
                       " baud, 8N1, as the program wrote and read it";
  i.info.speed = static_cast<uint64_t>(baud > 0 ? baud : 0);
  const int number = static_cast<int>(interfaces_.size());
  AddInterface(std::move(i));
  return number;
}

std::shared_ptr<hid::ReportTap> Recorder::BridgeTap(int interface) {
  return std::make_shared<BridgeTapImpl>(weak_from_this(), interface);
}

std::shared_ptr<serial::PortTap> Recorder::PortTap(int interface) {
  return std::make_shared<PortTapImpl>(weak_from_this(), interface);
}

// The common way into the queue for reports and serial events. The caller holds the mutex and has
// checked the interface number, which is used as an index here without a further test.
void Recorder::AddPacket(int interface, uint64_t timeNs, Bytes data, uint32_t flags,
                         bool reception) {
  Entry e;
  e.reception = reception;
  e.timeNs = timeNs;
  e.packet.interface = static_cast<uint32_t>(interface);
  e.packet.timeNs = timeNs;
  e.packet.flags = flags;
  e.packet.data = std::move(data);
  // Counts packets of both directions, including those a ring drops later; Close writes this
  // number into the statistics.
  ++interfaces_[static_cast<size_t>(interface)].received;
  ++seen_;
  Hold(std::move(e));
}

void Recorder::OutputReport(int interface, std::span<const uint8_t> report, int error) {
  std::lock_guard lock(mutex_);
  if (closed_ || interface < 0 || static_cast<size_t>(interface) >= interfaces_.size()) return;
  Interface &i = interfaces_[static_cast<size_t>(interface)];
  if (!i.usb) return;
  // The time is taken under the lock, so threads queue their packets in the order in which they
  // read the clock.
  const uint64_t now = Now();
  std::vector<Bytes> packets = i.usb->OutputReport(now, report, error);
  // The encoder returns the submit and its completion, in this order. Both get the same time,
  // because the tap reports the event once, with its result already known.
  AddPacket(interface, now, std::move(packets[0]), kOutbound);
  AddPacket(interface, now, std::move(packets[1]), kInbound);
}

void Recorder::InputReport(int interface, std::span<const uint8_t> report) {
  std::lock_guard lock(mutex_);
  if (closed_ || interface < 0 || static_cast<size_t>(interface) >= interfaces_.size()) return;
  Interface &i = interfaces_[static_cast<size_t>(interface)];
  if (!i.usb) return;
  const uint64_t now = Now();
  // Marked as a reception, which makes this packet one that Verdict may choose for its comment.
  // The completions of output and feature reports are inbound too, but are not marked.
  AddPacket(interface, now, i.usb->InputReport(now, report), kInbound, true);
}

void Recorder::FeatureReport(int interface, std::span<const uint8_t> report, int error) {
  std::lock_guard lock(mutex_);
  if (closed_ || interface < 0 || static_cast<size_t>(interface) >= interfaces_.size()) return;
  Interface &i = interfaces_[static_cast<size_t>(interface)];
  if (!i.usb) return;
  const uint64_t now = Now();
  std::vector<Bytes> packets = i.usb->FeatureReport(now, report, error);
  AddPacket(interface, now, std::move(packets[0]), kOutbound);
  AddPacket(interface, now, std::move(packets[1]), kInbound);
}

// Keeps the six bits the RTAC header defines, so 0x113 becomes 0x13. Before the port has told its
// lines, the result is 0.
uint8_t Recorder::RtacLines(const Interface &i) const {
  return static_cast<uint8_t>(i.lines.value_or(0) & 0x3F);
}

// Records up to three things from one call, in this order: a change of the control lines, line
// errors since the last call, then the bytes. The lines are updated first so that the later
// headers carry the new state.
void Recorder::SerialChunk(int interface, bool outbound, std::span<const uint8_t> bytes, int error,
                           const serial::LineState &line) {
  std::lock_guard lock(mutex_);
  if (closed_ || interface < 0 || static_cast<size_t>(interface) >= interfaces_.size()) return;
  Interface &i = interfaces_[static_cast<size_t>(interface)];
  if (i.usb) return;
  const uint64_t now = Now();
  if (line.modemLines && line.modemLines != i.lines) {
    // The first state seen is only a starting point and gives no packet, as nothing is known to
    // have changed.
    const bool first = !i.lines;
    i.lines = line.modemLines;
    if (!first)
      AddPacket(interface, now, EncodeRtac(now, RtacEvent::StatusChange, RtacLines(i)), 0);
  }
  if (line.counts) {
    // The counts are running totals, so the first set serves as the base for later differences. A
    // rise gives one packet whatever its size: framing errors going from 2 to 5 yield a single
    // FramingError. A total that falls yields nothing.
    if (i.counts) {
      const serial::LineState::Counts &was = *i.counts, &is = *line.counts;
      const std::pair<int, RtacEvent> deltas[] = {
          {is.frame - was.frame, RtacEvent::FramingError},
          {is.parity - was.parity, RtacEvent::ParityError},
          {is.brk - was.brk, RtacEvent::Break},
          {(is.overrun - was.overrun) + (is.bufferOverrun - was.bufferOverrun),
           RtacEvent::Overflow},
      };
      for (const auto &[delta, event] : deltas) {
        if (delta > 0) AddPacket(interface, now, EncodeRtac(now, event, RtacLines(i)), kInbound);
      }
    }
    i.counts = line.counts;
  }
  // An empty chunk ends here, after its lines and counts have been taken into account.
  if (bytes.empty()) return;
  const RtacEvent event = outbound ? RtacEvent::DataTxStart : RtacEvent::DataRxStart;
  AddPacket(interface, now, EncodeRtac(now, event, RtacLines(i), bytes),
            outbound ? kOutbound : kInbound, !outbound);
  // held_.back() is the data packet just added: Hold drains against that packet's own time, so it
  // cannot have left the queue yet.
  if (error != 0) {
    // A write the system refused: the bytes above did not leave.
    held_.back().packet.comments.push_back("write failed: " + std::string(std::strerror(error)));
  }
}

// Looks for a packet to carry the comment, then queues the JSON record, then extends the ring's
// window. An empty comment or an empty json skips its part.
void Recorder::Verdict(int closingInterface, int serialInterface, const std::string &comment,
                       const std::string &json, bool failed) {
  std::lock_guard lock(mutex_);
  if (closed_) return;
  const uint64_t now = Now();
  bool placed = false;
  // Searches from the newest entry back, so the comment lands on the latest reception of that
  // interface. An interface of -1 matches no entry and leads to the status packet below, as does a
  // reception that has already been drained.
  for (auto it = held_.rbegin(); it != held_.rend() && !comment.empty(); ++it) {
    if (it->reception && static_cast<int>(it->packet.interface) == closingInterface) {
      it->packet.comments.push_back(comment);
      placed = true;
      break;
    }
  }
  if (!placed && !comment.empty() && serialInterface >= 0 &&
      static_cast<size_t>(serialInterface) < interfaces_.size()) {
    AddPacket(serialInterface, now,
              EncodeRtac(now, RtacEvent::StatusChange,
                         RtacLines(interfaces_[static_cast<size_t>(serialInterface)])),
              0);
    held_.back().packet.comments.push_back(comment);
  }
  if (!json.empty()) {
    Entry e;
    e.timeNs = now;
    e.custom = true;
    e.block.data.assign(json.begin(), json.end());
    // Spaces, not the block's zero padding: Wireshark shows the padding as
    // data, and JSON ends in white space as well as without.
    while (e.block.data.size() % 4 != 0) e.block.data.push_back(' ');
    Hold(std::move(e));
  }
  // Comes after Hold, whose Drain has by then removed entries older than the window; with
  // keepUntil_ raised earlier, those would be written too. With a ring of 10 s and a failure at
  // 100 s, keepUntil_ becomes 110 s, so what is still held from 90 s on and what follows up to 110
  // s is written. The max keeps an earlier, longer window from being cut short.
  if (failed && options_.ringSeconds > 0) {
    keepUntil_ =
        std::max(keepUntil_, now + static_cast<uint64_t>(options_.ringSeconds) * 1000000000u);
  }
}

void Recorder::Hold(Entry entry) {
  held_.push_back(std::move(entry));
  // The entry has been moved from, so its time is read from the queue. Draining happens only here
  // and in Close, not on a timer, so after the last event packets stay held until one of them
  // runs.
  Drain(held_.back().timeNs, false);
}

// Takes entries from the front until the rest are within the limits, or until none are left when
// `all` is set. The comparisons are strict: with a ring of 5 s, an entry from 10 s stays while the
// newest is at 15 s and leaves after that.
void Recorder::Drain(uint64_t now, bool all) {
  if (options_.ringSeconds > 0) {
    const uint64_t window = static_cast<uint64_t>(options_.ringSeconds) * 1000000000u;
    while (!held_.empty() &&
           (all || held_.front().timeNs + window < now || held_.size() > kRingMaxEntries)) {
      // Whatever a failure's window covers is written; what it does not is
      // dropped (at the end, the ring after the last window).
      if (held_.front().timeNs <= keepUntil_) {
        Emit(held_.front());
      } else if (!held_.front().custom) {
        ++notKept_;
      }
      held_.pop_front();
    }
  } else {
    // Without a ring every entry is written, and the wait only gives a verdict time to arrive.
    while (!held_.empty() &&
           (all || held_.size() > kHoldPackets || held_.front().timeNs + kHoldNs < now)) {
      Emit(held_.front());
      held_.pop_front();
    }
  }
  if (out_.size() >= kWriteChunk) Flush();
}

// Only packets count as written; the JSON blocks do not.
void Recorder::Emit(const Entry &entry) {
  if (entry.custom) {
    AppendCustom(out_, entry.block);
  } else {
    AppendPacket(out_, entry.packet);
    ++written_;
  }
}

// In memory mode out_ is itself the result and must not be cleared, hence the early return.
void Recorder::Flush() {
  if (inMemory_ || file_ == nullptr || out_.empty()) return;
  // After a first failure nothing more is written, so the file gets no gap followed by later
  // blocks, and the first message is kept. The buffer is still emptied, which keeps it from
  // growing.
  if (error_.empty() && std::fwrite(out_.data(), 1, out_.size(), file_) != out_.size()) {
    error_ = "cannot write the capture " + path_ + ": " + std::strerror(errno);
  }
  out_.clear();
}

// Drains first, so that the statistics follow the last packet. A second call returns the same
// error and writes nothing.
std::string Recorder::Close() {
  std::lock_guard lock(mutex_);
  if (closed_) return error_;
  Drain(Now(), true);
  const uint64_t now = Now();
  for (size_t k = 0; k < interfaces_.size(); ++k) {
    StatisticsRecord s;
    s.interface = static_cast<uint32_t>(k);
    s.timeNs = now;
    s.received = interfaces_[k].received;
    // Called with the mutex held, so this function must not call back into the recorder, or it
    // would deadlock. The same goes for the clock in the options.
    s.dropped = interfaces_[k].dropped ? interfaces_[k].dropped() : 0;
    AppendStatistics(out_, s);
  }
  closed_ = true;
  Flush();
  if (file_ != nullptr) {
    // Writes are buffered by the C library, so a full disk may show only when the file is closed.
    // An earlier error takes precedence.
    if (std::fclose(file_) != 0 && error_.empty())
      error_ = "cannot write the capture " + path_ + ": " + std::strerror(errno);
    file_ = nullptr;
  }
  return error_;
}

std::string Recorder::Error() const {
  std::lock_guard lock(mutex_);
  return error_;
}

// Returns a copy, as other threads may extend or clear out_ once the lock is released.
Bytes Recorder::Contents() const {
  std::lock_guard lock(mutex_);
  return out_;
}

uint64_t Recorder::PacketsSeen() const {
  std::lock_guard lock(mutex_);
  return seen_;
}

// Can exceed PacketsSeen, because the enumeration is counted here alone; with packets still held
// or dropped by a ring it can be lower.
uint64_t Recorder::PacketsWritten() const {
  std::lock_guard lock(mutex_);
  return written_;
}

}  // namespace capture
