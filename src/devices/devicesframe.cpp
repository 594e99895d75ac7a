#include "devicesframe.h"

#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPalette>
#include <QPersistentModelIndex>
#include <QResizeEvent>
#include <QStringList>

#include <algorithm>
#include <iterator>
#include <utility>

#include "bridge/command.h"
#include "bridge/protocol.h"
#include "settings/storedtext.h"
#include "widgets/colors.h"
#include "widgets/messages.h"

namespace devices {

namespace {

// Role of an entry's DeviceKey (vendor ID << 16 | product ID).
constexpr int kDeviceKeyRole = Qt::UserRole;

constexpr uint32_t DeviceKey(uint16_t vendorId, uint16_t productId) {
  return (static_cast<uint32_t>(vendorId) << 16) | productId;
}

// The speed list's items, in command-byte order.
const QStringList &SpeedItems() {
  static const QStringList items = {"Default", "4800", "9600", "19200", "38400", "57600"};
  return items;
}

// The PC side's speed for a Speed item index; no item gives 9600.
TBaudRate SpeedRate(int index) {
  static constexpr TBaudRate rates[] = {br9600, br4800, br9600, br19200, br38400, br57600};
  if (index < 0 || index >= static_cast<int>(std::size(rates))) return br9600;
  return rates[index];
}

QString Hex4(uint16_t value) { return QString("%1").arg(value, 4, 16, QChar('0')).toUpper(); }

// A list entry sorted by its text, letter case ignored, as a sorted list box
// orders its items.
class DeviceItem : public QListWidgetItem {
 public:
  using QListWidgetItem::QListWidgetItem;
  bool operator<(const QListWidgetItem &other) const override {
    return text().compare(other.text(), Qt::CaseInsensitive) < 0;
  }
};

// Selects the item whose whole text equals `text`, letter case ignored;
// item 0 when none does. Runs no handler.
void SelectByText(QComboBox *box, const QString &text) {
  for (int i = 0; i < box->count(); ++i) {
    if (box->itemText(i).compare(text, Qt::CaseInsensitive) == 0) {
      box->setCurrentIndex(i);
      return;
    }
  }
  box->setCurrentIndex(box->count() > 0 ? 0 : -1);
}

}  // namespace

// The device list: reports a user's selection, by mouse (a click on an
// entry) or by keyboard (a key that moved the current entry), and nothing
// the program selects. As in a list box, the user can move the selection
// but not take it away (no deselecting with Ctrl, none by a click beside
// the entries): the refresh keeps the current device only while an entry
// is selected.
class DeviceList : public QListWidget {
 public:
  using QListWidget::QListWidget;
  std::function<void()> onUserSelect;

 protected:
  QItemSelectionModel::SelectionFlags selectionCommand(const QModelIndex &index,
                                                       const QEvent *event) const override {
    if (!index.isValid()) return QItemSelectionModel::NoUpdate;
    QItemSelectionModel::SelectionFlags flags = QListWidget::selectionCommand(index, event);
    if (flags.testFlag(QItemSelectionModel::Deselect))
      flags = QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows;
    return flags;
  }

  void keyPressEvent(QKeyEvent *event) override {
    QListWidgetItem *before = currentItem();
    QListWidget::keyPressEvent(event);
    if (currentItem() != before && onUserSelect) onUserSelect();
  }

  // A press and release on one entry is a click (itemClicked); a press
  // dragged to another entry selects that one without a click, and counts
  // as the user's selection all the same.
  void mousePressEvent(QMouseEvent *event) override {
    selectedAtPress_ = SelectedIndex();
    pressed_ = indexAt(event->position().toPoint());
    QListWidget::mousePressEvent(event);
  }

  void mouseReleaseEvent(QMouseEvent *event) override {
    const QModelIndex released = indexAt(event->position().toPoint());
    QListWidget::mouseReleaseEvent(event);
    const bool click = released.isValid() && released == pressed_;
    if (!click && SelectedIndex() != selectedAtPress_ && onUserSelect) onUserSelect();
  }

 private:
  QModelIndex SelectedIndex() const {
    const QModelIndexList selected = selectionModel()->selectedIndexes();
    return selected.isEmpty() ? QModelIndex() : selected.first();
  }

