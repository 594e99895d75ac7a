#pragma once
// TMainForm: the main window, resizable from its design size up. It owns the HID controller, the
// serial port and the settings storage for the whole run, carries the two pages
// ("Devices &selection" and "Data &Transfers"), shows or hides the Data
// Transfers page on every device or port change, refuses to close while a
// transfer test runs, has the settings saved at close and shows the About
// box. When the tool runs against the virtual bridge, a "Virtua&l bridge"
// menu offers its fault injections.
#include <QMainWindow>

#include <functional>
#include <memory>
#include <vector>

#include "devices/devicesframe.h"
#include "hid/backend.h"
#include "hid/jvhid.h"
#include "serial/comport.h"
#include "settings/formstorage.h"
#include "transfer/transferframe.h"

class QAction;
class QLabel;
class QToolButton;
class QCloseEvent;
class QShowEvent;
class QMenu;
class QTabWidget;
class TCaptureSession;

namespace sim {
class VirtualBridgeBackend;
}

// What the main window is made with.
struct TMainFormOptions {
  // Added to the controller, in this order, when it is created (before
  // FormCreate): the hidraw backend, the virtual bridge, a test's fake.
  std::vector<std::unique_ptr<hid::Backend>> backends;
  // The virtual bridge among those backends, for its menu; null without.
  sim::VirtualBridgeBackend *virtualBridge = nullptr;
};

class TMainForm : public QMainWindow {
  Q_OBJECT

 public:
  static constexpr int kClientWidth = 704;
  static constexpr int kClientHeight = 527;
  static constexpr const char *kCaption = "USB To RS232 Bridge Demonstration Application";
  static constexpr const char *kCloseRefused =
      "Please, stop or wait for any transfer ends before closing...";

  using Options = TMainFormOptions;

  explicit TMainForm(Options options = Options{}, QWidget *parent = nullptr);
  ~TMainForm() override;

  // ---- Controls and components (objectName = member name) ----
  QTabWidget *Sheets;
  QWidget *DevicesSheet;
  TDevicesFrame *DevicesFrame;
  QWidget *TransferSheet;
  TTransferFrame *TransferFrame;
  // The Devices page's last status text, beside the tabs, so that it is
  // seen on both pages (red, cut with "..." where it is too long; the whole
  // text is its hint and accessible description).
  QLabel *StatusLine;
  // Beside the status: shows or hides the Data Transfers page's failure
  // log (Ctrl+L from any page).
  QToolButton *FailureLogButton;
  QAction *ShowFailureLog;
  QAction *Quit1;
  QAction *RecordCapture1;  // "Record capture...", "Stop capture" while recording
  QAction *About1;
  // The "Virtua&l bridge" menu; null when not running virtual.
  QMenu *VirtualBridgeMenu = nullptr;

  TJvHidDeviceController &HidDevController() { return *hidDevController_; }
  TComPort &ComPort() { return *comPort_; }
  TFormStorage &FormStorage() { return *formStorage_; }

  // True from the start of FormCreate until the end of the first
  // DevicesChanged.
  bool FStarting = false;

  // ---- Handlers ----
  void FormCreate(QObject *sender);
  void DevicesChanged(QObject *sender, bool portChanged);
  void FormCloseQuery(QObject *sender, bool &canClose);
  // A termination request (SIGTERM, Ctrl+C): ends the running tests, each
  // with a red line in its view, and closes with the settings saved; the
  // close rule does not hold it back.
  void EndTestsAndClose();
  void FormClose(QObject *sender);
  void Quit1Click(QObject *sender);
  void About1Click(QObject *sender);
  // Starts a capture into a file the user chooses (offered: the stored key
  // "Capture"), or stops the one running.
  void RecordCapture1Click(QObject *sender);
  // Asks for the capture's file name; empty when cancelled. Tests replace it.
  std::function<QString(const QString &suggested)> ChooseCaptureFile;
  bool Capturing() const { return capture_ != nullptr; }
  void TransferFrameSerialSendClick(QObject *sender);

  // Whether the Data Transfers tab is shown in the tab bar.
  bool TransferTabVisible() const;

 protected:
  void closeEvent(QCloseEvent *event) override;
  void showEvent(QShowEvent *event) override;
  bool eventFilter(QObject *watched, QEvent *event) override;

 private:
  void BuildMenu(sim::VirtualBridgeBackend *virtualBridge);
  void BuildVirtualBridgeMenu(sim::VirtualBridgeBackend &bridge);
  void FitFrames();
  void CentreOnScreen();
  void KeepOnScreen();

  // Components in the order of the design; destroyed after the pages (see
  // the destructor).
  std::unique_ptr<TJvHidDeviceController> hidDevController_;
  std::unique_ptr<TComPort> comPort_;
  std::unique_ptr<TFormStorage> formStorage_;
  bool shownOnce_ = false;
  bool closing_ = false;
  bool terminating_ = false;  // a termination request: the close rule yields
  bool closeApproved_ = false;
  std::unique_ptr<TCaptureSession> capture_;
};
