#pragma once
// TDevicesFrame: the "Devices selection" page. Its USB half lists the
// attached bridges, checks out the selected one, shows its properties and
// applies the buffer settings and the common speed to it, and follows
// hot-plugging; its COM port half opens the chosen serial port, applies the
// common speed to it and reports problems in the page's status bar.
//
// Selecting an item from the program runs no handler: only a user's choice
// (mouse or keyboard) runs ListDevicesClick, COMSelChange or SpeedChange,
// and the page calls them explicitly where it needs them.
//
// Errors of the serial component (a refused speed) propagate out of
// SpeedChange and out of whatever called it (ListDevicesClick,
// RefreshDevices, Init). The entry points that Qt or the controller call
// (a user's selection, the device-change notification, including the
// first refresh that Init's assignment of the handler runs) run their
// handler through widgets::Guarded, which shows the error and ends the
// handler there. Init's own port and speed restoration lets such an error
// reach its caller, the main window's creation, which stops there.
#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QListWidget>
#include <QPointer>
#include <QPushButton>
#include <QStatusBar>
#include <QString>
#include <QWidget>

#include <QTimer>

#include <cstdint>
#include <functional>
#include <optional>

#include "devices/bridgereport.h"
#include "hid/jvhid.h"
#include "serial/comport.h"
#include "settings/formstorage.h"

class QPainter;
class TDescriptorDialog;

// Told after the current device changed (portChanged false) or after a port
// selection (portChanged true).
using TDevicesChangeEvent = std::function<void(QObject *sender, bool portChanged)>;

class TDevicesFrame;

namespace devices {
// The status bar's one panel; TDevicesFrame::StatusBarDrawPanel paints it.
class StatusPanel : public QWidget {
  Q_OBJECT

 public:
  StatusPanel(TDevicesFrame *frame, QWidget *parent);
  QString Text() const { return text_; }
  void SetText(const QString &text);
  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent *event) override;

 private:
  TDevicesFrame *frame_;
  QString text_;
};
}  // namespace devices

class TDevicesFrame : public QWidget {
  Q_OBJECT

 public:
  // Designed size of the frame and its smallest size.
  static constexpr int kDesignWidth = 628;
  static constexpr int kDesignHeight = 505;
  static constexpr int kMinWidth = 468;
  static constexpr int kMinHeight = 325;

  // The status texts.
  static constexpr const char *kErrorOpeningPort = "Error while opening COM port...";
  static constexpr const char *kErrorComSpeed = "Error while changing COM speed...";
  static constexpr const char *kErrorUsbSpeed = "Error while changing speed for USB device...";

  explicit TDevicesFrame(QWidget *parent = nullptr);
  ~TDevicesFrame() override;

  // Once, at the main window's creation: reloads the stored values, builds
  // the device list (checking out the first bridge), fills and restores the
  // port and speed lists, opens the port and reports the port change.
  void Init(TFormStorage &formStorage, TJvHidDeviceController &controller, TComPort &comPort,
            TDevicesChangeEvent onChange);
  // At close: stores the port and speed texts and writes the stored values
  // (throws EFormStorageError when the file cannot be written). Neither
  // closes the port nor checks the device in.
  void Done();

  // The device checked out by this page, or null; read by the main window.
  HidDevicePtr FHidDevice;

  // The device filter (the controller's OnEnumerate): lists a bridge;
  // always true.
  bool ControllerEnumerate(const HidDevicePtr &hidDev, int idx);
  // The controller's device-change handler: RefreshDevices, guarded.
  void ControllerDeviceChange();
  // Rebuilds the list; keeps the current device when its IDs are listed
  // again, otherwise selects the first entry and tells the main window.
  void RefreshDevices();
  // A user's selection in ListDevices (also run by RefreshDevices).
  void ListDevicesClick(QObject *sender);
  // Sends the buffer-limit command to FHidDevice; the result is ignored.
  void SetBufferLimit(uint8_t value);
  // A user's choice in COMSel (also run at start-up).
  void COMSelChange(QObject *sender);
  // A user's choice in Speed (also run at start-up and by ListDevicesClick).
  // A refused speed throws EComPort to the caller.
  void SpeedChange(QObject *sender);
  // The system's serial ports changed (the main window's port monitor): the
  // port list is refreshed, keeping the selection; an open port whose node
  // went is closed as a lost line is; a lost port that is back (the same
  // name, or the same USB serial number under another name) is reopened at
  // the selected speed and flow control, and the bridge is told the speed
  // again.
  void PortsChanged();
  // Paints the status panel: red text at (left + 5, top + 2).
  void StatusBarDrawPanel(QPainter &canvas, const QString &text, const QRect &rect);

