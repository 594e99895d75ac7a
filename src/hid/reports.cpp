#include "hid/reports.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace hid {

bool NormaliseInputReport(const uint8_t *raw, size_t rawLength, bool usesReportIds,
                          const std::vector<uint8_t> &ownIds, uint8_t *out, size_t length) {
  if (raw == nullptr || rawLength == 0 || out == nullptr || length == 0) return false;
  if (usesReportIds) {
    if (!ownIds.empty() && std::find(ownIds.begin(), ownIds.end(), raw[0]) == ownIds.end())
      return false;
    const size_t n = std::min(rawLength, length);
    std::memcpy(out, raw, n);
    std::memset(out + n, 0, length - n);
  } else {
    out[0] = 0;
    const size_t n = std::min(rawLength, length - 1);
    std::memcpy(out + 1, raw, n);
    std::memset(out + 1 + n, 0, length - 1 - n);
  }
  return true;
}

std::string DescribeFailure(const std::string &what, const std::string &path, const Status &why) {
  std::string text = what + " " + path;
  std::string reason = why.message;
  if (reason.empty() && why.error != 0) reason = std::strerror(why.error);
  if (!reason.empty()) text += ": " + reason;
  if (IsPermissionError(why))
    text +=
        " (no permission on the device node: install the udev rule 70-halvoric.rules and plug the "
        "device in again)";
  return text;
}

bool IsPermissionError(const Status &why) { return why.error == EACCES || why.error == EPERM; }

}  // namespace hid
