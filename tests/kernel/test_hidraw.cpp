// The HID layer on the real kernel: the hidraw backend and TJvHidDevice /
// TJvHidDeviceController against halvoric-vbridge's uhid device (the same
// bridge model the in-process virtual backend drives) and against plain uhid
// devices made for the case at hand.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QSignalSpy>
#include <QTest>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <future>
#include <mutex>
#include <stop_token>
#include <thread>

#include "engine/devicesource.h"
#include "engine/hidreadthread.h"
#include "hid/backend_contract.h"
#include "hid/hidraw/hidraw_backend.h"
#include "hid/jvhid.h"
#include "kernel/kernel_support.h"
#include "sim/uhid/vbridge.h"
#include "sim/virtual_backend.h"

using namespace std::chrono_literals;

namespace {

using kerneltest::OpenPcEnd;
using kerneltest::ReadPc;

constexpr size_t kL = 9;  // the bridge's report length in the Windows layout

// A hidraw backend as the application makes it, but without the periodic
// rescan: every arrival and removal here must come through the udev monitor.
std::unique_ptr<hid::HidrawBackend> MakeHidrawBackend() {
  hid::HidrawBackend::Options options;
  options.rescanMs = 0;
  return std::make_unique<hid::HidrawBackend>(options);
}

// Spins the event loop until cond holds (udev notifications arrive there).
bool SpinUntil(const std::function<bool()> &cond, int timeoutMs = 5000) {
  return QTest::qWaitFor(cond, timeoutMs);
}

void WriteAll(int fd, const std::string &bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n > 0) {
      done += static_cast<size_t>(n);
    } else {
      pollfd p{fd, POLLOUT, 0};
      ::poll(&p, 1, 100);
    }
  }
}

// Writes bytes to the PC end in pieces, each once the reader has the ones
// before it (arrived() counts them). hidraw keeps 64 reports per handle
// between reads, so a piece must fit there even at one byte per report: a
// reader held off the CPU for a while (a busy guest) then loses nothing.
constexpr size_t kPieceBytes = 48;
bool WriteAsTheyArrive(int fd, const std::string &bytes, const std::function<size_t()> &arrived,
                       std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (size_t at = 0; at < bytes.size(); at += kPieceBytes) {
    while (arrived() < at) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(2ms);
    }
    WriteAll(fd, bytes.substr(at, kPieceBytes));
  }
  return true;
}

// Collects the data bytes of the bridge's input reports read with ReadBulk
// (Windows layout: byte 0 report ID, byte 1 count, then the data), for at
// most `timeout`: ReadBulk waits for a report until told to stop, so the
// deadline stops it when one that is awaited never comes.
std::string ReadBulkBytes(TJvHidDevice &dev, size_t want, std::chrono::milliseconds timeout,
                          size_t *reports = nullptr, std::atomic<size_t> *progress = nullptr) {
  std::string got;
  std::atomic<bool> stop{false};
  std::jthread deadline([&](std::stop_token done) {
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    cv.wait_for(lock, done, timeout, [] { return false; });
    stop = true;
  });
  std::vector<uint8_t> buf(64 * kL);
  while (got.size() < want && !stop) {
    std::fill(buf.begin(), buf.end(), 0);
    auto r = dev.ReadBulk(buf.data(), buf.size(), stop);
    if (r != THidReadResult::Completed && r != THidReadResult::Stopped) break;
    for (size_t s = 0; s < buf.size() / kL; ++s) {
      const uint8_t *slot = buf.data() + s * kL;
      if (slot[1] == 0) continue;
      EXPECT_EQ(slot[0], 0) << "report ID byte";
      if (slot[1] > 7) {
        ADD_FAILURE() << "count " << int(slot[1]);
        continue;
      }
      if (reports) ++*reports;
      got.append(reinterpret_cast<const char *>(slot + 2), slot[1]);
    }
    if (progress) progress->store(got.size());
  }
  return got;
}

// Opens the read side's handle (one read that gives up at once), so that
// reports sent from now on are queued for it: hidraw queues a report only
// for handles that are open when it comes.
void OpenReader(TJvHidDevice &dev) {
  std::atomic<bool> stop{true};
  uint8_t buf[64];
  dev.ReadBulk(buf, sizeof buf, stop);
}

