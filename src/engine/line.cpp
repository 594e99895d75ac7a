/*
 * Turns a LineSettings value into port calls, bridge commands and a transfer's time-out rule. The
 * port's rate and the bridge's speed command are both looked up through SpeedAt, so equal settings
 * take them from the same table row. ApplyLine and ConfigureBridge do not call each other; each
 * returns false with *why filled in, and leaves *why alone on success.
 */
#include "engine/line.h"

#include <QEventLoop>
#include <QTimer>

#include "bridge/command.h"
#include "hid/jvhid.h"

namespace transfer {

const LineSpeed &SpeedAt(int index) {
  if (index < 0 || index >= kLineSpeedCount) return kLineSpeeds[0];
  return kLineSpeeds[index];
}

TFlowControl FlowControlOf(PcFlow flow) {
  switch (flow) {
    case PcFlow::RtsCts:
      return fcHardware;
    case PcFlow::XonXoff:
      return fcSoftware;
    case PcFlow::None:
      break;
  }
  return fcNone;
}

uint8_t BridgeFlowCommand(bool on) {
  return on ? bridge::BridgeCmdFlowOn : bridge::BridgeCmdFlowOff;
}

void SetWriteTimeOuts(TComPort &port) {
  port.Timeouts().WriteTotalMultiplier = kWriteTotalMultiplierMs;
  port.Timeouts().WriteTotalConstant = kWriteTotalConstantMs;
}

bool ApplyLine(TComPort &port, const LineSettings &line, std::string *why) {
  // The speed goes first, so when the flow control call throws, the new speed has already been
  // requested: false does not mean the port kept its old settings.
  try {
    port.SetBaudRate(SpeedAt(line.speedIndex).rate);
    port.SetFlowControl(FlowControlOf(line.pcFlow));
  } catch (const EComPort &e) {
    *why = e.what();
    return false;
  }
  return true;
}

bool ConfigureBridge(TJvHidDevice &device, const LineSettings &line, std::string *why, int tries,
                     const std::function<bool()> &stopped) {
  struct Command {
    uint8_t command, argument;
    std::string what;
  };
  const LineSpeed &speed = SpeedAt(line.speedIndex);
  const Command commands[] = {
      {speed.command, 0, std::string("speed ") + speed.name},
      {BridgeFlowCommand(line.bridgeFlow), 0,
       std::string("flow control ") + (line.bridgeFlow ? "on" : "off")},
      {bridge::BridgeCmdBufferLimit, static_cast<uint8_t>(line.bufferLimit),
       "buffer limit " + std::to_string(line.bufferLimit)},
  };
  // A report given up on may still be on its way and holds the next one
  // back meanwhile: the tries are a little apart.
  for (const Command &c : commands) {
    std::string reason;
    int tried = 0;
    // tried counts failed sends: with tries = 4 a command goes out at most four times, with three
    // pauses between. The first send happens whatever tries is, and an unplugged device ends the
    // tries early.
    while (!bridge::SendBridgeCommand(&device, c.command, c.argument, &reason)) {
      if (++tried >= tries || !device.IsPluggedIn()) {
        *why = "the bridge " + device.DevicePath() + " did not take the command (" + c.what +
               ") in " + std::to_string(tried) + (tried == 1 ? " try" : " tries") + ": " + reason;
        return false;
      }
      // A local event loop instead of a sleep: slots of this thread may run in here, so device and
      // line must stay alive throughout.
      QEventLoop pause;
      QTimer::singleShot(500, &pause, &QEventLoop::quit);
      pause.exec();
      if (stopped && stopped()) {
        *why = "the bridge " + device.DevicePath() + ": set-up interrupted (" + c.what + ")";
        return false;
      }
    }
  }
  return true;
}

TimeOutSettings TransferTimeOut(int baud, std::optional<int64_t> explicitMs) {
  TimeOutSettings settings;
  settings.tick = kTimeOutTick;
  if (explicitMs) {
    const int64_t tick = kTimeOutTick.count();
    // Rounds up to whole ticks: with a 40 ms tick, 100 ms gives (100 + 39) / 40 = 3 ticks, and 80
    // ms gives exactly 2.
    settings.minimumTicks = static_cast<int>((*explicitMs + tick - 1) / tick);
    settings.extendByWireTime = false;
    return settings;
  }
  settings.minimumTicks = kMinimumTimeOutTicks;
  settings.pcBaud = baud;
  settings.bridgeBaud = baud;
  settings.extendByWireTime = true;
  return settings;
}

}  // namespace transfer
