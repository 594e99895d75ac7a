#pragma once
// Runs the card's numbered plan on one bridge and its port and fills a
// Card: identity and descriptor, configuration commands, throughput and
// latency per speed and direction, buffer depth and overflow, flow control,
// error rate, hot-plug recovery and the PC side. What only a virtual bridge
// (or the user at a real one) can do comes in as hooks; a plan step whose
// hook is missing says so in its result. Main thread; the device and the
// port must outlive the run.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "card/limits.h"
#include "card/measurement.h"
#include "card/pcside.h"
#include "engine/engine.h"
#include "engine/line.h"
#include "hid/jvhid.h"

class TComPort;

namespace card {

// The line's speeds as the bridge's speed command numbers them (the
// engine's one table): index 0 is "Default" (9600 on the PC's side), 1..5
// are 4800..57600.
inline const char *SpeedLabel(int index) { return transfer::SpeedAt(index).caption; }
inline int SpeedBaud(int index) { return transfer::SpeedAt(index).baud; }

struct Hooks {
  // Holds the bridge's USB side for that long (no input reports).
  std::function<void(std::chrono::milliseconds)> stallUsb;
  // Unplugs the bridge and plugs it in again (virtual: by the model; real:
  // the user, asked); returns the bridge opened again and when it came
  // back, or null with *why.
  std::function<HidDevicePtr(std::string *why, transfer::Clock::time_point *pluggedIn)> replug;
  // Every transfer of the plan, once it has started (numbered from 1): for
  // faults injected into a virtual bridge.
  std::function<void(transfer::Direction, uint64_t number)> transferStarted;
};

struct Settings {
  std::vector<int> speeds = {1, 2, 3, 4, 5};  // speed indexes for the sweeps
  uint64_t berBits = 10'000'000;
  int bufferLimit = 40;
  int latencySamples = 20;
  double throughputSeconds = 1.0;  // of wire time per throughput transfer
  double pollingIntervalMs = 1;
  std::string pollingIntervalSource = "the bridge model's 1 ms frame";
  PcSide pcBefore;  // read before the port was opened
};

struct Progress {
  int td = 0;
  std::string title;
  double share = 0;        // of the whole plan done, 0..1
  double secondsLeft = 0;  // estimated
  std::string notice;      // a line to print once (e.g. the error-rate run's time)
};

class Characterizer {
 public:
  Characterizer(HidDevicePtr device, TComPort *port, Hooks hooks, Settings settings,
                LimitSet limits);
  ~Characterizer();

  // Runs the plan (TD1 to TD7; TD8 needs the port closed: AddPcSide).
  Card Run(const std::function<void(const Progress &)> &progress,
           const std::function<bool()> &cancelled);

  // Estimated seconds of the whole plan.
  double EstimateSeconds() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// TD8 from the PC side read before and after the run (port closed).
void AddPcSide(Card &card, const PcSide &before, const PcSide &after, const LimitSet &limits);

// Exit status of a card: 0 PASS or MARGINAL, 1 FAIL, 4 ERROR (a measurement
// could not be made).
int ExitStatus(const Card &card);

}  // namespace card