// Output reports in the Windows layout for a send of `bytes`: 7 per report.
std::vector<std::array<uint8_t, kL>> CutIntoReports(const std::string &bytes) {
  std::vector<std::array<uint8_t, kL>> out;
  for (size_t i = 0; i <= bytes.size() / 7; ++i) {
    std::array<uint8_t, kL> r{};
    size_t n = std::min<size_t>(7, bytes.size() - i * 7);
    r[1] = static_cast<uint8_t>(n);
    std::memcpy(r.data() + 2, bytes.data() + i * 7, n);
    out.push_back(r);
  }
  return out;
}

class HidrawKernel : public kerneltest::BridgeTest {
 protected:
  void SetUp() override {
    BridgeTest::SetUp();
    if (!BridgeReady()) return;
    controller_ = std::make_unique<TJvHidDeviceController>();
    auto backend = MakeHidrawBackend();
    backend_ = backend.get();
    // No udevd runs in the guest: the monitor must fall back to the kernel's events.
    EXPECT_EQ(backend->monitorState(), "kernel");
    controller_->AddBackend(std::move(backend));
  }

  void TearDown() override {
    controller_.reset();
    BridgeTest::TearDown();
  }

  // Every device the controller lists now, and those the devices page's
  // filter takes for bridges (vendor 0x1209 and usage page 0xFF80).
  std::vector<HidDevicePtr> Listed(std::vector<HidDevicePtr> *bridges = nullptr) {
    std::vector<HidDevicePtr> all;
    controller_->OnEnumerate = [&](const HidDevicePtr &d, int) {
      all.push_back(d);
      if (bridges && d->VendorID() == 0x1209 && d->Caps().UsagePage == 0xFF80)
        bridges->push_back(d);
      return true;
    };
    controller_->Enumerate();
    controller_->OnEnumerate = nullptr;
    return all;
  }

  HidDevicePtr CheckOutBridge() {
    HidDevicePtr dev;
    SpinUntil([&] { return controller_->CheckOutByID(dev, sim::kVendorId, sim::kProductId); });
    return dev;
  }

  std::unique_ptr<TJvHidDeviceController> controller_;
  hid::HidrawBackend *backend_ = nullptr;
};

// Descriptors of the other devices in the enumeration case.
const std::vector<uint8_t> kPageFF00 = {0x06, 0x00, 0xFF, 0x09, 0x01, 0xA1, 0x01, 0x15, 0x00,
                                        0x26, 0xFF, 0x00, 0x75, 0x08, 0x95, 0x08, 0x09, 0x02,
                                        0x81, 0x02, 0x09, 0x03, 0x91, 0x02, 0xC0};

std::unique_ptr<sim::uhid::UhidDevice> MakeUhid(const std::string &name, uint32_t vendor,
                                                uint32_t product, std::vector<uint8_t> desc) {
  sim::uhid::Identity id;
  id.name = name;
  id.uniq = name + "-sn";
  id.vendor = vendor;
  id.product = product;
  id.version = 0x0200;
  id.descriptor = std::move(desc);
  sim::uhid::Error err;
  auto dev = sim::uhid::UhidDevice::Create(id, &err);
  EXPECT_TRUE(dev) << err.message;
  return dev;
}

TEST_F(HidrawKernel, OnlyTheBridgeIsListedAsABridge) {
  auto d = sim::ReportDescriptor();
  auto otherPage = MakeUhid("same vendor, page FF00", sim::kVendorId, 0x0B72, kPageFF00);
  auto otherVendor = MakeUhid("other vendor, page FF80", 0x16C0, sim::kProductId,
                              std::vector<uint8_t>(d.begin(), d.end()));
  ASSERT_TRUE(otherPage && otherVendor);
  ASSERT_TRUE(SpinUntil([&] { return Listed().size() >= 3; })) << Listed().size();

  std::vector<HidDevicePtr> bridges;
  auto all = Listed(&bridges);
  ASSERT_EQ(bridges.size(), 1u);
  const TJvHidDevice &b = *bridges[0];
  EXPECT_EQ(b.VendorID(), sim::kVendorId);
  EXPECT_EQ(b.ProductID(), sim::kProductId);
  EXPECT_EQ(b.ProductName(), sim::kProduct);
  EXPECT_EQ(b.SerialNumber(), sim::kSerialNumber);
  EXPECT_EQ(b.Caps().UsagePage, 0xFF80);
  EXPECT_EQ(b.Caps().Usage, 0x0001);
  EXPECT_EQ(b.DevicePath().rfind("/dev/hidraw", 0), 0u) << b.DevicePath();
  // A uhid device has no USB parent in sysfs, where hidapi takes the
  // manufacturer string and the release number from.
  std::printf("[   INFO   ] bridge as listed: manufacturer \"%s\", version %04X\n",
              b.VendorName().c_str(), b.VersionNumber());

  for (const auto &dev : all) {
    if (dev == bridges[0]) continue;
    EXPECT_TRUE(dev->VendorID() != 0x1209 || dev->Caps().UsagePage != 0xFF80) << dev->ProductName();
  }
}

