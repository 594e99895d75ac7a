#pragma once
// The capture file's format, without Qt: pcapng blocks written and read
// (little-endian sections only), and the two link layers a capture holds:
//
// - USB as usbmon's mmapped 64-byte header (LINKTYPE_USB_LINUX_MMAPPED,
//   220). The bridge is seen through hidraw, not on the bus, so its
//   enumeration is made up from what the HID layer knows (device and
//   configuration descriptors, the report descriptor) so that Wireshark
//   binds the vendor and product and decodes the reports; then every output
//   report is an interrupt OUT submit and complete, every input report an
//   interrupt IN complete, every feature report a SET_REPORT(Feature)
//   control transfer with its status (minus the errno when refused).
// - the PC's serial port as RTAC serial (LINKTYPE_RTAC_SERIAL, 250): a
//   12-byte header (time, event, control lines) before the bytes.
//
// Reading never trusts the file: every length is checked against what is
// left, and a damaged file gives an error that says which block at which
// offset is wrong, with everything read before it kept.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace capture {

using Bytes = std::vector<uint8_t>;

// Private Enterprise Number of the custom blocks (RFC 5612's number for
// documentation, until the project has its own).
inline constexpr uint32_t kPen = 32473;

inline constexpr uint16_t kLinkUsbLinuxMmapped = 220;
inline constexpr uint16_t kLinkRtacSerial = 250;

// epb_flags direction bits.
inline constexpr uint32_t kInbound = 1;
inline constexpr uint32_t kOutbound = 2;

// ---- pcapng blocks -------------------------------------------------------------

struct InterfaceInfo {
  uint16_t linkType = 0;
  uint32_t snapLength = 0;  // 0: no limit
  std::string name;
  std::string description;
  uint64_t speed = 0;  // bits per second; 0 leaves if_speed out
  uint8_t tsresol = 9;
};

struct PacketRecord {
  uint32_t interface = 0;
  uint64_t timeNs = 0;  // since the epoch
  Bytes data;
  uint32_t originalLength = 0;  // 0: the data's length
  uint32_t flags = 0;           // epb_flags; 0 leaves it out
  std::vector<std::string> comments;
};

struct CustomRecord {
  uint32_t pen = kPen;
  Bytes data;
  bool copyable = true;
};

struct StatisticsRecord {
  uint32_t interface = 0;
  uint64_t timeNs = 0;
  std::optional<uint64_t> received;
  std::optional<uint64_t> dropped;
};

// Each appends one whole block to `out`.
void AppendSectionHeader(Bytes &out, std::string_view userAppl, std::string_view hardware = {},
                         std::string_view os = {});
void AppendInterface(Bytes &out, const InterfaceInfo &info);
void AppendPacket(Bytes &out, const PacketRecord &packet);
void AppendCustom(Bytes &out, const CustomRecord &custom);
void AppendStatistics(Bytes &out, const StatisticsRecord &statistics);

// One block of a file, in file order.
struct Block {
  enum class Kind { Packet, Custom, Statistics };
  Kind kind = Kind::Packet;
  size_t index = 0;  // into the file's list of its kind
};

struct File {
  std::string userAppl;
  std::vector<InterfaceInfo> interfaces;
  std::vector<PacketRecord> packets;
  std::vector<CustomRecord> customs;
  std::vector<StatisticsRecord> statistics;
  std::vector<Block> order;
  std::string error;  // empty when the whole file was read
};

// Reads a capture held in memory. Blocks of kinds not listed above are
// skipped; a second section starts its interfaces anew (as pcapng says)
// and its packets keep their numbers in `interfaces` by offset.
File ReadFile(std::span<const uint8_t> bytes);

// ---- usbmon (link type 220) -----------------------------------------------------

enum class UrbType : uint8_t { Submit = 'S', Complete = 'C', Error = 'E' };
enum class Transfer : uint8_t { Isochronous = 0, Interrupt = 1, Control = 2, Bulk = 3 };

struct UsbmonHeader {
  static constexpr size_t kSize = 64;

  uint64_t id = 0;  // the URB: a submit and its completion share it
  UrbType type = UrbType::Submit;
  Transfer transfer = Transfer::Control;
  uint8_t endpoint = 0;  // with 0x80 for IN
  uint8_t device = 1;
  uint16_t bus = 1;
  uint8_t flagSetup = '-';  // 0: setup holds a setup packet
  uint8_t flagData = '<';   // 0: data follow the header
  int64_t seconds = 0;
  int32_t microseconds = 0;
  int32_t status = 0;   // 0, or minus an errno
  uint32_t length = 0;  // of the transfer
  uint32_t captured = 0;
  std::array<uint8_t, 8> setup{};
  int32_t interval = 0;
  int32_t startFrame = 0;
  uint32_t transferFlags = 0;
  uint32_t isoDescriptors = 0;
};

