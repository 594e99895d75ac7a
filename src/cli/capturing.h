#pragma once
// halvoric-cli's side of a capture: the comment a transfer's verdict leaves
// on the packet that closed it.
#include <string>

#include "cli/results.h"

namespace cli {

// "transfer 17 usb-to-serial: mismatch at byte 412 of 733: sent 41,
// received 42" (hex bytes; the pair's label after the number when
// `withPair`).
std::string VerdictComment(const TransferRecord &r, bool withPair);

}  // namespace cli
