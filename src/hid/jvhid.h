#pragma once
// The HID controller and its device objects, in place of the Windows HID
// controller component. The controller lists the top-level collections of
// its backends (hidraw, virtual bridge), follows arrivals and removals, and
// lends device objects out by vendor and product ID. A device object carries
// the attributes, strings and capabilities read once at creation and offers
// the reads, writes and feature reports the tool needs, in the Windows
// report layout (byte 0 always the report ID, 0 for a device without IDs).
//
// Threads: everything here runs on the UI thread except ReadBulk (the read
// thread, which owns its own connection) and the plain accessors
// (attributes, Caps, NumInputBuffers, IsPluggedIn, IsCheckedOut), which any
// thread may call.
#include <QObject>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "hid/backend.h"
#include "hid/hidp.h"
#include "hid/reporttap.h"

namespace hid {
struct DeviceState;
struct BackendSlot;
}  // namespace hid

class TJvHidDeviceController;

enum class THidReadResult { Completed, Failed, NotStarted, Gone, Stopped };

class TJvHidDevice {
 public:
  // Windows' limits and default for the number of input buffers.
  static constexpr int kMinInputBuffers = 2;
  static constexpr int kMaxInputBuffers = 512;
  static constexpr int kDefaultInputBuffers = 32;
  // How long SetFeature waits for the device before giving up.
  static constexpr std::chrono::milliseconds kFeatureWait{1000};

  ~TJvHidDevice();
  TJvHidDevice(const TJvHidDevice &) = delete;
  TJvHidDevice &operator=(const TJvHidDevice &) = delete;

  uint16_t VendorID() const;
  uint16_t ProductID() const;
  uint16_t VersionNumber() const;
  // Manufacturer, product and serial number strings (UTF-8), read once at
  // creation; empty when the device has none.
  const std::string &VendorName() const;
  const std::string &ProductName() const;
  const std::string &SerialNumber() const;
  // Capabilities of this top-level collection, from the report descriptor.
  const THIDPCaps &Caps() const;
  const std::string &DevicePath() const;
  // The system's listing of this collection (path, IDs, strings, usage).
  const hid::DeviceInfo &Info() const;
  // Whether the device's reports carry a report ID byte on the wire.
  bool UsesReportIds() const;
  // The raw report descriptor read when the device was listed (empty when
  // it could not be read), and why the capabilities are empty, if they are.
  const std::vector<uint8_t> &ReportDescriptor() const;
  const std::string &ReportDescriptorError() const;

  // Fills up to `count` value capabilities of the given type, in descriptor
  // order, and sets count to the number filled. False (count 0) when the
  // device has none of that type or caps is null with a non-zero count.
  bool GetValueCaps(THIDPReportType type, THIDPValueCaps *caps, uint16_t &count) const;

  // Sends one feature report (byte 0 = report ID). Opens the device's
  // ordinary connection if needed, which is possible only while the device
  // is checked out and plugged in. Waits at most kFeatureWait.
  bool SetFeature(const uint8_t *report, size_t len);
  // Reads feature report `reportId` into *report (byte 0 = report ID), with
  // room for len bytes; the same opening and wait as SetFeature.
  bool GetFeature(uint8_t reportId, size_t len, std::vector<uint8_t> *report);

  // Number of input reports kept queued for the read side: 2..512, default
  // 32; a value outside that range is refused and the count stays. Needs an
  // accessible device (false otherwise). hidraw's own per-handle queue
  // cannot be resized; the count is modelled by the device's own queue.
  bool SetNumInputBuffers(int count);
  // The count; 0 while the device is not accessible or cannot be opened.
  int NumInputBuffers() const;

  // Discards the input reports queued for the read side, and those the
  // device sent before now that reach it later (where the backend tells
  // when a report was sent).
  bool FlushQueue();

  // Read thread only. Waits (blocking on the device, never sleep-polling)
  // for the first queued input report, then takes up to
  // size / InputReportByteLength queued reports into consecutive slots of
  // InputReportByteLength bytes in the Windows layout. Returns within about
  // 100 ms when `stop` becomes true (Stopped), Failed when the device went
  // away or was checked in during the read, Gone at once when it is no
  // longer accessible (checked in, unplugged), NotStarted at once when it is
  // but cannot be opened now (worth trying again later).
  // Bytes of the buffer outside the filled slots are left as they were.
  THidReadResult ReadBulk(uint8_t *buffer, size_t size, const std::atomic<bool> &stop);

  // Read thread only. Opens the read side's connection now, as ReadBulk
  // does at its first call, without taking a report; true when it is open.
  // A device that could not be opened before counts its input buffers again
  // once this succeeds.
  bool OpenReadSide();

