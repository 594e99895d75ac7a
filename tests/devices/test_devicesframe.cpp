// The Devices selection page against the scripted HID backend, with real
// pseudo-terminals as serial ports and a settings file in a temporary
// working directory.
#include <gtest/gtest.h>
#include <QAccessible>
#include <QImage>
#include <QPainter>
#include <QSignalSpy>
#include <QTest>

#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <fcntl.h>

#include <cerrno>
#include <map>
#include <memory>
#include <optional>

#include "devices/devicesframe.h"
#include "fake_backend.h"
#include "serial/port_holder.h"
#include "serial/portmonitor.h"
#include "sim/serial_line.h"
#include "support/pty_pair.h"
#include "support/testdata.h"
#include "widgets/messages.h"

namespace {

using fakehid::FakeBackend;
using fakehid::FakeDevice;
using testsupport::PtyPair;
using Bytes = std::vector<uint8_t>;

// A bridge's listing with the given identity.
hid::DeviceInfo BridgeInfo(uint16_t vid, uint16_t pid, std::string product,
                           uint16_t release = 0x0100) {
  hid::DeviceInfo info;
  info.vendorId = vid;
  info.productId = pid;
  info.releaseNumber = release;
  info.usagePage = 0xFF80;
  info.usage = 1;
  info.manufacturer = "Halvoric Test";
  info.product = std::move(product);
  info.serialNumber = "SN-" + std::to_string(pid);
  info.interfaceNumber = 0;
  return info;
}

std::shared_ptr<FakeDevice> MakeBridge(const std::string &path, uint16_t vid, uint16_t pid,
                                       std::string product, uint16_t release = 0x0100) {
  return std::make_shared<FakeDevice>(
      path, fakehid::BridgeDescriptor(),
      std::vector{BridgeInfo(vid, pid, std::move(product), release)});
}

// A keyboard: generic desktop page, one 8-byte input report.
std::shared_ptr<FakeDevice> MakeKeyboard(const std::string &path, uint16_t vid) {
  hid::DeviceInfo info = BridgeInfo(vid, 0x0077, "Keyboard");
  info.usagePage = 0x01;
  info.usage = 0x06;
  const Bytes descriptor = {0x05, 0x01, 0x09, 0x06, 0xA1, 0x01, 0x75,
                            0x08, 0x95, 0x08, 0x81, 0x01, 0xC0};
  return std::make_shared<FakeDevice>(path, descriptor, std::vector{info});
}

Bytes Feature(uint8_t command, uint8_t argument) {
  return {0x00, command, argument, 0, 0, 0, 0, 0, 0};
}

// A registered port name for the lifetime of the object.
class RegisteredPort {
 public:
  RegisteredPort(QString name, const std::string &path) : name_(std::move(name)) {
    TComPort::RegisterPort(name_, QString::fromStdString(path));
  }
  ~RegisteredPort() { TComPort::UnregisterPort(name_); }
  const QString &name() const { return name_; }

 private:
  QString name_;
};

struct Shown {
  widgets::MessageKind kind;
  QString text;
};

// What the main window finds when it is told of a change.
struct Told {
  bool portChanged;
  const TJvHidDevice *device;
  bool connected;
  bool speedEnabled;
};

// One start of the page: a settings file prepared beforehand, a controller
// over a fake backend holding `devices`, a closed port, and Init.
class Rig {
 public:
  Rig() : cwd_(dir_.path()) {
    previousSink_ =
        widgets::SetMessageSink([this](QWidget *, widgets::MessageKind kind, const QString &text) {
          messages.push_back({kind, text});
        });
  }
  ~Rig() { widgets::SetMessageSink(previousSink_); }

  // The stored port and speed in the settings file (an absent one stays
  // out of it), and hand-written keys.
  void StoreValues(std::optional<std::string> comPort, std::optional<std::string> baudRate = {}) {
    TFormStorage writer;
    if (comPort) writer.PutSetting("COMPort", *comPort);
    if (baudRate) writer.PutSetting("BaudRate", *baudRate);
    writer.WriteStoredValues();
  }
  void StorePlain(const std::map<std::string, std::string> &keys) {
    TFormStorage writer;
    for (const auto &[key, value] : keys) writer.WriteString(key, value);
  }

  void Start(std::vector<std::shared_ptr<FakeDevice>> devices, bool show = false) {
    auto b = std::make_unique<FakeBackend>();
    for (const auto &d : devices) b->Add(d);
    backend = b.get();
    controller = std::make_unique<TJvHidDeviceController>();
    controller->AddBackend(std::move(b));
    frame = std::make_unique<TDevicesFrame>();
    if (show) {
      frame->show();
      EXPECT_TRUE(QTest::qWaitForWindowExposed(frame.get()));
    }
    frame->Init(storage, *controller, port, [this](QObject *sender, bool portChanged) {
      EXPECT_EQ(sender, frame.get());
      changes.push_back(portChanged);
      told.push_back(
          {portChanged, frame->FHidDevice.get(), port.Connected(), frame->Speed->isEnabled()});
    });
  }

  // Runs the event loop until `n` messages were shown (at most 2 s).
  bool WaitForMessages(size_t n) {
    return QTest::qWaitFor([&] { return messages.size() >= n; }, 2000) && messages.size() == n;
  }

  QStringList Entries() const {
    QStringList out;
    for (int i = 0; i < frame->ListDevices->count(); ++i)
      out << frame->ListDevices->item(i)->text();
    return out;
  }
  QStringList Labels() const {
    return {frame->VendorID->text(),     frame->ProductID->text(), frame->Version->text(),
            frame->Manufacturer->text(), frame->Product->text(),   frame->SerNum->text()};
  }
  int SelectedRow() const {
    const auto selected = frame->ListDevices->selectedItems();
    return selected.isEmpty() ? -1 : frame->ListDevices->row(selected.first());
  }

  // A user's choice in a drop-down list: the item becomes current and the
  // list reports the activation, as a mouse or keyboard choice does.
  static void Choose(QComboBox *box, const QString &text) {
    const int index = box->findText(text);
    ASSERT_GE(index, 0) << text.toStdString();
    box->setCurrentIndex(index);
    emit box->activated(index);
  }

  void ClickEntry(int row) {
    QListWidget *list = frame->ListDevices;
    const QRect r = list->visualItemRect(list->item(row));
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, r.center());
  }

  testsupport::TempDir dir_;
  testsupport::ScopedCwd cwd_;
  widgets::MessageSink previousSink_;
  std::vector<Shown> messages;
  std::vector<bool> changes;
  std::vector<Told> told;
  TFormStorage storage;
  TComPort port;
  FakeBackend *backend = nullptr;
  std::unique_ptr<TJvHidDeviceController> controller;
  std::unique_ptr<TDevicesFrame> frame;  // goes before the controller
};

const QString kNone = "(None)";

// --- the page itself ----------------------------------------------------------