  // What the status panel shows.
  QString StatusText() const;
  // Told every new status text (the main window shows it on both pages).
  std::function<void(const QString &text)> OnStatusChange;
  // Told when the bridge or the open port goes or comes back: which ("USB"
  // or "Serial port") and the status text that says so.
  std::function<void(const QString &side, const QString &text)> OnLineEvent;
  // The panel's hint (tooltip): what the system said about the failure the
  // panel reports (the port that did not open, the refused speed command),
  // empty when there is none.
  QString StatusHint() const;

  // The vendor ID the device filter uses: the settings file's
  // "BridgeVendorId" (default bridge::BridgeVendorId), read at each refresh.
  uint16_t FilterVendorId() const { return filterVendorId_; }

  // --- Controls (objectName = member name) --------------------------------
  QGroupBox *GroupBox1;  // "&USB settings :"
  QGroupBox *GroupBox2;  // "&Available Devices :"
  QListWidget *ListDevices;
  QGroupBox *GroupBox3;                                         // "Selected device properties :"
  QLabel *Label1, *Label2, *Label3, *Label4, *Label5, *Label6;  // caption labels
  QLabel *VendorID, *ProductID, *Version, *Manufacturer, *Product, *SerNum;
  QGroupBox *GroupBox4;  // "&COM port settings :"
  QLabel *Label7;        // "&Port: "
  QComboBox *COMSel;
  QGroupBox *GroupBox5;  // "Common &Settings :"
  QLabel *BaudLabel;     // "&BaudRate:"
  QComboBox *Speed;
  // Shows the selected bridge's decoded report descriptor (beside Speed).
  QPushButton *DescriptorButton;
  // Opens the descriptor dialog over the page (an information message
  // when no bridge is selected).
  void ShowDescriptor();
  // Runs the dialog in place of its exec() when set (tests).
  std::function<void(TDescriptorDialog &dialog)> OnDescriptorDialog;
  // "Bridge report...": runs the report card on the selected bridge and the
  // open port with a progress dialog and opens the page in the browser.
  QPushButton *ReportButton;
  void ShowBridgeReport();
  // A virtual bridge's hooks for the card (set by the main window; none for
  // a real bridge), and for tests: opens the page in place of the desktop
  // (true when it did).
  std::function<card::Hooks()> ReportHooks;
  std::function<bool(const QString &page)> OnOpenReport;
  // Told when the card starts and ends (the main window takes the bridge
  // and the port from the Data Transfers page meanwhile), and whether it runs.
  std::function<void(bool running)> OnReportRunning;
  bool ReportRunning() const { return reportRunning_; }
  // The plan's speeds and error-rate run, the folder (empty: the user's
  // documents) and, for tests, a look at the progress dialog.
  devices::BridgeReportOptions ReportOptions;
  QStatusBar *StatusBar;
  devices::StatusPanel *StatusPanel;  // the status bar's one painted panel

  // Fields shared with the main window's components (not owned).
  TDevicesChangeEvent FOnChange;
  TComPort *FComPort = nullptr;
  TJvHidDeviceController *FController = nullptr;
  TFormStorage *FFormStorage = nullptr;

 protected:
  void resizeEvent(QResizeEvent *event) override;
  void changeEvent(QEvent *event) override;

 private:
  void SetStatusText(const QString &text);
  // The bridge a refresh found gone, until one is selected again.
  QString lostBridge_;
  // The open port is gone (its line hung up, its node removed): the port is
  // closed, the status says so, the selection stays and the main window is
  // told; PortsChanged reopens it when it comes back.
  void PortLost(const QString &reason);
  void ReopenLostPort();
  // Refills COMSel from the system's list, with each port's description,
  // keeping the selected item (also one the system no longer lists).
  void FillPortList();
  // Shows a hint once the running handler is done: a message box runs a
  // nested event loop, in which a device or port change could pull the
  // handler's state from under it.
  void ShowHintLater(const QString &text);
  void ClearValueLabels();
  void LayoutControls();
  // Tells the user why a device or port could not be opened for lack of
  // permission, and what to do about it.
  void ShowDevicePermissionHint();
  void ShowPortPermissionHint();
  uint16_t ReadFilterVendorId() const;
  QListWidgetItem *SelectedEntry() const;

  uint16_t filterVendorId_;
  // Set once every control exists: a font change lays them out from then on.
  bool controlsBuilt_ = false;
  bool reportRunning_ = false;
  // Watches the controller, which may go before the page does.
  QPointer<TJvHidDeviceController> controller_;

  // The port that went away while open, until it is back or another is
  // chosen.
  struct LostPort {
    QString name;
    QString serialNumber;  // of a USB adapter; empty when it has none
    QString reason;
  };
  std::optional<LostPort> lostPort_;
  // The status of the last failed opening, kept for the speed change that
  // follows it; empty when the port opened or none was chosen.
  QString openFailure_;
  // What the status shows while the port works: other programs holding it,
  // or that it came back.
  QString portNotice_;
  // A port that is back but did not open yet (udev may not have set its
  // permissions) is tried again a few times.
  QTimer reopenRetry_;
  int reopenTries_ = 0;
};
