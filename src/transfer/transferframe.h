#pragma once
// TTransferFrame: the "Data &Transfers" page. A serial side (left) sends out
// of the PC's COM port and shows what the bridge hands back over USB; a USB
// side (right) sends HID output reports and shows what arrives on the COM
// port. With automatic comparison each transfer is judged: success, mismatch,
// overflow notice, bad report or time-out. Optional loop test every 3 s and
// the PC's and the bridge's flow control.
//
// Each direction's test is run by a transfer engine (engine/engine.h); the
// page feeds it the data to send, the receptions and the ticks of the side's
// time-out timer, and shows what it tells. With automatic comparison on, a
// test of one direction runs exactly while that side's Send button is
// disabled and its time-out timer runs. Observers of the tests (statistics,
// verdict details) connect to the engines' Finished signal.
#include <QEvent>
#include <QPointer>
#include <QWidget>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "engine/endpoints.h"
#include "engine/engine.h"
#include "engine/failurelog.h"
#include "engine/hidreadthread.h"
#include "engine/statistics.h"
#include "hid/jvhid.h"
#include "serial/modemwatch.h"
#include "widgets/receiveview.h"

class QComboBox;
class QDialog;
class QFile;
class QListWidget;
class QDoubleSpinBox;
class QGroupBox;
class QLabel;
class QProgressBar;
class QPushButton;
class QSplitter;
class QTimer;
class QToolButton;
class TComPort;
class TFormStorage;
class TMemo;
class THexEditor;
class TReceiveView;
class TdxfCheckBox;
class TTestDataButton;

namespace widgets {
class PageControl;
}

// The report event the read thread posts to the page (in place of the
// window message WM_HIDDATA): it owns its copy of one whole input report.
class THidDataEvent : public QEvent {
 public:
  static constexpr QEvent::Type kType = static_cast<QEvent::Type>(QEvent::User + 1000);
  explicit THidDataEvent(std::vector<uint8_t> report) : QEvent(kType), Report(std::move(report)) {}
  std::vector<uint8_t> Report;
};

class TTransferFrame : public QWidget {
  Q_OBJECT

  // The controls of one side, as its layout nests them: the group, its
  // body (a splitter between the receive part and the send part) and the
  // option panel at its bottom, with the additions below the options.
  struct SideControls {
    QGroupBox *group = nullptr;
    QWidget *body = nullptr;
    QSplitter *splitter = nullptr;
    QWidget *receivePanel = nullptr;
    QLabel *receiveLabel = nullptr;
    QPushButton *receivedClear = nullptr;
    TReceiveView *received = nullptr;
    QWidget *sendPanel = nullptr;
    QLabel *sendLabel = nullptr;
    widgets::PageControl *page = nullptr;
    QWidget *asciiSheet = nullptr;
    TMemo *memo = nullptr;
    QWidget *hexSheet = nullptr;
    THexEditor *hexEditor = nullptr;
    QPushButton *send = nullptr;
    QPushButton *sendingClear = nullptr;
    QWidget *options = nullptr;
    TdxfCheckBox *autoCheck = nullptr;
    TdxfCheckBox *loop = nullptr;
    QWidget *loopPanel = nullptr;
    QDoubleSpinBox *loopInterval = nullptr;
    TdxfCheckBox *loopContinue = nullptr;
    QLabel *statistics = nullptr;
    TTestDataButton *testData = nullptr;
    // Shown while the side's send runs: its progress and Stop.
    QWidget *progressPanel = nullptr;
    QProgressBar *progressBar = nullptr;
    QLabel *progressText = nullptr;
    QPushButton *stop = nullptr;
  };
  SideControls serialControls_;
  SideControls usbControls_;

 public:
  explicit TTransferFrame(QWidget *parent = nullptr);
  ~TTransferFrame() override;