TEST(DevicesFrameLayout, ControlsCaptionsAndDesignGeometry) {
  TDevicesFrame frame;
  EXPECT_EQ(frame.minimumSize(), QSize(468, 325));
  EXPECT_EQ(frame.size(), QSize(628, 505));
  EXPECT_EQ(frame.GroupBox1->title(), "&USB settings :");
  EXPECT_EQ(frame.GroupBox2->title(), "&Available Devices :");
  EXPECT_EQ(frame.GroupBox3->title(), "Selected device properties :");
  EXPECT_EQ(frame.GroupBox4->title(), "&COM port settings :");
  EXPECT_EQ(frame.GroupBox5->title(), "Common &Settings :");
  EXPECT_EQ(frame.Label7->text(), "&Port: ");
  EXPECT_EQ(frame.Label7->buddy(), frame.COMSel);
  EXPECT_EQ(frame.BaudLabel->text(), "&BaudRate:");
  EXPECT_EQ(frame.BaudLabel->buddy(), frame.Speed);
  const QStringList captions = {frame.Label1->text(), frame.Label2->text(), frame.Label3->text(),
                                frame.Label4->text(), frame.Label5->text(), frame.Label6->text()};
  EXPECT_EQ(captions, QStringList({"Vendor ID :", "Product ID :", "Version :", "Manufacturer :",
                                   "Product :", "Serial Number :"}));
  // Value labels show their own names until the first selection, in navy.
  for (QLabel *l : {frame.VendorID, frame.ProductID, frame.Version, frame.Manufacturer,
                    frame.Product, frame.SerNum}) {
    EXPECT_EQ(l->text(), l->objectName());
    EXPECT_EQ(l->palette().color(QPalette::WindowText), QColor(0, 0, 128));
    EXPECT_EQ(frame.findChild<QLabel *>(l->objectName()), l);
  }
  EXPECT_TRUE(frame.ListDevices->isSortingEnabled());
  EXPECT_FALSE(frame.COMSel->isEditable());
  EXPECT_EQ(frame.COMSel->count(), 1);
  EXPECT_EQ(frame.COMSel->itemText(0), kNone);
  QStringList speeds;
  for (int i = 0; i < frame.Speed->count(); ++i) speeds << frame.Speed->itemText(i);
  EXPECT_EQ(speeds, QStringList({"Default", "4800", "9600", "19200", "38400", "57600"}));
  // Nothing is selected in either list until the start-up restoration.
  EXPECT_EQ(frame.COMSel->currentIndex(), -1);
  EXPECT_EQ(frame.Speed->currentIndex(), -1);

  // Sizes in the main window.
  EXPECT_EQ(frame.GroupBox1->size(), QSize(610, 369));
  EXPECT_EQ(frame.GroupBox2->size(), QSize(258, 345));
  EXPECT_EQ(frame.ListDevices->size(), QSize(242, 321));
  EXPECT_EQ(frame.GroupBox3->x(), 273);
  EXPECT_EQ(frame.GroupBox3->height(), 345);
  EXPECT_EQ(frame.GroupBox4->y(), 384);
  EXPECT_EQ(frame.GroupBox4->width(), 610);
  EXPECT_EQ(frame.GroupBox5->y(), 440);
  EXPECT_EQ(frame.GroupBox5->width(), 610);
  EXPECT_EQ(frame.StatusBar->y(), 486);
  EXPECT_EQ(frame.StatusBar->width(), 628);

  // The USB group follows all four sides; the lower groups the bottom.
  frame.resize(700, 600);
  frame.show();  // a hidden widget gets its resize event when shown
  EXPECT_EQ(frame.GroupBox1->size(), QSize(682, 464));
  EXPECT_EQ(frame.GroupBox4->y(), 479);
  EXPECT_EQ(frame.StatusBar->geometry().bottom(), 599);
}

// Each caption of the port and speed rows shows its whole text, and its list
// starts after it on the same line, in the main window's 11-pixel font and
// in a larger one.
TEST(DevicesFrameLayout, PortAndSpeedCaptionsFitBesideTheirLists) {
  for (const int pixels : {11, 16}) {
    SCOPED_TRACE(pixels);
    TDevicesFrame frame;
    QFont font = frame.font();
    font.setPixelSize(pixels);
    frame.setFont(font);
    const std::pair<QLabel *, QComboBox *> rows[] = {{frame.Label7, frame.COMSel},
                                                     {frame.BaudLabel, frame.Speed}};
    for (const auto &[label, box] : rows) {
      SCOPED_TRACE(label->text().toStdString());
      const QString shown = QString(label->text()).remove('&');
      EXPECT_LE(label->fontMetrics().horizontalAdvance(shown), label->width());
      EXPECT_LT(label->geometry().right(), box->x());
      EXPECT_EQ(label->y(), 22);
      EXPECT_EQ(box->y(), 18);
      EXPECT_EQ(box->size(), QSize(145, 21));
    }
    EXPECT_EQ(frame.COMSel->x(), frame.Speed->x());
  }
}

TEST(DevicesFrameStatus, PanelTextIsRedAtFiveTwo) {
  TDevicesFrame frame;
  frame.resize(628, 505);
  // Draw a text of solid blocks so that its first pixels sit at the origin.
  QImage image(200, 19, QImage::Format_ARGB32);
  image.fill(Qt::green);  // the panel paints its whole rectangle
  {
    QPainter canvas(&image);
    frame.StatusBarDrawPanel(canvas, QString(20, QChar(0x2588)), QRect(0, 0, 200, 19));
  }
  // Every pixel is the panel's background or a shade of red (anti-aliased
  // edges blend the two); the solid ones start at (5, 2).
  const QColor background = frame.palette().color(QPalette::Window);
  int minX = 1000, minY = 1000;
  int foreign = 0;
  for (int y = 0; y < image.height(); ++y) {
    for (int x = 0; x < image.width(); ++x) {
      const QColor c = image.pixelColor(x, y);
      if (c == QColor(255, 0, 0)) {
        minX = std::min(minX, x);
        minY = std::min(minY, y);
      } else if (c != background && !(c.green() == c.blue() && c.red() >= c.green())) {
        ++foreign;
      }
    }
  }
  ASSERT_LT(minX, 1000) << "nothing red was drawn";
  EXPECT_GE(minX, 5);
  EXPECT_LE(minX, 7);
  EXPECT_GE(minY, 2);
  EXPECT_LE(minY, 6);
  EXPECT_EQ(foreign, 0) << "only the background and red";
}

// --- the device filter and start-up -----------------------------------------

