#include "devicesframe.h"

#include "devices/descriptordialog.h"

#include <QDesktopServices>
#include <QFile>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPalette>
#include <QPersistentModelIndex>
#include <QResizeEvent>
#include <QStringList>
#include <QStyledItemDelegate>
#include <QUrl>

#include <algorithm>
#include <iterator>
#include <utility>

#include "bridge/command.h"
#include "bridge/protocol.h"
#include "engine/line.h"
#include "serial/portlist.h"
#include "settings/storedtext.h"
#include "widgets/colors.h"
#include "widgets/messages.h"

namespace devices {

namespace {

// Role of an entry's DeviceKey (vendor ID << 16 | product ID).
constexpr int kDeviceKeyRole = Qt::UserRole;
// Roles of a port item: its description and its USB serial number. The
// item's text stays the port's name, which is what is stored and chosen.
constexpr int kPortDescriptionRole = Qt::UserRole + 1;
constexpr int kPortSerialRole = Qt::UserRole + 2;

// The port list's popup shows each port's description after its name.
class PortItemDelegate : public QStyledItemDelegate {
 public:
  using QStyledItemDelegate::QStyledItemDelegate;

 protected:
  void initStyleOption(QStyleOptionViewItem *option, const QModelIndex &index) const override {
    QStyledItemDelegate::initStyleOption(option, index);
    const QString description = index.data(kPortDescriptionRole).toString();
    if (!description.isEmpty()) option->text += QStringLiteral("  -  ") + description;
  }
};

constexpr uint32_t DeviceKey(uint16_t vendorId, uint16_t productId) {
  return (static_cast<uint32_t>(vendorId) << 16) | productId;
}

// The speed list's items: the line's speeds, in command-byte order.
const QStringList &SpeedItems() {
  static const QStringList items = [] {
    QStringList captions;
    for (const transfer::LineSpeed &speed : transfer::kLineSpeeds)
      captions << QString::fromLatin1(speed.caption);
    return captions;
  }();
  return items;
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

QString BridgeName(const TJvHidDevice &device) {
  const QString product = QString::fromStdString(device.ProductName());
  return product.isEmpty() ? QStringLiteral("USB bridge %1:%2")
                                 .arg(Hex4(device.VendorID()), Hex4(device.ProductID()))
                           : QStringLiteral("USB bridge \"%1\"").arg(product);
}

StatusPanel::StatusPanel(TDevicesFrame *frame, QWidget *parent) : QWidget(parent), frame_(frame) {}

void StatusPanel::SetText(const QString &text) {
  if (text == text_) return;
  text_ = text;
  // The text is painted, so a screen reader finds it in the description.
  setAccessibleDescription(text);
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
  // Read out under its group's caption, not as a bare "list".
  ListDevices->setAccessibleName(QStringLiteral("Available Devices"));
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
    // A screen reader names the value by its caption (not the group's) and
    // reads the value itself as its description.
    value->setAccessibleName(QString(captionTexts[i]).remove(QStringLiteral(" :")));
    value->setAccessibleDescription(value->text());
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
  COMSel->setItemDelegate(new devices::PortItemDelegate(COMSel));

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
  DescriptorButton = new QPushButton("Bridge &descriptor...", GroupBox5);
  named(DescriptorButton, "DescriptorButton");
  DescriptorButton->setAutoDefault(false);
  connect(DescriptorButton, &QPushButton::clicked, this, [this] { ShowDescriptor(); });
  ReportButton = new QPushButton("Bridge &report...", GroupBox5);
  named(ReportButton, "ReportButton");
  ReportButton->setAutoDefault(false);
  connect(ReportButton, &QPushButton::clicked, this,
          [this] { widgets::Guarded(this, [this] { ShowBridgeReport(); }); });

  StatusBar = new QStatusBar(this);
  named(StatusBar, "StatusBar");
  StatusBar->setSizeGripEnabled(false);
  StatusPanel = new devices::StatusPanel(this, StatusBar);
  named(StatusPanel, "StatusPanel");
  StatusPanel->setAccessibleName("Status");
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

  reopenRetry_.setSingleShot(true);
  reopenRetry_.setInterval(500);
  connect(&reopenRetry_, &QTimer::timeout, this,
          [this] { widgets::Guarded(this, [this] { ReopenLostPort(); }); });

  setMinimumSize(kMinWidth, kMinHeight);
  resize(kDesignWidth, kDesignHeight);
  controlsBuilt_ = true;
  LayoutControls();
}

TDevicesFrame::~TDevicesFrame() {
  // The port and the controller may outlive the page: they must not call
  // back into it.
  if (FComPort != nullptr) FComPort->OnLineLost = nullptr;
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
  const int buttonWidth = std::max(130, DescriptorButton->sizeHint().width());
  DescriptorButton->setGeometry(comboLeft + 145 + 12, 17, buttonWidth, 23);
  ReportButton->setGeometry(comboLeft + 145 + 12 + buttonWidth + 8, 17,
                            std::max(110, ReportButton->sizeHint().width()), 23);
}

void TDevicesFrame::ShowDescriptor() {
  if (!FHidDevice) {
    widgets::ShowMessage(this,
                         QStringLiteral("No bridge is selected: there is no descriptor to show."),
                         widgets::MessageKind::Information);
    return;
  }
  TDescriptorDialog dialog(*FHidDevice, this);
  if (OnDescriptorDialog) {
    OnDescriptorDialog(dialog);
  } else {
    dialog.exec();
  }
}

void TDevicesFrame::ShowBridgeReport() {
  if (!FHidDevice) {
    widgets::ShowMessage(this,
                         QStringLiteral("No bridge is selected: there is nothing to report on."),
                         widgets::MessageKind::Information);
    return;
  }
  if (FComPort == nullptr || !FComPort->Connected()) {
    widgets::ShowMessage(this,
                         QStringLiteral("The COM port is not open: the report needs the PC's "
                                        "serial port that is wired to the bridge."),
                         widgets::MessageKind::Information);
    return;
  }
  devices::BridgeReportOptions options = ReportOptions;
  if (ReportHooks) options.hooks = ReportHooks();
  if (options.folder.isEmpty()) options.folder = devices::DefaultReportFolder();
  const HidDevicePtr device = FHidDevice;
  reportRunning_ = true;
  if (OnReportRunning) OnReportRunning(true);
  struct Done {
    TDevicesFrame *frame;
    ~Done() {
      frame->reportRunning_ = false;
      if (frame->OnReportRunning) frame->OnReportRunning(false);
    }
  } done{this};
  const devices::BridgeReportResult r = devices::RunBridgeReport(this, device, *FComPort, options);
  // The bridge had the card's settings last: it gets the page's again.
  if (FHidDevice) {
    SetBufferLimit(
        static_cast<uint8_t>(FFormStorage->ReadIntegerSetting("BufferLimit", 40) & 0xFF));
    SpeedChange(this);
  }
  if (r.page.isEmpty()) {
    if (!r.cancelled) widgets::ShowMessage(this, r.problem, widgets::MessageKind::Error);
    return;
  }
  const bool opened =
      OnOpenReport ? OnOpenReport(r.page) : QDesktopServices::openUrl(QUrl::fromLocalFile(r.page));
  if (!opened) {
    widgets::ShowMessage(this,
                         QStringLiteral("The bridge report is written to %1; no browser could "
                                        "be started to show it.")
                             .arg(r.page),
                         widgets::MessageKind::Information);
  }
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

  // A port that goes away while open is followed (the callback comes from
  // the event loop, after the port's own notification).
  FComPort->OnLineLost = [this](TComPort *port) {
    widgets::Guarded(this, [this, port] { PortLost(port->LastErrorReason()); });
  };
  // Port list, then the stored port and speed.
  FillPortList();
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
      if (ListDevices->item(i)->data(devices::kDeviceKeyRole).toUInt() != selectedKey) continue;
      ListDevices->setCurrentRow(i);
      // The same device: nothing else changes. With two bridges of the same
      // IDs the entry can stay while the device in use went: the page then
      // checks out the one the list shows.
      if (!FHidDevice || FHidDevice->IsPluggedIn()) return;
      break;
    }
  }

