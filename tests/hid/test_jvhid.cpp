// Device objects and the controller, over the scripted backend.
#include <gtest/gtest.h>

#include <cerrno>
#include <future>
#include <thread>

#include "fake_backend.h"
#include "hid/jvhid.h"
#include "hid/reports.h"

namespace {

using namespace std::chrono_literals;
using fakehid::FakeBackend;
using fakehid::FakeDevice;
using Bytes = std::vector<uint8_t>;

// One report ID byte and eight data bytes. Raw builds the eight as the device sends them, and
// Windows puts the ID in front.
constexpr size_t L = 9;  // the bridge's input report length

// Start has to run before the other helpers, because controller_ and backend_ are null until then.
// A test may call it again to begin anew with another set of devices.
class HidFixture : public ::testing::Test {
 protected:
  // A controller over one fake backend holding `devices` at start.
  void Start(std::vector<std::shared_ptr<FakeDevice>> devices) {
    auto b = std::make_unique<FakeBackend>();
    for (const auto &d : devices) b->Add(d);
    // The plain pointer is taken before the move below. The controller owns the backend from then
    // on, and the tests still need to plug, unplug and count through it.
    backend_ = b.get();
    // On a second Start this assignment destroys the previous controller, so devices still held
    // from it lose their controller here.
    controller_ = std::make_unique<TJvHidDeviceController>();
    controller_->AddBackend(std::move(b));
  }

  // The plugged-in devices in Enumerate order.
  std::vector<HidDevicePtr> Listed() {
    std::vector<HidDevicePtr> out;
    // The handler replaces whatever OnEnumerate a test has set. It returns true for each device so
    // that the walk reaches the end of the list.
    controller_->OnEnumerate = [&](const HidDevicePtr &d, int) {
      out.push_back(d);
      return true;
    };
    controller_->Enumerate();
    // The handler refers to the local `out`, so it must be gone before this function returns; a
    // later Enumerate would otherwise write into a dead vector.
    controller_->OnEnumerate = nullptr;
    return out;
  }

  HidDevicePtr CheckOut(uint16_t vid = 0x1209, uint16_t pid = 0x0001) {
    HidDevicePtr d;
    // EXPECT rather than ASSERT, since ASSERT can't be used in a function that returns a value.
    // After a failed check-out the test therefore goes on with whatever CheckOutByID left in d.
    EXPECT_TRUE(controller_->CheckOutByID(d, vid, pid));
    return d;
  }

  // Borrowed from the controller. It must not be used after controller_ has been reset.
  FakeBackend *backend_ = nullptr;
  std::unique_ptr<TJvHidDeviceController> controller_;
};

// Runs ReadBulk on a thread of its own, as the read thread does.
class Reader {
 public:
  // The buffer starts as 0xEE and not as 0, so that a slot ReadBulk never wrote can be told from a
  // report padded with zeros.
  Reader(HidDevicePtr device, size_t slotCount)
      : device_(std::move(device)), buffer_(slotCount * L, 0xEE) {
    // launch::async is needed: a deferred task would not run until get(), and wait_for would never
    // report it ready. The task starts in the constructor body, after all members have been built.
    result_ = std::async(std::launch::async, [this] {
      return device_->ReadBulk(buffer_.data(), buffer_.size(), stop_);
    });
  }
  // An assertion may leave the test while ReadBulk still blocks, so the stop flag is set before
  // waiting. After a successful Wait the future is no longer valid and there is nothing to wait
  // for.
  ~Reader() {
    stop_ = true;
    if (result_.valid()) result_.wait();
  }
  // The result, or nullopt when ReadBulk has not returned within `bound`.
  std::optional<THidReadResult> Wait(std::chrono::milliseconds bound = 5s) {
    // On a timeout the future keeps its state, and the destructor can still stop and join the
    // read. A result can be fetched once: get() empties the future, so Wait must not be called
    // again after it has returned one.
    if (result_.wait_for(bound) != std::future_status::ready) return std::nullopt;
    return result_.get();
  }
  void Stop() { stop_ = true; }
  // Call this after Wait has returned a result, since until then the other thread may be writing
  // the buffer. k must be below the slotCount given to the constructor.
  Bytes Slot(size_t k) const {
    return Bytes(buffer_.begin() + k * L, buffer_.begin() + (k + 1) * L);
  }