TEST(DevicesFrameStart, OnlyTheVendorsBridgesAreListedSorted) {
  Rig rig;
  rig.Start({MakeBridge("/dev/f0", 0x1209, 0x0002, "zulu bridge"), MakeKeyboard("/dev/f1", 0x1209),
             MakeBridge("/dev/f2", 0x04D8, 0x0003, "Other vendor"),
             MakeBridge("/dev/f3", 0x1209, 0x0004, "Alpha bridge"),
             MakeBridge("/dev/f4", 0x1209, 0x0005, "Beta bridge")});
  EXPECT_EQ(rig.Entries(), QStringList({"Alpha bridge", "Beta bridge", "zulu bridge"}));
  // The first entry (by name) is the one checked out.
  EXPECT_EQ(rig.SelectedRow(), 0);
  ASSERT_TRUE(rig.frame->FHidDevice);
  EXPECT_EQ(rig.frame->FHidDevice->ProductID(), 0x0004);
  EXPECT_TRUE(rig.frame->FHidDevice->IsCheckedOut());
}

TEST(DevicesFrameStart, BridgeVendorIdKeyReplacesTheVendorAtEachRefresh) {
  Rig rig;
  rig.StorePlain({{"BridgeVendorId", "0x04D8"}});
  auto ours = MakeBridge("/dev/f0", 0x1209, 0x0001, "Ours");
  auto other = MakeBridge("/dev/f1", 0x04D8, 0x000A, "Other");
  rig.Start({ours, other});
  EXPECT_EQ(rig.Entries(), QStringList({"Other"}));
  EXPECT_EQ(rig.frame->FHidDevice->VendorID(), 0x04D8);

  // Edited while running: the next refresh uses the new value; the current
  // device is no longer listed, so it is replaced and the window told.
  rig.storage.WriteString("BridgeVendorId", "4617");  // 0x1209
  rig.changes.clear();
  rig.backend->Plug(MakeKeyboard("/dev/f2", 0x1209));
  EXPECT_EQ(rig.Entries(), QStringList({"Ours"}));
  EXPECT_EQ(rig.frame->FHidDevice->VendorID(), 0x1209);
  EXPECT_EQ(rig.changes, std::vector<bool>({false}));

  // Not a 16-bit vendor ID: the built-in one.
  rig.storage.WriteString("BridgeVendorId", "0x123456");
  rig.backend->Plug(MakeKeyboard("/dev/f3", 0x1209));
  EXPECT_EQ(rig.frame->FilterVendorId(), 0x1209);
  EXPECT_EQ(rig.Entries(), QStringList({"Ours"}));
}

TEST(DevicesFrameStart, DefaultsWithoutComOneAndABridge) {
  Rig rig;
  auto fake = MakeBridge("/dev/f0", 0x1209, 0x0ABC, "Fake Bridge", 0x0200);
  rig.Start({fake});
  TDevicesFrame &f = *rig.frame;
  EXPECT_EQ(rig.Labels(),
            QStringList({"1209", "0ABC", "0200", "Halvoric Test", "Fake Bridge", "SN-2748"}));
  // "COM1" is no port name here: "(None)", closed, speed controls off,
  // "Default", the closed port reported, the window told once (port).
  EXPECT_EQ(f.COMSel->currentText(), kNone);
  EXPECT_FALSE(rig.port.Connected());
  EXPECT_FALSE(f.BaudLabel->isEnabled());
  EXPECT_FALSE(f.Speed->isEnabled());
  EXPECT_EQ(f.Speed->currentText(), "Default");
  EXPECT_EQ(rig.port.BaudRate(), br9600);
  EXPECT_EQ(f.StatusText().toStdString(), "Error while changing COM speed... no COM port is open");
  EXPECT_EQ(rig.changes, std::vector<bool>({true}));
  EXPECT_EQ(rig.told[0].device, f.FHidDevice.get()) << "the device is checked out before";
  // The system's ports follow "(None)" in the system's order.
  QStringList ports;
  TComPort::EnumComPorts(ports);
  ASSERT_EQ(f.COMSel->count(), ports.size() + 1);
  for (int i = 0; i < ports.size(); ++i) EXPECT_EQ(f.COMSel->itemText(i + 1), ports[i]);
  // Buffer limit 40 sent once, no speed command (port closed).
  EXPECT_EQ(fake->Features(), std::vector<Bytes>({Feature(12, 0x28)}));
  EXPECT_TRUE(rig.messages.empty());
}

TEST(DevicesFrameStart, BufferSettingsReachTheDevice) {
  struct Case {
    std::optional<std::string> bufferHidDriver, bufferLimit;
    int inputBuffers;  // what the device keeps
    uint8_t limit;     // what the bridge receives
  };
  // A missing "BufferHIDDriver" asks for 1000 input buffers, which the
  // 2..512 rule refuses: the device keeps its default of 32.
  const Case cases[] = {
      {std::nullopt, std::nullopt, 32, 40},
      {"64", "300", 64, 44},
      {"512", "0x10", 512, 16},
      {"1", "abc", 32, 40},
      {"513", "-1", 32, 255},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.bufferHidDriver.value_or("-") + " / " + c.bufferLimit.value_or("-"));
    Rig rig;
    std::map<std::string, std::string> keys;
    if (c.bufferHidDriver) keys["BufferHIDDriver"] = *c.bufferHidDriver;
    if (c.bufferLimit) keys["BufferLimit"] = *c.bufferLimit;
    rig.StorePlain(keys);
    auto fake = MakeBridge("/dev/f0", 0x1209, 1, "B");
    rig.Start({fake});
    ASSERT_TRUE(rig.frame->FHidDevice);
    EXPECT_EQ(rig.frame->FHidDevice->NumInputBuffers(), c.inputBuffers);
    EXPECT_EQ(fake->Features(), std::vector<Bytes>({Feature(12, c.limit)}));
  }
}

TEST(DevicesFrameStart, NoBridgeEmptiesTheLabels) {
  Rig rig;
  rig.Start({MakeKeyboard("/dev/f0", 0x1209)});
  EXPECT_TRUE(rig.Entries().isEmpty());
  EXPECT_FALSE(rig.frame->FHidDevice);
  EXPECT_EQ(rig.Labels(), QStringList({"", "", "", "", "", ""}));
  EXPECT_EQ(rig.changes, std::vector<bool>({true}));
}

// --- hot-plugging -------------------------------------------------------------

TEST(DevicesFrameHotPlug, UnrelatedDeviceKeepsTheBridgeAndTellsNobody) {
  Rig rig;
  auto fake = MakeBridge("/dev/f0", 0x1209, 1, "B");
  rig.Start({fake});
  const HidDevicePtr device = rig.frame->FHidDevice;
  auto keyboard = MakeKeyboard("/dev/f1", 0x1209);
  rig.frame->VendorID->setText("kept");  // a refresh that keeps the device leaves the labels
  rig.backend->Plug(keyboard);
  rig.backend->Unplug(keyboard);
  EXPECT_EQ(rig.frame->FHidDevice, device);
  EXPECT_EQ(rig.SelectedRow(), 0);
  EXPECT_EQ(rig.frame->VendorID->text(), "kept");
  EXPECT_EQ(rig.changes, std::vector<bool>({true}));
  EXPECT_EQ(fake->Features().size(), 1u) << "no second check-out";
}

