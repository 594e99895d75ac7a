#pragma once
// The seam between the HID layer and the system: a backend lists HID
// top-level collections, tells when the list may have changed and opens
// connections to them. Two backends exist: hidraw (hidapi + libudev) and the
// virtual bridge (sim/). Everything above it (report-descriptor parsing,
// capabilities, Windows report layout, check-out) is shared code in hid/.
#include <QObject>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace hid {

// One top-level collection as the system lists it. Several entries may share
// a path (one interface with several top-level collections).
struct DeviceInfo {
  std::string path;  // unique per interface, stable while it is plugged in
  uint16_t vendorId = 0;
  uint16_t productId = 0;
  uint16_t releaseNumber = 0;  // USB bcdDevice
  uint16_t usagePage = 0;      // of this top-level collection
  uint16_t usage = 0;
  std::string manufacturer;  // UTF-8; empty when the device has none
  std::string product;
  std::string serialNumber;
  int interfaceNumber = -1;
  // Which arrival of the device this is: differs after an unplug and plug
  // in, even when the system gives the same path again. Empty when the
  // backend cannot tell.
  std::string instance;
};

// Result of a connection call that can fail: ok, or the system's reason.
struct Status {
  bool ok = true;
  int error = 0;        // errno-style number, 0 when unknown
  std::string message;  // what the system said, for the user
  static Status Ok() { return {}; }
  static Status Fail(int err, std::string msg) { return {false, err, std::move(msg)}; }
};

// Output reports of one length, stored back to back, to be written in order.
struct OutputBatch {
  const uint8_t *data = nullptr;
  size_t len = 0;    // of each report
  size_t count = 0;  // reports
  int timeoutMs = 0;
  // When the program queued each one (null: now), for a backend that
  // models the bus.
  const std::chrono::steady_clock::time_point *handedOver = nullptr;
  // Set by another thread: write no further report of the batch.
  const std::atomic<bool> *cancel = nullptr;
};

// One open handle on a device. A connection is used by one thread only
// (hidapi shares error state per handle); the read thread has its own.
// Report layouts follow hidapi: readInput gives the raw report (a leading
// report ID byte only when the descriptor uses report IDs); writeOutput and
// sendFeature take data[0] = report ID, 0 for a device without report IDs.
// The Windows layout (byte 0 always the report ID) is produced above this
// interface.
class Connection {
 public:
  virtual ~Connection() = default;

  // Waits up to timeoutMs (0: do not wait) for one input report and copies
  // it into buf. Returns its length, 0 on time-out, -1 on error (device gone:
  // lastError() says so).
  virtual int readInput(uint8_t *buf, size_t len, int timeoutMs) = 0;

  // Writes one output report; waits at most timeoutMs for it to complete.
  virtual Status writeOutput(const uint8_t *data, size_t len, int timeoutMs) = 0;

  // Writes the reports of a batch in order; each may wait timeoutMs for its
  // turn to complete. *written: how many were written before one failed
  // (the status is that one's) or the batch was cancelled (the status is
  // then ok). A backend that can hand the device several reports at once
  // overrides this; the default writes them one by one.
  virtual Status writeOutputs(const OutputBatch &batch, size_t *written) {
    *written = 0;
    for (; *written < batch.count; ++*written) {
      if (batch.cancel && batch.cancel->load()) break;
      Status s = writeOutput(batch.data + *written * batch.len, batch.len, batch.timeoutMs);
      if (!s.ok) return s;
    }
    return Status::Ok();
  }

  // When the device sent the report the last readInput returned, for a
  // backend that knows (the virtual bridge: the USB frame that carried it,
  // which may be a little before the report reached the connection); false
  // when unknown.
  virtual bool lastInputTime(std::chrono::steady_clock::time_point *when) const {
    (void)when;
    return false;
  }

  // Sends one feature report (data[0] is the report ID, 0 for unnumbered).
  virtual Status sendFeature(const uint8_t *data, size_t len) = 0;
  // Reads one feature report: data[0] holds the report ID asked for, len
  // the room; on success *got is the report's length (report ID included).
  // A backend that cannot ask says so.
  virtual Status getFeature(uint8_t *data, size_t len, size_t *got) {
    (void)data;
    (void)len;
    *got = 0;
    return Status::Fail(EOPNOTSUPP, "this backend reads no feature reports");
  }

  virtual Status lastError() const = 0;
};

// Threads: the HID layer serialises its calls into one backend, but makes
// them from the UI thread and from the read thread (which opens its own
// connection), so a backend must not rely on the calling thread. A
// Connection must stay safe to use (failing is fine) and to destroy after
// its Backend has gone.
class Backend : public QObject {
  Q_OBJECT
 public:
  using QObject::QObject;
  ~Backend() override = default;

  // A short name for messages ("hidraw", "virtual").
  virtual std::string name() const = 0;

  // The top-level collections present now, in the system's order.
  virtual std::vector<DeviceInfo> enumerate() = 0;

  // The raw report descriptor of the interface at path (empty when it cannot
  // be read; *why then says what the system said).
  virtual std::vector<uint8_t> reportDescriptor(const std::string &path, Status *why) = 0;

  // Opens a new connection; nullptr with *why set when it fails (no such
  // device, no permission on the node, ...).
  virtual std::unique_ptr<Connection> open(const std::string &path, Status *why) = 0;

 signals:
  // The device list may have changed (arrival or removal). Emitted on the
  // thread that owns the backend (the UI thread). Receivers re-enumerate and
  // compare with what they listed before, so the signal may also come when
  // nothing changed (a periodic look).
  void devicesChanged();
};

}  // namespace hid
