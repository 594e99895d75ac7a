#pragma once
// A capture recorded from the window ("Record capture..."): the bridge the
// Data Transfers page uses and the PC's port, tapped until Stop, with each
// verdict of the page's two engines as a packet comment and a custom
// block. The page's device can change while recording (an unplug, another
// bridge): each device gets an interface of its own. UI thread only.
#include <QObject>
#include <QString>

#include <memory>
#include <string>

#include "engine/capturerecorder.h"
#include "hid/jvhid.h"

class TComPort;
class TTransferFrame;

class TCaptureSession : public QObject {
 public:
  // Starts writing `path`; null with *why (the file and the system's
  // reason) when it cannot be written.
  static std::unique_ptr<TCaptureSession> Start(const QString &path, TTransferFrame &frame,
                                                TComPort &port, QString *why);
  ~TCaptureSession() override;

  // The page's device now (null: none); called after every re-attach.
  void Follow(const HidDevicePtr &device);
  // Ends the recording; empty, or why the file is incomplete.
  QString Stop();
  const QString &Path() const { return path_; }

 private:
  TCaptureSession(QString path, std::shared_ptr<capture::Recorder> recorder, TTransferFrame &frame,
                  TComPort &port);
  void OnFinished(transfer::Direction direction, const transfer::TransferResult &result);

  QString path_;
  std::shared_ptr<capture::Recorder> recorder_;
  TTransferFrame &frame_;
  TComPort &port_;
  HidDevicePtr device_;
  int usbInterface_ = -1;
  int serialInterface_ = -1;
  uint64_t transfers_ = 0;
  transfer::Clock::time_point started_ = transfer::Clock::now();
};