// The selection is remembered by the entry's IDs, not by its row: a bridge
// whose name sorts first moves the entries down.
TEST(DevicesFrameHotPlug, ARefreshFindsTheSelectedIdsWhereverTheyMoved) {
  Rig rig;
  auto beta = MakeBridge("/dev/f0", 0x1209, 2, "Beta");
  auto gamma = MakeBridge("/dev/f1", 0x1209, 3, "Gamma");
  rig.Start({beta, gamma}, /*show=*/true);
  rig.ClickEntry(1);
  ASSERT_EQ(rig.frame->FHidDevice->ProductID(), 3);
  const HidDevicePtr device = rig.frame->FHidDevice;
  auto alpha = MakeBridge("/dev/f2", 0x1209, 1, "Alpha");
  rig.backend->Plug(alpha);
  EXPECT_EQ(rig.Entries(), QStringList({"Alpha", "Beta", "Gamma"}));
  EXPECT_EQ(rig.SelectedRow(), 2);
  EXPECT_EQ(rig.frame->FHidDevice, device);
  EXPECT_TRUE(alpha->Features().empty());
  EXPECT_EQ(rig.changes, std::vector<bool>({true}));
}

TEST(DevicesFrameHotPlug, WithoutBridgeEveryRefreshTellsTheWindow) {
  Rig rig;
  rig.Start({});
  auto keyboard = MakeKeyboard("/dev/f1", 0x1209);
  rig.backend->Plug(keyboard);
  rig.backend->Unplug(keyboard);
  EXPECT_EQ(rig.changes, std::vector<bool>({true, false, false}));
  EXPECT_FALSE(rig.frame->FHidDevice);
}

TEST(DevicesFrameHotPlug, UnpluggingTheBridgeEmptiesAndChecksIn) {
  Rig rig;
  auto fake = MakeBridge("/dev/f0", 0x1209, 1, "B");
  rig.Start({fake});
  const HidDevicePtr device = rig.frame->FHidDevice;
  ASSERT_TRUE(device);
  rig.backend->Unplug(fake);
  EXPECT_TRUE(rig.Entries().isEmpty());
  EXPECT_FALSE(rig.frame->FHidDevice);
  EXPECT_FALSE(device->IsCheckedOut());
  EXPECT_EQ(rig.Labels(), QStringList({"", "", "", "", "", ""}));
  EXPECT_EQ(rig.changes, std::vector<bool>({true, false}));
  EXPECT_EQ(rig.told.back().device, nullptr) << "told after the check-in";
}

TEST(DevicesFrameHotPlug, PluggingABridgeInWithThePortOpen) {
  PtyPair pty;
  RegisteredPort name("ttyDEVT0", pty.slavePath());
  Rig rig;
  rig.StoreValues("ttyDEVT0", "57600");
  rig.Start({});
  ASSERT_TRUE(rig.port.Connected()) << rig.port.LastError().toStdString();
  EXPECT_EQ(rig.frame->StatusText(), "") << "no device: no USB speed error";
  auto fake = MakeBridge("/dev/f0", 0x1209, 1, "B");
  rig.backend->Plug(fake);
  ASSERT_TRUE(rig.frame->FHidDevice);
  EXPECT_EQ(rig.SelectedRow(), 0);
  EXPECT_EQ(rig.Labels().at(4), "B");
  EXPECT_EQ(fake->Features(), std::vector<Bytes>({Feature(12, 40), Feature(5, 0)}));
  EXPECT_EQ(rig.changes, std::vector<bool>({true, false}));
  EXPECT_EQ(rig.told.back().device, rig.frame->FHidDevice.get()) << "told after the check-out";
  EXPECT_EQ(rig.frame->StatusText(), "");
}

TEST(DevicesFrameHotPlug, PluggingABridgeInWithThePortClosed) {
  Rig rig;
  rig.Start({});
  auto fake = MakeBridge("/dev/f0", 0x1209, 1, "B");
  rig.backend->Plug(fake);
  EXPECT_TRUE(rig.frame->FHidDevice);
  EXPECT_EQ(fake->Features(), std::vector<Bytes>({Feature(12, 40)}));
  EXPECT_EQ(rig.frame->StatusText().toStdString(),
            "Error while changing COM speed... no COM port is open");
  EXPECT_EQ(rig.changes, std::vector<bool>({true, false}));
}

TEST(DevicesFrameHotPlug, TwoBridgesWithTheSameIdsShareTheFirstDevice) {
  Rig rig;
  auto first = MakeBridge("/dev/f0", 0x1209, 1, "Twin");
  auto second = MakeBridge("/dev/f1", 0x1209, 1, "Twin");
  rig.Start({first, second}, /*show=*/true);
  ASSERT_EQ(rig.Entries(), QStringList({"Twin", "Twin"}));
  EXPECT_EQ(rig.frame->ListDevices->item(0)->data(Qt::UserRole),
            rig.frame->ListDevices->item(1)->data(Qt::UserRole));
  const HidDevicePtr device = rig.frame->FHidDevice;
  EXPECT_EQ(device->DevicePath(), "/dev/f0");

  // Either entry reaches the first free device in the controller's order.
  rig.ClickEntry(1);
  EXPECT_EQ(rig.SelectedRow(), 1);
  EXPECT_EQ(rig.frame->FHidDevice, device);
  EXPECT_EQ(first->Features().size(), 2u);
  EXPECT_TRUE(second->Features().empty());

  // The one in use goes while the other entry with the same IDs stays: the
  // page lets the dead device go and checks out the one the list shows,
  // configures it as at any selection and tells the main window.
  rig.changes.clear();
  rig.backend->Unplug(first);
  EXPECT_EQ(rig.Entries(), QStringList({"Twin"}));
  EXPECT_EQ(rig.SelectedRow(), 0);
  ASSERT_TRUE(rig.frame->FHidDevice);
  EXPECT_EQ(rig.frame->FHidDevice->DevicePath(), "/dev/f1");
  EXPECT_TRUE(rig.frame->FHidDevice->IsPluggedIn());
  EXPECT_FALSE(device->IsCheckedOut());
  EXPECT_EQ(second->Features(), std::vector<Bytes>({Feature(12, 40)}));
  EXPECT_EQ(rig.changes, std::vector<bool>({false}));
  EXPECT_EQ(rig.told.back().device, rig.frame->FHidDevice.get());

  // The other twin going as well empties the page as usual.
  rig.backend->Unplug(second);
  EXPECT_FALSE(rig.frame->FHidDevice);
  EXPECT_EQ(rig.changes, std::vector<bool>({false, false}));
}

// --- a user's selection --------------------------------------------------------

