// libFuzzer entry: a capture file as halvoric-cli reads it back (replay,
// capture summary and export). Whatever the bytes, the reader ends with an
// error or the blocks it read, and what it read, written again, reads back
// the same: interfaces, packets (times, data, flags, comments), custom
// blocks and statistics.
#include <cstddef>
#include <cstdint>
#include <span>

#include "cli/replay.h"
#include "engine/capture.h"
#include "fuzz_fields.h"

namespace {

capture::Bytes Rewrite(const capture::File &f) {
  capture::Bytes out;
  capture::AppendSectionHeader(out, f.userAppl);
  for (capture::InterfaceInfo info : f.interfaces) {
    info.tsresol = 9;  // the times are held in nanoseconds
    capture::AppendInterface(out, info);
  }
  for (const capture::Block &b : f.order) {
    switch (b.kind) {
      case capture::Block::Kind::Packet:
        capture::AppendPacket(out, f.packets[b.index]);
        break;
      case capture::Block::Kind::Custom:
        capture::AppendCustom(out, f.customs[b.index]);
        break;
      case capture::Block::Kind::Statistics:
        capture::AppendStatistics(out, f.statistics[b.index]);
        break;
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const capture::File file = capture::ReadFile({data, size});
  for (const capture::PacketRecord &p : file.packets) {
    FUZZ_CHECK(p.interface < file.interfaces.size());
    std::span<const uint8_t> payload;
    if (const auto h = capture::DecodeUsbmon(p.data, &payload))
      FUZZ_CHECK(payload.size() <= p.data.size() - capture::UsbmonHeader::kSize);
    if (const auto r = capture::DecodeRtac(p.data))
      FUZZ_CHECK(r->data.size() + capture::kRtacHeaderSize == p.data.size());
  }
  // What the replay, the summary and the export make of it.
  const std::vector<cli::PairTrace> traces = cli::TracesOf(file);
  (void)cli::SummaryOf(file, "fuzz.pcapng");
  for (const cli::PairTrace &t : traces) {
    FUZZ_CHECK(t.usbReceived.bytes.size() == t.usbReceived.timesNs.size());
    (void)cli::HidRecorderText(t, "fuzz.pcapng");
  }

  const capture::File again = capture::ReadFile(Rewrite(file));
  FUZZ_CHECK(again.error.empty());
  FUZZ_CHECK(again.userAppl == file.userAppl);
  FUZZ_CHECK(again.interfaces.size() == file.interfaces.size());
  for (size_t i = 0; i < file.interfaces.size(); ++i) {
    const capture::InterfaceInfo &a = file.interfaces[i], &b = again.interfaces[i];
    FUZZ_CHECK(a.linkType == b.linkType && a.snapLength == b.snapLength && a.name == b.name &&
               a.description == b.description && a.speed == b.speed);
  }
  FUZZ_CHECK(again.packets.size() == file.packets.size());
  for (size_t i = 0; i < file.packets.size(); ++i) {
    const capture::PacketRecord &a = file.packets[i], &b = again.packets[i];
    FUZZ_CHECK(a.interface == b.interface);
    FUZZ_CHECK(a.timeNs == b.timeNs);
    FUZZ_CHECK(a.data == b.data);
    FUZZ_CHECK(a.originalLength == b.originalLength);
    FUZZ_CHECK(a.flags == b.flags);
    FUZZ_CHECK(a.comments == b.comments);
  }
  FUZZ_CHECK(again.customs.size() == file.customs.size());
  for (size_t i = 0; i < file.customs.size(); ++i) {
    FUZZ_CHECK(again.customs[i].pen == file.customs[i].pen &&
               again.customs[i].data == file.customs[i].data &&
               again.customs[i].copyable == file.customs[i].copyable);
  }
  FUZZ_CHECK(again.statistics.size() == file.statistics.size());
  for (size_t i = 0; i < file.statistics.size(); ++i) {
    FUZZ_CHECK(again.statistics[i].received == file.statistics[i].received &&
               again.statistics[i].dropped == file.statistics[i].dropped &&
               again.statistics[i].timeNs == file.statistics[i].timeNs);
  }
  return 0;
}