  // Persistent: a refresh may rebuild the list while the button is down.
  QPersistentModelIndex selectedAtPress_, pressed_;
};

StatusPanel::StatusPanel(TDevicesFrame *frame, QWidget *parent) : QWidget(parent), frame_(frame) {}

void StatusPanel::SetText(const QString &text) {
  if (text == text_) return;
  text_ = text;
  update();
}

QSize StatusPanel::sizeHint() const { return {50, fontMetrics().height() + 4}; }

void StatusPanel::paintEvent(QPaintEvent *) {
  QPainter canvas(this);
  frame_->StatusBarDrawPanel(canvas, text_, rect());
}

}  // namespace devices

TDevicesFrame::TDevicesFrame(QWidget *parent)
    : QWidget(parent), filterVendorId_(bridge::BridgeVendorId) {
  setObjectName("DevicesFrame");
  const auto named = [](QObject *object, const char *name) { object->setObjectName(name); };

  GroupBox1 = new QGroupBox("&USB settings :", this);
  named(GroupBox1, "GroupBox1");
  GroupBox2 = new QGroupBox("&Available Devices :", GroupBox1);
  named(GroupBox2, "GroupBox2");
  auto *list = new devices::DeviceList(GroupBox2);
  ListDevices = list;
  named(ListDevices, "ListDevices");
  ListDevices->setSortingEnabled(true);
  ListDevices->setSelectionMode(QAbstractItemView::SingleSelection);
  ListDevices->setUniformItemSizes(true);

  GroupBox3 = new QGroupBox("Selected device properties :", GroupBox1);
  named(GroupBox3, "GroupBox3");
  QLabel **captions[] = {&Label1, &Label2, &Label3, &Label4, &Label5, &Label6};
  const char *captionNames[] = {"Label1", "Label2", "Label3", "Label4", "Label5", "Label6"};
  const char *captionTexts[] = {
      "Vendor ID :", "Product ID :", "Version :", "Manufacturer :", "Product :", "Serial Number :"};
  QLabel **values[] = {&VendorID, &ProductID, &Version, &Manufacturer, &Product, &SerNum};
  const char *valueNames[] = {"VendorID",     "ProductID", "Version",
                              "Manufacturer", "Product",   "SerNum"};
  for (int i = 0; i < 6; ++i) {
    *captions[i] = new QLabel(captionTexts[i], GroupBox3);
    named(*captions[i], captionNames[i]);
    // Until the first selection a value label shows its own name.
    QLabel *value = new QLabel(valueNames[i], GroupBox3);
    named(value, valueNames[i]);
    QPalette palette = value->palette();
    palette.setColor(QPalette::WindowText, widgets::clNavy);
    value->setPalette(palette);
    value->setTextFormat(Qt::PlainText);
    *values[i] = value;
  }

  GroupBox4 = new QGroupBox("&COM port settings :", this);
  named(GroupBox4, "GroupBox4");
  Label7 = new QLabel("&Port: ", GroupBox4);
  named(Label7, "Label7");
  COMSel = new QComboBox(GroupBox4);
  named(COMSel, "COMSel");
  COMSel->setEditable(false);
  COMSel->addItem("(None)");
  COMSel->setCurrentIndex(-1);  // nothing selected until the start-up restoration
  Label7->setBuddy(COMSel);

  GroupBox5 = new QGroupBox("Common &Settings :", this);
  named(GroupBox5, "GroupBox5");
  BaudLabel = new QLabel("&BaudRate:", GroupBox5);
  named(BaudLabel, "BaudLabel");
  Speed = new QComboBox(GroupBox5);
  named(Speed, "Speed");
  Speed->setEditable(false);
  Speed->addItems(devices::SpeedItems());
  Speed->setCurrentIndex(-1);
  BaudLabel->setBuddy(Speed);

  StatusBar = new QStatusBar(this);
  named(StatusBar, "StatusBar");
  StatusBar->setSizeGripEnabled(false);
  StatusPanel = new devices::StatusPanel(this, StatusBar);
  named(StatusPanel, "StatusPanel");
  StatusBar->addWidget(StatusPanel, 1);

  // Only a user's choice runs a handler; each runs guarded, since Qt's event
  // delivery must not see an exception.
  list->onUserSelect = [this] {
    widgets::Guarded(this, [this] { ListDevicesClick(ListDevices); });
  };
  connect(ListDevices, &QListWidget::itemClicked, this,
          [this] { widgets::Guarded(this, [this] { ListDevicesClick(ListDevices); }); });
  connect(COMSel, &QComboBox::activated, this,
          [this] { widgets::Guarded(this, [this] { COMSelChange(COMSel); }); });
  connect(Speed, &QComboBox::activated, this,
          [this] { widgets::Guarded(this, [this] { SpeedChange(Speed); }); });

  setMinimumSize(kMinWidth, kMinHeight);
  resize(kDesignWidth, kDesignHeight);
  controlsBuilt_ = true;
  LayoutControls();
}

