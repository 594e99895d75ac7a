/*
 * Records the page's transfers for as long as the session runs. Start creates the recorder, the
 * constructor taps the serial port and listens to both engines, and Follow adds an interface for
 * the current HID device. Each finished transfer reaches OnFinished, which writes a verdict that
 * refers to those interfaces. Stop detaches everything before it closes the recorder; from then on
 * the null recorder_ makes the other methods return at once.
 */
#include "app/capturesession.h"

#include <QJsonDocument>
#include <QJsonObject>

#include <cmath>

#include "halvoric/version.h"
#include "serial/comport.h"
#include "transfer/transferframe.h"

// A failure is written through `why`, so it must point to a string.
std::unique_ptr<TCaptureSession> TCaptureSession::Start(const QString &path, TTransferFrame &frame,
                                                        TComPort &port, QString *why) {
  capture::RecorderOptions options;
  options.userAppl = "halvoric " HALVORIC_VERSION;
  std::string problem;
  auto recorder = capture::Recorder::Create(path.toStdString(), options, &problem);
  if (!recorder) {
    *why = QString::fromStdString(problem);
    return nullptr;
  }
  // The constructor is private, out of reach of make_unique, hence the plain new.
  std::unique_ptr<TCaptureSession> s(new TCaptureSession(path, std::move(recorder), frame, port));
  s->Follow(frame.FHidDevice);
  return s;
}

TCaptureSession::TCaptureSession(QString path, std::shared_ptr<capture::Recorder> recorder,
                                 TTransferFrame &frame, TComPort &port)
    : path_(std::move(path)), recorder_(std::move(recorder)), frame_(frame), port_(port) {
  // The name and the baud rate are those at the start of the recording.
  const std::string name = port.Connected() ? port.Port().toStdString() : std::string("(none)");
  serialInterface_ = recorder_->AddSerialPort(name, serial::BaudRateValue(port.BaudRate()));
  port_.SetTap(recorder_->PortTap(serialInterface_));
  connect(&frame.SerialEngine(), &transfer::TransferEngine::Finished, this,
          [this](const transfer::TransferResult &r) {
            OnFinished(transfer::Direction::SerialToUsb, r);
          });
  connect(&frame.UsbEngine(), &transfer::TransferEngine::Finished, this,
          [this](const transfer::TransferResult &r) {
            OnFinished(transfer::Direction::UsbToSerial, r);
          });
}

// The reason Stop returns is lost here; a caller that wants it must call Stop first.
TCaptureSession::~TCaptureSession() { Stop(); }

void TCaptureSession::Follow(const HidDevicePtr &device) {
  // Attaching the same device again must not add a second interface for it.
  if (!recorder_ || device == device_) return;
  if (device_) device_->SetReportTap(nullptr);
  device_ = device;
  if (!device_) return;
  // The lambda holds its own copy of the handle, so it still asks this device for its count after
  // device_ has moved to another.
  usbInterface_ = recorder_->AddBridge(
      device_->ProductName().empty() ? "bridge" : device_->ProductName(), device_->DevicePath(),
      capture::FactsOf(*device_), [d = device_] { return d->DroppedInputReports(); });
  device_->SetReportTap(recorder_->BridgeTap(usbInterface_));
}

void TCaptureSession::OnFinished(transfer::Direction direction, const transfer::TransferResult &r) {
  if (!recorder_) return;
  const uint64_t number = ++transfers_;
  // These outcomes are filed under the receiving side's interface; a time-out or a stop passes -1
  // instead.
  const bool judged = r.outcome == transfer::Outcome::Success ||
                      r.outcome == transfer::Outcome::Mismatch ||
                      r.outcome == transfer::Outcome::BadReport;
  const bool toUsb = direction == transfer::Direction::SerialToUsb;
  // The fields of halvoric-cli's --json record that a window's transfer has.
  QJsonObject o;
  o["type"] = "transfer";
  o["index"] = static_cast<qint64>(number);
  o["pair"] = QString::fromStdString(device_ ? device_->ProductName() : std::string("bridge"));
  o["direction"] = toUsb ? "serial-to-usb" : "usb-to-serial";
  // Indexed by the value of Outcome, so the order must match the enum's and a new outcome needs a
  // name here.
  static constexpr const char *kVerdicts[] = {"success", "mismatch", "bad-report", "time-out",
                                              "stopped"};
  o["verdict"] = kVerdicts[static_cast<int>(r.outcome)];
  o["passed"] = r.outcome == transfer::Outcome::Success;
  o["size"] = static_cast<qint64>(r.bytesToSend);
  o["sent"] = static_cast<qint64>(r.bytesSent);
  o["received"] = static_cast<qint64>(r.bytesReceived);
  o["overflow_notices"] = static_cast<qint64>(r.overflowNotices);
  // Seconds since the session began, rounded to milliseconds: 1.23456 becomes 1235 / 1000 = 1.235.
  o["started_s"] =
      std::round(std::chrono::duration<double>(r.started - started_).count() * 1000) / 1000;
  o["elapsed_ms"] =
      std::round(std::chrono::duration<double, std::milli>(r.elapsed).count() * 1000) / 1000;
  if (r.mismatch) {
    QJsonObject m;
    m["offset"] = static_cast<qint64>(r.mismatch->offset);
    m["expected"] = r.mismatch->expected ? QJsonValue(static_cast<int>(*r.mismatch->expected))
                                         : QJsonValue(QJsonValue::Null);
    m["received"] = static_cast<int>(r.mismatch->received);
    o["mismatch"] = m;
  }
  recorder_->Verdict(
      judged ? (toUsb ? usbInterface_ : serialInterface_) : -1, serialInterface_,
      capture::VerdictComment(number, {}, direction, r.outcome, r.bytesToSend, r.bytesReceived,
                              r.mismatch, r.badReport),
      QJsonDocument(o).toJson(QJsonDocument::Compact).toStdString(),
      r.outcome != transfer::Outcome::Success && r.outcome != transfer::Outcome::Stopped);
}

// The taps and connections go first, so that nothing is delivered to a recorder being closed. A
// second call returns an empty string, even if the first gave a reason.
QString TCaptureSession::Stop() {
  if (!recorder_) return {};
  if (device_) device_->SetReportTap(nullptr);
  port_.SetTap(nullptr);
  disconnect(&frame_.SerialEngine(), nullptr, this, nullptr);
  disconnect(&frame_.UsbEngine(), nullptr, this, nullptr);
  const std::string problem = recorder_->Close();
  recorder_.reset();
  return QString::fromStdString(problem);
}
