// The capture file as Wireshark reads it (tshark), and as our reader reads
// it back: the section, the interfaces and their link types, the made-up
// enumeration with the decoded report descriptor, reports both ways,
// feature SET_REPORTs with their status, the serial chunks with their
// direction, events and line bits, the verdict comments and custom blocks,
// the statistics at the end, and the ring that keeps only failures.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <functional>

#include "engine/capture.h"
#include "engine/capturerecorder.h"
#include "sim/bridge_model.h"
#include "support/testdata.h"
#include "support/tshark.h"

namespace {

using capture::Bytes;
using testsupport::Lines;
using testsupport::RunTshark;

constexpr uint64_t kT0 = 1'700'000'000'000'000'000ull;

// A clock the test moves by hand.
struct FakeClock {
  uint64_t now = kT0;
  std::function<uint64_t()> Fn() {
    return [this] { return now; };
  }
};

capture::UsbDeviceFacts BridgeFacts() {
  capture::UsbDeviceFacts f;
  f.vendorId = 0x1209;
  f.productId = 0x0001;
  f.release = 0x0100;
  const auto d = sim::ReportDescriptor();
  f.reportDescriptor.assign(d.begin(), d.end());
  f.inputReportLength = 9;
  f.outputReportLength = 9;
  f.intervalMs = 1;
  return f;
}

std::string Save(const testsupport::TempDir &dir, const Bytes &bytes,
                 const char *name = "run.pcapng") {
  const std::string path = (dir.path() / name).string();
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char *>(bytes.data()),
             static_cast<std::streamsize>(bytes.size()));
  return path;
}

// One bridge and its port: a configuration command (refused once), a
// serial-to-USB transfer and a USB-to-serial transfer that fails.
struct RecordedRun {
  FakeClock clock;
  std::shared_ptr<capture::Recorder> recorder;
  int usb = -1, serial = -1;

  explicit RecordedRun(int ringSeconds = 0) {
    capture::RecorderOptions o;
    o.userAppl = "halvoric-test 1.2.3";
    o.ringSeconds = ringSeconds;
    o.now = clock.Fn();
    recorder = capture::Recorder::InMemory(o);
    usb = recorder->AddBridge("bridge1", "/dev/hidraw3", BridgeFacts(), [] { return uint64_t{2}; });
    serial = recorder->AddSerialPort("/dev/ttyUSB0", 57600);
  }
  void Step(uint64_t ns = 1'000'000) { clock.now += ns; }
};