TDevicesFrame::~TDevicesFrame() {
  // The controller may outlive the page: it must not call back into it.
  if (controller_) {
    controller_->OnEnumerate = nullptr;
    controller_->SetOnDeviceChange(nullptr);
  }
}

void TDevicesFrame::resizeEvent(QResizeEvent *event) {
  QWidget::resizeEvent(event);
  LayoutControls();
}

// The designed geometry at 628 x 505; the USB group follows all four sides,
// the COM and common groups and the status bar the bottom edge.
void TDevicesFrame::LayoutControls() {
  const int w = width();
  const int h = height();
  const int statusHeight = 19;
  StatusBar->setGeometry(0, h - statusHeight, w, statusHeight);
  GroupBox5->setGeometry(9, h - 65, w - 18, 42);
  GroupBox4->setGeometry(9, h - 121, w - 18, 50);
  GroupBox1->setGeometry(9, 8, w - 18, h - 136);

  const int gw = GroupBox1->width();
  const int gh = GroupBox1->height();
  GroupBox2->setGeometry(8, 16, 258, gh - 24);
  ListDevices->setGeometry(8, 16, 242, GroupBox2->height() - 24);
  GroupBox3->setGeometry(273, 16, gw - 281, gh - 24);
  QLabel *captions[] = {Label1, Label2, Label3, Label4, Label5, Label6};
  QLabel *values[] = {VendorID, ProductID, Version, Manufacturer, Product, SerNum};
  const int valueLeft = 104;
  for (int i = 0; i < 6; ++i) {
    const int top = 24 + 24 * i;
    captions[i]->setGeometry(12, top, valueLeft - 16, 17);
    values[i]->setGeometry(valueLeft, top, std::max(GroupBox3->width() - valueLeft - 8, 40), 17);
  }

  // The port and speed rows alike: each caption at least as wide as its text
  // in the page's font, both lists in one column after the wider caption.
  const int portLabelWidth = std::max(48, Label7->sizeHint().width());
  const int baudLabelWidth = std::max(56, BaudLabel->sizeHint().width());
  const int comboLeft = std::max(72, 16 + std::max(portLabelWidth, baudLabelWidth) + 4);
  Label7->setGeometry(16, 22, portLabelWidth, 17);
  COMSel->setGeometry(comboLeft, 18, 145, 21);
  BaudLabel->setGeometry(16, 22, baudLabelWidth, 17);
  Speed->setGeometry(comboLeft, 18, 145, 21);
}

void TDevicesFrame::changeEvent(QEvent *event) {
  QWidget::changeEvent(event);
  // The captions' widths follow the font.
  if (event->type() == QEvent::FontChange && controlsBuilt_) LayoutControls();
}

void TDevicesFrame::Init(TFormStorage &formStorage, TJvHidDeviceController &controller,
                         TComPort &comPort, TDevicesChangeEvent onChange) {
  FFormStorage = &formStorage;
  FFormStorage->ReadStoredValues();
  FComPort = &comPort;
  FController = &controller;
  controller_ = &controller;
  controller.OnEnumerate = [this](const HidDevicePtr &device, int index) {
    return ControllerEnumerate(device, index);
  };
  // The first handler runs at once and builds the first device list; the
  // port is still closed, so its speed change reports the closed port.
  controller.SetOnDeviceChange([this] { ControllerDeviceChange(); });
  FOnChange = std::move(onChange);

  // Port list, then the stored port and speed.
  QStringList ports;
  TComPort::EnumComPorts(ports);
  COMSel->addItems(ports);
  devices::SelectByText(
      COMSel, QString::fromStdString(settings::VarToStr(FFormStorage->GetSetting("COMPort"))));
  devices::SelectByText(
      Speed, QString::fromStdString(settings::VarToStr(FFormStorage->GetSetting("BaudRate"))));
  COMSelChange(this);
  SpeedChange(this);
}