  // A bridge that goes, and one that comes back after, are status news.
  const QString before = FHidDevice ? devices::BridgeName(*FHidDevice) : QString();
  if (FHidDevice && FController != nullptr) FController->CheckIn(FHidDevice);
  if (ListDevices->count() > 0 && !SelectedEntry()) ListDevices->setCurrentRow(0);
  ListDevicesClick(this);
  if (!FHidDevice && !before.isEmpty()) {
    lostBridge_ = before;
    SetStatusText(QStringLiteral("%1 is gone").arg(before));
    if (OnLineEvent) OnLineEvent(QStringLiteral("USB"), StatusText());
  } else if (FHidDevice && !lostBridge_.isEmpty()) {
    lostBridge_.clear();
    SetStatusText(QStringLiteral("%1 is back").arg(devices::BridgeName(*FHidDevice)));
    if (OnLineEvent) OnLineEvent(QStringLiteral("USB"), StatusText());
  }
  if (FOnChange) FOnChange(this, false);
}

void TDevicesFrame::ClearValueLabels() {
  for (QLabel *label : {VendorID, ProductID, Version, SerNum, Product, Manufacturer}) {
    label->clear();
    label->setAccessibleDescription(QString());
  }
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

  const auto show = [](QLabel *label, const QString &text) {
    label->setText(text);
    label->setAccessibleDescription(text);
  };
  show(VendorID, devices::Hex4(FHidDevice->VendorID()));
  show(ProductID, devices::Hex4(FHidDevice->ProductID()));
  show(Version, devices::Hex4(FHidDevice->VersionNumber()));
  show(SerNum, QString::fromStdString(FHidDevice->SerialNumber()));
  show(Product, QString::fromStdString(FHidDevice->ProductName()));
  show(Manufacturer, QString::fromStdString(FHidDevice->VendorName()));

  SetBufferLimit(static_cast<uint8_t>(FFormStorage->ReadIntegerSetting("BufferLimit", 40) & 0xFF));
  SpeedChange(this);
}

void TDevicesFrame::SetBufferLimit(uint8_t value) {
  bridge::SendBridgeCommand(FHidDevice.get(), bridge::BridgeCmdBufferLimit, value);
}

void TDevicesFrame::FillPortList() {
  const int current = COMSel->currentIndex();
  const QString selected = current >= 0 ? COMSel->itemText(current) : QString();
  while (COMSel->count() > 1) COMSel->removeItem(COMSel->count() - 1);
  int width = COMSel->fontMetrics().horizontalAdvance(COMSel->itemText(0));
  for (const serial::PortDetails &port : serial::DescribePorts()) {
    COMSel->addItem(port.name);
    const int index = COMSel->count() - 1;
    const QString description = serial::PortDescription(port);
    COMSel->setItemData(index, description, devices::kPortDescriptionRole);
    COMSel->setItemData(index, port.serialNumber, devices::kPortSerialRole);
    COMSel->setItemData(index, description, Qt::ToolTipRole);
    COMSel->setItemData(index, serial::PortLabel(port), Qt::AccessibleTextRole);
    width = std::max(width, COMSel->fontMetrics().horizontalAdvance(serial::PortLabel(port)));
  }
  // The popup is as wide as its widest line.
  COMSel->view()->setMinimumWidth(width + 40);
  if (current < 0) return;  // before the start-up restoration: nothing selected
  if (current > 0 && COMSel->findText(selected, Qt::MatchExactly) < 0) {
    // The selected port (open, or lost and awaited) stays choosable.
    COMSel->addItem(selected);
  }
  COMSel->setCurrentIndex(std::max(COMSel->findText(selected, Qt::MatchExactly), 0));
}

void TDevicesFrame::COMSelChange(QObject *) {
  SetStatusText(QString());
  StatusPanel->setToolTip(QString());
  lostPort_.reset();
  reopenRetry_.stop();
  openFailure_.clear();
  portNotice_.clear();
  const int index = COMSel->currentIndex();
  if (index == 0) {
    FComPort->SetConnected(false);
  } else if (index > 0) {
    const QString name = COMSel->itemText(index);
    FComPort->SetConnected(false);
    FComPort->SetPort(name);
    FComPort->SetConnected(true);
    if (!FComPort->Connected()) {
      COMSel->setCurrentIndex(0);
      openFailure_ =
          QStringLiteral("%1 %2: %3").arg(kErrorOpeningPort, name, FComPort->LastErrorReason());
      SetStatusText(openFailure_);
      StatusPanel->setToolTip(FComPort->LastError());
      if (FComPort->LastErrorIsPermission()) ShowPortPermissionHint();
    } else {
      portNotice_ = FComPort->OpenNotice();
      SetStatusText(portNotice_);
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
  FComPort->SetBaudRate(transfer::SpeedAt(index).rate);  // a refused speed ends here (EComPort)
  if (!FComPort->Connected()) {
    if (lostPort_) {
      // Awaited: the selection stays, and so does the word why.
      SetStatusText(QStringLiteral("%1 is gone: %2; reopened when it is back")
                        .arg(lostPort_->name, lostPort_->reason));
      return;
    }
    // The hint keeps the reason the port did not open, if that was it; so
    // does the text, since the closed port is what made the speed fail.
    const int port = COMSel->currentIndex();
    const QString which = port > 0 ? COMSel->itemText(port) + QStringLiteral(" is not open")
                                   : QStringLiteral("no COM port is open");
    COMSel->setCurrentIndex(0);
    SetStatusText(openFailure_.isEmpty() ? QStringLiteral("%1 %2").arg(kErrorComSpeed, which)
                                         : openFailure_);
    return;
  }
  StatusPanel->setToolTip(QString());
  if (FHidDevice && index >= 0) {
    std::string why;
    if (!bridge::SendBridgeCommand(FHidDevice.get(), transfer::SpeedAt(index).command, 0, &why)) {
      SetStatusText(QStringLiteral("%1 %2").arg(kErrorUsbSpeed, QString::fromStdString(why)));
      StatusPanel->setToolTip(QString::fromStdString(why));
      return;
    }
  }
  SetStatusText(portNotice_);
}

void TDevicesFrame::PortLost(const QString &reason) {
  if (FComPort->Connected()) FComPort->SetConnected(false);
  const int index = COMSel->currentIndex();
  const QString name = index > 0 ? COMSel->itemText(index) : FComPort->Port();
  lostPort_ = LostPort{
      name, index > 0 ? COMSel->itemData(index, devices::kPortSerialRole).toString() : QString(),
      reason};
  reopenTries_ = 0;
  openFailure_.clear();
  portNotice_.clear();
  SetStatusText(QStringLiteral("%1 is gone: %2; reopened when it is back").arg(name, reason));
  StatusPanel->setToolTip(FComPort->LastError());
  if (OnLineEvent) OnLineEvent(QStringLiteral("Serial port"), StatusText());
  BaudLabel->setEnabled(false);
  Speed->setEnabled(false);
  // The transfer page follows the closed port.
  if (FOnChange) FOnChange(this, true);
}

void TDevicesFrame::PortsChanged() {
  if (FComPort == nullptr) return;  // before Init
  FillPortList();
  if (FComPort->Connected() && !QFile::exists(TComPort::DevicePathOf(FComPort->Port()))) {
    PortLost(QStringLiteral("its device node is gone"));
    return;
  }
  if (lostPort_) {
    reopenTries_ = 0;
    ReopenLostPort();
  }
}

void TDevicesFrame::ReopenLostPort() {
  if (!lostPort_ || FComPort->Connected()) return;
  // Back under the same name, or (a USB adapter) under another name with
  // the same serial number.
  int found = -1;
  for (int i = 1; i < COMSel->count() && found < 0; ++i) {
    if (COMSel->itemText(i) == lostPort_->name &&
        QFile::exists(TComPort::DevicePathOf(lostPort_->name)))
      found = i;
  }
  for (int i = 1; i < COMSel->count() && found < 0 && !lostPort_->serialNumber.isEmpty(); ++i) {
    if (COMSel->itemData(i, devices::kPortSerialRole).toString() == lostPort_->serialNumber)
      found = i;
  }
  if (found < 0) return;
  const QString name = COMSel->itemText(found);
  FComPort->SetPort(name);
  FComPort->SetConnected(true);
  if (!FComPort->Connected()) {
    // Just arrived, udev may not have given access yet: a few more tries.
    SetStatusText(
        QStringLiteral("%1 is back but does not open: %2").arg(name, FComPort->LastErrorReason()));
    if (++reopenTries_ < 10) reopenRetry_.start();
    return;
  }
  lostPort_.reset();
  COMSel->setCurrentIndex(found);
  // Reopened at the selected speed and flow control (the port keeps both);
  // the bridge is told the speed again.
  portNotice_ = QStringLiteral("%1 is back: reopened at %2 baud")
                    .arg(name)
                    .arg(serial::BaudRateValue(FComPort->BaudRate()));
  if (!FComPort->OpenNotice().isEmpty()) portNotice_ += "; " + FComPort->OpenNotice();
  BaudLabel->setEnabled(true);
  Speed->setEnabled(true);
  SpeedChange(this);
  if (OnLineEvent) OnLineEvent(QStringLiteral("Serial port"), StatusText());
  if (FOnChange) FOnChange(this, true);
}

void TDevicesFrame::StatusBarDrawPanel(QPainter &canvas, const QString &text, const QRect &rect) {
  canvas.setPen(widgets::clRed);
  canvas.fillRect(rect, palette().brush(QPalette::Window));
  const QRect area(rect.left() + 5, rect.top() + 2, rect.width() - 5, rect.height() - 2);
  // A text wider than the panel ends in "..." (the whole text is the panel's
  // accessible description).
  canvas.drawText(area, Qt::AlignLeft | Qt::AlignTop | Qt::TextSingleLine,
                  canvas.fontMetrics().elidedText(text, Qt::ElideRight, area.width()));
}

QString TDevicesFrame::StatusText() const { return StatusPanel->Text(); }

QString TDevicesFrame::StatusHint() const { return StatusPanel->toolTip(); }

void TDevicesFrame::SetStatusText(const QString &text) {
  const bool changed = text != StatusPanel->Text();
  StatusPanel->SetText(text);
  if (changed && OnStatusChange) OnStatusChange(text);
}

void TDevicesFrame::ShowHintLater(const QString &text) {
  QMetaObject::invokeMethod(
      this, [this, text] { widgets::ShowMessage(this, text, widgets::MessageKind::Error); },
      Qt::QueuedConnection);
}

void TDevicesFrame::ShowDevicePermissionHint() {
  const QString product = QString::fromStdString(FHidDevice->ProductName());
  ShowHintLater(
      QString("The USB device \"%1\" cannot be opened: %2\n\n"
              "This user may not open its hidraw node. Install the udev rule that gives the "
              "logged-in user access to the bridge:\n"
              "    sudo cp packaging/udev/70-halvoric.rules /etc/udev/rules.d/\n"
              "    sudo udevadm control --reload-rules && sudo udevadm trigger\n"
              "then unplug the bridge and plug it in again.")
          .arg(product, QString::fromStdString(FHidDevice->LastError())));
}

void TDevicesFrame::ShowPortPermissionHint() {
  ShowHintLater(QString("The serial port %1 cannot be opened: %2\n\n"
                        "This user may not open serial ports. Add it to the dialout "
                        "group:\n"
                        "    sudo usermod -aG dialout $USER\n"
                        "then log out and log in again.")
                    .arg(FComPort->Port(), FComPort->LastError()));
}