TEST(Capture, TsharkReadsBothWiresWithVerdicts) {
  RecordedRun run;
  auto &r = *run.recorder;
  const auto hidTap = r.BridgeTap(run.usb);
  const auto portTap = r.PortTap(run.serial);
  run.Step();
  hidTap->FeatureReport(std::vector<uint8_t>{0, 5, 0, 0, 0, 0, 0, 0, 0}, 0);
  run.Step();
  hidTap->FeatureReport(std::vector<uint8_t>{0, 12, 40, 0, 0, 0, 0, 0, 0}, EPIPE);
  serial::LineState lines;
  lines.modemLines = serial::line::kCts | serial::line::kDsr;
  lines.counts = serial::LineState::Counts{};
  run.Step();
  portTap->Written(std::vector<uint8_t>{'A', 'B', 'C'}, 0, lines);
  run.Step();
  hidTap->InputReport(std::vector<uint8_t>{0, 3, 'A', 'B', 'C', 0, 0, 0, 0});
  r.Verdict(run.usb, run.serial, "transfer 1 serial-to-usb: 3 bytes received successfully",
            R"({"transfer":1,"outcome":"Success"})", false);
  run.Step();
  hidTap->OutputReport(std::vector<uint8_t>{0, 2, 'x', 'y', 0, 0, 0, 0, 0}, 0);
  run.Step();
  lines.modemLines = serial::line::kDsr;  // CTS fell
  lines.counts->frame = 1;
  portTap->Read(std::vector<uint8_t>{'x', 'z'}, lines);
  r.Verdict(run.serial, run.serial,
            "transfer 2 usb-to-serial: mismatch at byte 1 of 2: sent 79, received 7a",
            R"({"transfer":2,"outcome":"Mismatch"})", true);
  ASSERT_EQ(r.Close(), "");
  testsupport::TempDir dir;
  const std::string path = Save(dir, r.Contents());

  // The section and the interfaces as capinfos reads them.
  const auto info = testsupport::RunCapinfos(path);
  ASSERT_EQ(info.status, 0) << info.err;
  for (const char *expected :
       {"Capture application: halvoric-test 1.2.3", "Time precision = nanoseconds (9)",
        "Name = bridge1", "usb-linux-mmap", "Name = /dev/ttyUSB0", "rtac-serial", "Speed = 57600",
        "as the host's program sees it over hidraw (not a bus capture",
        "Number of stat entries = 1"}) {
    EXPECT_NE(info.out.find(expected), std::string::npos) << expected << "\n" << info.out;
  }

  // Every packet as tshark decodes it, one row each.
  const auto t = RunTshark({"-r", path,
                            "-Y", "usb || rtacser",
                            "-T", "fields",
                            "-E", "separator=|",
                            "-e", "frame.interface_id",
                            "-e", "frame.p2p_dir",
                            "-e", "usb.urb_type",
                            "-e", "usb.bmRequestType",
                            "-e", "usb.bDescriptorType",
                            "-e", "usbhid.setup.ReportType",
                            "-e", "usb.urb_status",
                            "-e", "usbhid.data",
                            "-e", "rtacser.eventtype",
                            "-e", "rtacser.cts",
                            "-e", "rtacser.dsr",
                            "-e", "data.data",
                            "-e", "frame.comment"});
  ASSERT_EQ(t.status, 0) << t.err;
  const std::vector<std::string> expected = {
      // GET_DESCRIPTOR device, configuration, report descriptor
      "0|0|'S'|0x80|0x01||-115||||||",
      "0|1|'C'||0x01||0||||||",
      "0|0|'S'|0x80|0x02||-115||||||",
      "0|1|'C'||0x02,0x04,0x21,0x05,0x05||0||||||",
      "0|0|'S'|0x81|||-115||||||",
      "0|1|'C'||||0||||||",
      // SET_REPORT(Feature): the speed 57600, then the buffer limit refused
      "0|0|'S'|0x21||3|-115||||||",
      "0|1|'C'||||0||||||",
      "0|0|'S'|0x21||3|-115||||||",
      "0|1|'C'||||-32||||||",
      // serial-to-USB: the PC writes ABC, the bridge reports it
      "1|0|||||||0x01|1|1|414243|",
      "0|1|'C'||||0|0341424300000000|||||transfer 1 serial-to-usb: 3 bytes received successfully",
      // USB-to-serial: an output report, then CTS falls, a framing error,
      // and the read that closed the transfer
      "0|0|'S'||||-115|0278790000000000|||||",
      "0|1|'C'||||0||||||",
      "1||||||||0x00|0|1||",
      "1|1|||||||0x07|0|1||",
      "1|1|||||||0x02|0|1|787a|transfer 2 usb-to-serial: mismatch at byte 1 of 2: sent 79, "
      "received 7a",
  };
  EXPECT_EQ(Lines(t.out), expected) << t.out;

  // The report descriptor decodes as the bridge's vendor collection, and
  // the device binds the vendor and product.
  const auto v = RunTshark({"-r", path, "-V"});
  EXPECT_NE(v.out.find("Usage Page: Vendor (0xff80)"), std::string::npos);
  EXPECT_NE(v.out.find("idVendor: Generic (0x1209)"), std::string::npos);
  EXPECT_NE(v.out.find("bInterval: 1"), std::string::npos);

  // The custom blocks hold each transfer's JSON record.
  const capture::File file = capture::ReadFile(r.Contents());
  ASSERT_EQ(file.error, "");
  ASSERT_EQ(file.customs.size(), 2u);
  EXPECT_EQ(file.customs[0].pen, capture::kPen);
  std::string json(file.customs[1].data.begin(), file.customs[1].data.end());
  EXPECT_EQ(json.substr(0, json.find_last_not_of(' ') + 1),
            R"({"transfer":2,"outcome":"Mismatch"})");
  const auto custom = RunTshark({"-r", path, "-V", "-Y", "!frame.interface_id"});
  EXPECT_NE(custom.out.find("PEN Example Enterprise Number for Documentation Use (32473)"),
            std::string::npos)
      << custom.out;
  // The statistics at the end: what each interface saw, the host's drops.
  ASSERT_EQ(file.statistics.size(), 2u);
  EXPECT_EQ(file.statistics[0].received, 7u);
  EXPECT_EQ(file.statistics[0].dropped, 2u);
  EXPECT_EQ(file.statistics[1].received, 4u);
}

