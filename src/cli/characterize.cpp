/*
 * Measures one bridge, real or virtual, against a PC serial port and prints its report card. Hooks
 * handed to the characterizer let it stall, replug or fault the bridge, and the replug hooks swap
 * the local device handle that is closed at the end. Progress and cancellation pass through two
 * callbacks during the run. The PC's side of the port is read before opening and again after
 * closing, and both readings join the card before it is printed, written to files and turned into
 * an exit status.
 */
#include "cli/characterize.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QEventLoop>
#include <QTimer>

#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <fstream>
#include <iostream>

#include "card/characterize.h"
#include "card/render.h"
#include "cli/stations.h"
#include "cli/terminal.h"
#include "serial/comport.h"
#include "sim/virtual_backend.h"

namespace cli {
namespace {

// Hands the status back so that a caller can report and leave in one return statement.
int Problem(int status, const std::string &text) {
  std::fprintf(stderr, "%s: %s\n", kProgram, text.c_str());
  return status;
}

// The stream is closed before its state is tested, so a failure in the final flush also counts as
// a failed write.
bool WriteText(const std::string &path, const std::string &text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  out.close();
  return static_cast<bool>(out);
}

// The mask keeps the result to exactly four digits, which fit the buffer: 0x4D8 gives "04D8".
std::string Hex4(unsigned v) {
  char b[8];
  std::snprintf(b, sizeof b, "%04X", v & 0xFFFF);
  return b;
}

// Waits, running events, until `done` or the bound.
bool WaitFor(const std::function<bool()> &done, std::chrono::milliseconds bound) {
  const auto until = std::chrono::steady_clock::now() + bound;
  QEventLoop loop;
  QTimer poll;
  poll.setInterval(20);
  QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
    if (done() || std::chrono::steady_clock::now() >= until) loop.quit();
  });
  poll.start();
  // A condition that already holds skips the loop, and the last check after it lets a success at
  // the very end of the bound count.
  if (!done()) loop.exec();
  return done();
}

// Only Drop and Corrupt depend on the direction; the other faults act on the bridge as a whole or
// do nothing here.
void InjectFault(sim::BridgeModel &model, const VirtualFault &fault, transfer::Direction d) {
  const sim::Direction line = d == transfer::Direction::SerialToUsb ? sim::Direction::SerialToUsb
                                                                    : sim::Direction::UsbToSerial;
  switch (fault.kind) {
    case VirtualFault::Kind::Drop:
      model.DropNextByte(line);
      break;
    case VirtualFault::Kind::Corrupt:
      model.CorruptNextByte(line);
      break;
    case VirtualFault::Kind::BadReport:
      model.SendBadReport(255);
      break;
    case VirtualFault::Kind::Overflow:
      model.SendOverflowNotice();
      break;
    case VirtualFault::Kind::Stall:
      model.StallUsb(std::chrono::milliseconds(fault.stallMs));
      break;
    // The card unplugs the bridge itself (TD7) and needs its commands taken.
    case VirtualFault::Kind::Unplug:
    case VirtualFault::Kind::UnplugBridge:
    case VirtualFault::Kind::RefuseCommands:
    case VirtualFault::Kind::None:
      break;
  }
}

}  // namespace