TEST_F(HidrawKernel, DescriptorComesFromSysfsAndCapabilitiesEqualTheInProcessBridge) {
  HidDevicePtr dev = CheckOutBridge();
  ASSERT_TRUE(dev);
  hid::Status why;
  auto desc = backend_->reportDescriptor(dev->DevicePath(), &why);
  auto model = sim::ReportDescriptor();
  EXPECT_EQ(desc, std::vector<uint8_t>(model.begin(), model.end())) << why.message;

  std::string error;
  auto virt = sim::VirtualBridgeBackend::Create(&error);
  ASSERT_TRUE(virt) << error;
  TJvHidDeviceController local;
  local.AddBackend(std::move(virt));
  HidDevicePtr ref;
  ASSERT_TRUE(local.CheckOutByID(ref, sim::kVendorId, sim::kProductId));

  const THIDPCaps &a = dev->Caps(), &e = ref->Caps();
  EXPECT_EQ(a.UsagePage, e.UsagePage);
  EXPECT_EQ(a.Usage, e.Usage);
  EXPECT_EQ(a.InputReportByteLength, e.InputReportByteLength);
  EXPECT_EQ(a.OutputReportByteLength, e.OutputReportByteLength);
  EXPECT_EQ(a.FeatureReportByteLength, e.FeatureReportByteLength);
  EXPECT_EQ(a.NumberFeatureValueCaps, e.NumberFeatureValueCaps);
  EXPECT_EQ(a.InputReportByteLength, kL);
  EXPECT_EQ(dev->UsesReportIds(), ref->UsesReportIds());
  for (auto type : {THIDPReportType::Input, THIDPReportType::Output, THIDPReportType::Feature}) {
    THIDPValueCaps va[8], ve[8];
    uint16_t na = 8, ne = 8;
    EXPECT_EQ(dev->GetValueCaps(type, va, na), ref->GetValueCaps(type, ve, ne));
    ASSERT_EQ(na, ne);
    for (uint16_t i = 0; i < na; ++i) {
      EXPECT_EQ(va[i].UsagePage, ve[i].UsagePage);
      EXPECT_EQ(va[i].Usage, ve[i].Usage);
      EXPECT_EQ(va[i].ReportID, ve[i].ReportID);
    }
  }
  local.CheckIn(ref);
  controller_->CheckIn(dev);
}

TEST_F(HidrawKernel, FeatureReportsReachTheModelAndARefusalIsReported) {
  HidDevicePtr dev = CheckOutBridge();
  ASSERT_TRUE(dev);
  const uint8_t limit[kL] = {0, sim::kCmdBufferLimit, 0x28};
  EXPECT_TRUE(dev->SetFeature(limit, sizeof limit)) << dev->LastError();
  EXPECT_EQ(bridge_->Model().BufferLimit(), 0x28);
  const uint8_t speed[kL] = {0, 5};
  EXPECT_TRUE(dev->SetFeature(speed, sizeof speed)) << dev->LastError();
  EXPECT_EQ(bridge_->Model().Baud(), 57600u);

  bridge_->Model().SetRefuseFeatureReports(true);
  const uint8_t flow[kL] = {0, sim::kCmdFlowOn};
  EXPECT_FALSE(dev->SetFeature(flow, sizeof flow));
  EXPECT_FALSE(bridge_->Model().HardwareFlow());
  EXPECT_NE(dev->LastError().find(dev->DevicePath()), std::string::npos) << dev->LastError();
  controller_->CheckIn(dev);
}