void TDevicesFrame::Done() {
  const int port = COMSel->currentIndex();
  const int speed = Speed->currentIndex();
  FFormStorage->PutSetting("COMPort",
                           port >= 0 ? COMSel->itemText(port).toStdString() : std::string());
  FFormStorage->PutSetting("BaudRate",
                           speed >= 0 ? Speed->itemText(speed).toStdString() : std::string());
  FFormStorage->WriteStoredValues();
}

bool TDevicesFrame::ControllerEnumerate(const HidDevicePtr &hidDev, int) {
  if (hidDev && hidDev->VendorID() == filterVendorId_ &&
      hidDev->Caps().UsagePage == bridge::BridgeUsagePage) {
    auto *item = new devices::DeviceItem(QString::fromStdString(hidDev->ProductName()));
    item->setData(devices::kDeviceKeyRole,
                  QVariant::fromValue(devices::DeviceKey(hidDev->VendorID(), hidDev->ProductID())));
    ListDevices->addItem(item);  // the list takes it
  }
  return true;
}

void TDevicesFrame::ControllerDeviceChange() {
  widgets::Guarded(this, [this] { RefreshDevices(); });
}

uint16_t TDevicesFrame::ReadFilterVendorId() const {
  if (FFormStorage == nullptr) return bridge::BridgeVendorId;
  const int32_t value = FFormStorage->ReadIntegerSetting("BridgeVendorId", bridge::BridgeVendorId);
  // A vendor ID is 16 bits; anything else is not one and keeps the default.
  if (value < 0 || value > 0xFFFF) return bridge::BridgeVendorId;
  return static_cast<uint16_t>(value);
}

QListWidgetItem *TDevicesFrame::SelectedEntry() const {
  const QList<QListWidgetItem *> selected = ListDevices->selectedItems();
  return selected.isEmpty() ? nullptr : selected.first();
}

void TDevicesFrame::RefreshDevices() {
  filterVendorId_ = ReadFilterVendorId();

  bool hadSelection = false;
  uint32_t selectedKey = 0;
  if (const QListWidgetItem *item = SelectedEntry()) {
    hadSelection = true;
    selectedKey = item->data(devices::kDeviceKeyRole).toUInt();
  }

  ListDevices->clear();
  if (FController != nullptr) FController->Enumerate();

  if (hadSelection) {
    for (int i = 0; i < ListDevices->count(); ++i) {
      if (ListDevices->item(i)->data(devices::kDeviceKeyRole).toUInt() == selectedKey) {
        ListDevices->setCurrentRow(i);
        return;  // same device: nothing else changes
      }
    }
  }

  if (FHidDevice && FController != nullptr) FController->CheckIn(FHidDevice);
  if (ListDevices->count() > 0) ListDevices->setCurrentRow(0);
  ListDevicesClick(this);
  if (FOnChange) FOnChange(this, false);
}

void TDevicesFrame::ClearValueLabels() {
  for (QLabel *label : {VendorID, ProductID, Version, SerNum, Product, Manufacturer})
    label->clear();
}

void TDevicesFrame::ListDevicesClick(QObject *) {
  ClearValueLabels();
  const QListWidgetItem *item = SelectedEntry();
  if (item == nullptr || FController == nullptr) return;
  if (FHidDevice) FController->CheckIn(FHidDevice);

  const uint32_t key = item->data(devices::kDeviceKeyRole).toUInt();
  if (!FController->CheckOutByID(FHidDevice, static_cast<uint16_t>(key >> 16),
                                 static_cast<uint16_t>(key & 0xFFFF)))
    return;

  // The device is opened here for the first time: a node the user may not
  // open is worth telling, since nothing else would show why it stays mute.
  const int buffers = FFormStorage->ReadIntegerSetting("BufferHIDDriver", 1000);
  if (!FHidDevice->SetNumInputBuffers(buffers) && FHidDevice->LastErrorIsPermission())
    ShowDevicePermissionHint();

  VendorID->setText(devices::Hex4(FHidDevice->VendorID()));
  ProductID->setText(devices::Hex4(FHidDevice->ProductID()));
  Version->setText(devices::Hex4(FHidDevice->VersionNumber()));
  SerNum->setText(QString::fromStdString(FHidDevice->SerialNumber()));
  Product->setText(QString::fromStdString(FHidDevice->ProductName()));
  Manufacturer->setText(QString::fromStdString(FHidDevice->VendorName()));

  SetBufferLimit(static_cast<uint8_t>(FFormStorage->ReadIntegerSetting("BufferLimit", 40) & 0xFF));
  SpeedChange(this);
}

