// The virtual bridge as a hid backend: the shared backend contract, then
// what is particular to it (the pty line behind it, per-connection queues,
// hot-plug, refusals with reasons).
#include <QSignalSpy>
#include <QThread>

#include <future>

#include "hid/backend_contract.h"
#include "pc_port.h"
#include "sim/virtual_backend.h"

namespace {

using namespace simtest;
using sim::BridgeModel;
using sim::VirtualBridgeBackend;

// Records the output and feature reports the bridge takes.
class Recorder {
 public:
  // Takes the same lock as wait(), so the tap may deliver a report while a test is waiting. The
  // report is copied because the span only lends its bytes for the call.
  void add(BridgeModel::HostReport kind, std::span<const uint8_t> r) {
    std::lock_guard lk(mu_);
    (kind == BridgeModel::HostReport::Output ? outputs_ : features_)
        .emplace_back(r.begin(), r.end());
    // Both lists share one condition variable. A waiter on the other list wakes too, finds its own
    // count unchanged and goes back to sleep.
    cv_.notify_all();
  }
  // Returns a copy of the whole list since the start, not just the newest n reports. After a
  // time-out the copy is shorter than n, so the caller must check its size.
  std::vector<Bytes> wait(bool outputs, size_t n, std::chrono::milliseconds timeout) {
    std::unique_lock lk(mu_);
    auto &list = outputs ? outputs_ : features_;
    cv_.wait_for(lk, timeout, [&] { return list.size() >= n; });
    return list;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Bytes> outputs_, features_;
};

// A failure is recorded but does not end the test, and the result is then null. Callers must check
// it before use.
std::unique_ptr<VirtualBridgeBackend> MakeBackend(size_t queueReports = 63) {
  std::string error;
  sim::VirtualBridgeOptions options;
  options.inputQueueReports = queueReports;
  auto backend = VirtualBridgeBackend::Create(&error, options);
  EXPECT_TRUE(backend) << error;
  return backend;
}

hidcontract::Subject MakeVirtual() {
  hidcontract::Subject s;
  auto backend = MakeBackend();
  if (!backend) return s;
  auto recorder = std::make_shared<Recorder>();
  backend->Model().SetReportTap([recorder](BridgeModel::HostReport kind,
                                           std::span<const uint8_t> r) { recorder->add(kind, r); });
  // These raw pointers are taken before the backend moves into the subject. The move leaves the
  // object where it is, so they stay valid exactly as long as s.backend keeps it alive. The
  // recorder is shared instead, because the tap and both lambdas hold it.
  BridgeModel *model = &backend->Model();
  VirtualBridgeBackend *raw = backend.get();
  s.path = sim::kVirtualDevicePath;
  s.injectInput = [model](const hidcontract::Report &r) { model->SendInputReport(r); };
  s.outputs = [recorder](size_t n, std::chrono::milliseconds t) {
    return recorder->wait(true, n, t);
  };
  s.features = [recorder](size_t n, std::chrono::milliseconds t) {
    return recorder->wait(false, n, t);
  };
  s.unplug = [raw] { raw->Unplug(); };
  s.backend = std::move(backend);
  return s;
}

}  // namespace

using hidcontract::BackendContract;
// The parameter is a function pointer, so registering the suite creates no backend yet.
INSTANTIATE_TEST_SUITE_P(Virtual, BackendContract,
                         ::testing::Values(hidcontract::Factory{"virtual", &MakeVirtual}),
                         hidcontract::FactoryName);

namespace {

// Builds the nine-byte output layout: report ID 0, the count, then the data padded with zeros.
// Out({1}) gives 0, 1, 1, 0 and so on. At most seven data bytes fit.
Bytes Out(const Bytes &data) {
  Bytes r(9, 0);
  r[1] = static_cast<uint8_t>(data.size());
  std::copy(data.begin(), data.end(), r.begin() + 2);
  return r;
}

// Same nine bytes as Out, but the command stands where the count would be: Command(12, 40) gives
// 0, 12, 40 and six zeros.
Bytes Command(uint8_t command, uint8_t argument = 0) {
  Bytes r(9, 0);
  r[1] = command;
  r[2] = argument;
  return r;
}

std::unique_ptr<hid::Connection> Open(VirtualBridgeBackend &b) {
  hid::Status why;
  auto c = b.open(sim::kVirtualDevicePath, &why);
  EXPECT_TRUE(c) << why.message;
  return c;
}

// Splits the bytes into reports of seven, the last one shorter if need be: 105 bytes make 15 full
// reports. A failed ASSERT leaves only this function, and the calling test goes on.
void WriteAll(hid::Connection &c, const Bytes &bytes) {
  for (size_t at = 0; at < bytes.size(); at += 7) {
    const size_t n = std::min<size_t>(7, bytes.size() - at);
    const Bytes r = Out(Bytes(bytes.begin() + at, bytes.begin() + at + n));
    const hid::Status st = c.writeOutput(r.data(), r.size(), 1000);
    ASSERT_TRUE(st.ok) << st.message;
  }
}

// Reads input reports until `count` data bytes came; returns the reports.
std::vector<Bytes> ReadReports(hid::Connection &c, size_t count,
                               std::chrono::milliseconds timeout = 5s) {
  std::vector<Bytes> reports;
  size_t data = 0;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  uint8_t buf[16];
  // Ends at the wanted count, at the deadline or on a read error, and reports none of these as a
  // failure. Callers have to compare what they got.
  while (data < count && std::chrono::steady_clock::now() < deadline) {
    // Short waits let the loop look at its deadline again even when nothing arrives.
    const int n = c.readInput(buf, sizeof buf, 50);
    if (n < 0) break;
    if (n == 0) continue;
    reports.emplace_back(buf, buf + n);
    // A first byte above 7 is no data count. Such a report is kept for the caller but adds nothing
    // to the total.
    if (buf[0] <= 7) data += buf[0];
  }
  return reports;
}

// Input reports carry no report ID here, so the count is byte 0 and the data starts at byte 1, one
// place earlier than in Out.
Bytes DataOf(const std::vector<Bytes> &reports) {
  Bytes out;
  for (const auto &r : reports) {
    if (r[0] >= 1 && r[0] <= 7) out.insert(out.end(), r.begin() + 1, r.begin() + 1 + r[0]);
  }
  return out;
}

TEST(VirtualBackend, ListsTheBridgeIdentity) {
  auto b = MakeBackend();
  ASSERT_TRUE(b);
  EXPECT_EQ(b->name(), "virtual");
  const auto list = b->enumerate();
  ASSERT_EQ(list.size(), 1u);
  const hid::DeviceInfo &d = list[0];
  EXPECT_EQ(d.path, "virtual:bridge1");
  EXPECT_EQ(d.vendorId, 0x1209);
  EXPECT_EQ(d.productId, 0x0B71);
  EXPECT_EQ(d.releaseNumber, 0x0100);
  EXPECT_EQ(d.usagePage, 0xFF80);
  EXPECT_EQ(d.usage, 1);
  EXPECT_EQ(d.manufacturer, "Halvoric");
  EXPECT_EQ(d.product, "Virtual USB-RS232 Bridge");
  EXPECT_EQ(d.serialNumber, "VB0001");
  EXPECT_FALSE(b->PcPortPath().empty());
  EXPECT_STREQ(sim::kVirtualPortName, "ttyVBRIDGE1");
}

TEST(VirtualBackend, EveryByteValueRoundTripsThroughThePty) {
  auto b = MakeBackend();
  ASSERT_TRUE(b);
  auto c = Open(*b);
  ASSERT_TRUE(c);
  PcPort pc(b->PcPortPath(), 57600);
  // Speed index 5 goes with the 57600 baud of the PC port. With unequal speeds the bytes would
  // arrive garbled.
  const Bytes speed = Command(5);
  ASSERT_TRUE(c->sendFeature(speed.data(), speed.size()).ok);
  const Bytes all = AllByteValues();

  WriteAll(*c, all);
  EXPECT_EQ(pc.read(all.size()), all);

  pc.write(all);
  const auto reports = ReadReports(*c, all.size());
  for (const auto &r : reports) EXPECT_EQ(r.size(), 8u) << "raw reports, no report ID byte";
  EXPECT_EQ(DataOf(reports), all);
}

TEST(VirtualBackend, AnUnreadConnectionFillsThenTheBridgeHoldsBackAndOverflows) {
  auto b = MakeBackend(/*queueReports=*/4);
  ASSERT_TRUE(b);
  auto c = Open(*b);
  ASSERT_TRUE(c);
  PcPort pc(b->PcPortPath(), 57600);
  const Bytes speed = Command(5);
  ASSERT_TRUE(c->sendFeature(speed.data(), speed.size()).ok);
  Bytes sent(200);
  for (size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<uint8_t>(i);
  pc.write(sent);
  BridgeModel &m = b->Model();
  // Lost bytes count as received too, so this waits until all 200 have crossed the line. Four
  // queued reports hold at most 28 bytes and the buffer 40, so much of the rest must be lost.
  ASSERT_TRUE(WaitFor([&] { return m.Counts().bytesFromSerial == sent.size(); }));
  EXPECT_EQ(m.ReceiveBufferBytes(), 40u);
  const uint64_t lost = m.Counts().bytesLost;
  EXPECT_GT(lost, 0u);

  const auto reports = ReadReports(*c, sent.size() - lost);
  const Bytes got = DataOf(reports);
  EXPECT_EQ(got, Bytes(sent.begin(), sent.begin() + got.size())) << "lost only at the end";
  EXPECT_EQ(got.size(), sent.size() - lost);
  // The notice goes out ahead of the buffered data, so it is among the reports although reading
  // stops at the last data byte.
  size_t notices = 0;
  for (const auto &r : reports) notices += r[0] == sim::kOverflowCount;
  EXPECT_EQ(notices, 1u);
}

TEST(VirtualBackend, UnplugEndsABlockedReadAndPlugInStartsAfresh) {
  auto b = MakeBackend();
  ASSERT_TRUE(b);
  auto c = Open(*b);
  ASSERT_TRUE(c);
  // Moves the speed away from index 0, so that the check after plugging in again can tell a reset
  // from a setting left alone.
  const Bytes speed = Command(5);
  ASSERT_TRUE(c->sendFeature(speed.data(), speed.size()).ok);
  auto pending = std::async(std::launch::async, [&] {
    uint8_t buf[8];
    return c->readInput(buf, sizeof buf, -1);  // waits without a time-out
  });
  b->Unplug();
  ASSERT_EQ(pending.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(pending.get(), -1);
  EXPECT_EQ(c->lastError().error, ENODEV);

  EXPECT_TRUE(b->enumerate().empty());
  hid::Status why;
  EXPECT_FALSE(b->open(sim::kVirtualDevicePath, &why));
  EXPECT_EQ(why.error, ENOENT);
  EXPECT_TRUE(b->reportDescriptor(sim::kVirtualDevicePath, &why).empty());
  const Bytes r = Out({1});
  EXPECT_EQ(c->writeOutput(r.data(), r.size(), 100).error, ENODEV);

  b->PlugIn();
  EXPECT_EQ(b->enumerate().size(), 1u);
  EXPECT_EQ(c->writeOutput(r.data(), r.size(), 100).error, ENODEV) << "an old handle stays dead";
  EXPECT_EQ(b->Model().SpeedIndex(), 0) << "power-up settings";
  auto fresh = Open(*b);
  ASSERT_TRUE(fresh);
  // 9600 baud matches speed index 0, so no speed command is needed before writing.
  PcPort pc(b->PcPortPath(), 9600);
  WriteAll(*fresh, {'o', 'k'});
  EXPECT_EQ(pc.read(2), (Bytes{'o', 'k'}));
}

TEST(VirtualBackend, RefusalsSayWhy) {
  auto b = MakeBackend();
  ASSERT_TRUE(b);
  auto c = Open(*b);
  ASSERT_TRUE(c);
  b->Model().SetRefuseFeatureReports(true);
  const Bytes limit = Command(12, 40);
  hid::Status st = c->sendFeature(limit.data(), limit.size());
  EXPECT_FALSE(st.ok);
  EXPECT_EQ(st.error, EPIPE);
  EXPECT_NE(st.message.find("command 12"), std::string::npos) << st.message;
  b->Model().SetRefuseFeatureReports(false);
  st = c->sendFeature(limit.data(), 8);
  EXPECT_EQ(st.error, EPIPE) << "8 bytes are one short";
  // The same nine bytes now pass, so the refusals above came from the switch and from the length,
  // not from the command.
  EXPECT_TRUE(c->sendFeature(limit.data(), limit.size()).ok);

  Bytes numbered = Out({1});
  // Byte 0 is the report ID, and this device takes only 0 there.
  numbered[0] = 1;
  st = c->writeOutput(numbered.data(), numbered.size(), 100);
  EXPECT_EQ(st.error, EINVAL);
  EXPECT_NE(st.message.find("refused"), std::string::npos) << st.message;
  EXPECT_EQ(c->lastError().error, EINVAL);
  const Bytes tooLong(10, 0);
  EXPECT_EQ(c->writeOutput(tooLong.data(), tooLong.size(), 100).error, EINVAL);
}

TEST(VirtualBackend, AWriteThatTheBridgeCannotTakeInTimeFails) {
  auto b = MakeBackend();
  ASSERT_TRUE(b);
  auto c = Open(*b);
  ASSERT_TRUE(c);
  PcPort pc(b->PcPortPath(), 4800);
  const Bytes speed = Command(1);
  ASSERT_TRUE(c->sendFeature(speed.data(), speed.size()).ok);
  const Bytes data(105, 0x3C);
  WriteAll(*c, data);  // more than the transmit buffer holds: these writes waited
  const Bytes r = Out(Bytes(7, 0x3C));
  // At 4800 baud a byte takes about 2.08 ms. The last waiting write got in as soon as seven bytes
  // fitted, so the buffer is nearly full and room for seven more is some 14 ms away. A write with
  // no time to wait must fail.
  const hid::Status st = c->writeOutput(r.data(), r.size(), 0);
  EXPECT_EQ(st.error, ETIMEDOUT) << st.message;
  EXPECT_EQ(pc.read(data.size()), data);
}

TEST(VirtualBackend, DestroyingTheBackendEndsAPendingRead) {
  auto b = MakeBackend();
  ASSERT_TRUE(b);
  auto c = Open(*b);
  ASSERT_TRUE(c);
  auto pending = std::async(std::launch::async, [&] {
    uint8_t buf[8];
    // The time-out is longer than the 5 s allowed below, so a read that merely runs out cannot
    // pass for one ended by the destructor.
    return c->readInput(buf, sizeof buf, 10000);
  });
  // The connection outlives its backend here, and its calls must still return errors.
  b.reset();
  ASSERT_EQ(pending.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(pending.get(), -1);
  const Bytes r = Out({1});
  EXPECT_EQ(c->writeOutput(r.data(), r.size(), 100).error, ENODEV);
}

TEST(VirtualBackend, AnnouncesEachPlugChangeOnItsThread) {
  auto b = MakeBackend();
  ASSERT_TRUE(b);
  QSignalSpy changed(b.get(), &hid::Backend::devicesChanged);
  b->Unplug();
  b->Unplug();  // no change, no notice
  ASSERT_TRUE(changed.wait(5000));
  // Delivers whatever is still queued, so a second notice would show up in the count.
  QCoreApplication::processEvents();
  EXPECT_EQ(changed.count(), 1);
  b->PlugIn();
  ASSERT_TRUE(changed.wait(5000));
  EXPECT_EQ(changed.count(), 2);

  // From another thread the notice still arrives on the backend's thread.
  Qt::HANDLE emittedOn = nullptr;
  QObject::connect(b.get(), &hid::Backend::devicesChanged, b.get(),
                   [&] { emittedOn = QThread::currentThreadId(); });
  // The bridge is plugged in at this point, so this is a real change. The thread has ended before
  // the wait begins, so the notice must not depend on it.
  std::thread([&] { b->Unplug(); }).join();
  ASSERT_TRUE(changed.wait(5000));
  EXPECT_EQ(emittedOn, QThread::currentThreadId());
}

}  // namespace