// A device with report IDs keeps its ID byte both ways; the bridge (no IDs)
// gets 0 in front of its input reports and loses it on the way out.
TEST_F(HidrawKernel, ReportIdsAreNormalisedBothWays) {
  // Report ID 5: 4-byte input, output and feature reports on page 0xFF80.
  const std::vector<uint8_t> numbered = {0x06, 0x80, 0xFF, 0x09, 0x01, 0xA1, 0x01, 0x85,
                                         0x05, 0x15, 0x00, 0x26, 0xFF, 0x00, 0x75, 0x08,
                                         0x95, 0x04, 0x09, 0x02, 0x81, 0x02, 0x09, 0x03,
                                         0x91, 0x02, 0x09, 0x01, 0xB1, 0x02, 0xC0};
  auto raw = MakeUhid("numbered", 0x1209, 0x0B73, numbered);
  ASSERT_TRUE(raw);
  struct Recorder : sim::uhid::Handler {
    std::mutex mu;
    std::vector<std::vector<uint8_t>> outputs, features;
    void Output(const uint8_t *d, size_t n) override {
      std::lock_guard l(mu);
      outputs.emplace_back(d, d + n);
    }
    int SetFeature(uint8_t, const uint8_t *d, size_t n) override {
      std::lock_guard l(mu);
      features.emplace_back(d, d + n);
      return 0;
    }
  } rec;
  std::atomic<bool> stopEvents{false};
  std::thread events([&] {
    while (!stopEvents) raw->Dispatch(rec, 20);
  });

  HidDevicePtr dev;
  ASSERT_TRUE(SpinUntil([&] { return controller_->CheckOutByID(dev, 0x1209, 0x0B73); }));
  EXPECT_TRUE(dev->UsesReportIds());
  EXPECT_EQ(dev->Caps().InputReportByteLength, 5);

  const uint8_t out[5] = {5, 1, 2, 3, 4};
  EXPECT_TRUE(dev->WriteReport(out, sizeof out, 1000ms)) << dev->LastError();
  const uint8_t feat[5] = {5, 9, 8, 7, 6};
  EXPECT_TRUE(dev->SetFeature(feat, sizeof feat)) << dev->LastError();
  ASSERT_TRUE(SpinUntil([&] {
    std::lock_guard l(rec.mu);
    return !rec.outputs.empty() && !rec.features.empty();
  }));
  {
    std::lock_guard l(rec.mu);
    EXPECT_EQ(rec.outputs[0], std::vector<uint8_t>(out, out + 5));
    EXPECT_EQ(rec.features[0], std::vector<uint8_t>(feat, feat + 5));
  }

  // Input: the kernel delivers the ID byte; the Windows layout keeps it.
  OpenReader(*dev);
  const uint8_t in[5] = {5, 0xA1, 0xA2, 0xA3, 0xA4};
  ASSERT_FALSE(raw->SendInput(in, sizeof in));
  std::atomic<bool> stop{false};
  uint8_t buf[5 * 4] = {};
  EXPECT_EQ(dev->ReadBulk(buf, sizeof buf, stop), THidReadResult::Completed);
  EXPECT_EQ(std::vector<uint8_t>(buf, buf + 5), std::vector<uint8_t>(in, in + 5));
  EXPECT_EQ(buf[5 + 1], 0) << "one report only";

  // The bridge: 9 bytes out with ID 0 arrive as the model's 9-byte report
  // (and on the serial line); 8 raw bytes in come back as 9 with 0 in front.
  HidDevicePtr b = CheckOutBridge();
  ASSERT_TRUE(b);
  int pc = OpenPcEnd(bridge_->PcPortPath());
  ASSERT_GE(pc, 0);
  const uint8_t bout[kL] = {0, 2, 0x00, 0xFF};
  // Emulated CPUs are slow: allow more than the default 50 ms.
  EXPECT_TRUE(b->WriteReport(bout, sizeof bout, 1000ms)) << b->LastError();
  EXPECT_EQ(ReadPc(pc, 2, 3s), std::string("\x00\xFF", 2));
  OpenReader(*b);
  WriteAll(pc, "Z");
  EXPECT_EQ(ReadBulkBytes(*b, 1, 5s), "Z");
  ::close(pc);

  stopEvents = true;
  events.join();
  controller_->CheckIn(dev);
  controller_->CheckIn(b);
}