 private:
  HidDevicePtr device_;
  Bytes buffer_;
  // Atomic because the test's thread sets it while ReadBulk looks at it on the reading thread.
  std::atomic<bool> stop_{false};
  std::future<THidReadResult> result_;
};

// Builds the eight bytes a device sends, without a report ID: the count, then up to seven
// consecutive values from `first`. Raw(3, 'A') gives {3, 'A', 'B', 'C', 0, 0, 0, 0}. A count above
// 7 is stored as given, but no more than seven values follow it.
Bytes Raw(uint8_t count, uint8_t first = 'A') {
  Bytes r(8, 0);
  r[0] = count;
  for (uint8_t i = 0; i < count && i < 7; ++i) r[1 + i] = static_cast<uint8_t>(first + i);
  return r;
}

// Gives the form in which ReadBulk is expected to hand out a raw report: ID 0 in front, zeros
// behind. Raw(1, 'x') becomes {0, 1, 'x', 0, 0, 0, 0, 0, 0}. Input longer than eight bytes is cut,
// so the copy can't run past the end of w.
Bytes Windows(const Bytes &raw) {
  Bytes w(L, 0);
  std::copy(raw.begin(), raw.begin() + static_cast<std::ptrdiff_t>(std::min(raw.size(), L - 1)),
            w.begin() + 1);
  return w;
}

// --- attributes and capabilities -------------------------------------------

TEST_F(HidFixture, AttributesStringsAndCapsAreReadOnceAtCreation) {
  Start({FakeDevice::Bridge("/dev/fake0", 0x1209, 0x0ABC, "Bridge A")});
  const std::vector<HidDevicePtr> list = Listed();
  ASSERT_EQ(list.size(), 1u);
  const HidDevicePtr &d = list[0];
  EXPECT_EQ(d->VendorID(), 0x1209);
  EXPECT_EQ(d->ProductID(), 0x0ABC);
  EXPECT_EQ(d->VersionNumber(), 0x0100);
  EXPECT_EQ(d->VendorName(), "Halvoric Test");
  EXPECT_EQ(d->ProductName(), "Bridge A");
  EXPECT_EQ(d->SerialNumber(), "FAKE0001");
  EXPECT_EQ(d->DevicePath(), "/dev/fake0");
  EXPECT_EQ(d->Caps().UsagePage, 0xFF80);
  EXPECT_EQ(d->Caps().Usage, 1);
  // The three lengths count the report ID byte, also for a device that does not number its
  // reports: 1 + 8 = 9.
  EXPECT_EQ(d->Caps().InputReportByteLength, 9);
  EXPECT_EQ(d->Caps().OutputReportByteLength, 9);
  EXPECT_EQ(d->Caps().FeatureReportByteLength, 9);
  EXPECT_EQ(d->Caps().NumberFeatureValueCaps, 1);
  EXPECT_FALSE(d->IsCheckedOut());
  EXPECT_TRUE(d->IsPluggedIn());
  // Further listings and refreshes do not read the descriptor again and
  // keep the same object.
  controller_->Refresh();
  // Compares the shared pointers, so this asks for the identical object and not for one with equal
  // attributes.
  EXPECT_EQ(Listed().at(0), d);
  EXPECT_EQ(backend_->DescriptorReads(), 1);
}

TEST_F(HidFixture, GetValueCapsFillsAtMostCountRecords) {
  Start({FakeDevice::Bridge()});
  const HidDevicePtr d = Listed().at(0);
  THIDPValueCaps caps[4] = {};
  // `count` goes both ways: on entry it is the number of records the array can hold, on return the
  // number filled in. It has to be set again before each call.
  uint16_t count = 4;
  EXPECT_TRUE(d->GetValueCaps(THIDPReportType::Feature, caps, count));
  ASSERT_EQ(count, 1);
  EXPECT_EQ(caps[0].UsagePage, 0xFF80);
  EXPECT_EQ(caps[0].Usage, 1);
  EXPECT_EQ(caps[0].ReportID, 0);
  EXPECT_EQ(caps[1].UsagePage, 0) << "records behind the count stay untouched";
  count = 4;
  EXPECT_TRUE(d->GetValueCaps(THIDPReportType::Input, caps, count));
  ASSERT_EQ(count, 1);
  EXPECT_EQ(caps[0].Usage, 2);
  count = 0;
  d->GetValueCaps(THIDPReportType::Output, caps, count);
  EXPECT_EQ(count, 0) << "a count of 0 reads no record";
  // A null array is refused even though the count promises room for three, and the count comes
  // back as 0 so that a caller looping over it reads nothing.
  count = 3;
  EXPECT_FALSE(d->GetValueCaps(THIDPReportType::Feature, nullptr, count));
  EXPECT_EQ(count, 0);
}

TEST_F(HidFixture, OneDeviceObjectPerTopLevelCollection) {
  // A vendor collection with numbered reports and a consumer collection on
  // one interface, listed as two entries with the same path.
  const Bytes descriptor = {0x06, 0x00, 0xFF, 0x09, 0x01, 0xA1, 0x01, 0x85, 0x10, 0x75,
                            0x08, 0x95, 0x06, 0x09, 0x01, 0x81, 0x02, 0x09, 0x02, 0xB1,
                            0x02, 0xC0, 0x05, 0x0C, 0x09, 0x01, 0xA1, 0x01, 0x85, 0x03,
                            0x95, 0x02, 0x09, 0xE9, 0x09, 0xEA, 0x81, 0x02, 0xC0};
  hid::DeviceInfo vendor;
  vendor.vendorId = 0x046D;
  vendor.productId = 0xC52F;
  vendor.usagePage = 0xFF00;
  vendor.usage = 1;
  // The copy leaves IDs and usage equal, so the usage page alone tells the two collections apart.
  hid::DeviceInfo consumer = vendor;
  consumer.usagePage = 0x0C;
  // Listed consumer first: the match goes by usage page and usage.
  Start(
      {std::make_shared<FakeDevice>("/dev/fake-multi", descriptor, std::vector{consumer, vendor})});
  const std::vector<HidDevicePtr> list = Listed();
  ASSERT_EQ(list.size(), 2u);
  // The objects follow the order of the listing. If the capabilities were matched by position in
  // the descriptor instead, the two sets of lengths would be swapped.
  EXPECT_EQ(list[0]->Caps().UsagePage, 0x0C);
  EXPECT_EQ(list[0]->Caps().InputReportByteLength, 3);
  // The feature report belongs to the vendor collection, and a collection without one shows length
  // 0 here.
  EXPECT_EQ(list[0]->Caps().FeatureReportByteLength, 0);
  EXPECT_EQ(list[1]->Caps().UsagePage, 0xFF00);
  EXPECT_EQ(list[1]->Caps().InputReportByteLength, 7);
  EXPECT_EQ(list[1]->Caps().FeatureReportByteLength, 7);
  EXPECT_TRUE(list[1]->UsesReportIds());
  // One read for each of the two device objects, although both have the same path.
  EXPECT_EQ(backend_->DescriptorReads(), 2);
}

TEST_F(HidFixture, MalformedDescriptorGivesEmptyCapsAndAReason) {
  hid::DeviceInfo info;
  info.vendorId = 0x1209;
  info.productId = 2;
  info.usagePage = 0xFF80;
  info.usage = 1;
  Start(
      {std::make_shared<FakeDevice>("/dev/fake-bad", Bytes{0x05, 0x01, 0xA1}, std::vector{info})});
  // The device is still listed when its descriptor can't be parsed; the parse failure shows in its
  // empty lengths and its error text.
  const HidDevicePtr d = Listed().at(0);
  EXPECT_EQ(d->Caps().UsagePage, 0xFF80) << "the listing's usage page stays";
  EXPECT_EQ(d->Caps().InputReportByteLength, 0);
  // Path and byte position are both in the text, so that a bad descriptor can be located from the
  // message alone.
  EXPECT_NE(d->LastError().find("/dev/fake-bad"), std::string::npos) << d->LastError();
  EXPECT_NE(d->LastError().find("byte 2"), std::string::npos) << d->LastError();
}

// --- feature reports and input buffers --------------------------------------

TEST_F(HidFixture, SetFeatureOnlyWhileCheckedOutAndPluggedIn) {
  auto fake = FakeDevice::Bridge();
  Start({fake});
  HidDevicePtr listed = Listed().at(0);
  const Bytes report = {0x00, 0x0C, 0x28, 0, 0, 0, 0, 0, 0};
  // The refusal comes before any attempt to open the node, which the open count of 0 below
  // confirms.
  EXPECT_FALSE(listed->SetFeature(report.data(), report.size()));
  EXPECT_NE(listed->LastError().find("not checked out"), std::string::npos) << listed->LastError();
  EXPECT_EQ(fake->OpensSoFar(), 0);

  HidDevicePtr d = CheckOut();
  // Check-out hands out the object that was listed, not a copy. That is why `listed` can be used
  // further down to look at the device after `d` has been cleared.
  ASSERT_EQ(d, listed);
  ASSERT_TRUE(d->SetFeature(report.data(), report.size())) << d->LastError();
  ASSERT_EQ(fake->Features().size(), 1u);
  EXPECT_EQ(fake->Features()[0], report);

  // The device's own error must reach the caller as the system's text for it, and must not stick:
  // it is cleared again before the check-in part.
  fake->SetFeatureError(EPIPE);
  EXPECT_FALSE(d->SetFeature(report.data(), report.size()));
  EXPECT_NE(d->LastError().find("Broken pipe"), std::string::npos) << d->LastError();
  fake->SetFeatureError(0);

  // CheckIn takes the caller's pointer by reference and clears it. `listed` keeps the object alive
  // for the checks that follow.
  controller_->CheckIn(d);
  EXPECT_EQ(d, nullptr);
  EXPECT_TRUE(fake->WaitForOpenConnections(0, 5s)) << "check-in closes the handles";
  EXPECT_FALSE(listed->SetFeature(report.data(), report.size()));
  // Still the one report from the successful call; neither the failed one nor the one after
  // check-in was recorded.
  EXPECT_EQ(fake->Features().size(), 1u);
}

TEST_F(HidFixture, PermissionRefusalIsReportedWithThePath) {
  auto fake = FakeDevice::Bridge("/dev/fake-locked");
  fake->SetOpenError(EACCES);
  Start({fake});
  // Check-out succeeds although the node refuses to open. Opening is left to the first call that
  // needs the device, so the refusal appears there.
  HidDevicePtr d = CheckOut();
  const Bytes report(9, 0);
  EXPECT_FALSE(d->SetFeature(report.data(), report.size()));
  EXPECT_TRUE(d->LastErrorIsPermission());
  EXPECT_NE(d->LastError().find("/dev/fake-locked"), std::string::npos) << d->LastError();
  EXPECT_NE(d->LastError().find("Permission denied"), std::string::npos) << d->LastError();
  EXPECT_EQ(d->NumInputBuffers(), 0) << "0 while the device cannot be opened";
  // The flag is already set, so a ReadBulk that wrongly got as far as waiting would end instead of
  // hanging the test. The refused open must still be told as NotStarted and not as Stopped.
  std::atomic<bool> stop{true};
  Bytes buf(L);
  EXPECT_EQ(d->ReadBulk(buf.data(), buf.size(), stop), THidReadResult::NotStarted);
  // Once the node becomes accessible the same device works.
  fake->SetOpenError(0);
  // A failed open is not remembered: each of these calls may try again, without a new check-out.
  EXPECT_TRUE(d->SetFeature(report.data(), report.size()));
  EXPECT_EQ(d->NumInputBuffers(), TJvHidDevice::kDefaultInputBuffers);
}

TEST_F(HidFixture, InputBufferCountFollowsTheWindowsRule) {
  Start({FakeDevice::Bridge()});
  HidDevicePtr listed = Listed().at(0);
  EXPECT_EQ(listed->NumInputBuffers(), 0) << "not accessible before check-out";
  EXPECT_FALSE(listed->SetNumInputBuffers(64));
  HidDevicePtr d = CheckOut();
  EXPECT_EQ(d->NumInputBuffers(), 32);
  // The rows run in order on one device, so `after` depends on the rows before it. Requests from 2
  // to 512 are accepted; a refused one leaves the last accepted value. 1 leaves the initial 32, 2
  // is taken, 0 leaves 2, 512 is taken, and 513 leaves 512.
  struct Case {
    int request;
    bool accepted;
    int after;
  };
  for (const Case c :
       {Case{1, false, 32}, Case{2, true, 2}, Case{0, false, 2}, Case{512, true, 512},
        Case{513, false, 512}, Case{1000, false, 512}, Case{-5, false, 512}, Case{64, true, 64}}) {
    SCOPED_TRACE(c.request);
    EXPECT_EQ(d->SetNumInputBuffers(c.request), c.accepted);
    EXPECT_EQ(d->NumInputBuffers(), c.after);
  }
  controller_->CheckIn(d);
  // Check-in closes the device, and the count reads 0 again although 64 was the last value set.
  EXPECT_EQ(listed->NumInputBuffers(), 0);
}

// --- reading ----------------------------------------------------------------

TEST_F(HidFixture, ReadBulkFillsSlotsInOrderInTheWindowsLayout) {
  auto fake = FakeDevice::Bridge();
  Start({fake});
  HidDevicePtr d = CheckOut();
  {
    Reader r(d, 4);
    // The read side must be open before the report is injected, or ReadBulk would not get it. A
    // pending read shows that it is.
    ASSERT_TRUE(fake->WaitForPendingRead(5s));
    fake->InjectInput(Raw(3, 'A'));
    auto res = r.Wait();
    ASSERT_TRUE(res.has_value()) << "ReadBulk did not return after a report arrived";
    EXPECT_EQ(*res, THidReadResult::Completed);
    EXPECT_EQ(r.Slot(0), Windows(Raw(3, 'A')));
    EXPECT_EQ(r.Slot(1), Bytes(L, 0xEE)) << "slotCount not filled stay as they were";
  }
  // Reports waiting on the connection are all taken, oldest first, short
  // ones zero-padded and long ones cut to the report length.
  fake->InjectInput(Raw(1, 'x'));
  // The read connection outlives the first Reader, so what is injected between two ReadBulk calls
  // waits there. This report has three bytes, the next one twenty.
  fake->InjectInput({0x02, 'y', 'z'});
  fake->InjectInput(Bytes(20, 0x07));
  // No wait for a pending read here: the reports are already there, and ReadBulk is to take all
  // three in one call.
  Reader r(d, 4);
  auto res = r.Wait();
  ASSERT_TRUE(res.has_value());
  ASSERT_EQ(*res, THidReadResult::Completed);
  EXPECT_EQ(r.Slot(0), Windows(Raw(1, 'x')));
  EXPECT_EQ(r.Slot(1), (Bytes{0, 0x02, 'y', 'z', 0, 0, 0, 0, 0}));
  // Of the twenty bytes the first eight remain, behind the ID 0.
  EXPECT_EQ(r.Slot(2), (Bytes{0, 7, 7, 7, 7, 7, 7, 7, 7}));
  EXPECT_EQ(r.Slot(3), Bytes(L, 0xEE));
}

TEST_F(HidFixture, QueueKeepsTheNewestNumInputBuffersReports) {
  auto fake = FakeDevice::Bridge();
  Start({fake});
  HidDevicePtr d = CheckOut();
  // 2 is the smallest limit the device accepts, which makes the overflow below easy to follow.
  ASSERT_TRUE(d->SetNumInputBuffers(2));
  {
    Reader first(d, 1);  // opens the read connection
    ASSERT_TRUE(fake->WaitForPendingRead(5s));
    fake->InjectInput(Raw(1, '0'));
    ASSERT_EQ(first.Wait(), THidReadResult::Completed);
  }
  // Five reports arrive while nobody reads. With a limit of 2 the oldest three, '1' to '3', are
  // dropped and '4' and '5' remain. Report '0' was taken before and doesn't count.
  for (uint8_t i = 1; i <= 5; ++i) fake->InjectInput(Raw(1, static_cast<uint8_t>('0' + i)));
  Reader r(d, 4);
  ASSERT_EQ(r.Wait(), THidReadResult::Completed);
  EXPECT_EQ(r.Slot(0), Windows(Raw(1, '4')));
  EXPECT_EQ(r.Slot(1), Windows(Raw(1, '5')));
  EXPECT_EQ(r.Slot(2), Bytes(L, 0xEE));
  EXPECT_EQ(d->DroppedInputReports(), 3u);
}

TEST_F(HidFixture, FlushQueueDiscardsQueuedReports) {
  auto fake = FakeDevice::Bridge();
  Start({fake});
  HidDevicePtr d = CheckOut();
  {
    // Opens the read connection and takes the first report, so that the next three are kept for
    // reading and not merely recorded as early ones.
    Reader first(d, 1);
    ASSERT_TRUE(fake->WaitForPendingRead(5s));
    fake->InjectInput(Raw(1, 'a'));
    ASSERT_EQ(first.Wait(), THidReadResult::Completed);
  }
  fake->InjectInput(Raw(1, 'b'));
  fake->InjectInput(Raw(1, 'c'));
  fake->InjectInput(Raw(1, 'd'));
  {
    Reader one(d, 1);  // drains all three, hands out one, keeps two queued
    ASSERT_EQ(one.Wait(), THidReadResult::Completed);
    EXPECT_EQ(one.Slot(0), Windows(Raw(1, 'b')));
  }
  EXPECT_TRUE(d->FlushQueue());
  Reader after(d, 4);
  // The stop may come before or after ReadBulk begins to wait; with an empty queue both end as
  // Stopped. Had the flush left 'c' or 'd' behind, the result could be Completed.
  after.Stop();
  EXPECT_EQ(after.Wait(), THidReadResult::Stopped) << "nothing left after the flush";
  // CheckIn clears `d`, so a second pointer is needed to call the device afterwards.
  HidDevicePtr copy = d;
  controller_->CheckIn(d);
  EXPECT_FALSE(copy->FlushQueue());
}

// The configuration commands open the device before its read side opens.
// What the device sends in between is not read (a new read side starts
// empty, as on Windows) but kept for the record, the newest NumInputBuffers
// of it, until the next flush or check-in; the read side reads what follows.
TEST_F(HidFixture, ReportsBeforeTheReadSideOpensAreRecordedNotRead) {
  auto fake = FakeDevice::Bridge();
  Start({fake});
  HidDevicePtr d = CheckOut();
  ASSERT_TRUE(d->SetNumInputBuffers(2));  // the first opening
  fake->InjectInput(Raw(1, 'x'));
  // Three reports against a limit of 2: 'x' is pushed out of the record, and the reports starting
  // with 'A' and 'H' stay, oldest first.
  fake->InjectInput(Raw(7, 'A'));
  fake->InjectInput(Raw(6, 'H'));
  {
    Reader r(d, 4);
    ASSERT_TRUE(fake->WaitForPendingRead(5s));
    fake->InjectInput(Raw(1, 'z'));
    // The read completes with 'z' alone. The early reports must not turn up in its slots, although
    // they were sent first.
    ASSERT_EQ(r.Wait(), THidReadResult::Completed);
    EXPECT_EQ(r.Slot(0), Windows(Raw(1, 'z')));
    EXPECT_EQ(r.Slot(1), Bytes(L, 0xEE));
  }
  EXPECT_EQ(d->EarlyInputReports(),
            (std::vector<Bytes>{Windows(Raw(7, 'A')), Windows(Raw(6, 'H'))}));
  EXPECT_EQ(d->DroppedInputReports(), 0u) << "the record is not the queue";
  EXPECT_TRUE(d->FlushQueue());
  EXPECT_TRUE(d->EarlyInputReports().empty());

  // A read side that opens first sees everything; nothing is recorded.
  controller_->CheckIn(d);
  d = CheckOut();
  Reader r(d, 4);
  // Here the order is reversed: the read side is open before SetNumInputBuffers opens the device
  // for commands.
  ASSERT_TRUE(fake->WaitForPendingRead(5s));
  ASSERT_TRUE(d->SetNumInputBuffers(2));
  fake->InjectInput(Raw(2, 'a'));
  ASSERT_EQ(r.Wait(), THidReadResult::Completed);
  EXPECT_EQ(r.Slot(0), Windows(Raw(2, 'a')));
  EXPECT_TRUE(d->EarlyInputReports().empty());
  EXPECT_TRUE(fake->WaitForOpenConnections(2, 5s)) << "the writer's and the read side's only";
}

TEST_F(HidFixture, ReadBulkReturnsStoppedWhenAskedToStop) {
  auto fake = FakeDevice::Bridge();
  Start({fake});
  HidDevicePtr d = CheckOut();
  Reader r(d, 4);
  ASSERT_TRUE(fake->WaitForPendingRead(5s));
  r.Stop();
  // No report ever arrives, so ReadBulk has to notice the flag while it is waiting. The bound is
  // shorter than the default to catch a slow reaction.
  EXPECT_EQ(r.Wait(2s), THidReadResult::Stopped);
}

TEST_F(HidFixture, ReadBulkFailsWhenTheDeviceLeavesOrIsCheckedIn) {
  auto fake = FakeDevice::Bridge();
  Start({fake});
  HidDevicePtr d = CheckOut();
  // Keeps the object reachable after CheckIn has cleared `d`, and serves to show that the next
  // check-out gives the same one.
  HidDevicePtr held = d;
  {
    Reader r(d, 4);
    ASSERT_TRUE(fake->WaitForPendingRead(5s));
    // Check-in happens on this thread while the other is blocked in ReadBulk; it has to wake that
    // read, which ends as Failed.
    controller_->CheckIn(d);
    EXPECT_EQ(r.Wait(2s), THidReadResult::Failed);
  }
  std::atomic<bool> stop{false};
  Bytes buf(4 * L);
  // A read begun when the device is no longer checked out gives Gone, as opposed to Failed for one
  // that was cut off while pending. `stop` stays false, so the flag can't be what ends it.
  EXPECT_EQ(held->ReadBulk(buf.data(), buf.size(), stop), THidReadResult::Gone);

  // The earlier failure leaves no trace: after a new check-out the same object reads again, until
  // the unplugging cuts it off.
  d = CheckOut();
  ASSERT_EQ(d, held);
  {
    Reader r(d, 4);
    ASSERT_TRUE(fake->WaitForPendingRead(5s));
    backend_->Unplug(fake);
    EXPECT_EQ(r.Wait(2s), THidReadResult::Failed);
  }
  EXPECT_EQ(held->ReadBulk(buf.data(), buf.size(), stop), THidReadResult::Gone);
  // The handles close on removal even though `d` and `held` still refer to the device.
  EXPECT_TRUE(fake->WaitForOpenConnections(0, 5s));
}

TEST_F(HidFixture, ReadBulkFailsOnAReadError) {
  auto fake = FakeDevice::Bridge();
  Start({fake});
  HidDevicePtr d = CheckOut();
  Reader r(d, 2);
  ASSERT_TRUE(fake->WaitForPendingRead(5s));
  // Makes the read fail while the device stays plugged in, so the result has to come from the
  // error alone.
  fake->SetReadsFail(true);
  EXPECT_EQ(r.Wait(2s), THidReadResult::Failed);
  EXPECT_NE(d->LastError().find("Input/output error"), std::string::npos) << d->LastError();
}

// --- writing ----------------------------------------------------------------

TEST_F(HidFixture, WriteReportSendsTheBytesAsGiven) {
  auto fake = FakeDevice::Bridge();
  Start({fake});
  HidDevicePtr listed = Listed().at(0);
  const Bytes report = {0x00, 0x03, 'a', 'b', 'c', 0, 0, 0, 0};
  EXPECT_FALSE(listed->WriteReport(report.data(), report.size())) << "not checked out";
  HidDevicePtr d = CheckOut();
  ASSERT_TRUE(d->WriteReport(report.data(), report.size()));
  // A report shorter than the output length of 9 goes out as two bytes, without padding.
  ASSERT_TRUE(d->WriteReport(report.data(), 2));
  ASSERT_EQ(fake->Outputs().size(), 2u);
  EXPECT_EQ(fake->Outputs()[0], report);
  EXPECT_EQ(fake->Outputs()[1], (Bytes{0x00, 0x03}));
  EXPECT_FALSE(d->WriteReport(nullptr, 9));
}

TEST_F(HidFixture, StuckWriteIsAbandonedAfterTheWaitWithoutDisturbingTheRead) {
  auto fake = FakeDevice::Bridge();
  Start({fake});
  HidDevicePtr d = CheckOut();
  // This read stays pending through the whole stuck write, to show that reading and writing do not
  // wait for each other.
  Reader r(d, 4);
  ASSERT_TRUE(fake->WaitForPendingRead(5s));
  fake->SetWritesStuck(true);
  const Bytes report = {0x00, 0x01, 'q', 0, 0, 0, 0, 0, 0};
  // The write runs on a thread of its own so that the test can tell when it exceeds its 50 ms.
  auto write = std::async(std::launch::async,
                          [&] { return d->WriteReport(report.data(), report.size(), 50ms); });
  ASSERT_EQ(write.wait_for(5s), std::future_status::ready)
      << "the write must give up after its wait";
  EXPECT_FALSE(write.get());
  EXPECT_NE(d->LastError().find("50 ms"), std::string::npos) << d->LastError();
  // While the abandoned write is stuck, the next one fails at once.
  EXPECT_FALSE(d->WriteReport(report.data(), report.size(), 5s));
  // The wait of 5 s is not used up here: the device still holds the abandoned write, and the
  // refusal says so.
  EXPECT_NE(d->LastError().find("still pending"), std::string::npos) << d->LastError();
  // The read is still pending and still works.
  fake->InjectInput(Raw(2, 'R'));
  ASSERT_EQ(r.Wait(), THidReadResult::Completed);
  EXPECT_EQ(r.Slot(0), Windows(Raw(2, 'R')));
  // Once the device takes writes again, writing works again.
  fake->SetWritesStuck(false);
  // The abandoned write needs a moment to end after the device recovers, and until then a new one
  // may still be refused. The loop therefore tries again for up to five seconds.
  bool ok = false;
  for (auto deadline = std::chrono::steady_clock::now() + 5s;
       !ok && std::chrono::steady_clock::now() < deadline;)
    ok = d->WriteReport(report.data(), report.size(), 100ms);
  EXPECT_TRUE(ok);
}

TEST_F(HidFixture, QueuedReportsGoOutInOrderAndADiscardDropsTheWaitingOnes) {
  auto fake = FakeDevice::Bridge();
  Start({fake});
  HidDevicePtr d = CheckOut();
  std::vector<Bytes> sent;
  for (uint8_t i = 0; i < 20; ++i) {
    // The third byte carries the number of the report, so the comparison with `sent` catches a
    // swapped, lost or doubled report.
    sent.push_back({0x00, 0x01, i, 0, 0, 0, 0, 0, 0});
    ASSERT_TRUE(d->QueueReport(sent.back().data(), sent.back().size()));
  }
  // QueueReport returns before the report is written. Looking at Outputs is meaningful once the
  // queue has run empty.
  ASSERT_TRUE(d->WaitQueuedReports(5s));
  EXPECT_EQ(d->QueuedReports(), 0u);
  EXPECT_EQ(fake->Outputs(), sent);

  // A device that takes nothing: the queue fills up to its limit, and a
  // discard leaves nothing of it but the report being written once the
  // device takes reports again.
  fake->SetWritesStuck(true);
  const Bytes report = {0x00, 0x01, 'x', 0, 0, 0, 0, 0, 0};
  // The limit must hold whether or not the writer has begun the first report by now, so the one
  // being written counts as well; otherwise one more would fit.
  for (size_t i = 0; i < TJvHidDevice::kMaxQueuedReports; ++i)
    ASSERT_TRUE(d->QueueReport(report.data(), report.size())) << i;
  EXPECT_FALSE(d->QueueReport(report.data(), report.size()));
  EXPECT_NE(d->LastError().find("64 reports are waiting"), std::string::npos) << d->LastError();
  d->DiscardQueuedReports();
  fake->SetWritesStuck(false);
  ASSERT_TRUE(d->WaitQueuedReports(5s));
  // At most one, and not exactly one: whether the writer had begun a report when the discard came
  // depends on timing.
  EXPECT_LE(fake->Outputs().size(), sent.size() + 1) << "only the report being written went out";
  // Differs from the discarded reports in its third byte, so finding it last proves that the queue
  // works after a discard and that no 'x' follows.
  const Bytes last = {0x00, 0x01, 'y', 0, 0, 0, 0, 0, 0};
  ASSERT_TRUE(d->QueueReport(last.data(), last.size()));
  ASSERT_TRUE(d->WaitQueuedReports(5s));
  EXPECT_EQ(fake->Outputs().back(), last);
}

// A report queued behind a write the device holds waits for the writer to
// begin it, then is withdrawn and never written: the device sees the held
// report and the next one, not the withdrawn one long after.
TEST_F(HidFixture, AReportTheWriterCannotBeginIsWithdrawnUnwritten) {
  auto fake = FakeDevice::Bridge();
  Start({fake});
  HidDevicePtr d = CheckOut();
  const Bytes held = {0x00, 0x01, 'a', 0, 0, 0, 0, 0, 0};
  const Bytes withdrawn = {0x00, 0x01, 'b', 0, 0, 0, 0, 0, 0};
  const Bytes next = {0x00, 0x01, 'c', 0, 0, 0, 0, 0, 0};
  fake->SetWritesHeld(true);
  struct Release {
    FakeDevice &device;
    // Runs also when an assertion ends the test early, so the writes are let go before `d` and the
    // controller are torn down.
    ~Release() { device.SetWritesHeld(false); }
  } release{*fake};
  auto first =
      std::async(std::launch::async, [&] { return d->WriteReport(held.data(), held.size(), 10s); });
  // The device must be holding the first report before the second is queued; otherwise the writer
  // might begin the second one.
  ASSERT_TRUE(fake->WaitForHeldWrite(5s));
  // The 50 ms run out while the writer is busy with `held`, so this report never gets its turn.
  // The error text tells that from a write that was begun and got stuck.
  EXPECT_FALSE(d->WriteReport(withdrawn.data(), withdrawn.size(), 50ms));
  EXPECT_NE(d->LastError().find("not begun"), std::string::npos) << d->LastError();
  fake->SetWritesHeld(false);
  EXPECT_TRUE(first.get()) << d->LastError();
  EXPECT_TRUE(d->WriteReport(next.data(), next.size(), 5s)) << d->LastError();
  // The exact list matters: 'b' must be missing, not just late.
  EXPECT_EQ(fake->Outputs(), (std::vector<Bytes>{held, next}));
}

// The read thread, an injecting device and the UI thread's writes, flushes
// and buffer changes all at once, then a removal: no race, no hang, every
// write arrives, and the read loop ends.
TEST_F(HidFixture, ReadWriteFlushAndUnplugTogether) {
  auto fake = FakeDevice::Bridge();
  Start({fake});
  HidDevicePtr d = CheckOut();
  std::atomic<bool> stop{false};
  std::atomic<int> reports{0};
  // The thread has its own copy of the device pointer. `stop` and `reports` are used by reference,
  // which works because they are declared before `reader` and so outlive its future.
  auto reader = std::async(std::launch::async, [d, &stop, &reports] {
    Bytes buf(8 * L);
    for (;;) {
      // Zeroing before each call makes unfilled slots recognisable: byte 1 of a slot holds the
      // count, and the injected reports have a count of at least 1.
      std::fill(buf.begin(), buf.end(), 0);
      const THidReadResult r = d->ReadBulk(buf.data(), buf.size(), stop);
      if (r == THidReadResult::Failed || r == THidReadResult::Stopped) return r;
      if (r == THidReadResult::NotStarted || r == THidReadResult::Gone) return r;
      for (size_t k = 0; k < 8; ++k)
        if (buf[k * L + 1] != 0) reports.fetch_add(1);
    }
  });
  // An assertion that ends the test early still ends the read loop.
  struct StopOnExit {
    std::atomic<bool> &stop;
    // This object is declared after `reader` and so destroyed before it. The flag is set by the
    // time the future's destructor waits for the thread; the other way round that wait could hang.
    ~StopOnExit() { stop = true; }
  } stopOnExit{stop};
  ASSERT_TRUE(fake->WaitForPendingRead(5s));
  std::atomic<bool> injecting{true};
  std::thread injector([&] {
    for (int i = 0; i < 2000 && injecting.load(); ++i)
      fake->InjectInput(Raw(1, static_cast<uint8_t>(i)));
  });
  const Bytes report = {0x00, 0x01, 'w', 0, 0, 0, 0, 0, 0};
  for (int i = 0; i < 100; ++i) {
    // From here until the join only EXPECT is used. An ASSERT would return while `injector` is
    // still joinable, and destroying such a std::thread ends the program.
    EXPECT_TRUE(d->WriteReport(report.data(), report.size(), 1s));
    if (i % 10 == 0) d->FlushQueue();
    // Runs for i = 0, 25, 50 and 75, giving the limits 2, 27, 52 and 77, all within the accepted
    // range.
    if (i % 25 == 0) d->SetNumInputBuffers(2 + i);
    (void)d->NumInputBuffers();
  }
  injecting = false;
  injector.join();
  // FlushQueue concerns input reports; the hundred writes must all arrive in spite of the flushes
  // between them.
  EXPECT_EQ(fake->Outputs().size(), 100u);
  // The read side still delivers a report sent now.
  const int before = reports.load();
  fake->InjectInput(Raw(2, 'Z'));
  // The count rises on the reading thread, so the test polls it up to a deadline instead of
  // checking once.
  for (auto deadline = std::chrono::steady_clock::now() + 5s;
       reports.load() == before && std::chrono::steady_clock::now() < deadline;)
    std::this_thread::yield();
  EXPECT_GT(reports.load(), before);
  backend_->Unplug(fake);
  ASSERT_EQ(reader.wait_for(5s), std::future_status::ready)
      << "the read loop must end after the removal";
  const THidReadResult end = reader.get();
  EXPECT_TRUE(end == THidReadResult::Failed || end == THidReadResult::Gone)
      << "a pending read fails; one started after the removal does not start";
}

// --- controller ---------------------------------------------------------------

TEST_F(HidFixture, ControllerOrderCheckOutAndCheckIn) {
  auto a = FakeDevice::Bridge("/dev/fake-a", 0x1209, 1, "A");
  auto b = FakeDevice::Bridge("/dev/fake-b", 0x1209, 1, "B");
  auto other = FakeDevice::Bridge("/dev/fake-o", 0x1234, 1, "O");
  // Deliberately not in alphabetical order, so that the checks below tell the order of the backend
  // from a sorted one.
  Start({b, other, a});
  std::vector<std::string> order;
  std::vector<int> indexes;
  controller_->OnEnumerate = [&](const HidDevicePtr &d, int i) {
    order.push_back(d->ProductName());
    indexes.push_back(i);
    // Evaluated after the push: the first device gives 1 < 2 and goes on, the second gives 2 < 2
    // and stops. "A" is never visited.
    return order.size() < 2;  // false stops the walk
  };
  controller_->Enumerate();
  EXPECT_EQ(order, (std::vector<std::string>{"B", "O"}));
  EXPECT_EQ(indexes, (std::vector<int>{0, 1}));

  // Same IDs twice: the first free one in the controller's order, then the
  // other, then none.
  HidDevicePtr first, second, third;
  ASSERT_TRUE(controller_->CheckOutByID(first, 0x1209, 1));
  EXPECT_EQ(first->ProductName(), "B");
  EXPECT_TRUE(first->IsCheckedOut());
  ASSERT_TRUE(controller_->CheckOutByID(second, 0x1209, 1));
  EXPECT_EQ(second->ProductName(), "A");
  // Gives `third` a value first, as an empty pointer would not show that a failed search clears
  // it.
  third = first;
  EXPECT_FALSE(controller_->CheckOutByID(third, 0x1209, 1));
  EXPECT_EQ(third, nullptr) << "set to none before the search";
  EXPECT_FALSE(controller_->CheckOutByID(third, 0x1209, 2));

  // A checked-in device that is still plugged in is free again, same object.
  TJvHidDevice *raw = first.get();
  // After this no pointer in the test holds the device, yet `raw` stays good for the comparison
  // because the controller keeps a device that is still plugged in.
  controller_->CheckIn(first);
  EXPECT_EQ(first, nullptr);
  ASSERT_TRUE(controller_->CheckOutByID(third, 0x1209, 1));
  EXPECT_EQ(third.get(), raw);

  // Arrivals are appended.
  auto c = FakeDevice::Bridge("/dev/fake-c", 0x1209, 3, "C");
  backend_->Plug(c);
  const std::vector<HidDevicePtr> all = Listed();
  ASSERT_EQ(all.size(), 4u);
  EXPECT_EQ(all[3]->ProductName(), "C");
}

TEST_F(HidFixture, OnDeviceChangeFirstHandlerRunsAtOnceThenOnChangesOnly) {
  auto a = FakeDevice::Bridge("/dev/fake-a");
  Start({a});
  int first = 0, second = 0;
  controller_->SetOnDeviceChange([&] { ++first; });
  EXPECT_EQ(first, 1) << "the first handler ever set runs during the assignment";
  controller_->SetOnDeviceChange([&] { ++second; });
  EXPECT_EQ(second, 0) << "later handlers do not";
  // A refresh that finds the same devices must stay silent, or a handler that refreshes its view
  // would be called without end.
  controller_->Refresh();
  EXPECT_EQ(second, 0) << "no change, no call";
  auto b = FakeDevice::Bridge("/dev/fake-b");
  backend_->Plug(b);
  EXPECT_EQ(second, 1);
  // On removal the device is unplugged and its handles closed before the
  // handler runs.
  HidDevicePtr d = CheckOut();
  const Bytes report(9, 0);
  // Opens the device, so that there are handles for the removal to close.
  ASSERT_TRUE(d->SetFeature(report.data(), report.size()));
  bool seenUnplugged = false;
  // The handler records the state it finds at the moment of the call. Checking after Unplug would
  // not show whether the closing came before or after the notification.
  controller_->SetOnDeviceChange(
      [&] { seenUnplugged = !d->IsPluggedIn() && d->NumInputBuffers() == 0; });
  backend_->Unplug(a);
  EXPECT_TRUE(seenUnplugged);
  EXPECT_TRUE(a->WaitForOpenConnections(0, 5s));
}

TEST_F(HidFixture, UnpluggedDeviceLivesUntilItsLastHolderLetsGo) {
  auto a = FakeDevice::Bridge("/dev/fake-a", 0x1209, 1, "A");
  auto b = FakeDevice::Bridge("/dev/fake-b", 0x1209, 2, "B");
  Start({a, b});
  HidDevicePtr page = CheckOut(0x1209, 1);
  HidDevicePtr readThread = page;  // the transfer page's and thread's copy
  // Weak pointers watch the objects without keeping them alive.
  std::weak_ptr<TJvHidDevice> watch = page;
  // The list returned by Listed goes at the end of this statement, which leaves the controller as
  // the holder of device B.
  std::weak_ptr<TJvHidDevice> watchB = Listed().at(1);

  backend_->Unplug(a);
  backend_->Unplug(b);
  EXPECT_FALSE(page->IsPluggedIn());
  EXPECT_EQ(controller_->Count(), 1) << "the checked-out one stays listed, the free one goes";
  EXPECT_TRUE(Listed().empty()) << "Enumerate skips unplugged devices";
  EXPECT_TRUE(watchB.expired());
  HidDevicePtr none;
  EXPECT_FALSE(controller_->CheckOutByID(none, 0x1209, 1));

  // The device is both unplugged and checked in now, so the controller drops it. `readThread` is
  // its last holder.
  controller_->CheckIn(page);
  EXPECT_EQ(controller_->Count(), 0);
  EXPECT_FALSE(watch.expired()) << "still held by the read thread";
  EXPECT_EQ(readThread->ProductName(), "A");
  readThread.reset();
  EXPECT_TRUE(watch.expired());

  // Plugged in again: a new object, appended.
  backend_->Plug(a);
  HidDevicePtr again = CheckOut(0x1209, 1);
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->IsPluggedIn());
}