  // ---- Controls, as nested on the page (objectName = member name) ----
  // Each side's controls live in its SideControls (below); the names here
  // read through to them.
  QWidget *Panel1;
  QSplitter *Splitter1;
  QGroupBox *const &SerialGroup = serialControls_.group;
  QWidget *const &Panel4 = serialControls_.options;
  QLabel *Label4;
  QComboBox *SerialFlow = nullptr;
  TdxfCheckBox *const &SerialAutoCheck = serialControls_.autoCheck;
  TdxfCheckBox *const &SerialLoop = serialControls_.loop;
  QWidget *const &Panel2 = serialControls_.body;
  QSplitter *const &Splitter2 = serialControls_.splitter;
  QWidget *const &Panel3 = serialControls_.receivePanel;
  QLabel *const &Label1 = serialControls_.receiveLabel;
  QPushButton *const &SerialReceivedClear = serialControls_.receivedClear;
  TReceiveView *const &SerialReceived = serialControls_.received;
  QWidget *const &SerialPanelSend = serialControls_.sendPanel;
  QLabel *const &Label3 = serialControls_.sendLabel;
  widgets::PageControl *const &SerialPage = serialControls_.page;
  QWidget *const &SerialASCIISheet = serialControls_.asciiSheet;
  TMemo *const &SerialMemo = serialControls_.memo;
  QWidget *const &SerialHexSheet = serialControls_.hexSheet;
  THexEditor *const &SerialHexEditor = serialControls_.hexEditor;
  QPushButton *const &SerialSend = serialControls_.send;
  QPushButton *const &SerialSendingClear = serialControls_.sendingClear;

  QGroupBox *const &USBGroup = usbControls_.group;
  QWidget *const &Panel5 = usbControls_.options;
  TdxfCheckBox *USBFlow;
  TdxfCheckBox *const &USBAutoCheck = usbControls_.autoCheck;
  TdxfCheckBox *const &USBLoop = usbControls_.loop;
  QWidget *const &Panel6 = usbControls_.body;
  QSplitter *const &Splitter3 = usbControls_.splitter;
  QWidget *const &Panel7 = usbControls_.receivePanel;
  QLabel *const &Label6 = usbControls_.receiveLabel;
  QPushButton *const &USBReceivedClear = usbControls_.receivedClear;
  TReceiveView *const &USBReceived = usbControls_.received;
  QWidget *const &USBPanelSend = usbControls_.sendPanel;
  QLabel *const &Label2 = usbControls_.sendLabel;
  widgets::PageControl *const &USBPage = usbControls_.page;
  QWidget *const &USBASCIISheet = usbControls_.asciiSheet;
  TMemo *const &USBMemo = usbControls_.memo;
  QWidget *const &USBHexSheet = usbControls_.hexSheet;
  THexEditor *const &USBHexEditor = usbControls_.hexEditor;
  QPushButton *const &USBSend = usbControls_.send;
  QPushButton *const &USBSendingClear = usbControls_.sendingClear;

  // Added to each side: the loop's interval and whether it goes on after a
  // failure (below the options), the side's test statistics (below them)
  // and the test data button of its send area.
  QWidget *const &SerialLoopPanel = serialControls_.loopPanel;
  QDoubleSpinBox *const &SerialLoopInterval = serialControls_.loopInterval;  // seconds, 3 default
  TdxfCheckBox *const &SerialLoopContinue =
      serialControls_.loopContinue;                              // off: a failure ends the loop
  QLabel *const &SerialStatistics = serialControls_.statistics;  // serial-to-USB tests
  TTestDataButton *const &SerialTestData = serialControls_.testData;
  QWidget *const &USBLoopPanel = usbControls_.loopPanel;
  QDoubleSpinBox *const &USBLoopInterval = usbControls_.loopInterval;
  TdxfCheckBox *const &USBLoopContinue = usbControls_.loopContinue;
  QLabel *const &USBStatistics = usbControls_.statistics;  // USB-to-serial tests
  TTestDataButton *const &USBTestData = usbControls_.testData;

