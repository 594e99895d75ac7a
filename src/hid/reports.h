#pragma once
// Plain helpers of the HID layer: the Windows report layout and the texts of
// failures, kept apart from the system calls so they can be tested alone.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "hid/backend.h"

namespace hid {

// Turns one raw input report as a connection delivers it (a leading report
// ID byte only when the descriptor uses report IDs) into the Windows layout
// of `length` bytes: byte 0 the report ID (0 for unnumbered reports), the
// report's bytes behind it, zero-padded when shorter and cut when longer.
// `out` must hold `length` bytes. False (out untouched) when the report is
// empty or, for a device with report IDs, its ID is not one of `ownIds`
// (another top-level collection of the same interface); an empty ownIds
// accepts every ID.
bool NormaliseInputReport(const uint8_t *raw, size_t rawLength, bool usesReportIds,
                          const std::vector<uint8_t> &ownIds, uint8_t *out, size_t length);

// "cannot open HID device /dev/hidraw3: Permission denied" and the like.
std::string DescribeFailure(const std::string &what, const std::string &path, const Status &why);

// The failure is a missing permission on the device node.
bool IsPermissionError(const Status &why);

}  // namespace hid