// One arrival of a bridge-like device: its listing carries the instance the
// system gives each arrival.
std::shared_ptr<FakeDevice> Arrival(const std::string &path, const std::string &instance,
                                    uint16_t vid = 0x1209, uint16_t pid = 1,
                                    const std::string &product = "Bridge") {
  // A bridge is built just to copy its listing entry. The device returned is a new one that uses
  // this entry with the instance filled in.
  hid::DeviceInfo info = FakeDevice::Bridge(path, vid, pid, product)->collections().at(0);
  info.instance = instance;
  return std::make_shared<FakeDevice>(path, fakehid::BridgeDescriptor(), std::vector{info});
}

// A removal and an arrival that one look of the system sees together: the
// device that left must not go on standing for the one that came, and a
// handler that keeps its device while the same IDs are listed (the devices
// page does) must be told of the removal before it meets the newcomer.
TEST_F(HidFixture, ARemovalAndAnArrivalInOneLookAreToldRemovalFirst) {
  struct Case {
    // The first two cases reuse the node, so comparing paths would find no change; in the second
    // the IDs agree too, and the instance is what differs. The third changes the node but keeps
    // the IDs.
    const char *what;
    std::shared_ptr<FakeDevice> before, after;
  };
  const Case cases[] = {
      {"another device takes the node", Arrival("/dev/fake-hidraw3", "A.0001"),
       Arrival("/dev/fake-hidraw3", "B.0002", 0x046D, 0xC52B, "Receiver")},
      {"the bridge comes back on the same node", Arrival("/dev/fake-hidraw3", "A.0001"),
       Arrival("/dev/fake-hidraw3", "A.0002")},
      {"the bridge comes back on a new node", Arrival("/dev/fake-hidraw3", "A.0001"),
       Arrival("/dev/fake-hidraw4", "A.0002")},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // Each case gets a fresh controller, so its handler below is again the first one set.
    Start({c.before});
    HidDevicePtr held = CheckOut(0x1209, 1);
    ASSERT_TRUE(held);
    std::vector<std::vector<std::string>> seen;  // what each notification finds listed
    bool nested = false;
    controller_->SetOnDeviceChange([&] {
      std::vector<std::string> names;
      for (const HidDevicePtr &d : Listed()) names.push_back(d->Info().instance);
      seen.push_back(names);
      // A handler's nested event loop may scan again in the middle.
      if (!nested) {
        // Set before the refresh, because that may call this handler again; the inner call then
        // does not refresh in turn.
        nested = true;
        controller_->Refresh();
      }
    });
    // Setting the handler already called it once, with the old device listed. That entry is
    // removed so that `seen` holds just what the replacement brings.
    seen.clear();
    nested = false;

    // Removal and arrival happen as one step for the controller, which has to split them into
    // separate notifications.
    backend_->Replace(c.before, c.after);

    // Two is the least; the nested refresh may add more. So the first and the last entry are
    // checked and not the number.
    ASSERT_GE(seen.size(), 2u);
    EXPECT_TRUE(seen.front().empty()) << "the removal is told first";
    EXPECT_EQ(seen.back(), std::vector<std::string>{c.after->collections()[0].instance});
    EXPECT_FALSE(held->IsPluggedIn());
    const Bytes report(9, 0);
    EXPECT_FALSE(held->SetFeature(report.data(), report.size()));
    // With the same path the report could reach the wrong device if the old object were simply
    // opened again. The newcomer must receive nothing.
    EXPECT_TRUE(c.after->Features().empty());
    controller_->CheckIn(held);
    EXPECT_EQ(controller_->Count(), 1) << "the newcomer once, not twice";
    HidDevicePtr now = Listed().at(0);
    EXPECT_TRUE(now->IsPluggedIn());
    EXPECT_EQ(now->DevicePath(), c.after->path());
    // The handler refers to `seen` and `nested`, which end with this round of the loop, while the
    // controller lives on until the next Start.
    controller_->SetOnDeviceChange(nullptr);
  }
}