// With a ring of 2 s, a long run keeps the enumeration and the 2 s before
// and after its one failure; everything else is dropped.
TEST(Capture, RingKeepsOnlyTheWindowAroundFailures) {
  RecordedRun run(2);
  auto &r = *run.recorder;
  const std::vector<uint8_t> report{0, 1, 'A', 0, 0, 0, 0, 0, 0};
  // One input report every 100 ms for 20 s; transfer k's verdict after it.
  for (int k = 1; k <= 200; ++k) {
    run.Step(100'000'000);
    r.InputReport(run.usb, report);
    const bool failed = k == 100;
    r.Verdict(run.usb, run.serial, "transfer " + std::to_string(k), "{}", failed);
  }
  ASSERT_EQ(r.Close(), "");
  const capture::File file = capture::ReadFile(r.Contents());
  ASSERT_EQ(file.error, "");
  std::vector<std::string> comments;
  for (const capture::PacketRecord &p : file.packets) {
    for (const std::string &c : p.comments) comments.push_back(c);
  }
  // 6 enumeration packets, then transfers 80..120 (10 s in, 2 s either side).
  ASSERT_EQ(comments.size(), 41u);
  EXPECT_EQ(comments.front(), "transfer 80");
  EXPECT_EQ(comments.back(), "transfer 120");
  EXPECT_EQ(file.packets.size(), 6u + 41u);
  EXPECT_EQ(r.PacketsSeen(), 200u);
  // The file opens in Wireshark like a whole one.
  testsupport::TempDir dir;
  const auto t = RunTshark({"-r", Save(dir, r.Contents()), "-Y", "frame.comment", "-T", "fields",
                            "-e", "frame.comment"});
  ASSERT_EQ(t.status, 0) << t.err;
  EXPECT_EQ(Lines(t.out).size(), 41u);
}

// A verdict with no reception to close it (a time-out) goes on a status
// packet of the pair's serial interface.
TEST(Capture, VerdictWithoutReceptionGoesOnAStatusPacket) {
  RecordedRun run;
  auto &r = *run.recorder;
  run.Step();
  r.OutputReport(run.usb, std::vector<uint8_t>{0, 1, 'q', 0, 0, 0, 0, 0, 0}, ETIMEDOUT);
  r.Verdict(run.serial, run.serial, "transfer 1 usb-to-serial: time-out", "", true);
  r.Close();
  const capture::File file = capture::ReadFile(r.Contents());
  ASSERT_EQ(file.error, "");
  const capture::PacketRecord &last = file.packets.back();
  EXPECT_EQ(last.interface, static_cast<uint32_t>(run.serial));
  ASSERT_EQ(last.comments.size(), 1u);
  EXPECT_EQ(capture::DecodeRtac(last.data)->event, capture::RtacEvent::StatusChange);
  // The refused output report completes with -ETIMEDOUT.
  const auto complete = capture::DecodeUsbmon(file.packets[file.packets.size() - 2].data);
  ASSERT_TRUE(complete);
  EXPECT_EQ(complete->status, -ETIMEDOUT);
  EXPECT_EQ(complete->type, capture::UrbType::Complete);
  EXPECT_TRUE(file.customs.empty());
}

