// Sending bridge configuration commands through a device of the fake backend.
#include <gtest/gtest.h>

#include <cerrno>

#include "bridge/command.h"
#include "bridge/protocol.h"
#include "fake_backend.h"

namespace {

using Bytes = std::vector<uint8_t>;
using fakehid::FakeBackend;
using fakehid::FakeDevice;

// A vendor collection (page 0xFF80, usage 1) around the given feature items.
Bytes Collection(const Bytes &items) {
  // Callers pass only the items that go inside, since the opening bytes and the final 0xC0 are
  // added here. A page or range that an item sets replaces the one set at the top for the items
  // after it.
  Bytes d = {0x06, 0x80, 0xFF, 0x09, 0x01, 0xA1, 0x01, 0x15, 0x00, 0x26, 0xFF, 0x00};
  d.insert(d.end(), items.begin(), items.end());
  d.push_back(0xC0);
  return d;
}

// Each test calls Device() first, because fake_ and controller_ are null until then. The command
// goes in through the checked-out device, and the test reads what arrived from fake_.
class CommandTest : public ::testing::Test {
 protected:
  // Checks out a bridge whose report descriptor is `descriptor`.
  HidDevicePtr Device(const Bytes &descriptor) {
    hid::DeviceInfo info;
    info.vendorId = bridge::BridgeVendorId;
    info.productId = 1;
    info.usagePage = bridge::BridgeUsagePage;
    info.usage = bridge::BridgeUsage;
    // The fixture keeps its own reference, so a test can still read the feature reports and set
    // errors once the backend belongs to the controller.
    fake_ = std::make_shared<FakeDevice>("/dev/fake-cmd", descriptor, std::vector{info});
    auto backend = std::make_unique<FakeBackend>();
    backend->Add(fake_);
    // Every fake has the same vendor ID, product ID and path, so a controller that kept the
    // earlier ones would have more than one match for the check-out below.
    controller_ = std::make_unique<TJvHidDeviceController>();  // a fresh one per device
    controller_->AddBackend(std::move(backend));
    HidDevicePtr d;
    // EXPECT rather than ASSERT, because the fatal macros of GoogleTest return without a value and
    // cannot be used in a function that returns one.
    EXPECT_TRUE(controller_->CheckOutByID(d, bridge::BridgeVendorId, 1));
    return d;
  }
  std::shared_ptr<FakeDevice> fake_;
  std::unique_ptr<TJvHidDeviceController> controller_;
};

TEST_F(CommandTest, NoDeviceSendsNothing) {
  std::string why;
  EXPECT_FALSE(bridge::SendBridgeCommand(nullptr, bridge::BridgeCmdFlowOn, 0, &why));
  EXPECT_FALSE(why.empty());
}

TEST_F(CommandTest, CommandsOnTheBridgesNineByteFeatureReport) {
  HidDevicePtr d = Device(fakehid::BridgeDescriptor());
  struct Case {
    uint8_t command, argument;
    Bytes sent;
  };
  // A sent report is the ID byte, the command, the argument and zeros up to nine bytes. Thus limit
  // 40 gives 0x00, 0x0C, 0x28, and 300 - 256 = 44 stands in the second case.
  const std::vector<Case> cases = {
      {bridge::BridgeCmdBufferLimit, 40, {0x00, 0x0C, 0x28, 0, 0, 0, 0, 0, 0}},
      // A limit of 300 from the settings reaches the bridge as its low 8 bits.
      {bridge::BridgeCmdBufferLimit, static_cast<uint8_t>(300), {0x00, 0x0C, 44, 0, 0, 0, 0, 0, 0}},
      {bridge::BridgeCmdSpeed57600, 0, {0x00, 0x05, 0, 0, 0, 0, 0, 0, 0}},
      {bridge::BridgeCmdSpeedDefault, 0, {0x00, 0x00, 0, 0, 0, 0, 0, 0, 0}},
      {bridge::BridgeCmdFlowOn, 0, {0x00, 0x0B, 0, 0, 0, 0, 0, 0, 0}},
      {bridge::BridgeCmdFlowOff, 0, {0x00, 0x0A, 0, 0, 0, 0, 0, 0, 0}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(static_cast<int>(c.command));
    // All cases share one device and its list of reports grows, so the count before the call shows
    // that each command adds exactly one.
    const size_t before = fake_->Features().size();
    EXPECT_TRUE(bridge::SendBridgeCommand(d.get(), c.command, c.argument));
    // Fatal on a mismatch, because back() on an empty list would be undefined.
    ASSERT_EQ(fake_->Features().size(), before + 1);
    EXPECT_EQ(fake_->Features().back(), c.sent);
  }
}

TEST_F(CommandTest, FirstMatchingCapabilityGivesTheReportId) {
  // Page 0xFF00 usage 1 (usage matches, page does not), page 0xFF80 usage 2,
  // then two matches with IDs 7 and 9.
  HidDevicePtr d = Device(Collection({0x75, 0x08, 0x95, 0x08,                                //
                                      0x06, 0x00, 0xFF, 0x85, 0x05, 0x09, 0x01, 0xB1, 0x02,  //
                                      0x06, 0x80, 0xFF, 0x85, 0x06, 0x09, 0x02, 0xB1, 0x02,  //
                                      0x85, 0x07, 0x09, 0x01, 0xB1, 0x02,                    //
                                      0x85, 0x09, 0x09, 0x01, 0xB1, 0x02}));
  // Makes sure that all four items became value capabilities. If the two leading ones were
  // missing, the test would pass without anything having been skipped.
  ASSERT_EQ(d->Caps().NumberFeatureValueCaps, 4);
  ASSERT_TRUE(bridge::SendBridgeCommand(d.get(), bridge::BridgeCmdBufferLimit, 40));
  ASSERT_EQ(fake_->Features().size(), 1u);
  // The third capability is the first to match in both page and usage, so its ID 7 leads the
  // report and the later match with ID 9 is not used.
  EXPECT_EQ(fake_->Features()[0], (Bytes{0x07, 0x0C, 0x28, 0, 0, 0, 0, 0, 0}));
}

// The first two cases each miss one half of the page and usage pair, and the last two offer no
// feature value to compare at all. Each must fail with a message that names the device path.
TEST_F(CommandTest, WithoutAMatchNothingIsSent) {
  struct Case {
    const char *what;
    Bytes descriptor;
  };
  const std::vector<Case> cases = {
      {"other usage", Collection({0x75, 0x08, 0x95, 0x08, 0x09, 0x02, 0xB1, 0x02})},
      {"other page",
       Collection({0x75, 0x08, 0x95, 0x08, 0x06, 0x00, 0xFF, 0x09, 0x01, 0xB1, 0x02})},
      // Only 1-bit fields: buttons, no feature value capability at all.
      {"no value caps", Collection({0x75, 0x01, 0x95, 0x08, 0x25, 0x01, 0x09, 0x01, 0xB1, 0x02})},
      {"no feature report", Collection({0x75, 0x08, 0x95, 0x08, 0x09, 0x01, 0x81, 0x02})},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // Replaces fake_ as well, so the check for an empty list below concerns this case's device
    // alone.
    HidDevicePtr d = Device(c.descriptor);
    std::string why;
    EXPECT_FALSE(bridge::SendBridgeCommand(d.get(), bridge::BridgeCmdFlowOn, 0, &why));
    EXPECT_NE(why.find("/dev/fake-cmd"), std::string::npos) << why;
    EXPECT_TRUE(fake_->Features().empty());
  }
}

TEST_F(CommandTest, FeatureReportTooShortForTheCommandSendsNothing) {
  // A 2-byte feature report (ID byte + one value byte): room for a speed
  // command, not for the buffer limit's argument.
  HidDevicePtr d = Device(Collection({0x75, 0x08, 0x95, 0x01, 0x09, 0x01, 0xB1, 0x02}));
  ASSERT_EQ(d->Caps().FeatureReportByteLength, 2);
  std::string why;
  EXPECT_FALSE(bridge::SendBridgeCommand(d.get(), bridge::BridgeCmdBufferLimit, 40, &why));
  // The three bytes are report ID, command and argument. A speed command has no argument and needs
  // two, which is why the same device accepts it below.
  EXPECT_NE(why.find("needs 3"), std::string::npos) << why;
  EXPECT_TRUE(fake_->Features().empty());
  EXPECT_TRUE(bridge::SendBridgeCommand(d.get(), bridge::BridgeCmdSpeed9600, 0));
  ASSERT_EQ(fake_->Features().size(), 1u);
  EXPECT_EQ(fake_->Features()[0], (Bytes{0x00, 0x02}));
}

TEST_F(CommandTest, InaccessibleOrRefusingDeviceGivesFalse) {
  HidDevicePtr d = Device(fakehid::BridgeDescriptor());
  // The fake now fails feature reports with this errno, and the message must carry its system
  // text.
  fake_->SetFeatureError(EPIPE);
  std::string why;
  EXPECT_FALSE(bridge::SendBridgeCommand(d.get(), bridge::BridgeCmdFlowOn, 0, &why));
  EXPECT_NE(why.find("Broken pipe"), std::string::npos) << why;
  // Cleared first, so that the next failure can only come from the device being checked in.
  fake_->SetFeatureError(0);
  // The copy still gives the test a device to call after CheckIn has been handed d.
  HidDevicePtr held = d;
  controller_->CheckIn(d);
  EXPECT_FALSE(bridge::SendBridgeCommand(held.get(), bridge::BridgeCmdFlowOn, 0, &why));
  EXPECT_NE(why.find("not checked out"), std::string::npos) << why;
  EXPECT_TRUE(fake_->Features().empty());
}

}  // namespace
