#pragma once
// "Bridge report...": the report card of the Devices page's bridge and
// port, run with a progress dialog (Cancel ends it at the next step and
// leaves bridge and port as they were), written as a page and opened in the
// desktop's browser.
#include <QString>

#include <functional>

#include "card/characterize.h"
#include "hid/jvhid.h"

class QProgressDialog;
class QWidget;
class TComPort;

namespace devices {

struct BridgeReportResult {
  QString page;  // the page written; empty when none was
  bool cancelled = false;
  QString problem;  // why there is no page
  card::Outcome outcome = card::Outcome::Error;
};

struct BridgeReportOptions {
  card::Hooks hooks;      // a virtual bridge's (none for a real one)
  card::LimitSet limits;  // the default set unless changed
  QString folder;         // where the page goes
  // Tests: sees the dialog at each step (to press Cancel, to read it).
  std::function<void(QProgressDialog &)> onProgress;
  std::vector<int> speeds = {1, 2, 3, 4, 5};
  uint64_t berBits = 1'000'000;
};

// Runs the card on the bridge and the open port. Main thread.
BridgeReportResult RunBridgeReport(QWidget *parent, const HidDevicePtr &device, TComPort &port,
                                   const BridgeReportOptions &options);

// The folder the window writes its reports to: the user's documents.
QString DefaultReportFolder();

}  // namespace devices