// The header followed by `data` (`captured` is set from it).
Bytes EncodeUsbmon(UsbmonHeader header, std::span<const uint8_t> data = {});
// The header of a packet and its data; nullopt when the packet is shorter
// than a header.
std::optional<UsbmonHeader> DecodeUsbmon(std::span<const uint8_t> packet,
                                         std::span<const uint8_t> *data = nullptr);

// What the capture says of a bridge to make up its enumeration.
struct UsbDeviceFacts {
  uint16_t vendorId = 0;
  uint16_t productId = 0;
  uint16_t release = 0;
  std::vector<uint8_t> reportDescriptor;
  bool usesReportIds = false;
  uint16_t inputReportLength = 0;  // with the report ID byte, as the HID layer counts it
  uint16_t outputReportLength = 0;
  int intervalMs = 1;  // the interrupt endpoints' bInterval
};

// The USB side of one bridge: URB numbers, the endpoints, the report bytes
// as the bus carries them (no report ID byte for a device without IDs).
// Each call returns the packets of one event. Not thread-safe.
class UsbEncoder {
 public:
  static constexpr uint8_t kInEndpoint = 0x81;
  static constexpr uint8_t kOutEndpoint = 0x01;

  UsbEncoder(UsbDeviceFacts facts, uint16_t bus, uint8_t device);

  // GET_DESCRIPTOR of the device, the configuration and the report
  // descriptor, each a submit and its completion.
  std::vector<Bytes> Enumeration(uint64_t timeNs);
  // report: byte 0 the report ID (0 without IDs). error: 0 or an errno.
  std::vector<Bytes> OutputReport(uint64_t timeNs, std::span<const uint8_t> report, int error);
  Bytes InputReport(uint64_t timeNs, std::span<const uint8_t> report);
  std::vector<Bytes> FeatureReport(uint64_t timeNs, std::span<const uint8_t> report, int error);

  Bytes DeviceDescriptor() const;
  Bytes ConfigurationDescriptor() const;

 private:
  UsbmonHeader Header(uint64_t timeNs, UrbType type, Transfer transfer, uint8_t endpoint);
  std::span<const uint8_t> OnWire(std::span<const uint8_t> report) const;
  std::vector<Bytes> ControlIn(uint64_t timeNs, std::array<uint8_t, 8> setup, const Bytes &reply);

  UsbDeviceFacts facts_;
  uint16_t bus_;
  uint8_t device_;
  uint64_t nextUrb_ = 1;
};

// A setup packet from its fields.
std::array<uint8_t, 8> Setup(uint8_t requestType, uint8_t request, uint16_t value, uint16_t index,
                             uint16_t length);

// ---- RTAC serial (link type 250) ---------------------------------------------------

enum class RtacEvent : uint8_t {
  StatusChange = 0x00,
  DataTxStart = 0x01,
  DataRxStart = 0x02,
  DataTxEnd = 0x03,
  DataRxEnd = 0x04,
  CaptureDataLost = 0x05,
  CaptureComplete = 0x06,
  FramingError = 0x07,
  ParityError = 0x08,
  Break = 0x09,
  Overflow = 0x0A,
};

// Control line bits of the header.
namespace lines {
inline constexpr uint8_t kCts = 0x01;
inline constexpr uint8_t kDcd = 0x02;
inline constexpr uint8_t kDsr = 0x04;
inline constexpr uint8_t kRts = 0x08;
inline constexpr uint8_t kDtr = 0x10;
inline constexpr uint8_t kRing = 0x20;
}  // namespace lines

inline constexpr size_t kRtacHeaderSize = 12;

Bytes EncodeRtac(uint64_t timeNs, RtacEvent event, uint8_t controlLines,
                 std::span<const uint8_t> data = {});
struct RtacPacket {
  RtacEvent event = RtacEvent::StatusChange;
  uint8_t controlLines = 0;
  std::span<const uint8_t> data;
};
std::optional<RtacPacket> DecodeRtac(std::span<const uint8_t> packet);

// "DATA_TX_START" and so on, as Wireshark names them.
const char *RtacEventName(RtacEvent event);

}  // namespace capture
