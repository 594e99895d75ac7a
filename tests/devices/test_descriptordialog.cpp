// The Devices page's descriptor dialog over the virtual bridge: the same
// decoded text as halvoric-cli describe, under a line naming the bridge.
#include <gtest/gtest.h>

#include <QPlainTextEdit>
#include <QPushButton>

#include <string>

#include "devices/descriptordialog.h"
#include "devices/devicesframe.h"
#include "hid/descriptor_text.h"
#include "hid/jvhid.h"
#include "sim/bridge_model.h"
#include "sim/virtual_backend.h"
#include "widgets/messages.h"

namespace {

TEST(DescriptorDialog, ShowsTheBridgesDecodedDescriptorFromTheDevicesPage) {
  std::vector<QString> messages;
  const widgets::MessageSink previous = widgets::SetMessageSink(
      [&](QWidget *, widgets::MessageKind, const QString &text) { messages.push_back(text); });
  std::string error;
  auto backend = sim::VirtualBridgeBackend::Create(&error);
  ASSERT_NE(backend, nullptr) << error;
  TJvHidDeviceController controller;
  controller.AddBackend(std::move(backend));
  HidDevicePtr device;
  ASSERT_TRUE(controller.CheckOutByID(device, sim::kVendorId, sim::kProductId));
  const std::vector<uint8_t> &bytes = device->ReportDescriptor();
  ASSERT_FALSE(bytes.empty()) << device->ReportDescriptorError();

  TDevicesFrame page;
  // Without a bridge the button says so.
  page.DescriptorButton->click();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0], "No bridge is selected: there is no descriptor to show.");

  page.FHidDevice = device;
  QString shown;
  page.OnDescriptorDialog = [&](TDescriptorDialog &dialog) {
    shown = dialog.Text()->toPlainText();
  };
  page.DescriptorButton->click();
  const std::string decoded = hid::DescribeReportDescriptor(bytes);
  const std::string head = "Bridge " + device->DevicePath() + " (\"" + device->ProductName() +
                           "\", serial " + device->SerialNumber() + ")\n";
  EXPECT_EQ(shown.toStdString(), head + decoded);
  // The parts a user looks for: the vendor page, the report lengths as the
  // page's capabilities give them, and the raw bytes.
  EXPECT_NE(decoded.find("Vendor-defined"), std::string::npos) << decoded;
  EXPECT_NE(decoded.find(std::to_string(device->Caps().InputReportByteLength)), std::string::npos);
  EXPECT_NE(decoded.find("\nRaw bytes\n" + hid::HexRows(bytes)), std::string::npos) << decoded;
  EXPECT_EQ(messages.size(), 1u);
  widgets::SetMessageSink(previous);
}

}  // namespace