TEST(DevicesFrameSelection, OnlyUsersSelectionsRunTheHandler) {
  Rig rig;
  auto a = MakeBridge("/dev/f0", 0x1209, 1, "A");
  auto b = MakeBridge("/dev/f1", 0x1209, 2, "B");
  rig.Start({a, b}, /*show=*/true);
  QListWidget *list = rig.frame->ListDevices;
  ASSERT_EQ(rig.frame->FHidDevice->ProductID(), 1);

  list->setCurrentRow(1);  // the program: nothing runs
  EXPECT_EQ(rig.frame->FHidDevice->ProductID(), 1);
  EXPECT_TRUE(b->Features().empty());

  rig.ClickEntry(0);  // mouse, on A: checked in and out again
  EXPECT_EQ(rig.frame->FHidDevice->ProductID(), 1);
  EXPECT_EQ(a->Features().size(), 2u);

  list->setFocus();
  QTest::keyClick(list, Qt::Key_Down);  // keyboard
  ASSERT_TRUE(rig.frame->FHidDevice);
  EXPECT_EQ(rig.frame->FHidDevice->ProductID(), 2);
  EXPECT_EQ(rig.Labels().at(1), "0002");
  EXPECT_EQ(b->Features(), std::vector<Bytes>({Feature(12, 40)}));
  QTest::keyClick(list, Qt::Key_Down);  // at the end: no move, no handler
  EXPECT_EQ(b->Features().size(), 1u);
  EXPECT_EQ(rig.changes, std::vector<bool>({true})) << "a user's selection tells nobody";

  // A press on one entry dragged to another and released there selects the
  // second: that is a user's selection too.
  const QRect first = list->visualItemRect(list->item(0));
  const QRect second = list->visualItemRect(list->item(1));
  QTest::mousePress(list->viewport(), Qt::LeftButton, {}, second.center());
  QTest::mouseMove(list->viewport(), first.center());
  QTest::mouseRelease(list->viewport(), Qt::LeftButton, {}, first.center());
  ASSERT_EQ(rig.SelectedRow(), 0);
  EXPECT_EQ(rig.frame->FHidDevice->ProductID(), 1);
  EXPECT_EQ(rig.Labels().at(1), "0001");
  QTest::mousePress(list->viewport(), Qt::LeftButton, {}, first.center());
  QTest::mouseMove(list->viewport(), second.center());
  QTest::mouseRelease(list->viewport(), Qt::LeftButton, {}, second.center());
  ASSERT_EQ(rig.SelectedRow(), 1);
  EXPECT_EQ(rig.frame->FHidDevice->ProductID(), 2);
  EXPECT_EQ(b->Features().size(), 2u);

  // The user cannot take the selection away: not beside the entries, not
  // with Ctrl on the selected one.
  const QRect last = list->visualItemRect(list->item(1));
  QTest::mouseClick(list->viewport(), Qt::LeftButton, {},
                    last.center() + QPoint(0, 3 * last.height()));
  EXPECT_EQ(rig.SelectedRow(), 1);
  QTest::mouseClick(list->viewport(), Qt::LeftButton, Qt::ControlModifier, last.center());
  EXPECT_EQ(rig.SelectedRow(), 1);
  QTest::keyClick(list, Qt::Key_Space, Qt::ControlModifier);
  EXPECT_EQ(rig.SelectedRow(), 1);

  // A device someone else holds: labels stay empty, nothing is sent.
  const size_t sentToA = a->Features().size();
  HidDevicePtr held;
  rig.frame->FHidDevice.reset();  // as after a check-in elsewhere
  ASSERT_TRUE(rig.controller->CheckOutByID(held, 0x1209, 1));
  rig.ClickEntry(0);
  EXPECT_FALSE(rig.frame->FHidDevice);
  EXPECT_EQ(rig.Labels(), QStringList({"", "", "", "", "", ""}));
  EXPECT_EQ(a->Features().size(), sentToA);
  EXPECT_TRUE(rig.messages.empty());
}

// --- ports and speed ---------------------------------------------------------

TEST(DevicesFramePort, StoredNameMatchesWhateverTheCaseAndOpens) {
  PtyPair pty;
  RegisteredPort name("COM3", pty.slavePath());
  Rig rig;
  rig.StoreValues("com3", "19200");
  rig.Start({});
  EXPECT_EQ(rig.frame->COMSel->currentText(), "COM3");
  EXPECT_TRUE(rig.port.Connected());
  EXPECT_EQ(rig.frame->Speed->currentText(), "19200");
  EXPECT_EQ(rig.port.BaudRate(), br19200);
  EXPECT_TRUE(rig.frame->BaudLabel->isEnabled());
  EXPECT_TRUE(rig.frame->Speed->isEnabled());
  EXPECT_EQ(rig.frame->StatusText(), "");
  EXPECT_EQ(rig.changes, std::vector<bool>({true}));
}

TEST(DevicesFramePort, StoredPortThatDoesNotOpenLeavesTheSpeedError) {
  RegisteredPort name("ttyGONE0", "/nonexistent/ttyGONE0");
  Rig rig;
  rig.StoreValues("ttyGONE0");
  rig.Start({});
  EXPECT_EQ(rig.frame->COMSel->currentText(), kNone);
  // The speed change that follows keeps saying why: the port did not open.
  EXPECT_EQ(rig.frame->StatusText().toStdString(),
            "Error while opening COM port... ttyGONE0: No such file or directory");
  // The reason stays in the panel's hint, naming the port.
  EXPECT_TRUE(rig.frame->StatusHint().contains("ttyGONE0"))
      << rig.frame->StatusHint().toStdString();
  EXPECT_EQ(rig.frame->StatusPanel->toolTip(), rig.frame->StatusHint());
  EXPECT_TRUE(rig.messages.empty()) << "not a permission problem";
  EXPECT_EQ(rig.changes, std::vector<bool>({true}));
}