TEST_F(HidrawKernel, UnplugAndPlugInReachTheControllerAndEndAPendingRead) {
  HidDevicePtr dev = CheckOutBridge();
  ASSERT_TRUE(dev);
  QSignalSpy changes(controller_.get(), &TJvHidDeviceController::DeviceChanged);

  // A read waiting for a report when the bridge goes away ends with an error.
  std::atomic<bool> stop{false};
  std::vector<uint8_t> buf(32 * kL);
  auto reader =
      std::async(std::launch::async, [&] { return dev->ReadBulk(buf.data(), buf.size(), stop); });
  // Whatever fails below, the readers end before their futures are waited for.
  struct StopOnExit {
    std::atomic<bool> &stop;
    ~StopOnExit() { stop = true; }
  } stopOnExit{stop};
  // The reader has its handle open and waits on it.
  ASSERT_TRUE(SpinUntil([&] { return dev->ReadSideOpen(); }));
  ASSERT_NE(reader.wait_for(0ms), std::future_status::ready);

  QElapsedTimer t;
  t.start();
  std::string why;
  ASSERT_TRUE(bridge_->Unplug(&why)) << why;
  ASSERT_TRUE(SpinUntil([&] { return !dev->IsPluggedIn(); })) << "removal not seen";
  const qint64 removalMs = t.elapsed();
  EXPECT_GE(changes.count(), 1);
  ASSERT_EQ(reader.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(reader.get(), THidReadResult::Failed);
  // Afterwards the reader idles: every read gives up at once.
  EXPECT_EQ(dev->ReadBulk(buf.data(), buf.size(), stop), THidReadResult::Gone);
  EXPECT_FALSE(dev->WriteReport(buf.data(), kL));
  EXPECT_TRUE(Listed().empty() || Listed()[0] != dev);

  changes.clear();
  t.restart();
  ASSERT_TRUE(bridge_->PlugIn(&why)) << why;
  HidDevicePtr again;
  ASSERT_TRUE(SpinUntil([&] {
    return controller_->CheckOutByID(again, sim::kVendorId, sim::kProductId);
  })) << "arrival not seen";
  const qint64 arrivalMs = t.elapsed();
  EXPECT_GE(changes.count(), 1);
  EXPECT_NE(again, dev);
  std::printf("[   INFO   ] removal seen after %lld ms, arrival after %lld ms\n",
              static_cast<long long>(removalMs), static_cast<long long>(arrivalMs));

  // A reader with nothing to read stops when asked.
  auto idle =
      std::async(std::launch::async, [&] { return again->ReadBulk(buf.data(), buf.size(), stop); });
  StopOnExit stopIdle{stop};
  ASSERT_TRUE(SpinUntil([&] { return again->ReadSideOpen(); }));
  ASSERT_NE(idle.wait_for(0ms), std::future_status::ready);
  t.restart();
  stop = true;
  ASSERT_EQ(idle.wait_for(5s), std::future_status::ready);
  std::printf("[   INFO   ] an idle ReadBulk stopped %lld ms after being asked\n",
              static_cast<long long>(t.elapsed()));
  EXPECT_EQ(idle.get(), THidReadResult::Stopped);

  controller_->CheckIn(dev);
  controller_->CheckIn(again);
}

// hidraw queues 63 reports per open handle and drops the newest beyond
// that; the device object's own queue (NumInputBuffers) drops the oldest.
TEST_F(HidrawKernel, ABurstBeyondTheKernelQueueLosesTheNewestReports) {
  // A raw device with the bridge's descriptor, so the burst is exact.
  auto d = sim::ReportDescriptor();
  auto raw = MakeUhid("burst bridge", 0x1209, 0x0B74, std::vector<uint8_t>(d.begin(), d.end()));
  ASSERT_TRUE(raw);
  HidDevicePtr dev;
  ASSERT_TRUE(SpinUntil([&] { return controller_->CheckOutByID(dev, 0x1209, 0x0B74); }));

  struct Case {
    int buffers;
    size_t expectFirst;  // sequence number of the first report read
    size_t expectCount;
  };
  // 200 reports: the kernel keeps #0..#62; 512 buffers take all 63, 32
  // buffers keep the newest 32 of them (#31..#62).
  for (Case c : {Case{512, 0, 63}, Case{32, 31, 32}}) {
    SCOPED_TRACE(c.buffers);
    ASSERT_TRUE(dev->SetNumInputBuffers(c.buffers)) << dev->LastError();
    OpenReader(*dev);
    std::atomic<bool> stop{true};  // take what is there, do not wait for more
    std::vector<uint8_t> buf(512 * kL);
    for (int i = 0; i < 200; ++i) {
      uint8_t r[8] = {1, static_cast<uint8_t>(i)};
      ASSERT_FALSE(raw->SendInput(r, sizeof r));
    }
    std::vector<int> seq;
    const uint64_t droppedBefore = dev->DroppedInputReports();
    for (;;) {
      std::fill(buf.begin(), buf.end(), 0);
      if (dev->ReadBulk(buf.data(), buf.size(), stop) != THidReadResult::Completed) break;
      for (size_t s = 0; s < buf.size() / kL; ++s)
        if (buf[s * kL + 1] != 0) seq.push_back(buf[s * kL + 2]);
    }
    std::printf(
        "[   INFO   ] %d buffers: %zu of 200 read, first #%d, last #%d, %llu dropped by "
        "the device queue\n",
        c.buffers, seq.size(), seq.empty() ? -1 : seq.front(), seq.empty() ? -1 : seq.back(),
        static_cast<unsigned long long>(dev->DroppedInputReports() - droppedBefore));
    ASSERT_EQ(seq.size(), c.expectCount);
    for (size_t i = 0; i < seq.size(); ++i) EXPECT_EQ(seq[i], int(c.expectFirst + i));
  }
  controller_->CheckIn(dev);
}

TEST_F(HidrawKernel, ANodeWithoutAccessGivesAPermissionError) {
  HidDevicePtr dev = CheckOutBridge();
  ASSERT_TRUE(dev);
  // devtmpfs makes the node root:root 0600; act as nobody (the real uid
  // stays 0, so the effective one can be restored).
  ASSERT_EQ(seteuid(65534), 0) << std::strerror(errno);
  const uint8_t limit[kL] = {0, sim::kCmdBufferLimit, 1};
  const bool sent = dev->SetFeature(limit, sizeof limit);
  std::atomic<bool> stop{true};
  uint8_t buf[kL * 2];
  const THidReadResult read = dev->ReadBulk(buf, sizeof buf, stop);
  ASSERT_EQ(seteuid(0), 0);

  EXPECT_FALSE(sent);
  EXPECT_EQ(read, THidReadResult::NotStarted);
  EXPECT_TRUE(dev->LastErrorIsPermission()) << dev->LastError();
  const std::string e = dev->LastError();
  EXPECT_NE(e.find(dev->DevicePath()), std::string::npos) << e;
  EXPECT_NE(e.find("ermission"), std::string::npos) << e;
  std::printf("[   INFO   ] as nobody: %s\n", e.c_str());

  // With access back the same device object works.
  EXPECT_TRUE(dev->SetFeature(limit, sizeof limit)) << dev->LastError();
  controller_->CheckIn(dev);
}

// A whole transfer each way through the kernel, as the transfer page does it.
TEST_F(HidrawKernel, BytesCrossTheKernelBothWaysUnchanged) {
  // Without it uhid's 32-event queue can overflow and drop output reports.
  EXPECT_TRUE(bridge_->RealtimeEvents());
  HidDevicePtr dev = CheckOutBridge();
  ASSERT_TRUE(dev);
  ASSERT_TRUE(dev->SetNumInputBuffers(512));
  int pc = OpenPcEnd(bridge_->PcPortPath());
  ASSERT_GE(pc, 0) << bridge_->PcPortPath();

  std::string payload;
  for (int i = 0; i < 700; ++i) payload.push_back(static_cast<char>((i * 37 + 11) & 0xFF));

  // Serial -> USB: bytes written on the PC end come back as input reports.
  OpenReader(*dev);
  size_t reports = 0;
  std::atomic<size_t> arrived{0};
  auto reader = std::async(std::launch::async, [&] {
    return ReadBulkBytes(*dev, payload.size(), 20s, &reports, &arrived);
  });
  EXPECT_TRUE(WriteAsTheyArrive(
      pc, payload, [&] { return arrived.load(); }, 20s))
      << arrived.load() << " of " << payload.size() << " bytes arrived";
  std::string got = reader.get();
  EXPECT_EQ(got.size(), payload.size());
  EXPECT_EQ(got, payload);
  std::printf("[   INFO   ] serial -> USB: %zu bytes in %zu input reports\n", got.size(), reports);

  // USB -> serial: output reports of 7 bytes each arrive on the PC end.
  // uhid drops what does not fit its 32-event queue where a USB bridge
  // would hold the host off, and a busy guest can keep the bridge's event
  // thread off the CPU for 32 reports: they go in windows of 16, each once
  // the event thread has taken the ones before.
  constexpr size_t kWindow = 16;
  const uint64_t outputsBefore = bridge_->Device().Counts().outputs;
  const auto outputs = CutIntoReports(payload);
  for (size_t i = 0; i < outputs.size(); ++i) {
    if (i % kWindow == 0 &&
        !kerneltest::WaitUntil(
            [&] { return bridge_->Device().Counts().outputs - outputsBefore >= i; }, 10s)) {
      ADD_FAILURE() << "the bridge took " << bridge_->Device().Counts().outputs - outputsBefore
                    << " of the first " << i << " output reports";
      break;
    }
    EXPECT_TRUE(dev->WriteReport(outputs[i].data(), outputs[i].size(), 1000ms)) << dev->LastError();
  }
  EXPECT_EQ(ReadPc(pc, payload.size(), 20s), payload);
  const auto st = bridge_->Statistics();
  const auto mc = bridge_->Model().Counts();
  EXPECT_EQ(st.outputsRefused, 0u);
  std::printf(
      "[   INFO   ] USB -> serial: %llu UHID_OUTPUT events, %llu queued, %llu reports taken, "
      "%llu bytes to the line, %llu lost at the PC end\n",
      static_cast<unsigned long long>(bridge_->Device().Counts().outputs),
      static_cast<unsigned long long>(st.outputsQueued),
      static_cast<unsigned long long>(mc.outputReports),
      static_cast<unsigned long long>(mc.bytesToSerial),
      static_cast<unsigned long long>(mc.bytesLostAtPc));
  ::close(pc);
  controller_->CheckIn(dev);
}

// hidraw gives every open handle its own copy of an input report. What the
// bridge sends after the configuration commands opened the device and
// before the read side opens reaches the read side's handle all the same,
// opened with the first: the device records it (a new read side starts
// empty, so it is not read) and reads what comes after.
TEST_F(HidrawKernel, ReportsSentBeforeTheReadSideOpensAreRecordedNotRead) {
  HidDevicePtr dev = CheckOutBridge();
  ASSERT_TRUE(dev);
  ASSERT_TRUE(dev->SetNumInputBuffers(32));  // the configuration's opening
  int pc = OpenPcEnd(bridge_->PcPortPath());
  ASSERT_GE(pc, 0) << bridge_->PcPortPath();
  const uint64_t toUsb = bridge_->Model().Counts().bytesToUsb;
  WriteAll(pc, "ABCDEFGHIJKLM");
  ASSERT_TRUE(kerneltest::WaitUntil(
      [&] { return bridge_->Model().Counts().bytesToUsb - toUsb >= 13; }, 10s))
      << "the bridge sent " << bridge_->Model().Counts().bytesToUsb - toUsb << " of 13 bytes";

  OpenReader(*dev);
  ASSERT_TRUE(dev->ReadSideOpen());
  std::string early;
  for (const std::vector<uint8_t> &r : dev->EarlyInputReports())
    early.append(reinterpret_cast<const char *>(r.data()) + 2, std::min<size_t>(r[1], kL - 2));
  EXPECT_EQ(early, "ABCDEFGHIJKLM");

  WriteAll(pc, "NOPQ");
  EXPECT_EQ(ReadBulkBytes(*dev, 4, 10s), "NOPQ") << "what follows is read";
  EXPECT_TRUE(dev->FlushQueue());
  EXPECT_TRUE(dev->EarlyInputReports().empty());
  ::close(pc);
  controller_->CheckIn(dev);
}

}  // namespace