  // UI thread: writes one output report (byte 0 = report ID); gives the
  // device `wait` to take it, counted from the moment the device's writer
  // thread begins it, then gives up on it (the report counts as lost; later
  // writes fail at once while it is still stuck). A report the writer has
  // not begun within half a second is withdrawn unwritten. Never disturbs a
  // pending read.
  bool WriteReport(const uint8_t *report, size_t len,
                   std::chrono::milliseconds wait = std::chrono::milliseconds(50));

  // UI thread: queues an output report for the device's writer thread and
  // returns at once. Queued reports are written in order, after whatever
  // was sent before them, several at a time where the backend can take
  // them so; one the device does not take within a second is given up on
  // (its bytes are missing, as after a failed write, and nobody is told).
  // False when the device cannot be opened or kMaxQueuedReports wait.
  static constexpr size_t kMaxQueuedReports = 64;
  bool QueueReport(const uint8_t *report, size_t len);
  // Queued reports not written yet (those being written included).
  size_t QueuedReports() const;
  // Drops the queued reports that are not being written yet.
  void DiscardQueuedReports();
  // Waits at most `wait` until every queued report is written or given up
  // on; true when none is left.
  bool WaitQueuedReports(std::chrono::milliseconds wait);

  bool IsPluggedIn() const;
  bool IsCheckedOut() const;
  // The read side's connection is open: the system queues input reports
  // for it from then on (those that came before are not seen by ReadBulk).
  bool ReadSideOpen() const;

  // Why the device could not be opened or the last operation failed, with
  // the path and what the system said; empty when nothing failed.
  std::string LastError() const;
  // The last open failed for lack of permission (EACCES/EPERM).
  bool LastErrorIsPermission() const;

  // Number of input reports dropped because the queue was full (oldest
  // first, as the Windows driver does).
  uint64_t DroppedInputReports() const;

  // The input reports that reached the device after its first opening in
  // this check-out (the configuration commands open it) and before its read
  // side opened, since the last FlushQueue: the newest NumInputBuffers of
  // them, in the Windows layout. ReadBulk never hands them out (a new read
  // side starts empty, as on Windows); they are kept so that a caller can
  // tell what arrived meanwhile. The device opens the read side's
  // connection together with its first one to see them, and the read side
  // takes that connection over.
  std::vector<std::vector<uint8_t>> EarlyInputReports() const;
  // Tells `tap` of every report from now on (null: no one); any thread.
  void SetReportTap(std::shared_ptr<hid::ReportTap> tap);

 private:
  friend class TJvHidDeviceController;
  struct Token {};

 public:
  // Made by the controller only (the token is private to it).
  TJvHidDevice(Token, std::unique_ptr<hid::DeviceState> state);

 private:
  std::unique_ptr<hid::DeviceState> d_;
};

using HidDevicePtr = std::shared_ptr<TJvHidDevice>;

// Owns the backends and the device objects. UI thread only.
class TJvHidDeviceController : public QObject {
  Q_OBJECT
 public:
  explicit TJvHidDeviceController(QObject *parent = nullptr);
  ~TJvHidDeviceController() override;

  // Takes the backend and lists its devices at once (appended to the
  // controller's list); follows its devicesChanged from then on.
  void AddBackend(std::unique_ptr<hid::Backend> backend);

  // Called by Enumerate for every plugged-in device with its index in the
  // controller's list; returning false stops the walk.
  std::function<bool(const HidDevicePtr &device, int index)> OnEnumerate;

  // Called after the device list changed (a device arrived or left). The
  // first handler ever set is called once, at once, during the call.
  void SetOnDeviceChange(std::function<void()> handler);

  // Walks the list in the controller's order (system order at start,
  // arrivals appended), skipping unplugged devices.
  void Enumerate();

  // Sets device to null, then checks out the first free device with both
  // IDs; true if one was found.
  bool CheckOutByID(HidDevicePtr &device, uint16_t vendorId, uint16_t productId);

  // Closes the device's handles and gives it back: a plugged-in device stays
  // in the list, free again; an unplugged one leaves the list (it lives on
  // only while others still hold it). device becomes null.
  void CheckIn(HidDevicePtr &device);

  // Number of devices in the list (plugged in, or unplugged and checked out).
  int Count() const;

  // Lists the backends again now (as on a device-change notification).
  void Refresh();

 signals:
  // Emitted with OnDeviceChange, for Qt-style receivers.
  void DeviceChanged();

 private:
  struct Entry;
  void Scan(size_t backendIndex, bool notify);
  void Notify();  // runs OnDeviceChange and emits DeviceChanged
  // collectionIndex: position among the entries of the same path;
  // sameUsageIndex: which of the entries with the same path, page and usage.
  HidDevicePtr MakeDevice(size_t backendIndex, const hid::DeviceInfo &info, int collectionIndex,
                          int sameUsageIndex);

  std::vector<std::shared_ptr<hid::BackendSlot>> backends_;
  std::vector<Entry> entries_;
  std::function<void()> onDeviceChange_;
  bool deviceChangeEverSet_ = false;
};
