#pragma once
// The line a test runs on, as the window and halvoric-cli both set it: the
// speeds of the bridge's speed command with the PC port's speed for each,
// the PC's flow control, the bridge's flow control and buffer limit, how
// they are applied to the port and to the bridge, the port's write
// time-outs, and the time-out a transfer on the line gets.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <iterator>
#include <optional>
#include <string>

#include "bridge/protocol.h"
#include "engine/engine.h"
#include "serial/comport.h"

class TJvHidDevice;

namespace transfer {

// ---- Speeds ------------------------------------------------------------------

// One speed of the bridge's speed command.
struct LineSpeed {
  uint8_t command;      // the bridge's speed command
  const char *name;     // as options and reports spell it: "default", "4800", ...
  const char *caption;  // as the Devices page lists it: "Default", "4800", ...
  TBaudRate rate;       // the PC port's speed for it
  int baud;             // that speed in baud
};

// In command order: the index of a speed is its command byte. The bridge's
// default speed is 9600 baud, so the PC's port runs at 9600 for it.
inline constexpr LineSpeed kLineSpeeds[] = {
    {bridge::BridgeCmdSpeedDefault, "default", "Default", br9600, 9600},
    {bridge::BridgeCmdSpeed4800, "4800", "4800", br4800, 4800},
    {bridge::BridgeCmdSpeed9600, "9600", "9600", br9600, 9600},
    {bridge::BridgeCmdSpeed19200, "19200", "19200", br19200, 19200},
    {bridge::BridgeCmdSpeed38400, "38400", "38400", br38400, 38400},
    {bridge::BridgeCmdSpeed57600, "57600", "57600", br57600, 57600},
};
inline constexpr int kLineSpeedCount = static_cast<int>(std::size(kLineSpeeds));

// The speed of a command index; any other index (no speed chosen) is the
// default speed.
const LineSpeed &SpeedAt(int index);

// ---- Flow control and settings -----------------------------------------------

// The PC port's flow control, in the order of the Data Transfers page's list.
enum class PcFlow { None, RtsCts, XonXoff };
TFlowControl FlowControlOf(PcFlow flow);
// The bridge's flow control command.
uint8_t BridgeFlowCommand(bool on);

struct LineSettings {
  int speedIndex = 0;  // into kLineSpeeds
  PcFlow pcFlow = PcFlow::None;
  bool bridgeFlow = false;
  int bufferLimit = 40;
};

// ---- Applying them -----------------------------------------------------------

// The port's write time-outs: a write of n bytes ends after at most
// 2 * n + 5 ms, so that a stalled line never blocks a send for long.
inline constexpr int kWriteTotalMultiplierMs = 2;
inline constexpr int kWriteTotalConstantMs = 5;
void SetWriteTimeOuts(TComPort &port);

// Sets the port's speed and flow control (open or not); false with *why,
// the port's own error text.
bool ApplyLine(TComPort &port, const LineSettings &line, std::string *why);

// Sends the bridge the speed, flow control and buffer limit commands. A
// bridge answers a command within milliseconds; a machine too busy to pass
// one on in time gets `tries` tries each, half a second apart (the events of
// the thread run meanwhile). False with *why naming the device, the command
// and the tries. `stopped` is asked between the tries: true gives up at once.
inline constexpr int kBridgeCommandTries = 4;
bool ConfigureBridge(TJvHidDevice &device, const LineSettings &line, std::string *why,
                     int tries = kBridgeCommandTries,
                     const std::function<bool()> &stopped = nullptr);
// The same, asking `stopped` between the tries.
inline bool ConfigureBridge(TJvHidDevice &device, const LineSettings &line, std::string *why,
                            const std::function<bool()> &stopped) {
  return ConfigureBridge(device, line, why, kBridgeCommandTries, stopped);
}

// ---- Time-out ----------------------------------------------------------------

// The tick of a transfer's time-out and the least number of ticks it gets.
inline constexpr std::chrono::milliseconds kTimeOutTick{40};
inline constexpr int kMinimumTimeOutTicks = 100;

// The time-out of a transfer on a line whose two ends run at `baud` (0
// unknown): at least kMinimumTimeOutTicks ticks, more for a send whose wire
// time needs more (TimeOutTicks). An explicit time in milliseconds replaces
// the rule: the ticks that cover it, never extended.
TimeOutSettings TransferTimeOut(int baud, std::optional<int64_t> explicitMs = std::nullopt);

}  // namespace transfer
