#include "engine/capture.h"

#include <algorithm>
#include <limits>

namespace capture {
namespace {

constexpr uint32_t kSectionHeader = 0x0A0D0D0A;
constexpr uint32_t kInterfaceDescription = 1;
constexpr uint32_t kInterfaceStatistics = 5;
constexpr uint32_t kEnhancedPacket = 6;
constexpr uint32_t kCustomCopyable = 0x00000BAD;
constexpr uint32_t kCustomLocal = 0x40000BAD;
constexpr uint32_t kByteOrderMagic = 0x1A2B3C4D;

constexpr uint16_t kOptEnd = 0;
constexpr uint16_t kOptComment = 1;
constexpr uint16_t kShbHardware = 2;
constexpr uint16_t kShbOs = 3;
constexpr uint16_t kShbUserAppl = 4;
constexpr uint16_t kIfName = 2;
constexpr uint16_t kIfDescription = 3;
constexpr uint16_t kIfSpeed = 8;
constexpr uint16_t kIfTsresol = 9;
constexpr uint16_t kEpbFlags = 2;
constexpr uint16_t kIsbIfRecv = 4;
constexpr uint16_t kIsbIfDrop = 5;

// A block is refused beyond this: no capture of ours comes near it, and a
// damaged length must not make the reader take the rest of the file.
constexpr uint32_t kMaxBlock = 16u << 20;

void Put16(Bytes &out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v));
  out.push_back(static_cast<uint8_t>(v >> 8));
}
void Put32(Bytes &out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
void Put64(Bytes &out, uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
void Pad(Bytes &out) {
  while (out.size() % 4 != 0) out.push_back(0);
}
void PutOption(Bytes &out, uint16_t code, std::span<const uint8_t> value) {
  Put16(out, code);
  // An option holds at most 65535 bytes; a longer value is cut there.
  const size_t n = std::min<size_t>(value.size(), 0xFFFF);
  Put16(out, static_cast<uint16_t>(n));
  out.insert(out.end(), value.begin(), value.begin() + static_cast<std::ptrdiff_t>(n));
  Pad(out);
}
void PutOption(Bytes &out, uint16_t code, std::string_view text) {
  if (text.empty()) return;
  PutOption(out, code, {reinterpret_cast<const uint8_t *>(text.data()), text.size()});
}
void PutOption64(Bytes &out, uint16_t code, uint64_t v) {
  Bytes value;
  Put64(value, v);
  PutOption(out, code, value);
}

// Opens a block in `out` at its current end; Close writes both lengths.
size_t OpenBlock(Bytes &out, uint32_t type) {
  const size_t start = out.size();
  Put32(out, type);
  Put32(out, 0);
  return start;
}
void CloseBlock(Bytes &out, size_t start, bool options) {
  if (options) {
    Put16(out, kOptEnd);
    Put16(out, 0);
  }
  Pad(out);
  const uint32_t total = static_cast<uint32_t>(out.size() - start + 4);
  Put32(out, total);
  for (int i = 0; i < 4; ++i)
    out[start + 4 + static_cast<size_t>(i)] = static_cast<uint8_t>(total >> (8 * i));
}

class Cursor {
 public:
  explicit Cursor(std::span<const uint8_t> bytes) : bytes_(bytes) {}
  size_t Left() const { return bytes_.size() - pos_; }
  size_t Pos() const { return pos_; }
  bool Take(size_t n, std::span<const uint8_t> *out) {
    if (Left() < n) return false;
    *out = bytes_.subspan(pos_, n);
    pos_ += n;
    return true;
  }
  bool U16(uint16_t *v) {
    std::span<const uint8_t> s;
    if (!Take(2, &s)) return false;
    *v = static_cast<uint16_t>(s[0] | s[1] << 8);
    return true;
  }
  bool U32(uint32_t *v) {
    std::span<const uint8_t> s;
    if (!Take(4, &s)) return false;
    *v = static_cast<uint32_t>(s[0]) | static_cast<uint32_t>(s[1]) << 8 |
         static_cast<uint32_t>(s[2]) << 16 | static_cast<uint32_t>(s[3]) << 24;
    return true;
  }
  bool Skip(size_t n) {
    std::span<const uint8_t> s;
    return Take(n, &s);
  }

 private:
  std::span<const uint8_t> bytes_;
  size_t pos_ = 0;
};

uint64_t Le64(std::span<const uint8_t> s) {
  uint64_t v = 0;
  for (size_t i = 0; i < 8 && i < s.size(); ++i) v |= static_cast<uint64_t>(s[i]) << (8 * i);
  return v;
}

std::string Text(std::span<const uint8_t> s) { return {s.begin(), s.end()}; }

struct Option {
  uint16_t code;
  std::span<const uint8_t> value;
};

// The options of a block body; false when they run past the body.
bool ReadOptions(Cursor &c, std::vector<Option> *options) {
  while (c.Left() >= 4) {
    uint16_t code = 0, length = 0;
    c.U16(&code);
    c.U16(&length);
    if (code == kOptEnd) return true;
    std::span<const uint8_t> value;
    if (!c.Take(length, &value)) return false;
    options->push_back({code, value});
    if (!c.Skip((4 - length % 4) % 4)) return false;
  }
  return c.Left() == 0;
}

// Nanoseconds from a timestamp in units of the interface's resolution.
uint64_t ToNs(uint64_t ts, uint8_t tsresol) {
  const bool binary = (tsresol & 0x80) != 0;
  const int exponent = tsresol & 0x7F;
  if (binary) {
    if (exponent >= 64) return 0;
    const long double seconds =
        static_cast<long double>(ts) / static_cast<long double>(1ull << exponent);
    // A time past what nanoseconds hold (year 2554) stays at the end.
    const long double ns = seconds * 1e9L;
    constexpr auto kLast = std::numeric_limits<uint64_t>::max();
    return ns >= static_cast<long double>(kLast) ? kLast : static_cast<uint64_t>(ns);
  }
  uint64_t v = ts;
  for (int e = exponent; e < 9; ++e) {
    if (v > std::numeric_limits<uint64_t>::max() / 10) return std::numeric_limits<uint64_t>::max();
    v *= 10;
  }
  for (int e = 9; e < exponent; ++e) v /= 10;
  return v;
}

void PutLe(uint8_t *p, uint64_t v, int n) {
  for (int i = 0; i < n; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
uint64_t GetLe(const uint8_t *p, int n) {
  uint64_t v = 0;
  for (int i = 0; i < n; ++i) v |= static_cast<uint64_t>(p[i]) << (8 * i);
  return v;
}

}  // namespace

void AppendSectionHeader(Bytes &out, std::string_view userAppl, std::string_view hardware,
                         std::string_view os) {
  const size_t start = OpenBlock(out, kSectionHeader);
  Put32(out, kByteOrderMagic);
  Put16(out, 1);
  Put16(out, 0);
  Put64(out, ~uint64_t{0});  // section length not given
  PutOption(out, kShbHardware, hardware);
  PutOption(out, kShbOs, os);
  PutOption(out, kShbUserAppl, userAppl);
  CloseBlock(out, start, true);
}

void AppendInterface(Bytes &out, const InterfaceInfo &info) {
  const size_t start = OpenBlock(out, kInterfaceDescription);
  Put16(out, info.linkType);
  Put16(out, 0);
  Put32(out, info.snapLength);
  PutOption(out, kIfName, info.name);
  PutOption(out, kIfDescription, info.description);
  if (info.speed != 0) PutOption64(out, kIfSpeed, info.speed);
  const uint8_t tsresol = info.tsresol;
  PutOption(out, kIfTsresol, std::span<const uint8_t>(&tsresol, 1));
  CloseBlock(out, start, true);
}

void AppendPacket(Bytes &out, const PacketRecord &packet) {
  const size_t start = OpenBlock(out, kEnhancedPacket);
  Put32(out, packet.interface);
  Put32(out, static_cast<uint32_t>(packet.timeNs >> 32));
  Put32(out, static_cast<uint32_t>(packet.timeNs));
  Put32(out, static_cast<uint32_t>(packet.data.size()));
  Put32(out, packet.originalLength != 0 ? packet.originalLength
                                        : static_cast<uint32_t>(packet.data.size()));
  out.insert(out.end(), packet.data.begin(), packet.data.end());
  Pad(out);
  const bool options = packet.flags != 0 || !packet.comments.empty();
  for (const std::string &comment : packet.comments) {
    PutOption(out, kOptComment,
              {reinterpret_cast<const uint8_t *>(comment.data()), comment.size()});
  }
  if (packet.flags != 0) {
    Bytes flags;
    Put32(flags, packet.flags);
    PutOption(out, kEpbFlags, flags);
  }
  CloseBlock(out, start, options);
}

void AppendCustom(Bytes &out, const CustomRecord &custom) {
  const size_t start = OpenBlock(out, custom.copyable ? kCustomCopyable : kCustomLocal);
  Put32(out, custom.pen);
  out.insert(out.end(), custom.data.begin(), custom.data.end());
  // The data's own length is not recorded: padding is stripped again by
  // ReadFile only when it is zero bytes, which is why JSON (never ending in
  // a zero byte) is what the capture keeps here.
  CloseBlock(out, start, false);
}

void AppendStatistics(Bytes &out, const StatisticsRecord &statistics) {
  const size_t start = OpenBlock(out, kInterfaceStatistics);
  Put32(out, statistics.interface);
  Put32(out, static_cast<uint32_t>(statistics.timeNs >> 32));
  Put32(out, static_cast<uint32_t>(statistics.timeNs));
  if (statistics.received) PutOption64(out, kIsbIfRecv, *statistics.received);
  if (statistics.dropped) PutOption64(out, kIsbIfDrop, *statistics.dropped);
  CloseBlock(out, start, true);
}

File ReadFile(std::span<const uint8_t> bytes) {
  File file;
  Cursor c(bytes);
  size_t sectionBase = 0;  // interfaces of earlier sections
  bool inSection = false;
  auto fail = [&](size_t offset, const std::string &what) {
    file.error = "damaged capture at byte " + std::to_string(offset) + ": " + what;
    return file;
  };
  while (c.Left() > 0) {
    const size_t offset = c.Pos();
    uint32_t type = 0, length = 0;
    if (!c.U32(&type) || !c.U32(&length)) return fail(offset, "a block header is cut off");
    if (type == kSectionHeader && c.Left() >= 4) {
      std::span<const uint8_t> magic;
      c.Take(4, &magic);
      if (Le64(magic) == 0x4D3C2B1A) return fail(offset, "big-endian sections are not read");
      if (Le64(magic) != kByteOrderMagic) return fail(offset, "no pcapng byte-order magic");
      c = Cursor(bytes);
      c.Skip(offset + 8);
    }
    if (length < 12 || length % 4 != 0 || length > kMaxBlock)
      return fail(offset, "block length " + std::to_string(length) + " is impossible");
    std::span<const uint8_t> body;
    if (!c.Take(length - 12, &body)) return fail(offset, "the block runs past the end of the file");
    uint32_t trailer = 0;
    if (!c.U32(&trailer) || trailer != length)
      return fail(offset, "the block's closing length differs from its opening one");
    if (!inSection && type != kSectionHeader)
      return fail(offset, "the file does not begin with a section header");
    Cursor b(body);
    std::vector<Option> options;
    switch (type) {
      case kSectionHeader: {
        uint16_t major = 0, minor = 0;
        if (!b.Skip(4) || !b.U16(&major) || !b.U16(&minor) || !b.Skip(8))
          return fail(offset, "the section header is cut off");
        if (major != 1)
          return fail(offset, "pcapng version " + std::to_string(major) + " is not read");
        if (!ReadOptions(b, &options))
          return fail(offset, "the section header's options are damaged");
        for (const Option &o : options) {
          if (o.code == kShbUserAppl && file.userAppl.empty()) file.userAppl = Text(o.value);
        }
        sectionBase = file.interfaces.size();
        inSection = true;
        break;
      }
      case kInterfaceDescription: {
        InterfaceInfo info;
        uint16_t reserved = 0;
        if (!b.U16(&info.linkType) || !b.U16(&reserved) || !b.U32(&info.snapLength))
          return fail(offset, "the interface description is cut off");
        if (!ReadOptions(b, &options)) return fail(offset, "the interface's options are damaged");
        info.tsresol = 6;
        for (const Option &o : options) {
          if (o.code == kIfName) info.name = Text(o.value);
          if (o.code == kIfDescription) info.description = Text(o.value);
          if (o.code == kIfSpeed && o.value.size() == 8) info.speed = Le64(o.value);
          if (o.code == kIfTsresol && o.value.size() == 1) info.tsresol = o.value[0];
        }
        file.interfaces.push_back(std::move(info));
        break;
      }
      case kEnhancedPacket: {
        PacketRecord p;
        uint32_t high = 0, low = 0, captured = 0;
        if (!b.U32(&p.interface) || !b.U32(&high) || !b.U32(&low) || !b.U32(&captured) ||
            !b.U32(&p.originalLength))
          return fail(offset, "the packet block is cut off");
        std::span<const uint8_t> data;
        if (!b.Take(captured, &data) || !b.Skip((4 - captured % 4) % 4))
          return fail(offset, "the packet's data run past its block");
        if (!ReadOptions(b, &options)) return fail(offset, "the packet's options are damaged");
        const size_t iface = sectionBase + p.interface;
        if (iface >= file.interfaces.size())
          return fail(offset, "the packet names interface " + std::to_string(p.interface) +
                                  ", which the section does not describe");
        p.interface = static_cast<uint32_t>(iface);
        p.timeNs = ToNs(static_cast<uint64_t>(high) << 32 | low, file.interfaces[iface].tsresol);
        p.data.assign(data.begin(), data.end());
        // A packet is never shorter than what was captured of it; a writer
        // that put less (0, say) meant the captured length.
        p.originalLength = std::max(p.originalLength, captured);
        for (const Option &o : options) {
          if (o.code == kOptComment) p.comments.push_back(Text(o.value));
          if (o.code == kEpbFlags && o.value.size() == 4)
            p.flags = static_cast<uint32_t>(GetLe(o.value.data(), 4));
        }
        file.order.push_back({Block::Kind::Packet, file.packets.size()});
        file.packets.push_back(std::move(p));
        break;
      }
      case kCustomCopyable:
      case kCustomLocal: {
        CustomRecord r;
        r.copyable = type == kCustomCopyable;
        if (!b.U32(&r.pen)) return fail(offset, "the custom block is cut off");
        std::span<const uint8_t> data;
        b.Take(b.Left(), &data);
        r.data.assign(data.begin(), data.end());
        while (!r.data.empty() && r.data.back() == 0) r.data.pop_back();
        file.order.push_back({Block::Kind::Custom, file.customs.size()});
        file.customs.push_back(std::move(r));
        break;
      }
      case kInterfaceStatistics: {
        StatisticsRecord s;
        uint32_t high = 0, low = 0;
        if (!b.U32(&s.interface) || !b.U32(&high) || !b.U32(&low))
          return fail(offset, "the statistics block is cut off");
        if (!ReadOptions(b, &options)) return fail(offset, "the statistics' options are damaged");
        const size_t iface = sectionBase + s.interface;
        if (iface >= file.interfaces.size())
          return fail(offset, "the statistics name an interface the section does not describe");
        s.interface = static_cast<uint32_t>(iface);
        s.timeNs = ToNs(static_cast<uint64_t>(high) << 32 | low, file.interfaces[iface].tsresol);
        for (const Option &o : options) {
          if (o.code == kIsbIfRecv && o.value.size() == 8) s.received = Le64(o.value);
          if (o.code == kIsbIfDrop && o.value.size() == 8) s.dropped = Le64(o.value);
        }
        file.order.push_back({Block::Kind::Statistics, file.statistics.size()});
        file.statistics.push_back(std::move(s));
        break;
      }
      default:
        break;  // blocks of other kinds are not ours to read
    }
  }
  if (!inSection) file.error = "not a pcapng capture: the file is empty";
  return file;
}

// ---- usbmon ---------------------------------------------------------------------

Bytes EncodeUsbmon(UsbmonHeader h, std::span<const uint8_t> data) {
  h.captured = static_cast<uint32_t>(data.size());
  Bytes out(UsbmonHeader::kSize + data.size());
  uint8_t *p = out.data();
  PutLe(p + 0, h.id, 8);
  p[8] = static_cast<uint8_t>(h.type);
  p[9] = static_cast<uint8_t>(h.transfer);
  p[10] = h.endpoint;
  p[11] = h.device;
  PutLe(p + 12, h.bus, 2);
  p[14] = h.flagSetup;
  p[15] = h.flagData;
  PutLe(p + 16, static_cast<uint64_t>(h.seconds), 8);
  PutLe(p + 24, static_cast<uint32_t>(h.microseconds), 4);
  PutLe(p + 28, static_cast<uint32_t>(h.status), 4);
  PutLe(p + 32, h.length, 4);
  PutLe(p + 36, h.captured, 4);
  std::copy(h.setup.begin(), h.setup.end(), p + 40);
  PutLe(p + 48, static_cast<uint32_t>(h.interval), 4);
  PutLe(p + 52, static_cast<uint32_t>(h.startFrame), 4);
  PutLe(p + 56, h.transferFlags, 4);
  PutLe(p + 60, h.isoDescriptors, 4);
  std::copy(data.begin(), data.end(), p + UsbmonHeader::kSize);
  return out;
}

std::optional<UsbmonHeader> DecodeUsbmon(std::span<const uint8_t> packet,
                                         std::span<const uint8_t> *data) {
  if (packet.size() < UsbmonHeader::kSize) return std::nullopt;
  const uint8_t *p = packet.data();
  UsbmonHeader h;
  h.id = GetLe(p, 8);
  h.type = static_cast<UrbType>(p[8]);
  h.transfer = static_cast<Transfer>(p[9]);
  h.endpoint = p[10];
  h.device = p[11];
  h.bus = static_cast<uint16_t>(GetLe(p + 12, 2));
  h.flagSetup = p[14];
  h.flagData = p[15];
  h.seconds = static_cast<int64_t>(GetLe(p + 16, 8));
  h.microseconds = static_cast<int32_t>(GetLe(p + 24, 4));
  h.status = static_cast<int32_t>(GetLe(p + 28, 4));
  h.length = static_cast<uint32_t>(GetLe(p + 32, 4));
  h.captured = static_cast<uint32_t>(GetLe(p + 36, 4));
  std::copy(p + 40, p + 48, h.setup.begin());
  h.interval = static_cast<int32_t>(GetLe(p + 48, 4));
  h.startFrame = static_cast<int32_t>(GetLe(p + 52, 4));
  h.transferFlags = static_cast<uint32_t>(GetLe(p + 56, 4));
  h.isoDescriptors = static_cast<uint32_t>(GetLe(p + 60, 4));
  if (data) {
    const size_t n = std::min<size_t>(h.captured, packet.size() - UsbmonHeader::kSize);
    *data = packet.subspan(UsbmonHeader::kSize, n);
  }
  return h;
}

std::array<uint8_t, 8> Setup(uint8_t requestType, uint8_t request, uint16_t value, uint16_t index,
                             uint16_t length) {
  return {requestType,
          request,
          static_cast<uint8_t>(value),
          static_cast<uint8_t>(value >> 8),
          static_cast<uint8_t>(index),
          static_cast<uint8_t>(index >> 8),
          static_cast<uint8_t>(length),
          static_cast<uint8_t>(length >> 8)};
}

UsbEncoder::UsbEncoder(UsbDeviceFacts facts, uint16_t bus, uint8_t device)
    : facts_(std::move(facts)), bus_(bus), device_(device) {}

UsbmonHeader UsbEncoder::Header(uint64_t timeNs, UrbType type, Transfer transfer,
                                uint8_t endpoint) {
  UsbmonHeader h;
  h.type = type;
  h.transfer = transfer;
  h.endpoint = endpoint;
  h.device = device_;
  h.bus = bus_;
  h.seconds = static_cast<int64_t>(timeNs / 1000000000u);
  h.microseconds = static_cast<int32_t>(timeNs % 1000000000u / 1000u);
  if (transfer == Transfer::Interrupt) h.interval = facts_.intervalMs;
  return h;
}

std::span<const uint8_t> UsbEncoder::OnWire(std::span<const uint8_t> report) const {
  if (!facts_.usesReportIds && !report.empty()) return report.subspan(1);
  return report;
}

Bytes UsbEncoder::DeviceDescriptor() const {
  return {18,
          1,
          0x00,
          0x02,
          0,
          0,
          0,
          64,
          static_cast<uint8_t>(facts_.vendorId),
          static_cast<uint8_t>(facts_.vendorId >> 8),
          static_cast<uint8_t>(facts_.productId),
          static_cast<uint8_t>(facts_.productId >> 8),
          static_cast<uint8_t>(facts_.release),
          static_cast<uint8_t>(facts_.release >> 8),
          0,
          0,
          0,
          1};
}

Bytes UsbEncoder::ConfigurationDescriptor() const {
  const uint16_t total = 9 + 9 + 9 + 7 + 7;
  const size_t reportLength = facts_.reportDescriptor.size();
  auto packetSize = [&](uint16_t hidLength) {
    const size_t n = facts_.usesReportIds ? hidLength : (hidLength > 0 ? hidLength - 1u : 0u);
    return static_cast<uint16_t>(std::clamp<size_t>(n, 1, 64));
  };
  const uint16_t inSize = packetSize(facts_.inputReportLength);
  const uint16_t outSize = packetSize(facts_.outputReportLength);
  const uint8_t interval = static_cast<uint8_t>(std::clamp(facts_.intervalMs, 1, 255));
  return {// configuration
          9, 2, static_cast<uint8_t>(total), static_cast<uint8_t>(total >> 8), 1, 1, 0, 0x80, 50,
          // interface 0: HID, two interrupt endpoints
          9, 4, 0, 0, 2, 3, 0, 0, 0,
          // HID descriptor: version 1.11, one report descriptor
          9, 0x21, 0x11, 0x01, 0, 1, 0x22, static_cast<uint8_t>(reportLength),
          static_cast<uint8_t>(reportLength >> 8),
          // endpoints
          7, 5, kInEndpoint, 3, static_cast<uint8_t>(inSize), static_cast<uint8_t>(inSize >> 8),
          interval, 7, 5, kOutEndpoint, 3, static_cast<uint8_t>(outSize),
          static_cast<uint8_t>(outSize >> 8), interval};
}

std::vector<Bytes> UsbEncoder::ControlIn(uint64_t timeNs, std::array<uint8_t, 8> setup,
                                         const Bytes &reply) {
  UsbmonHeader submit = Header(timeNs, UrbType::Submit, Transfer::Control, 0x80);
  submit.id = nextUrb_++;
  submit.flagSetup = 0;
  submit.flagData = '<';
  submit.status = -115;  // -EINPROGRESS, as usbmon shows a pending URB
  submit.length = static_cast<uint32_t>(setup[6] | setup[7] << 8);
  submit.setup = setup;
  UsbmonHeader complete = Header(timeNs, UrbType::Complete, Transfer::Control, 0x80);
  complete.id = submit.id;
  complete.flagData = 0;
  complete.length = static_cast<uint32_t>(reply.size());
  return {EncodeUsbmon(submit), EncodeUsbmon(complete, reply)};
}

std::vector<Bytes> UsbEncoder::Enumeration(uint64_t timeNs) {
  std::vector<Bytes> out;
  const Bytes device = DeviceDescriptor();
  const Bytes configuration = ConfigurationDescriptor();
  for (auto &&p : ControlIn(timeNs, Setup(0x80, 6, 0x0100, 0, 18), device)) out.push_back(p);
  for (auto &&p :
       ControlIn(timeNs, Setup(0x80, 6, 0x0200, 0, static_cast<uint16_t>(configuration.size())),
                 configuration))
    out.push_back(p);
  for (auto &&p : ControlIn(
           timeNs, Setup(0x81, 6, 0x2200, 0, static_cast<uint16_t>(facts_.reportDescriptor.size())),
           facts_.reportDescriptor))
    out.push_back(p);
  return out;
}

std::vector<Bytes> UsbEncoder::OutputReport(uint64_t timeNs, std::span<const uint8_t> report,
                                            int error) {
  const std::span<const uint8_t> wire = OnWire(report);
  UsbmonHeader submit = Header(timeNs, UrbType::Submit, Transfer::Interrupt, kOutEndpoint);
  submit.id = nextUrb_++;
  submit.flagData = 0;
  submit.status = -115;
  submit.length = static_cast<uint32_t>(wire.size());
  UsbmonHeader complete = Header(timeNs, UrbType::Complete, Transfer::Interrupt, kOutEndpoint);
  complete.id = submit.id;
  complete.flagData = '>';
  complete.status = -error;
  complete.length = error == 0 ? static_cast<uint32_t>(wire.size()) : 0;
  return {EncodeUsbmon(submit, wire), EncodeUsbmon(complete)};
}

Bytes UsbEncoder::InputReport(uint64_t timeNs, std::span<const uint8_t> report) {
  const std::span<const uint8_t> wire = OnWire(report);
  UsbmonHeader complete = Header(timeNs, UrbType::Complete, Transfer::Interrupt, kInEndpoint);
  complete.id = nextUrb_++;
  complete.flagData = 0;
  complete.length = static_cast<uint32_t>(wire.size());
  return EncodeUsbmon(complete, wire);
}

std::vector<Bytes> UsbEncoder::FeatureReport(uint64_t timeNs, std::span<const uint8_t> report,
                                             int error) {
  const std::span<const uint8_t> wire = OnWire(report);
  const uint8_t reportId = report.empty() ? 0 : report[0];
  UsbmonHeader submit = Header(timeNs, UrbType::Submit, Transfer::Control, 0x00);
  submit.id = nextUrb_++;
  submit.flagSetup = 0;
  submit.flagData = 0;
  submit.status = -115;
  submit.length = static_cast<uint32_t>(wire.size());
  // SET_REPORT, report type Feature (3) in the high byte, interface 0.
  submit.setup = Setup(0x21, 0x09, static_cast<uint16_t>(0x0300 | reportId), 0,
                       static_cast<uint16_t>(wire.size()));
  UsbmonHeader complete = Header(timeNs, UrbType::Complete, Transfer::Control, 0x00);
  complete.id = submit.id;
  complete.flagData = '>';
  complete.status = -error;
  complete.length = error == 0 ? static_cast<uint32_t>(wire.size()) : 0;
  return {EncodeUsbmon(submit, wire), EncodeUsbmon(complete)};
}

// ---- RTAC serial --------------------------------------------------------------------

Bytes EncodeRtac(uint64_t timeNs, RtacEvent event, uint8_t controlLines,
                 std::span<const uint8_t> data) {
  Bytes out(kRtacHeaderSize + data.size());
  const uint32_t seconds = static_cast<uint32_t>(timeNs / 1000000000u);
  const uint32_t micros = static_cast<uint32_t>(timeNs % 1000000000u / 1000u);
  for (int i = 0; i < 4; ++i) {
    out[static_cast<size_t>(i)] = static_cast<uint8_t>(seconds >> (24 - 8 * i));
    out[static_cast<size_t>(4 + i)] = static_cast<uint8_t>(micros >> (24 - 8 * i));
  }
  out[8] = static_cast<uint8_t>(event);
  out[9] = controlLines;
  std::copy(data.begin(), data.end(), out.begin() + kRtacHeaderSize);
  return out;
}

std::optional<RtacPacket> DecodeRtac(std::span<const uint8_t> packet) {
  if (packet.size() < kRtacHeaderSize) return std::nullopt;
  return RtacPacket{static_cast<RtacEvent>(packet[8]), packet[9], packet.subspan(kRtacHeaderSize)};
}

const char *RtacEventName(RtacEvent event) {
  switch (event) {
    case RtacEvent::StatusChange:
      return "STATUS_CHANGE";
    case RtacEvent::DataTxStart:
      return "DATA_TX_START";
    case RtacEvent::DataRxStart:
      return "DATA_RX_START";
    case RtacEvent::DataTxEnd:
      return "DATA_TX_END";
    case RtacEvent::DataRxEnd:
      return "DATA_RX_END";
    case RtacEvent::CaptureDataLost:
      return "CAPTURE_DATA_LOST";
    case RtacEvent::CaptureComplete:
      return "CAPTURE_COMPLETE";
    case RtacEvent::FramingError:
      return "FRAMING_ERROR";
    case RtacEvent::ParityError:
      return "PARITY_ERROR";
    case RtacEvent::Break:
      return "SERIAL_BREAK_EVENT";
    case RtacEvent::Overflow:
      return "SERIAL_OVERFLOW_EVENT";
  }
  return "Unknown Type";
}

}  // namespace capture