// The bridge's own dissector (packaging/wireshark/halvoric.lua), keyed on
// the vendor and product ID (here set by its preferences): data, the
// overflow notice, a count one past the report and a bad report.
TEST(Capture, LuaDissectorDecodesTheBridgesReports) {
  RecordedRun run;
  auto &r = *run.recorder;
  r.OutputReport(run.usb, std::vector<uint8_t>{0, 2, 'h', 'i', 0, 0, 0, 0, 0}, 0);
  r.InputReport(run.usb, std::vector<uint8_t>{0, 2, 'h', 'i', 0, 0, 0, 0, 0});
  r.InputReport(run.usb, std::vector<uint8_t>{0, 170, 0, 0, 0, 0, 0, 0, 0});
  r.InputReport(run.usb, std::vector<uint8_t>{0, 8, 1, 2, 3, 4, 5, 6, 7});
  r.InputReport(run.usb, std::vector<uint8_t>{0, 255, 0, 0, 0, 0, 0, 0, 0});
  r.Close();
  testsupport::TempDir dir;
  const std::string path = Save(dir, r.Contents());
  const auto t = RunTshark({"-X", "lua_script:" HALVORIC_LUA_DISSECTOR,
                            "-o", "halvoric.product:1",
                            "-r", path,
                            "-Y", "halvoric",
                            "-T", "fields",
                            "-E", "separator=|",
                            "-e", "halvoric.direction",
                            "-e", "halvoric.count",
                            "-e", "halvoric.kind",
                            "-e", "halvoric.data",
                            "-e", "_ws.expert.message",
                            "-e", "_ws.col.Info"});
  ASSERT_EQ(t.status, 0) << t.err;
  EXPECT_EQ(
      Lines(t.out),
      (std::vector<std::string>{
          "output (host to bridge)|2|0|6869||Bridge OUT 2 bytes: 6869",
          "input (bridge to host)|2|0|6869||Bridge IN 2 bytes: 6869",
          "input (bridge to host)|170|2||The bridge's buffer overflowed|Bridge overflow notice",
          "input (bridge to host)|8|4||The count names one byte more than the report "
          "holds|Bridge count 8 names one byte more than the report holds",
          "input (bridge to host)|255|3||Bad report: the count is out of range|Bridge bad "
          "report, count 255",
      }))
      << t.out << t.err;
  // Without the bridge's IDs the reports stay Wireshark's plain HID data.
  const auto other =
      RunTshark({"-X", "lua_script:" HALVORIC_LUA_DISSECTOR, "-r", path, "-Y", "halvoric"});
  EXPECT_EQ(other.out, "");
}

// Damaged files: an error that says where and what, and what came before
// kept.
TEST(Capture, ReaderRefusesDamagedFiles) {
  RecordedRun run;
  run.recorder->InputReport(run.usb, std::vector<uint8_t>{0, 1, 'A', 0, 0, 0, 0, 0, 0});
  run.recorder->Close();
  const Bytes whole = run.recorder->Contents();
  ASSERT_EQ(capture::ReadFile(whole).error, "");
  struct Case {
    const char *name;
    std::function<void(Bytes &)> damage;
    const char *error;
  };
  const size_t lastPacket = [&] {
    // The last packet block starts 64 + 12 + 28 + its options before the
    // statistics; find it by walking the blocks instead.
    size_t at = 0, last = 0;
    while (at + 8 <= whole.size()) {
      const uint32_t type = whole[at] | whole[at + 1] << 8;
      const uint32_t len = whole[at + 4] | whole[at + 5] << 8 | whole[at + 6] << 16;
      if (type == 6) last = at;
      at += len;
    }
    return last;
  }();
  const Case cases[] = {
      {"empty", [](Bytes &b) { b.clear(); }, "the file is empty"},
      {"not pcapng", [](Bytes &b) { b[8] ^= 0xFF; }, "no pcapng byte-order magic"},
      {"big-endian", [](Bytes &b) { std::reverse(b.begin() + 8, b.begin() + 12); },
       "big-endian sections are not read"},
      {"cut in a block", [](Bytes &b) { b.resize(b.size() - 6); }, "runs past the end"},
      {"odd length", [&](Bytes &b) { b[lastPacket + 4] += 1; }, "is impossible"},
      {"trailer differs", [&](Bytes &b) { b[lastPacket + 4] += 4; }, "closing length"},
      {"unknown interface", [&](Bytes &b) { b[lastPacket + 8] = 7; }, "interface 7"},
      {"huge capture length", [&](Bytes &b) { b[lastPacket + 23] = 0x7F; }, "data run past"},
  };
  for (const Case &c : cases) {
    Bytes b = whole;
    c.damage(b);
    const capture::File f = capture::ReadFile(b);
    EXPECT_NE(f.error.find(c.error), std::string::npos) << c.name << ": " << f.error;
    if (std::string(c.name) == "unknown interface") {
      // The enumeration before the damaged block is kept.
      EXPECT_EQ(f.packets.size(), 6u);
      EXPECT_EQ(f.interfaces.size(), 2u);
    }
  }
}

}  // namespace
