#pragma once
// One bridge and its port as the card drives them: the transfer engine
// (one per direction, judging as the Data Transfers page does), the HID read
// thread, output reports queued for the device's writer, and sends paced at
// the line's nominal speed so the port's and the bridge's queues never
// overrun. A transfer runs to its verdict inside a local event loop.
// Main thread only.
#include <QObject>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine/endpoints.h"
#include "engine/engine.h"
#include "engine/hidreadthread.h"
#include "engine/hidwriter.h"
#include "hid/jvhid.h"

class TComPort;

namespace card {

// What one transfer gave, besides the engine's result.
struct LinkResult {
  transfer::TransferResult result;
  size_t firstChunk = 0;  // data bytes of the first reception
  // The rate of the receptions from the first to the last: the slope of
  // the bytes received over time (least squares), so that one late hand-over
  // at either end does not skew it; 0 with fewer than two receptions.
  double bytesPerSecond = 0;
};

class Link : public QObject {
  Q_OBJECT
 public:
  Link(HidDevicePtr device, TComPort *port);
  ~Link() override;
  Link(const Link &) = delete;
  Link &operator=(const Link &) = delete;

  // Waits (at most `ms`) for the read thread's connection to be open.
  bool WaitReady(int ms);

  // Runs one transfer of `data` in `direction` at the nominal `baud`, with
  // a time-out of `timeoutMs`; `started` runs once it has started (a fault
  // armed there belongs to it). Ends in Stopped when `cancelled` says so.
  LinkResult Run(transfer::Direction direction, const std::string &data, int baud,
                 int64_t timeoutMs, const std::function<bool()> &cancelled,
                 const std::function<void()> &started = {});

  // Lets whatever is still on its way arrive and drops it (after a failed
  // transfer, so the next one is not judged on it).
  void Settle(int ms);

  const HidDevicePtr &Device() const { return device_; }

 private:
  void TakeReports();
  void TakeSerial();

  HidDevicePtr device_;
  TComPort *port_;
  // The port's receive handler before the link took it (the window's page),
  // given back when the link goes.
  std::function<void(TComPort *, int)> previousRxChar_;
  transfer::ComPortEndpoint serialEndpoint_;
  transfer::QueuedHidEndpoint hidEndpoint_;
  transfer::SerialToUsbEngine s2u_;
  transfer::UsbToSerialEngine u2s_;
  std::unique_ptr<THIDReadThread> reader_;
  std::mutex mu_;
  std::vector<std::vector<uint8_t>> reports_;
  std::shared_ptr<std::atomic<bool>> ready_ = std::make_shared<std::atomic<bool>>(false);
};

}  // namespace card