void TDevicesFrame::SetBufferLimit(uint8_t value) {
  bridge::SendBridgeCommand(FHidDevice.get(), bridge::BridgeCmdBufferLimit, value);
}

void TDevicesFrame::COMSelChange(QObject *) {
  SetStatusText(QString());
  StatusPanel->setToolTip(QString());
  const int index = COMSel->currentIndex();
  if (index == 0) {
    FComPort->SetConnected(false);
  } else if (index > 0) {
    FComPort->SetConnected(false);
    FComPort->SetPort(COMSel->itemText(index));
    FComPort->SetConnected(true);
    if (!FComPort->Connected()) {
      COMSel->setCurrentIndex(0);
      SetStatusText(kErrorOpeningPort);
      StatusPanel->setToolTip(FComPort->LastError());
      if (FComPort->LastErrorIsPermission()) ShowPortPermissionHint();
    }
  }
  const bool open = FComPort->Connected();
  BaudLabel->setEnabled(open);
  Speed->setEnabled(open);
  if (FOnChange) FOnChange(this, true);
}

void TDevicesFrame::SpeedChange(QObject *) {
  SetStatusText(QString());
  const int index = Speed->currentIndex();
  FComPort->SetBaudRate(devices::SpeedRate(index));  // a refused speed ends here (EComPort)
  if (!FComPort->Connected()) {
    // The hint keeps the reason the port did not open, if that was it.
    COMSel->setCurrentIndex(0);
    SetStatusText(kErrorComSpeed);
    return;
  }
  StatusPanel->setToolTip(QString());
  if (!FHidDevice || index < 0) return;
  std::string why;
  if (!bridge::SendBridgeCommand(FHidDevice.get(), static_cast<uint8_t>(index), 0, &why)) {
    SetStatusText(kErrorUsbSpeed);
    StatusPanel->setToolTip(QString::fromStdString(why));
  }
}

void TDevicesFrame::StatusBarDrawPanel(QPainter &canvas, const QString &text, const QRect &rect) {
  canvas.setPen(widgets::clRed);
  canvas.fillRect(rect, palette().brush(QPalette::Window));
  canvas.drawText(QRect(rect.left() + 5, rect.top() + 2, rect.width() - 5, rect.height() - 2),
                  Qt::AlignLeft | Qt::AlignTop | Qt::TextSingleLine, text);
}

QString TDevicesFrame::StatusText() const { return StatusPanel->Text(); }

QString TDevicesFrame::StatusHint() const { return StatusPanel->toolTip(); }

void TDevicesFrame::SetStatusText(const QString &text) { StatusPanel->SetText(text); }

void TDevicesFrame::ShowDevicePermissionHint() {
  const QString product = QString::fromStdString(FHidDevice->ProductName());
  widgets::ShowMessage(
      this,
      QString("The USB device \"%1\" cannot be opened: %2\n\n"
              "This user may not open its hidraw node. Install the udev rule that gives the "
              "logged-in user access to the bridge:\n"
              "    sudo cp packaging/udev/70-halvoric.rules /etc/udev/rules.d/\n"
              "    sudo udevadm control --reload-rules && sudo udevadm trigger\n"
              "then unplug the bridge and plug it in again.")
          .arg(product, QString::fromStdString(FHidDevice->LastError())),
      widgets::MessageKind::Error);
}

void TDevicesFrame::ShowPortPermissionHint() {
  widgets::ShowMessage(this,
                       QString("The serial port %1 cannot be opened: %2\n\n"
                               "This user may not open serial ports. Add it to the dialout "
                               "group:\n"
                               "    sudo usermod -aG dialout $USER\n"
                               "then log out and log in again.")
                           .arg(FComPort->Port(), FComPort->LastError()),
                       widgets::MessageKind::Error);
}
