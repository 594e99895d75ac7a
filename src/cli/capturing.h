#pragma once
// halvoric-cli's side of a capture: the made-up USB identity of a bridge
// from its device object, and the comment a transfer's verdict leaves on
// the packet that closed it.
#include <string>

#include "cli/results.h"
#include "engine/capture.h"
#include "hid/jvhid.h"

namespace cli {

// What the capture's enumeration of `device` says: IDs, release, report
// descriptor and lengths; the interrupt endpoints' interval is the bridge's
// 1 ms frame.
capture::UsbDeviceFacts FactsOf(const TJvHidDevice &device);

// "transfer 17 usb-to-serial: mismatch at byte 412 of 733: sent 41,
// received 42" (hex bytes; the pair's label after the number when
// `withPair`).
std::string VerdictComment(const TransferRecord &r, bool withPair);

}  // namespace cli
