// The virtual bridge keeps its own copy of the bridge's protocol facts,
// because sim/ may not include bridge/ (both sit on hid/ only). This file,
// which may include both, makes any disagreement a compile error of the test
// build: the model then answers exactly the commands and report layouts the
// tool sends and expects.
#include "bridge/protocol.h"
#include "sim/bridge_model.h"
#include "sim/virtual_backend.h"

namespace {

// Identity and the collection the tool looks the bridge up by.
static_assert(sim::kVendorId == bridge::BridgeVendorId);
static_assert(sim::kUsagePage == bridge::BridgeUsagePage);
static_assert(sim::kUsage == bridge::BridgeUsage);

// Report layout: the model's reports carry no ID byte; the tool's do.
static_assert(sim::kReportBytes + 1 == bridge::DataReportSize);
static_assert(sim::kDataBytesPerReport == bridge::DataBytesPerReport);
static_assert(sim::kOverflowCount == bridge::OverflowMarker);
static_assert(sim::kOverflowCount > sim::kDataBytesPerReport + 1,
              "the notice must not read as a data count");

// Configuration commands.
static_assert(sim::kCmdSpeedLast == bridge::BridgeCmdSpeed57600);
static_assert(bridge::BridgeCmdSpeedDefault == 0, "the model takes 0..kCmdSpeedLast as speeds");
static_assert(sim::BaudForSpeedIndex(bridge::BridgeCmdSpeedDefault) == 9600);
static_assert(sim::BaudForSpeedIndex(bridge::BridgeCmdSpeed4800) == 4800);
static_assert(sim::BaudForSpeedIndex(bridge::BridgeCmdSpeed9600) == 9600);
static_assert(sim::BaudForSpeedIndex(bridge::BridgeCmdSpeed19200) == 19200);
static_assert(sim::BaudForSpeedIndex(bridge::BridgeCmdSpeed38400) == 38400);
static_assert(sim::BaudForSpeedIndex(bridge::BridgeCmdSpeed57600) == 57600);
static_assert(sim::kCmdFlowOff == bridge::BridgeCmdFlowOff);
static_assert(sim::kCmdFlowOn == bridge::BridgeCmdFlowOn);
static_assert(sim::kCmdBufferLimit == bridge::BridgeCmdBufferLimit);
// The command report the tool builds fits the model's feature report.
static_assert(bridge::RequiredCommandReportLength(bridge::BridgeCmdBufferLimit) <=
              sim::kReportBytes + 1);

}  // namespace
