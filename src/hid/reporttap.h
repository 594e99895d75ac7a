#pragma once
// What a device object tells a listener of every report it moves: the
// output reports written (or queued) and the feature reports sent, with
// their outcome, and the input reports read. A capture listens here, so
// that the window and halvoric-cli are recorded alike.
//
// Threads: OutputReport and FeatureReport run on the thread that wrote or
// sent, InputReport on the read thread, all while the device's call is in
// progress; a tap is called from several threads at once and must be quick
// (it holds up the reads). Reports are in the Windows layout (byte 0 the
// report ID, 0 without IDs).
#include <cstdint>
#include <span>

namespace hid {

class ReportTap {
 public:
  virtual ~ReportTap() = default;
  // error: 0 when the report was taken, else the errno (ETIMEDOUT for a
  // report given up on).
  virtual void OutputReport(std::span<const uint8_t> report, int error) = 0;
  virtual void FeatureReport(std::span<const uint8_t> report, int error) = 0;
  virtual void InputReport(std::span<const uint8_t> report) = 0;
};

}  // namespace hid