namespace {

// The transfer page's read thread on the real device: reports reach its sink
// in order; after an unplug it idles (no busy loop) and stops when asked.
TEST_F(HidrawKernel, TheReadThreadDeliversInOrderIdlesAfterUnplugAndStops) {
  HidDevicePtr dev = CheckOutBridge();
  ASSERT_TRUE(dev);
  ASSERT_TRUE(dev->SetNumInputBuffers(512));
  OpenReader(*dev);
  transfer::ReportSource source = transfer::DeviceReportSource(dev);
  std::mutex mu;
  std::string received;
  THIDReadThread thread(
      source,
      [&](std::vector<uint8_t> r) {
        std::lock_guard l(mu);
        if (r.size() == kL && r[1] >= 1 && r[1] <= 7)
          received.append(reinterpret_cast<const char *>(r.data() + 2), r[1]);
      },
      false);
  thread.Start();

  int pc = OpenPcEnd(bridge_->PcPortPath());
  ASSERT_GE(pc, 0);
  std::string payload;
  for (int i = 0; i < 200; ++i) payload.push_back(static_cast<char>(i));
  const auto arrived = [&] {
    std::lock_guard l(mu);
    return received.size();
  };
  auto writer =
      std::async(std::launch::async, [&] { return WriteAsTheyArrive(pc, payload, arrived, 20s); });
  const bool all = SpinUntil([&] { return arrived() >= payload.size(); }, 20000);
  EXPECT_TRUE(writer.get());
  ASSERT_TRUE(all) << arrived() << " of " << payload.size() << " bytes arrived";
  {
    std::lock_guard l(mu);
    EXPECT_EQ(received, payload);
  }
  ::close(pc);

  std::string why;
  ASSERT_TRUE(bridge_->Unplug(&why)) << why;
  ASSERT_TRUE(SpinUntil([&] { return !dev->IsPluggedIn(); }));
  // Idle: over half a second the thread makes at most a couple of reads.
  const uint32_t before = thread.ReadCount();
  SpinUntil([] { return false; }, 500);
  const uint32_t idleReads = thread.ReadCount() - before;
  EXPECT_LE(idleReads, 2u);

  QElapsedTimer t;
  t.start();
  auto stopped = std::async(std::launch::async, [&] { thread.Stop(); });
  ASSERT_EQ(stopped.wait_for(5s), std::future_status::ready);
  std::printf("[   INFO   ] read thread after unplug: %u reads in 500 ms, stopped in %lld ms\n",
              idleReads, static_cast<long long>(t.elapsed()));
  controller_->CheckIn(dev);
}

}  // namespace