TEST_F(HidFixture, DevicesOutliveTheController) {
  auto a = FakeDevice::Bridge();
  Start({a});
  HidDevicePtr d = CheckOut();
  const Bytes report(9, 0);
  ASSERT_TRUE(d->SetFeature(report.data(), report.size()));
  // Destroying the controller closes and unplugs the devices it handed out. Their holders keep a
  // valid object whose calls fail.
  controller_.reset();
  EXPECT_FALSE(d->IsPluggedIn());
  EXPECT_FALSE(d->SetFeature(report.data(), report.size()));
  std::atomic<bool> stop{false};
  Bytes buf(L);
  EXPECT_EQ(d->ReadBulk(buf.data(), buf.size(), stop), THidReadResult::Gone);
  // Attributes were stored when the object was created, so they remain readable without controller
  // or backend.
  EXPECT_EQ(d->ProductName(), "Fake Bridge");
}

// --- plain helpers --------------------------------------------------------------

TEST(HidReports, NormaliseInputReportToTheWindowsLayout) {
  struct Case {
    const char *what;
    Bytes raw;
    bool ids;
    // The IDs that belong to this collection. With {7} a report with ID 8 is refused, while an
    // empty list lets ID 7 through.
    std::vector<uint8_t> own;
    size_t length;
    bool ok;
    Bytes out;
  };
  const std::vector<Case> cases = {
      {"unnumbered gets ID 0", {1, 2, 3}, false, {}, 5, true, {0, 1, 2, 3, 0}},
      {"unnumbered cut", {1, 2, 3, 4, 5, 6}, false, {}, 4, true, {0, 1, 2, 3}},
      {"numbered kept", {7, 1, 2}, true, {7}, 4, true, {7, 1, 2, 0}},
      {"numbered cut", {7, 1, 2, 3, 4}, true, {}, 3, true, {7, 1, 2}},
      {"other collection's ID", {8, 1}, true, {7}, 3, false, {0xEE, 0xEE, 0xEE}},
      {"empty report", {}, false, {}, 3, false, {0xEE, 0xEE, 0xEE}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // 0xEE shows two things: an accepted report must overwrite all of `out`, padding included, and
    // a refused one must leave it untouched.
    Bytes out(c.length, 0xEE);
    EXPECT_EQ(
        hid::NormaliseInputReport(c.raw.data(), c.raw.size(), c.ids, c.own, out.data(), out.size()),
        c.ok);
    EXPECT_EQ(out, c.out);
  }
}

TEST(HidReports, FailureTextsNameThePathAndTheReason) {
  // The status carries no text of its own, so the reason in the message has to come from the error
  // number.
  const std::string denied =
      hid::DescribeFailure("cannot open HID device", "/dev/hidraw3", hid::Status::Fail(EACCES, ""));
  EXPECT_NE(denied.find("/dev/hidraw3"), std::string::npos);
  EXPECT_NE(denied.find("Permission denied"), std::string::npos);
  EXPECT_NE(denied.find("udev"), std::string::npos);
  // EPERM counts as a permission error just as EACCES does.
  EXPECT_TRUE(hid::IsPermissionError(hid::Status::Fail(EPERM, "x")));
  const std::string gone = hid::DescribeFailure("cannot open HID device", "/dev/hidraw3",
                                                hid::Status::Fail(ENODEV, "device gone"));
  EXPECT_NE(gone.find("device gone"), std::string::npos);
  // The udev hint is for permission errors; for a device that has gone it would mislead the user.
  EXPECT_EQ(gone.find("udev"), std::string::npos);
}

}  // namespace