int RunCharacterize(const Options &o) {
  card::LimitSet limits;
  std::string why;
  if (!o.limitsFile.empty() && !card::LoadLimitsFile(o.limitsFile, &limits, &why))
    return Problem(kExitUsage, why);

  Stations stations(o.virtualBridges == 0, o.virtualBridges, o.vendorId);
  if (!stations.Problem().empty()) return Problem(kExitNoDevice, stations.Problem());
  if (o.virtualBridges == 0 && o.port.empty()) {
    return Problem(kExitUsage,
                   "a real bridge needs --port (the PC's serial port wired to it); "
                   "'halvoric-cli list' shows the ports");
  }
  Stations::Bridge bridge;
  HidDevicePtr device = stations.Open(o.virtualBridges > 0 ? "first" : o.bridge, &why, &bridge);
  if (!device) return Problem(kExitNoDevice, why);
  sim::VirtualBridgeBackend *vb = nullptr;
  // A null `vb` means a real bridge from here on, and the polling interval and the hooks are
  // chosen by it.
  for (size_t i = 0; i < stations.VirtualCount(); ++i) {
    if (stations.Virtual(i)->DevicePath() == bridge.info.path) vb = stations.Virtual(i);
  }
  const std::string portName = bridge.isVirtual ? bridge.pcPort : o.port;

  card::Settings settings;
  settings.speeds = o.speeds.empty() ? std::vector<int>{1, 2, 3, 4, 5} : o.speeds;
  settings.berBits = o.berBits;
  settings.bufferLimit = o.line.bufferLimit;
  if (!vb) {
    std::string pollWhy;
    if (const auto ms = card::PollingIntervalMs(bridge.info.path, &pollWhy)) {
      settings.pollingIntervalMs = *ms;
      settings.pollingIntervalSource = "the endpoint descriptor in sysfs";
    } else {
      // The reason the descriptor could not be read goes into the source text, and the interval
      // keeps its default.
      settings.pollingIntervalSource = "the protocol's 1 ms frame (" + pollWhy + ")";
    }
  }
  // Must come before OpenPort, so that this reading shows the port as it was before the run.
  settings.pcBefore = card::ReadPcSide(portName);

  std::unique_ptr<TComPort> port = OpenPort(portName, LineSettings{}, &why);
  if (!port) {
    stations.Close(device);
    return Problem(kExitNoDevice, why);
  }

  // A real bridge gets no stall or fault hook, and a replug hook only when both standard input and
  // output are terminals, since someone must read and follow the prompts.
  card::Hooks hooks;
  const bool terminal = StdoutIsTerminal();
  if (vb) {
    hooks.stallUsb = [vb](std::chrono::milliseconds ms) { vb->Model().StallUsb(ms); };
    hooks.replug = [&, vb](std::string *replugWhy, transfer::Clock::time_point *plugged) {
      stations.Close(device);
      vb->Unplug();
      // Neither wait's result is checked; if the bridge has not come back, the Open below is what
      // fails and fills in `replugWhy`.
      WaitFor([&] { return stations.Bridges().empty(); }, std::chrono::seconds(5));
      vb->PlugIn();
      *plugged = transfer::Clock::now();
      WaitFor([&] { return !stations.Bridges().empty(); }, std::chrono::seconds(5));
      device = stations.Open(bridge.info.path, replugWhy);
      return device;
    };
    if (o.fault.kind != VirtualFault::Kind::None) {
      hooks.transferStarted = [vb, &o](transfer::Direction d, uint64_t number) {
        // With `at` 3 the fault hits transfers 3, 6, 9 and so on; the first test keeps out number
        // 0, which the remainder alone would let in.
        if (number >= o.fault.at && number % o.fault.at == 0) InjectFault(vb->Model(), o.fault, d);
      };
    }
  } else if (isatty(STDIN_FILENO) && terminal) {
    // The user replugs a real bridge; it is known again by its serial
    // number (its hidraw node may change), else as the first bridge.
    const std::string serial = bridge.info.serialNumber;
    const std::string path = bridge.info.path;
    const auto listed = [&stations, serial, path] {
      for (const Stations::Bridge &b : stations.Bridges()) {
        if (serial.empty() ? b.info.path == path : b.info.serialNumber == serial) return true;
      }
      return false;
    };
    // `listed`, `serial` and `path` are copied because they end with this block, while the hook is
    // called later, during the run.
    hooks.replug = [&, listed, serial, path](std::string *replugWhy,
                                             transfer::Clock::time_point *plugged) {
      stations.Close(device);
      std::printf("\nTD7: unplug the bridge %s now (waiting up to 60 s)...\n", path.c_str());
      std::fflush(stdout);
      if (!WaitFor([&] { return !listed(); }, std::chrono::seconds(60))) {
        *replugWhy = "the bridge was not unplugged within 60 s";
        return HidDevicePtr();
      }
      std::printf("TD7: plug it in again (waiting up to 60 s)...\n");
      std::fflush(stdout);
      if (!WaitFor(listed, std::chrono::seconds(60))) {
        *replugWhy = "the bridge was not plugged in again within 60 s";
        return HidDevicePtr();
      }
      *plugged = transfer::Clock::now();
      // The serial number finds the bridge even under a new path.
      device = stations.Open(serial.empty() ? "first" : serial, replugWhy);
      return device;
    };
  }

  bool cancelled = false;
  int signal = 0;
  TerminationWatcher watcher;
  QObject::connect(&watcher, &TerminationWatcher::Terminated, [&](int signo) {
    // The first signal decides the exit status; later ones change nothing.
    if (signal == 0) signal = signo;
    cancelled = true;
  });

  // The port is lent as a raw pointer, so `port` may be reset only once Run has returned.
  card::Characterizer characterizer(device, port.get(), hooks, settings, limits);
  std::printf("Report card of %s (%s and %s): about %.0f s\n", bridge.label.c_str(),
              bridge.info.path.c_str(), portName.c_str(), characterizer.EstimateSeconds());
  std::fflush(stdout);
  // True while an unfinished progress line stands on the terminal and must be erased before other
  // output. It stays false when output is redirected, which keeps escape codes out of files.
  bool shown = false;
  card::Card result = characterizer.Run(
      [&](const card::Progress &p) {
        if (!p.notice.empty()) {
          if (shown) std::fputs("\r\033[K", stdout);
          shown = false;
          std::printf("%s\n", p.notice.c_str());
        }
        if (terminal) {
          std::printf("\r\033[KTD%d %s  %3.0f %%  about %.0f s left", p.td, p.title.c_str(),
                      p.share * 100, p.secondsLeft);
          shown = true;
        }
        std::fflush(stdout);
      },
      [&] {
        // Events run before the answer, so a signal they deliver cancels at once.
        QCoreApplication::processEvents();
        return cancelled;
      });
  if (shown) std::fputs("\r\033[K", stdout);

  // The port is closed first, so the second reading is taken in the same state as the first.
  port.reset();
  const card::PcSide after = card::ReadPcSide(portName);
  card::AddPcSide(result, settings.pcBefore, after, limits);

  // `bridge` still holds what the first Open filled in, because the replug hooks do not pass it;
  // the path is therefore the one from the start of the run.
  card::Identity &id = result.identity;
  id.bridgePath = bridge.info.path;
  id.vendorProduct = Hex4(bridge.info.vendorId) + ":" + Hex4(bridge.info.productId);
  id.manufacturer = bridge.info.manufacturer;
  id.product = bridge.info.product;
  id.serialNumber = bridge.info.serialNumber;
  // The high byte is printed in decimal and the low byte as two hex digits: 0x0104 gives "1" and
  // "0004" cut to "04", so "1.04".
  id.release = std::to_string(bridge.info.releaseNumber >> 8) + "." +
               Hex4(bridge.info.releaseNumber & 0xFF).substr(2);
  id.port = portName;
  id.station = HostName();
  id.tool = kVersionText;
  id.date = QDateTime::currentDateTimeUtc().toString(Qt::ISODate).toStdString();
  id.limitsFile = o.limitsFile;
  id.virtualBridge = bridge.isVirtual;
  stations.Close(device);

  std::fputs(card::CardText(result).c_str(), stdout);
  int status = card::ExitStatus(result);
  // A format is rendered only if its file was asked for. The order must match `names` below, as
  // both are read with the same index.
  const std::pair<const std::string *, std::string> files[] = {
      {&o.htmlFile, o.htmlFile.empty() ? "" : card::CardHtml(result, limits)},
      {&o.jsonFile, o.jsonFile.empty() ? "" : card::CardJson(result)},
      {&o.junitFile, o.junitFile.empty() ? "" : card::CardJUnit(result)}};
  const char *names[] = {"--html", "--json", "--junit"};
  for (size_t i = 0; i < 3; ++i) {
    if (files[i].first->empty()) continue;
    if (!WriteText(*files[i].first, files[i].second)) {
      std::fprintf(stderr, "%s: cannot write %s %s\n", kProgram, names[i], files[i].first->c_str());
      // A failed write turns only a status of 0 into 4, so a verdict from the card is not hidden,
      // and the remaining files are still tried.
      status = status == 0 ? 4 : status;
    } else {
      std::printf("Wrote %s\n", files[i].first->c_str());
    }
  }
  // A cancelled run still prints and writes its card. Status 1 outranks the signal; anything else
  // becomes 128 plus the signal number, 130 for SIGINT and 143 for SIGTERM.
  if (signal == SIGINT) return status == 1 ? 1 : 130;
  if (signal == SIGTERM) return status == 1 ? 1 : 143;
  return status;
}

}  // namespace cli