  // Each side's progress while its send runs, and its Stop button.
  QWidget *const &SerialProgress = serialControls_.progressPanel;
  QProgressBar *const &SerialProgressBar = serialControls_.progressBar;
  QLabel *const &SerialProgressText = serialControls_.progressText;
  QPushButton *const &SerialStop = serialControls_.stop;
  QWidget *const &USBProgress = usbControls_.progressPanel;
  QProgressBar *const &USBProgressBar = usbControls_.progressBar;
  QLabel *const &USBProgressText = usbControls_.progressText;
  QPushButton *const &USBStop = usbControls_.stop;
  QTimer *ProgressTimer;  // 100 ms while a send runs: the progress shown

  // The serial side's modem lines, beside its "Receiving:" caption: CTS,
  // DSR, DCD and RI as indicators, RTS and DTR as buttons that show and set
  // them (RTS belongs to hardware flow control while it is chosen); "Send
  // break" (250 ms) beside its Send button.
  // On a port without modem lines the indicators give way to a note.
  QWidget *SerialLinesPanel;
  QLabel *SerialCTS;
  QLabel *SerialDSR;
  QLabel *SerialDCD;
  QLabel *SerialRI;
  QToolButton *SerialRTS;  // pressed: active
  QToolButton *SerialDTR;
  QPushButton *SerialBreak;
  QLabel *SerialLinesNote;
  static constexpr std::chrono::milliseconds kBreakLength{250};
  serial::ModemLineWatcher &LineWatcher() { return lineWatcher_; }

  // The failure log under the two sides (hidden by default): every failure,
  // overflow notice and line event of the session with its time; a
  // double-click on a failure shows its lines again.
  QWidget *FailureLogPanel;
  QListWidget *FailureLogList;
  QPushButton *FailureLogToFile;  // "Log to &file..."
  QPushButton *FailureLogClear;
  QLabel *FailureLogFileName;  // the file written to, empty when none
  // The window that shows a failure's lines again (null until one is shown).
  QDialog *FailureDetail = nullptr;

  QTimer *TimerLoop;      // 3000 ms, loop test
  QTimer *USBTimeOut;     // 40 ms, USB-to-serial time-out
  QTimer *SerialTimeOut;  // 40 ms, serial-to-USB time-out

  // ---- Fields ----
  int32_t FSerialTimeOutCount = 100;
  int32_t FUSBTimeOutCount = 100;
  std::string FSerialChunk;
  std::string FSerialSendData;
  std::string FUSBSendData;
  // What each side's view received (its dump rows' bytes); the views keep
  // the bytes, the page keeps no copy.
  TReceivedData FSerialRxData{&SerialReceived};
  TReceivedData FUSBRxData{&USBReceived};
  TComPort *FComPort = nullptr;
  HidDevicePtr FHidDevice;
  TFormStorage *FFormStorage = nullptr;
  bool FAttached = false;

  // The two tests: serial to USB (judges FUSBRxData against
  // FSerialSendData) and USB to serial (FSerialRxData against FUSBSendData).
  transfer::SerialToUsbEngine &SerialEngine() { return serialEngine_; }
  transfer::UsbToSerialEngine &UsbEngine() { return usbEngine_; }

  // Ends the running tests of both sides, each with a red line saying that
  // the tool was asked to end (a termination request). True when one ran.
  bool StopTestsForTermination();

  // Each direction's statistics, reset by the Clear button of the view that
  // shows its verdicts (serial to USB: USBReceivedClear).
  const transfer::TransferStatistics &SerialStatisticsData() const { return serialSide_.stats; }
  const transfer::TransferStatistics &USBStatisticsData() const { return usbSide_.stats; }
  static constexpr const char *kStoppedLine = "ERROR: Stopped, the tool was asked to end !";
  static constexpr const char *kUserStoppedLine = "ERROR: Stopped by the user !";

  // Ends the side's running send at once (its Stop button): the red
  // kUserStoppedLine, counted as stopped. False when none ran.
  bool StopSerialSend();
  bool StopUSBSend();