TEST(DevicesFramePort, ChoosingPortsNoneAndAPortInUse) {
  PtyPair pty, busy;
  RegisteredPort name("ttyDEVT0", pty.slavePath());
  RegisteredPort busyName("ttyBUSY0", busy.slavePath());
  Rig rig;
  auto fake = MakeBridge("/dev/f0", 0x1209, 1, "B");
  rig.StoreValues("ttyDEVT0", "4800");
  rig.Start({fake});
  ASSERT_TRUE(rig.port.Connected());
  TDevicesFrame &f = *rig.frame;
  const size_t featuresAtStart = fake->Features().size();

  // "(None)" closes; no message.
  Rig::Choose(f.COMSel, kNone);
  EXPECT_FALSE(rig.port.Connected());
  EXPECT_FALSE(f.Speed->isEnabled());
  EXPECT_FALSE(f.BaudLabel->isEnabled());
  EXPECT_EQ(f.StatusText(), "");
  EXPECT_EQ(rig.changes, std::vector<bool>({true, true}));
  EXPECT_FALSE(rig.told.back().connected);
  EXPECT_FALSE(rig.told.back().speedEnabled);

  // Opening a port sends no speed command; it opens at the last speed.
  Rig::Choose(f.COMSel, "ttyDEVT0");
  EXPECT_TRUE(rig.port.Connected());
  EXPECT_TRUE(f.Speed->isEnabled());
  // The window is told once the port is open and the controls follow it.
  EXPECT_TRUE(rig.told.back().connected);
  EXPECT_TRUE(rig.told.back().speedEnabled);
  EXPECT_EQ(fake->Features().size(), featuresAtStart);
  termios t{};
  ASSERT_EQ(tcgetattr(pty.masterFd(), &t), 0);
  EXPECT_EQ(cfgetospeed(&t), static_cast<speed_t>(B4800));

  // A port another program holds.
  TComPort other;
  other.SetPort(busyName.name());
  other.SetConnected(true);
  ASSERT_TRUE(other.Connected());
  Rig::Choose(f.COMSel, "ttyBUSY0");
  EXPECT_EQ(f.COMSel->currentText(), kNone);
  EXPECT_FALSE(rig.port.Connected());
  EXPECT_FALSE(f.Speed->isEnabled());
  // The text names the port and says why, readable in the status itself.
  EXPECT_EQ(f.StatusText().toStdString(),
            "Error while opening COM port... ttyBUSY0: Permission error while locking the device");
  EXPECT_TRUE(f.StatusHint().contains("ttyBUSY0")) << f.StatusHint().toStdString();
  EXPECT_EQ(rig.changes, std::vector<bool>({true, true, true, true}));
  EXPECT_TRUE(rig.messages.empty());

  // The next choice starts with an empty status.
  Rig::Choose(f.COMSel, kNone);
  EXPECT_EQ(f.StatusText(), "");
  EXPECT_EQ(f.StatusHint(), "");
}

// The port closed behind the page (its controls still enabled): a speed
// choice applies to the closed port, selects "(None)", reports the closed
// port and sends nothing; the enabling and the main window stay as they are.
TEST(DevicesFramePort, SpeedChoiceOnAPortClosedBehindThePage) {
  PtyPair pty;
  RegisteredPort name("ttyDEVT0", pty.slavePath());
  Rig rig;
  auto fake = MakeBridge("/dev/f0", 0x1209, 1, "B");
  rig.StoreValues("ttyDEVT0");
  rig.Start({fake});
  ASSERT_TRUE(rig.port.Connected());
  const size_t features = fake->Features().size();
  rig.port.SetConnected(false);

  Rig::Choose(rig.frame->Speed, "19200");
  EXPECT_EQ(rig.port.BaudRate(), br19200);
  EXPECT_EQ(rig.frame->COMSel->currentText(), kNone);
  EXPECT_EQ(rig.frame->StatusText().toStdString(),
            "Error while changing COM speed... ttyDEVT0 is not open");
  EXPECT_EQ(fake->Features().size(), features);
  EXPECT_TRUE(rig.frame->Speed->isEnabled());
  EXPECT_TRUE(rig.frame->BaudLabel->isEnabled());
  EXPECT_EQ(rig.changes, std::vector<bool>({true}));
}

TEST(DevicesFramePort, SpeedChoicesReachPortAndBridge) {
  PtyPair pty;
  RegisteredPort name("ttyDEVT0", pty.slavePath());
  Rig rig;
  auto fake = MakeBridge("/dev/f0", 0x1209, 1, "B");
  rig.StoreValues("ttyDEVT0");
  rig.Start({fake});
  ASSERT_TRUE(rig.port.Connected());
  TDevicesFrame &f = *rig.frame;
  // The start-up speed change sent "Default".
  EXPECT_EQ(fake->Features(), std::vector<Bytes>({Feature(12, 40), Feature(0, 0)}));

  struct Case {
    QString item;
    TBaudRate rate;
    speed_t line;
    uint8_t command;
  };
  const Case cases[] = {{"57600", br57600, B57600, 5}, {"4800", br4800, B4800, 1},
                        {"9600", br9600, B9600, 2},    {"19200", br19200, B19200, 3},
                        {"38400", br38400, B38400, 4}, {"Default", br9600, B9600, 0}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.item.toStdString());
    Rig::Choose(f.Speed, c.item);
    EXPECT_EQ(rig.port.BaudRate(), c.rate);
    termios t{};
    ASSERT_EQ(tcgetattr(pty.masterFd(), &t), 0);
    EXPECT_EQ(cfgetospeed(&t), c.line);
    EXPECT_EQ(fake->Features().back(), Feature(c.command, 0));
    EXPECT_EQ(f.StatusText(), "");
  }

  // A bridge that refuses the command: the port keeps the new speed.
  fake->SetFeatureError(EPIPE);
  Rig::Choose(f.Speed, "38400");
  EXPECT_EQ(rig.port.BaudRate(), br38400);
  EXPECT_TRUE(f.StatusText().startsWith("Error while changing speed for USB device... "))
      << f.StatusText().toStdString();
  EXPECT_TRUE(f.StatusText().endsWith(f.StatusHint())) << "the reason is in the text";
  EXPECT_FALSE(f.StatusHint().isEmpty());

  // No bridge: only the port changes, no message, and no hint left over.
  rig.backend->Unplug(fake);
  ASSERT_FALSE(f.FHidDevice);
  Rig::Choose(f.Speed, "57600");
  EXPECT_EQ(rig.port.BaudRate(), br57600);
  EXPECT_EQ(f.StatusText(), "");
  EXPECT_EQ(f.StatusHint(), "");
}

TEST(DevicesFramePort, RefusedSpeedIsShownAndEndsTheChange) {
  PtyPair pty;
  RegisteredPort name("ttyDEVT0", pty.slavePath());
  Rig rig;
  auto fake = MakeBridge("/dev/f0", 0x1209, 1, "B");
  rig.StoreValues("ttyDEVT0");
  rig.Start({fake});
  ASSERT_TRUE(rig.port.Connected());
  ASSERT_EQ(rig.frame->StatusText(), "");
  const size_t features = fake->Features().size();
  // The far end hangs up: the line refuses new settings from now on.
  const int devNull = open("/dev/null", O_RDWR);
  ASSERT_GE(devNull, 0);
  ASSERT_EQ(dup2(devNull, pty.masterFd()), pty.masterFd());
  close(devNull);

  Rig::Choose(rig.frame->Speed, "57600");
  ASSERT_EQ(rig.messages.size(), 1u);
  EXPECT_EQ(rig.messages[0].kind, widgets::MessageKind::Error);
  EXPECT_TRUE(rig.messages[0].text.contains("ttyDEVT0")) << rig.messages[0].text.toStdString();
  // The change stopped there: no status message, no bridge command, the
  // port keeps its speed.
  EXPECT_EQ(rig.frame->StatusText(), "");
  EXPECT_EQ(fake->Features().size(), features);
  EXPECT_EQ(rig.port.BaudRate(), br9600);
}