// ---- what every backend must do, on the real kernel ----------------------------

namespace {

// A plain uhid device with the bridge's descriptor, driven from the device
// side as the contract asks: its event thread records what arrives.
struct RawBridge : sim::uhid::Handler {
  using Report = hidcontract::Report;
  std::unique_ptr<sim::uhid::UhidDevice> device;
  std::mutex mu;
  std::condition_variable arrived;
  std::vector<Report> outputs, features;
  std::atomic<bool> stop{false};
  std::thread events;

  ~RawBridge() override {
    stop = true;
    if (events.joinable()) events.join();
  }
  void Output(const uint8_t *d, size_t n) override {
    std::lock_guard l(mu);
    outputs.emplace_back(d, d + n);
    arrived.notify_all();
  }
  int SetFeature(uint8_t, const uint8_t *d, size_t n) override {
    std::lock_guard l(mu);
    features.emplace_back(d, d + n);
    arrived.notify_all();
    return 0;
  }
  std::vector<Report> Wait(std::vector<Report> RawBridge::*which, size_t n,
                           std::chrono::milliseconds timeout) {
    std::unique_lock l(mu);
    arrived.wait_for(l, timeout, [&] { return (this->*which).size() >= n; });
    return this->*which;
  }
};

hidcontract::Subject MakeHidraw() {
  hidcontract::Subject s;
  std::string why;
  if (!kerneltest::UhidAvailable(&why)) {
    ADD_FAILURE() << "no uhid here: " << why;
    return s;
  }
  auto raw = std::make_shared<RawBridge>();
  const auto d = sim::ReportDescriptor();
  raw->device =
      MakeUhid("contract bridge", sim::kVendorId, 0x0B75, std::vector<uint8_t>(d.begin(), d.end()));
  if (!raw->device) return s;
  raw->events = std::thread([r = raw.get()] {
    while (!r->stop) r->device->Dispatch(*r, 20);
  });
  const kerneltest::HidrawNode node = kerneltest::WaitForHidraw("contract bridge", 5s);
  if (node.devNode.empty()) {
    ADD_FAILURE() << "the contract's device got no hidraw node";
    return s;
  }
  s.backend = MakeHidrawBackend();
  s.path = node.devNode;
  s.injectInput = [raw](const hidcontract::Report &r) {
    EXPECT_FALSE(raw->device->SendInput(r.data(), r.size()));
  };
  s.outputs = [raw](size_t n, std::chrono::milliseconds t) {
    return raw->Wait(&RawBridge::outputs, n, t);
  };
  s.features = [raw](size_t n, std::chrono::milliseconds t) {
    return raw->Wait(&RawBridge::features, n, t);
  };
  s.unplug = [raw] { EXPECT_FALSE(raw->device->Unplug()); };
  return s;
}

using hidcontract::BackendContract;
INSTANTIATE_TEST_SUITE_P(Hidraw, BackendContract,
                         ::testing::Values(hidcontract::Factory{"hidraw", &MakeHidraw}),
                         hidcontract::FactoryName);

}  // namespace
