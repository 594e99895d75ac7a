// halvoric-vbridge: the virtual USB-RS232 bridge as a kernel HID device.
// The kernel lists it like a plugged-in bridge (hidraw node, udev events),
// so the tool and other HID programs can use it without hardware.
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "engine/capturerecorder.h"
#include "halvoric/version.h"
#include "sim/uhid/vbridge.h"

namespace {

// The IDs printed come from the model's own constants, so the help text follows them. The caller
// picks the stream: stdout when help was asked for, stderr after a bad argument.
void Usage(FILE *out) {
  std::fprintf(out,
               "Usage: halvoric-vbridge [--uart PATH] [--uhid NODE] [--capture FILE]\n"
               "\n"
               "Offers the virtual USB-RS232 bridge to the kernel as a HID device\n"
               "(vendor %04X, product %04X, usage page FF80) through /dev/uhid.\n"
               "Its serial line is a new pseudo-terminal whose PC end is printed at\n"
               "start, or the tty given with --uart (a real port or another pty).\n"
               "\n"
               "Needs the uhid kernel module (modprobe uhid) and root or write access\n"
               "to /dev/uhid. Users need access to the hidraw node it makes (for\n"
               "example the udev rule in packaging/udev).\n"
               "\n"
               "  --uart PATH   use this tty as the bridge's serial end\n"
               "  --uhid NODE   the uhid device node (default /dev/uhid)\n"
               "  --capture FILE  record the device side as a pcapng capture for\n"
               "                Wireshark: every output and feature report the host\n"
               "                sends and every input report the bridge gives it\n"
               "  -h, --help    this text\n"
               "\n"
               "Signals: SIGUSR1 unplugs the bridge, SIGUSR2 plugs it in again,\n"
               "SIGINT or SIGTERM end the program (the device goes away).\n",
               sim::kVendorId, sim::kProductId);
}

}  // namespace

// Sets up in a fixed order (arguments, signal mask, recorder, bridge), then sleeps in the signal
// loop while the bridge's threads do the work. Returns 0 after a normal end, 1 when something
// failed at run time, 2 for a bad command line.
int main(int argc, char **argv) {
  sim::uhid::VirtualBridgeOptions options;
  std::string capturePath;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "-h" || a == "--help") {
      Usage(stdout);
      return 0;
    }
    // An option in last place has no value and falls through to the error below. The next argument
    // is taken whatever it looks like: "--uart --uhid" sets uartPath to "--uhid". A repeated
    // option keeps its last value.
    if ((a == "--uart" || a == "--uhid" || a == "--capture") && i + 1 < argc) {
      (a == "--uart"   ? options.uartPath
       : a == "--uhid" ? options.uhidNode
                       : capturePath) = argv[++i];
      continue;
    }
    std::fprintf(stderr, "halvoric-vbridge: unknown or incomplete argument '%s'\n\n", a.c_str());
    Usage(stderr);
    return 2;
  }

  // Signals arrive through a signalfd, so no handler runs beside the threads.
  sigset_t mask;
  sigemptyset(&mask);
  for (int s : {SIGINT, SIGTERM, SIGUSR1, SIGUSR2}) sigaddset(&mask, s);
  // New threads inherit this mask. A thread that left SIGUSR1 unblocked could receive it, and its
  // default action would end the process instead of reaching the read below.
  pthread_sigmask(SIG_BLOCK, &mask, nullptr);  // before any thread starts
  int sfd = signalfd(-1, &mask, SFD_CLOEXEC);
  if (sfd < 0) {
    std::fprintf(stderr, "halvoric-vbridge: signalfd: %s\n", std::strerror(errno));
    return 1;
  }

  std::string error;
  // The capture: the bridge's USB side as the device sees it.
  std::shared_ptr<capture::Recorder> recorder;
  // The recorder has to exist before the bridge: Create copies options.tap before it starts the
  // threads, so a tap set later would go unseen.
  if (!capturePath.empty()) {
    capture::RecorderOptions ro;
    ro.userAppl = "halvoric-vbridge " HALVORIC_VERSION;
    recorder = capture::Recorder::Create(capturePath, ro, &error);
    if (!recorder) {
      std::fprintf(stderr, "halvoric-vbridge: %s\n", error.c_str());
      ::close(sfd);
      return 1;
    }
    capture::UsbDeviceFacts facts;
    facts.vendorId = sim::kVendorId;
    facts.productId = sim::kProductId;
    facts.release = static_cast<uint16_t>(sim::uhid::BridgeIdentity().version);
    const auto descriptor = sim::ReportDescriptor();
    facts.reportDescriptor.assign(descriptor.begin(), descriptor.end());
    // Those 8 bytes are a count and up to 7 data bytes, so a full report is 1 + 1 + 7 = 9.
    facts.inputReportLength = facts.outputReportLength = 9;  // 8 bytes and the report ID
    const int usb = recorder->AddBridge("halvoric-vbridge", options.uhidNode, facts);
    options.tap = recorder->BridgeTap(usb);
  }
  auto bridge = sim::uhid::VirtualBridgeDevice::Create(options, &error);
  if (!bridge) {
    std::fprintf(stderr, "halvoric-vbridge: %s\n", error.c_str());
    ::close(sfd);
    return 1;
  }
  if (options.uartPath.empty())
    std::printf("PC end of the serial line: %s\n", bridge->PcPortPath().c_str());
  else
    std::printf("Serial line: %s\n", options.uartPath.c_str());
  std::printf("Bridge plugged in (%s). SIGUSR1 unplugs, SIGUSR2 plugs in, Ctrl-C ends.\n",
              sim::kProduct);
  // Stdout to a pipe or file is fully buffered; without the flush a script waiting for the port's
  // path would get nothing while the loop blocks.
  std::fflush(stdout);

  int rc = 0;
  for (;;) {
    signalfd_siginfo si{};
    ssize_t n = ::read(sfd, &si, sizeof si);
    if (n < 0 && errno == EINTR) continue;
    // Any other failure or a short read leaves the loop too, and the teardown below still runs.
    if (n != static_cast<ssize_t>(sizeof si)) break;
    if (si.ssi_signo == SIGUSR1 || si.ssi_signo == SIGUSR2) {
      bool plug = si.ssi_signo == SIGUSR2;
      // A failed plug or unplug is only reported, and the loop goes on. Equal signals still
      // pending merge, so two quick SIGUSR1 may unplug once.
      bool ok = plug ? bridge->PlugIn(&error) : bridge->Unplug(&error);
      if (ok)
        std::printf("%s\n", plug ? "Plugged in." : "Unplugged.");
      else
        std::fprintf(stderr, "halvoric-vbridge: %s\n", error.c_str());
      std::fflush(stdout);
      continue;
    }
    break;  // SIGINT, SIGTERM
  }
  // Read before the reset, as the message lives in the bridge.
  if (std::string e = bridge->EventError(); !e.empty()) {
    std::fprintf(stderr, "halvoric-vbridge: %s\n", e.c_str());
    rc = 1;
  }
  // Joins the threads that feed the tap, so no report can reach the recorder once it is closed.
  bridge.reset();
  if (recorder) {
    if (const std::string e = recorder->Close(); !e.empty()) {
      std::fprintf(stderr, "halvoric-vbridge: %s\n", e.c_str());
      rc = 1;
    }
  }
  ::close(sfd);
  return rc;
}