TEST(DevicesFramePort, KeyboardChoiceInTheSpeedListRunsTheHandler) {
  PtyPair pty;
  RegisteredPort name("ttyDEVT0", pty.slavePath());
  Rig rig;
  rig.StoreValues("ttyDEVT0");
  rig.Start({}, /*show=*/true);
  ASSERT_TRUE(rig.frame->Speed->isEnabled());
  rig.frame->Speed->setCurrentIndex(3);  // the program: nothing runs
  EXPECT_EQ(rig.port.BaudRate(), br9600);
  rig.frame->Speed->setFocus();
  QTest::keyClick(rig.frame->Speed, Qt::Key_Down);
  EXPECT_EQ(rig.frame->Speed->currentText(), "38400");
  EXPECT_EQ(rig.port.BaudRate(), br38400);
}

TEST(DevicesFramePort, DoneStoresBothTextsForTheNextStart) {
  PtyPair pty;
  RegisteredPort name("COM2", pty.slavePath());
  {
    Rig rig;
    rig.Start({});
    Rig::Choose(rig.frame->COMSel, "COM2");
    Rig::Choose(rig.frame->Speed, "19200");
    rig.frame->Done();
    EXPECT_TRUE(rig.port.Connected()) << "Done leaves the port open";
    TFormStorage reader;
    reader.ReadStoredValues();
    EXPECT_EQ(settings::VarToStr(reader.GetSetting("COMPort")), "COM2");
    EXPECT_EQ(settings::VarToStr(reader.GetSetting("BaudRate")), "19200");

    // And the next start selects them again (same working directory).
    TComPort port2;
    TFormStorage storage2;
    TJvHidDeviceController controller2;
    rig.port.SetConnected(false);
    TDevicesFrame again;
    again.Init(storage2, controller2, port2, nullptr);
    EXPECT_EQ(again.COMSel->currentText(), "COM2");
    EXPECT_EQ(again.Speed->currentText(), "19200");
    EXPECT_TRUE(port2.Connected());
  }
}

// --- permission hints -------------------------------------------------------------

TEST(DevicesFramePermission, BridgeWithoutAccessToItsNodeGetsOneHint) {
  Rig rig;
  auto fake = MakeBridge("/dev/f0", 0x1209, 1, "Locked Bridge");
  fake->SetOpenError(EACCES);
  rig.Start({fake});
  ASSERT_TRUE(rig.WaitForMessages(1));
  const QString &text = rig.messages[0].text;
  EXPECT_TRUE(text.contains("Locked Bridge")) << text.toStdString();
  EXPECT_TRUE(text.contains("/dev/f0")) << text.toStdString();
  EXPECT_TRUE(text.contains("70-halvoric.rules")) << text.toStdString();
  EXPECT_TRUE(text.contains("udevadm")) << text.toStdString();
  // The page's own texts are those of a device that stays mute.
  EXPECT_EQ(rig.frame->StatusText().toStdString(),
            "Error while changing COM speed... no COM port is open");
  EXPECT_TRUE(rig.frame->FHidDevice);
  EXPECT_TRUE(fake->Features().empty());

  // A refresh that keeps the device makes no new attempt and no new hint.
  rig.backend->Plug(MakeKeyboard("/dev/f1", 0x1209));
  QTest::qWait(20);
  EXPECT_EQ(rig.messages.size(), 1u);
  // Other failures to open are not about permission: no hint.
  fake->SetOpenError(ENOENT);
  rig.frame->ListDevicesClick(rig.frame->ListDevices);
  QTest::qWait(20);
  EXPECT_EQ(rig.messages.size(), 1u);
}

// The hint's box runs a nested event loop, in which the bridge can go: the
// selection that showed it must be over by then, not carry on with the
// device the unplug checked in.
TEST(DevicesFramePermission, AnUnplugWhileTheHintIsShownLeavesAConsistentPage) {
  Rig rig;
  auto fake = MakeBridge("/dev/f0", 0x1209, 1, "Locked Bridge");
  fake->SetOpenError(EACCES);
  widgets::SetMessageSink([&](QWidget *, widgets::MessageKind kind, const QString &text) {
    rig.messages.push_back({kind, text});
    rig.backend->Unplug(fake);  // handled inside the box's loop
    QCoreApplication::processEvents();
  });
  rig.Start({fake});
  ASSERT_TRUE(rig.WaitForMessages(1));
  EXPECT_FALSE(rig.frame->FHidDevice);
  EXPECT_EQ(rig.Entries(), QStringList());
  EXPECT_EQ(rig.Labels(), QStringList({"", "", "", "", "", ""}));
  EXPECT_EQ(rig.changes, std::vector<bool>({true, false}));
}

// Runs the calling code with the given real and effective user ID, keeping
// root as the saved ID so that it can come back.
class AsUser {
 public:
  explicit AsUser(uid_t uid) { ok_ = setresuid(uid, uid, 0) == 0; }
  ~AsUser() {
    if (ok_) {
      EXPECT_EQ(setresuid(0, 0, 0), 0);
    }
  }
  bool ok() const { return ok_; }

 private:
  bool ok_ = false;
};

TEST(DevicesFramePermission, PortTheUserMayNotOpenGetsTheDialoutHint) {
  PtyPair pty;
  RegisteredPort name("ttyLOCK0", pty.slavePath());
  ASSERT_EQ(chmod(pty.slavePath().c_str(), 0), 0);
  Rig rig;
  rig.Start({});
  std::optional<AsUser> user;
  if (geteuid() == 0) {
    user.emplace(65534);  // root is never denied: try as nobody
    if (!user->ok()) GTEST_SKIP() << "cannot drop root here";
  }
  Rig::Choose(rig.frame->COMSel, "ttyLOCK0");
  user.reset();
  EXPECT_EQ(rig.frame->StatusText().toStdString(),
            "Error while opening COM port... ttyLOCK0: Permission denied");
  EXPECT_FALSE(rig.frame->StatusHint().isEmpty());
  ASSERT_TRUE(rig.WaitForMessages(1)) << rig.frame->StatusHint().toStdString();
  const QString &text = rig.messages[0].text;
  EXPECT_TRUE(text.contains("ttyLOCK0")) << text.toStdString();
  EXPECT_TRUE(text.contains("sudo usermod -aG dialout $USER")) << text.toStdString();
  EXPECT_EQ(rig.changes, std::vector<bool>({true, true}));
}

// --- a port that others hold, that goes and comes back ------------------------