  // ---- Failure log ----
  void SetFailureLogShown(bool shown);
  bool FailureLogShown() const;
  const transfer::FailureLog &FailureLogData() const { return failureLog_; }
  // A bridge or a port that went or came back (`side` names it).
  void LogLineEvent(const QString &side, const QString &text);
  // From now on, also appends every log line and every verdict to `path`
  // (created when missing; a regular file only). False, with the reason in
  // `error`, when it cannot; the file logged to before is kept then.
  bool StartLogFile(const QString &path, QString *error);
  void StopLogFile();
  QString LogFilePath() const;
  // Shows the kept lines of the log's entry `id` (a failure) in
  // FailureDetail; false when they are no longer kept.
  bool ShowFailure(uint64_t id);
  // Asks for a file and starts logging to it ("Log to file...").
  void FailureLogToFileClick(QObject *sender);

  // Unread serial bytes kept while no USB-to-serial test wants them (with
  // automatic comparison on); older ones are dropped, as the bridge
  // driver's own receive queue is bounded.
  static constexpr int kIdleSerialBytes = 1024;

  // The page's read thread, null when none runs.
  std::unique_ptr<THIDReadThread> HIDReadThread;

  // The serial Send button's click goes through this hook; the main window
  // routes it through its own handler. Defaults to SerialSendClick.
  std::function<void(QObject *sender)> OnSerialSendClick;

  // ---- Attaching ----
  // Reloads the stored values, hooks the port's receive event, starts the
  // read thread when a device is given, enables each side by what it has and
  // restores the page's 15 stored values and its loop settings. A stored value that does not
  // convert throws the conversion error; the page is then attached as far as
  // it got, and Detach undoes it.
  void Attach(TFormStorage &formStorage, HidDevicePtr hidDevice, TComPort &comPort);
  // Unhooks the port, stops the read thread and puts the page's state into
  // the storage (memory only). Stops no timer and changes no control.
  void Detach();
  // Sets Control's enabled state, then its children's, depth first.
  static void EnableControl(bool enabled, QWidget *control);

  // ---- Handlers ----
  void SerialReceivedClearClick(QObject *sender);
  void USBReceivedClearClick(QObject *sender);
  void SerialSendingClearClick(QObject *sender);
  void USBSendingClearClick(QObject *sender);
  void SerialPageEnter(QObject *sender);
  void USBPageEnter(QObject *sender);

  void SerialSendClick(QObject *sender);
  void WMHidData(THidDataEvent &message);
  void SerialTimeOutTimer(QObject *sender);

  void USBSendClick(QObject *sender);
  void ComPortRxChar(TComPort *sender, int count);
  void USBTimeOutTimer(QObject *sender);

  void LoopClick(QObject *sender);
  void TimerLoopTimer(QObject *sender);
  void SerialFlowChange(QObject *sender);
  void USBFlowClick(QObject *sender);

  // The control's own enabled state (as set on it, whatever its parents).
  static bool IsEnabledSelf(const QWidget *control);

 protected:
  void customEvent(QEvent *event) override;
  void keyPressEvent(QKeyEvent *event) override;
  bool eventFilter(QObject *watched, QEvent *event) override;
  void changeEvent(QEvent *event) override;

 private:
  // What tells the two sides apart when they are built: object names,
  // captions and the names screen readers use.
  struct SideDescription;
  static const SideDescription kSerialDescription;
  static const SideDescription kUsbDescription;
  void BuildControls();
  SideControls BuildSide(const SideDescription &description);
  void BuildSerialOptions();
  void BuildUsbOptions();
  void BuildKeyboardAndNames();
  void BuildTimersAndEvents();
  // The flow list's hint: its caption and the chosen item in full.
  void UpdateSerialFlowHint();
  // The flow list's popup at least as wide as its widest item.
  void FitSerialFlowPopup();
  void RestoreSettings();
  void SaveSettings();
  void StartReadThread(bool logEnabled);
  void AddColoredLine(TReceiveView *view, const QColor &color, const QByteArray &text);