TEST(DevicesFramePort, AnotherProgramHoldingThePortIsNamedWhileItWorks) {
  PtyPair pty;
  RegisteredPort name("ttyHELD0", pty.slavePath());
  testsupport::PortHolder holder(pty.slavePath());
  ASSERT_TRUE(
      QTest::qWaitFor([&] { return testsupport::HeldBy(pty.slavePath(), holder.pid()); }, 5000));
  Rig rig;
  auto fake = MakeBridge("/dev/f0", 0x1209, 1, "B");
  rig.StoreValues("ttyHELD0");
  rig.Start({fake});
  // The list describes the port (a registered name by the node it stands
  // for), in its hint and for screen readers.
  const int item = rig.frame->COMSel->findText("ttyHELD0");
  ASSERT_GT(item, 0);
  const QString path = QString::fromStdString(pty.slavePath());
  EXPECT_EQ(rig.frame->COMSel->itemData(item, Qt::ToolTipRole).toString(), path);
  EXPECT_EQ(rig.frame->COMSel->itemData(item, Qt::AccessibleTextRole).toString(),
            "ttyHELD0 - " + path);
  // Opened all the same, and said so; a speed change keeps saying it.
  ASSERT_TRUE(rig.port.Connected());
  const std::string notice = QString(
                                 "ttyHELD0 is also open by sleep (pid %1); it may take bytes "
                                 "meant for this test")
                                 .arg(holder.pid())
                                 .toStdString();
  EXPECT_EQ(rig.frame->StatusText().toStdString(), notice);
  Rig::Choose(rig.frame->Speed, "19200");
  EXPECT_EQ(rig.frame->StatusText().toStdString(), notice);
  Rig::Choose(rig.frame->COMSel, kNone);
  EXPECT_EQ(rig.frame->StatusText(), "");
}

// The virtual bridge's line unplugged and plugged in again: its PC end
// hangs up and goes, and comes back as another pty under the same name.
TEST(DevicesFramePort, APortThatGoesIsClosedKeptSelectedAndReopenedWhenItIsBack) {
  std::string why;
  std::unique_ptr<sim::SerialLine> line = sim::SerialLine::CreatePty(&why);
  ASSERT_TRUE(line) << why;
  RegisteredPort name(sim::kVirtualPortName, line->PcPath());
  Rig rig;
  auto fake = MakeBridge("/dev/f0", 0x1209, 1, "B");
  rig.StoreValues(sim::kVirtualPortName, "19200");
  rig.Start({fake});
  ASSERT_TRUE(rig.port.Connected());
  rig.port.SetFlowControl(fcHardware);  // as the transfer page sets it
  serial::PortMonitorOptions options;
  options.monitor = false;  // the registered name is what comes and goes
  options.rescanMs = 0;
  options.settleMs = 10;
  serial::PortMonitor monitor(options);
  QObject::connect(&monitor, &serial::PortMonitor::Changed, rig.frame.get(),
                   [&] { rig.frame->PortsChanged(); });
  TDevicesFrame &f = *rig.frame;
  const size_t features = fake->Features().size();

  ASSERT_TRUE(line->Unplug(&why)) << why;
  ASSERT_TRUE(QTest::qWaitFor([&] { return !rig.port.Connected(); }, 2000));
  // Closed, said so, the selection kept, the window told.
  EXPECT_EQ(
      f.StatusText().toStdString(),
      "ttyVBRIDGE1 is gone: hung up (unplugged, or its far end closed); reopened when it is back");
  EXPECT_EQ(f.COMSel->currentText(), "ttyVBRIDGE1");
  EXPECT_FALSE(f.Speed->isEnabled());
  EXPECT_TRUE(rig.told.back().portChanged);
  EXPECT_FALSE(rig.told.back().connected);
  // Its name leaves the system's list; the selection still shows it.
  TComPort::UnregisterPort(name.name());
  QTest::qWait(50);
  EXPECT_EQ(f.COMSel->currentText(), "ttyVBRIDGE1");
  EXPECT_FALSE(rig.port.Connected());

  // Back under the same name: reopened at the selected speed and flow
  // control, the bridge told the speed again, the window told.
  const size_t toldBefore = rig.told.size();
  ASSERT_TRUE(line->PlugIn(&why)) << why;
  TComPort::RegisterPort(name.name(), QString::fromStdString(line->PcPath()));
  ASSERT_TRUE(QTest::qWaitFor([&] { return rig.port.Connected(); }, 2000));
  EXPECT_EQ(f.StatusText().toStdString(), "ttyVBRIDGE1 is back: reopened at 19200 baud");
  EXPECT_EQ(f.COMSel->currentText(), "ttyVBRIDGE1");
  EXPECT_TRUE(f.Speed->isEnabled());
  termios t{};
  ASSERT_EQ(tcgetattr(line->Fd(), &t), 0);
  EXPECT_EQ(cfgetospeed(&t), static_cast<speed_t>(B19200));
  EXPECT_NE(t.c_cflag & CRTSCTS, 0u);
  ASSERT_GT(fake->Features().size(), features);
  EXPECT_EQ(fake->Features().back(), Feature(3, 0));
  ASSERT_EQ(rig.told.size(), toldBefore + 1);
  EXPECT_TRUE(rig.told.back().connected);
  EXPECT_TRUE(rig.told.back().speedEnabled);
  EXPECT_EQ(rig.port.Write("ok", 2), 2);
  uint8_t got[2] = {};
  bool purged = false;
  ASSERT_TRUE(QTest::qWaitFor([&] { return line->ReadFromPc(got, 2, &purged) == 2; }, 2000));
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(got), 2), "ok");
}

// --- screen readers ---------------------------------------------------------------

TEST(DevicesFrameAccessibility, StatusAndEachValueHaveTheirOwnNames) {
  Rig rig;
  auto fake = MakeBridge("/dev/f0", 0x1209, 0x0ABC, "Fake Bridge");
  rig.Start({fake}, /*show=*/true);
  TDevicesFrame &f = *rig.frame;
  f.SerNum->clear();  // an empty value is still named by its own caption
  auto name = [](QWidget *w) {
    return QAccessible::queryAccessibleInterface(w)->text(QAccessible::Name).toStdString();
  };
  auto value = [](QWidget *w) {
    return QAccessible::queryAccessibleInterface(w)->text(QAccessible::Description).toStdString();
  };
  const std::vector<std::tuple<QLabel *, std::string, std::string>> cases = {
      {f.VendorID, "Vendor ID", "1209"},     {f.ProductID, "Product ID", "0ABC"},
      {f.Version, "Version", "0100"},        {f.Manufacturer, "Manufacturer", "Halvoric Test"},
      {f.Product, "Product", "Fake Bridge"},
  };
  for (const auto &[label, caption, text] : cases) {
    EXPECT_EQ(name(label), caption);
    EXPECT_EQ(value(label), text);
  }
  EXPECT_EQ(name(f.SerNum), "Serial Number");
  EXPECT_EQ(name(f.ListDevices), "Available Devices");
  // The painted status text is read out under the name "Status".
  EXPECT_EQ(name(f.StatusPanel), "Status");
  EXPECT_EQ(value(f.StatusPanel), "Error while changing COM speed... no COM port is open");
}

}  // namespace