  // One side's test, as the page shows it: the serial side sends and shows
  // its verdicts in USBReceived, the USB side in SerialReceived.
  struct Side {
    transfer::TransferEngine *engine = nullptr;
    SideControls *own = nullptr;  // the side's own controls
    // Shortcuts to the controls of own the test reads at every step.
    QPushButton *send = nullptr;
    TdxfCheckBox *autoCheck = nullptr;
    TdxfCheckBox *loop = nullptr;
    TReceiveView *view = nullptr;  // the other side's view: what arrives, and the verdicts
    QTimer *timeOut = nullptr;
    int32_t *timeOutCount = nullptr;
    std::string *sendData = nullptr;
    const TReceivedData *rxData = nullptr;
    const char *mismatchLine = nullptr;
    const char *direction = nullptr;  // "Serial to USB" or "USB to serial", in the log
    int *sendsRunning = nullptr;
    transfer::TransferStatistics stats{};
    uint64_t judgedGeneration = 0;  // the engine's send that stats counted last
  };
  void BuildSides();
  void BuildAdditions();
  void BuildAdditions(const SideDescription &description, SideControls &controls, Side &side);
  // The statistics label shows what its side has counted.
  void ShowStatistics(Side &side);
  // The loop timer's interval and the statistics' loop state follow the
  // loop boxes.
  void UpdateLoop();
  void SendClick(Side &side);
  void TimeOutTick(Side &side);
  void ShowStarted(Side &side);
  bool StopSend(Side &side, const char *line);
  // The side's progress row follows its engine: shown while the send runs.
  void ShowProgress(Side &side);
  void ShowData(Side &side, std::span<const uint8_t> bytes);
  void ShowFinished(Side &side, const transfer::TransferResult &result);
  transfer::TimeOutSettings TimeOutFor() const;
  // Drops the oldest unread serial bytes beyond kIdleSerialBytes.
  void BoundIdleSerialBytes(int count);

  transfer::SerialToUsbEngine serialEngine_;
  transfer::UsbToSerialEngine usbEngine_;
  transfer::ComPortEndpoint portEndpoint_;
  transfer::HidDeviceEndpoint deviceEndpoint_;
  std::unique_ptr<transfer::TimerTickSource> serialTicks_;
  std::unique_ptr<transfer::TimerTickSource> usbTicks_;
  Side serialSide_{};
  Side usbSide_{};
  // The settings file is read at the first attach to a storage only, so that
  // what was typed and ticked since then survives every re-attach.
  const TFormStorage *storageRead_ = nullptr;

  // The port whose receive event this page set, followed so that a page
  // destroyed while attached never touches a port that is already gone.
  QPointer<TComPort> hookedPort_;

  // Send loops of each side still writing (a send can be entered again from
  // the keyboard while it processes events).
  void BuildFailureLog();
  void BuildSerialLines();
  void ShowSerialLines(const TModemLines &lines);
  serial::ModemLineWatcher lineWatcher_;
  // Adds one entry to the log (and its list), and writes it to the log file.
  void Log(transfer::LogKind kind, const std::string &side, const std::string &text,
           std::vector<std::string> lines = {});
  void LogResult(Side &side, const transfer::TransferResult &result);
  transfer::FailureLog failureLog_;
  std::unique_ptr<QFile> logFile_;

  // The line a Stopped verdict writes (who asked for the stop).
  const char *stopLine_ = kStoppedLine;

  int serialSendsRunning_ = 0;
  int usbSendsRunning_ = 0;

  // A size restored into a splitter that is not on screen takes effect when
  // the splitter is first shown; until then the widgets have no real size,
  // so the restored value is the one to store again (-1: none pending).
  int pendingSerialWidth_ = -1;  // -2: equal halves
  void ApplyPendingSerialWidth();
  int pendingSerialSendHeight_ = -1;
  int pendingUSBSendHeight_ = -1;
};
