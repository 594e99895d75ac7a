/*
 * Measures a bridge by sending known random data through it in both directions and comparing the
 * outcome with limits, giving a card of numbered test descriptions. Run opens a link, then
 * executes seven tests in a fixed order on shared state: the device, the port, the link, the
 * progress figures and the running seed. The tests set both ends of the line through Line and send
 * through Transfer, which also advances the progress. The throughput results choose the speed of
 * the error-rate test, and the hot-plug test replaces device and link, so it comes last. AddPcSide
 * appends an eighth description from port readings taken around the run.
 */
#include "card/characterize.h"

#include <QEventLoop>
#include <QTimer>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>
#include <random>

#include "bridge/command.h"
#include "bridge/protocol.h"
#include "card/link.h"
#include "engine/testpattern.h"
#include "serial/comport.h"

namespace card {
namespace {

using transfer::Clock;
using transfer::Direction;
using TOutcome = transfer::Outcome;

// Largest send of the error-rate test. At ten wire bits per byte it occupies the line for 40960
// bits, about 4.3 s at 9600 baud, and a cancel is looked for between such sends.
constexpr size_t kBerChunk = 4096;

// Any rate without a case of its own becomes 9600, so a speed added to the bridge's list needs a
// case here as well.
TBaudRate RateOf(int baud) {
  switch (baud) {
    case 4800:
      return br4800;
    case 19200:
      return br19200;
    case 38400:
      return br38400;
    case 57600:
      return br57600;
    default:
      return br9600;
  }
}

const char *DirName(Direction d) {
  return d == Direction::SerialToUsb ? "serial-to-usb" : "usb-to-serial";
}

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

std::string Fixed(double v, int digits) {
  char b[64];
  std::snprintf(b, sizeof b, "%.*f", digits, v);
  return b;
}

// Keeps the low 16 bits and always gives four digits. Callers wanting a single byte cut off the
// first two: 0x0A gives "000A", then "0A".
std::string Hex4(unsigned v) {
  char b[8];
  std::snprintf(b, sizeof b, "%04X", v & 0xFFFF);
  return b;
}

// Below 90 s the seconds stand alone; from there on minutes are split off and fractions dropped,
// so 125 s reads "2 min 5 s".
std::string DurationText(double s) {
  if (s < 90) return Fixed(s, 0) + " s";
  const long m = static_cast<long>(s / 60);
  return std::to_string(m) + " min " + std::to_string(static_cast<long>(s) - m * 60) + " s";
}

// Random bytes from an explicit seed. Callers pass ++seed, so each new pattern is made from a seed
// of its own.
std::string Pattern(size_t n, uint64_t seed) {
  transfer::PatternSetting p;
  p.kind = transfer::PatternKind::Random;
  p.seed = seed;
  p.seedGiven = true;
  return transfer::MakeTestPattern(p, n);
}

}  // namespace

// The state the tests share and the tests themselves, one method per test description. A test
// returns its description by value and reports trouble in its error, warnings or measurements, so
// the run goes on to the next one.
struct Characterizer::Impl {
  HidDevicePtr device;
  TComPort *port;
  Hooks hooks;
  Settings settings;
  LimitSet limits;
  std::unique_ptr<Link> link;
  std::function<void(const Progress &)> progress;
  std::function<bool()> cancelled;
  // Numbers the transfers across all tests, starting at 1, for the transferStarted hook.
  uint64_t transfers = 0;
  // Report divides by this, so it must not be 0; Run replaces it with EstimateSeconds before the
  // first report.
  double planSeconds = 1;
  // Wire time of the data sent so far, not time elapsed; its ratio to planSeconds is the progress.
  double doneSeconds = 0;
  int td = 0;
  std::string tdTitle;
  Clock::time_point runStart{};
  uint64_t seed = 1;

  bool Cancelled() const { return cancelled && cancelled(); }

  // Progress is the wire time done over the plan, clamped because sends can add up to more than
  // was planned. Above 1 % the time left is extrapolated from the real pace: 30 s elapsed at a
  // share of 0.25 leaves 30 / 0.25 * 0.75 = 90 s. Below that the pace says too little, and the
  // plan is used instead.
  void Report(const std::string &notice = {}) {
    if (!progress) return;
    Progress p;
    p.td = td;
    p.title = tdTitle;
    p.share = std::clamp(doneSeconds / planSeconds, 0.0, 1.0);
    const double elapsed = std::chrono::duration<double>(Clock::now() - runStart).count();
    p.secondsLeft = p.share > 0.01 ? elapsed / p.share * (1 - p.share) : planSeconds - doneSeconds;
    p.notice = notice;
    progress(p);
  }

  // Copies number and title into the shared state as well, because Report has no access to the
  // test's own description.
  void Begin(TestDescription &t, int number, const std::string &title) {
    t.number = number;
    t.title = title;
    td = number;
    tdTitle = title;
    Report();
  }

  // Builds a numeric measurement and has it judged against the limit set. The name selects the
  // limit, so it must match the name used there; the qualifier only tells apart measurements of
  // the same name.
  Measurement Make(const std::string &name, const std::string &qualifier, double value,
                   const std::string &evidence = {}) {
    Measurement m;
    m.name = name;
    m.qualifier = qualifier;
    m.value = value;
    m.evidence = evidence;
    Apply(limits, m);
    return m;
  }
  // For values compared as text, such as a usage page in hex. The expected text is given by the
  // caller, and the limit set is not consulted.
  Measurement MakeText(const std::string &name, const std::string &qualifier,
                       const std::string &text, std::optional<std::string> expected,
                       const std::string &evidence = {}) {
    Measurement m;
    m.name = name;
    m.qualifier = qualifier;
    m.text = text;
    m.expectedText = std::move(expected);
    m.evidence = evidence;
    Judge(m);
    return m;
  }

  // Sets the PC's port and the bridge; empty or what failed.
  std::string Line(int speedIndex, bool pcFlow, bool bridgeFlow, int limit) {
    // The PC's port goes first; when it throws, the bridge is not touched and the exception's text
    // is returned. Callers must look at the result, since a failure can leave the two ends at
    // different speeds.
    try {
      port->SetBaudRate(RateOf(SpeedBaud(speedIndex)));
      port->SetFlowControl(pcFlow ? fcHardware : fcNone);
    } catch (const EComPort &e) {
      return e.what();
    }
    // The speed index is itself the command byte, so index 3 sends byte 3 for 19200. The limit
    // travels as one byte and must lie in 0..255.
    const struct {
      uint8_t command, argument;
      const char *what;
    } commands[] = {{static_cast<uint8_t>(speedIndex), 0, "speed"},
                    {bridgeFlow ? bridge::BridgeCmdFlowOn : bridge::BridgeCmdFlowOff, 0, "flow"},
                    {bridge::BridgeCmdBufferLimit, static_cast<uint8_t>(limit), "buffer limit"}};
    // Stops at the first refusal; the commands before it stay in effect on the bridge.
    for (const auto &c : commands) {
      std::string why;
      if (!bridge::SendBridgeCommand(device.get(), c.command, c.argument, &why)) {
        return std::string("the bridge refused its ") + c.what + " command: " + why;
      }
    }
    return {};
  }

  // The one way the tests send data. The numbered hook runs before the test's own callback, which
  // Buffer and Flow use to hold the USB side once the transfer has started.
  LinkResult Transfer(Direction d, const std::string &data, int baud, int64_t timeoutMs,
                      const std::function<void()> &started = {}) {
    const uint64_t number = ++transfers;
    LinkResult r = link->Run(d, data, baud, timeoutMs, cancelled, [&] {
      if (hooks.transferStarted) hooks.transferStarted(d, number);
      if (started) started();
    });
    // Ten wire bits per byte (start, eight data, stop): 7 bytes at 9600 baud count as 70 / 9600,
    // about 7.3 ms. The full amount is added whatever the outcome, so progress also moves on after
    // a failed send.
    const double wire = static_cast<double>(data.size()) * 10.0 / baud;
    doneSeconds += wire;
    // Only a failed send is followed by settling, because part of its data may still be under way
    // and would be taken for the next send's. After a stop the run is ending, so no time is spent
    // on it.
    if (r.result.outcome != TOutcome::Success && r.result.outcome != TOutcome::Stopped)
      link->Settle(250);
    Report();
    return r;
  }

  // One and a half times the wire time in milliseconds plus a fixed 1.5 s. 960 bytes at 9600 baud
  // take 1000 ms on the wire and get 3000 ms; for 7 bytes the fixed part is nearly everything.
  int64_t TimeoutFor(size_t bytes, int baud) const {
    return static_cast<int64_t>(static_cast<double>(bytes) * 10000.0 / baud * 1.5) + 1500;
  }

  static std::string Evidence(const LinkResult &r) {
    const transfer::TransferResult &t = r.result;
    std::string e = std::string(transfer::OutcomeName(t.outcome)) + ": " +
                    std::to_string(t.bytesReceived) + " of " + std::to_string(t.bytesToSend) +
                    " bytes received";
    if (t.mismatch) {
      // The expected byte is missing when more arrived than was sent, so it must be tested before
      // it is read; the text then says "past the send".
      e += ", first difference at byte " + std::to_string(t.mismatch->offset);
      if (t.mismatch->expected)
        e += " (sent " + Hex4(*t.mismatch->expected).substr(2) + ",";
      else
        e += " (past the send,";
      e += " received " + Hex4(t.mismatch->received).substr(2) + ")";
    }
    if (t.overflowNotices > 0) e += ", " + std::to_string(t.overflowNotices) + " overflow notices";
    return e;
  }

  // ---- the plan ------------------------------------------------------------

  TestDescription Identity() {
    TestDescription t;
    Begin(t, 1, "Identity and descriptor");
    t.method =
        "The bridge's USB identity and the capabilities computed from its report descriptor are "
        "read and compared with what the protocol needs.";
    t.steps = {"Read VID:PID, release, manufacturer, product and serial number strings.",
               "Parse the report descriptor; take the top-level usage page and the input, output "
               "and feature report lengths (report ID byte counted).",
               "Compare with the protocol: usage page FF80, usage 0001, a 9-byte output report, an "
               "input report of 3 to 170 bytes, a feature report of at least 3 bytes."};
    t.expected = "Vendor page FF80 usage 0001; output 9 bytes, input 3..170, feature >= 3.";
    // The usages are compared as four-digit hex text, and the three lengths are judged by the
    // limit set. The strings and report IDs checked below only add warnings.
    const THIDPCaps &caps = device->Caps();
    t.measurements.push_back(MakeText("usage_page", "top-level collection", Hex4(caps.UsagePage),
                                      Hex4(bridge::BridgeUsagePage)));
    t.measurements.push_back(
        MakeText("usage", "top-level collection", Hex4(caps.Usage), Hex4(bridge::BridgeUsage)));
    t.measurements.push_back(Make("input_report_bytes", "", caps.InputReportByteLength));
    t.measurements.push_back(Make("output_report_bytes", "", caps.OutputReportByteLength));
    t.measurements.push_back(Make("feature_report_bytes", "", caps.FeatureReportByteLength));
    if (device->SerialNumber().empty())
      t.warnings.push_back("no serial number string: a host cannot tell two bridges apart");
    if (device->ProductName().empty()) t.warnings.push_back("no product string");
    if (device->UsesReportIds())
      t.warnings.push_back("the descriptor uses report IDs; the protocol's reports have none");
    if (!device->ReportDescriptorError().empty())
      t.warnings.push_back("report descriptor: " + device->ReportDescriptorError());
    // The release is a binary-coded version number: 0x0110 is split into 1 and hex 10 and printed
    // as "1.10".
    t.measured = "VID:PID " + Hex4(device->VendorID()) + ":" + Hex4(device->ProductID()) +
                 ", release " + std::to_string(device->VersionNumber() >> 8) + "." +
                 Hex4(device->VersionNumber() & 0xFF).substr(2) + ", input " +
                 std::to_string(caps.InputReportByteLength) + " / output " +
                 std::to_string(caps.OutputReportByteLength) + " / feature " +
                 std::to_string(caps.FeatureReportByteLength) + " bytes.";
    return t;
  }

  // A short transfer each way at the current setting; empty when both pass.
  std::string StillCarries(int baud) {
    // The same 32 bytes go both ways, and the first direction to fail ends the check. 32 is no
    // multiple of 7, so the USB send takes five reports, the last with 4 bytes.
    const std::string data = Pattern(32, ++seed);
    for (Direction d : {Direction::SerialToUsb, Direction::UsbToSerial}) {
      const LinkResult r = Transfer(d, data, baud, TimeoutFor(data.size(), baud));
      if (r.result.outcome != TOutcome::Success) return std::string(DirName(d)) + " " + Evidence(r);
    }
    return {};
  }

  TestDescription Commands() {
    TestDescription t;
    Begin(t, 2, "Configuration commands");
    t.method =
        "Every configuration command is sent as a feature report and its acceptance (the "
        "control transfer's result) recorded; then command bytes the protocol does not define, "
        "and the bridge is checked to still carry data.";
    t.steps = {"Send the speed commands 0 to 5.", "Send flow control off (10) and on (11).",
               "Send the buffer limit (12) with 0, 40 and 255.",
               "Send the undefined command bytes 6 to 9, 13 and 255.",
               "Restore speed Default, flow off and the buffer limit; send 32 bytes each way."};
    t.expected = "All 11 defined commands accepted; the bridge still carries data afterwards.";
    int refused = 0;
    std::string refusedList;
    // An empty result means accepted. A refusal without a reason therefore becomes "refused";
    // otherwise the callers would count it as accepted.
    const auto send = [&](uint8_t c, uint8_t a) {
      std::string why;
      const bool ok = bridge::SendBridgeCommand(device.get(), c, a, &why);
      return ok ? std::string() : why.empty() ? std::string("refused") : why;
    };
    // Six speeds, two flow commands and three buffer limits make the 11 defined commands. The
    // number is written out in the texts, so a change to these loops must be carried over there.
    for (uint8_t c = 0; c <= 5; ++c) {
      if (const std::string w = send(c, 0); !w.empty()) {
        ++refused;
        refusedList += " speed " + std::to_string(c) + " (" + w + ")";
      }
    }
    for (uint8_t c : {bridge::BridgeCmdFlowOff, bridge::BridgeCmdFlowOn}) {
      if (const std::string w = send(c, 0); !w.empty()) {
        ++refused;
        refusedList += " flow " + std::to_string(c) + " (" + w + ")";
      }
    }
    for (uint8_t a : {0, 40, 255}) {
      if (const std::string w = send(bridge::BridgeCmdBufferLimit, a); !w.empty()) {
        ++refused;
        refusedList += " limit " + std::to_string(a) + " (" + w + ")";
      }
    }
    t.measurements.push_back(Make("commands_refused", "of 11 defined", refused,
                                  refusedList.empty() ? "" : "refused:" + refusedList));
    // Counts how many command bytes outside the protocol the bridge turns down. Those it accepts
    // are listed in the evidence, since an accepted one may have changed its setting.
    int undefinedRefused = 0;
    std::string accepted;
    for (uint8_t c : {6, 7, 8, 9, 13, 255}) {
      if (!send(c, 0).empty()) {
        ++undefinedRefused;
      } else {
        accepted += " " + std::to_string(c);
      }
    }
    t.measurements.push_back(Make("out_of_range_refused", "of 6 undefined", undefinedRefused,
                                  accepted.empty()
                                      ? "every undefined command was refused (the transfer stalled)"
                                      : "accepted without complaint:" + accepted));
    // Needed before data can be checked: the loops above end with speed 5, flow on and limit 255
    // requested, while the PC's port was not changed. Line brings both ends back to the same
    // setting, and its failure is reported in place of the transfer's.
    std::string problem = Line(0, false, false, settings.bufferLimit);
    if (problem.empty()) problem = StillCarries(SpeedBaud(0));
    t.measurements.push_back(MakeText("carries_data_after", "speed Default",
                                      problem.empty() ? "yes" : "no", std::string("yes"), problem));
    t.measured = std::to_string(11 - refused) + " of 11 defined commands accepted, " +
                 std::to_string(undefinedRefused) + " of 6 undefined refused.";
    return t;
  }

  struct SpeedResult {
    int speed = 0;
    bool passed = true;
  };
  // Filled by Throughput, one entry per speed tried, and read by HighestPassingSpeed for
  // ErrorRate. Throughput must therefore run first; with no entries no speed counts as passed.
  std::vector<SpeedResult> speedResults;

  TestDescription Throughput() {
    TestDescription t;
    Begin(t, 3, "Throughput and latency");
    // Seven data bytes per polling interval: 10 ms gives 700 B/s, 1 ms gives 7000. The interval
    // must not be 0.
    const double ceiling = 7.0 / (settings.pollingIntervalMs / 1000.0);
    t.method =
        "At each speed and in each direction, short sends of one report's worth (7 bytes) give "
        "the latency from the start of the send to the first and to the last byte received; one "
        "long random send gives the throughput (the slope of the bytes received over time, from "
        "the "
        "first reception to the last) against the "
        "nominal rate (baud / 10) and the protocol's ceiling of 7 data bytes per report and one "
        "report per polling interval (" +
        Fixed(settings.pollingIntervalMs, 3) + " ms, from " + settings.pollingIntervalSource +
        ": " + Fixed(ceiling, 0) + " B/s).";
    t.steps = {"Set the PC's port and the bridge to the speed, flow control off.",
               std::to_string(settings.latencySamples) +
                   " sends of 7 bytes each way; latency percentiles and a histogram.",
               "One send of " + Fixed(settings.throughputSeconds, 2) +
                   " s of wire time each way; throughput."};
    t.expected = "Throughput within the limit of nominal; latency within a few frames.";
    Plot bars;
    bars.kind = Plot::Kind::Bars;
    bars.id = "td3-throughput";
    bars.title = "Throughput against nominal and ceiling";
    bars.unit = "B/s";
    // These run parallel to bars.labels and bars.values, so each direction at each speed must add
    // exactly one entry to all four.
    std::vector<double> nominal, ceil;
    std::string summary;
    for (int speed : settings.speeds) {
      if (Cancelled()) break;
      const int baud = SpeedBaud(speed);
      SpeedResult sr{speed, true};
      // A speed that cannot be set is recorded as not passed and skipped; the other speeds are
      // still measured. The error text keeps the last such speed.
      if (const std::string p = Line(speed, false, false, settings.bufferLimit); !p.empty()) {
        t.error = SpeedLabel(speed) + std::string(": ") + p;
        sr.passed = false;
        speedResults.push_back(sr);
        continue;
      }
      for (Direction d : {Direction::SerialToUsb, Direction::UsbToSerial}) {
        const std::string q = std::string(DirName(d)) + " " + SpeedLabel(speed);
        std::vector<double> first, last;
        std::string failures;
        for (int i = 0; i < settings.latencySamples && !Cancelled(); ++i) {
          const LinkResult r = Transfer(d, Pattern(7, ++seed), baud, TimeoutFor(7, baud));
          // Both times are needed, and they are stored together, so the two lists stay the same
          // length and hold successful sends only.
          if (r.result.outcome == TOutcome::Success && r.result.firstByte && r.result.lastByte) {
            first.push_back(Ms(*r.result.firstByte));
            last.push_back(Ms(*r.result.lastByte));
          } else if (r.result.outcome != TOutcome::Stopped) {
            if (failures.empty()) failures = "send " + std::to_string(i + 1) + ": " + Evidence(r);
            sr.passed = false;
          }
        }
        if (!failures.empty()) {
          // Built by hand because its limit is fixed here at 0 rather than looked up. Only the
          // first failure is kept as evidence, while the value gives the number of sends without a
          // latency.
          Measurement m;
          m.name = "latency_sends_failed";
          m.qualifier = q;
          m.value =
              static_cast<double>(settings.latencySamples) - static_cast<double>(first.size());
          m.limit.maximum = 0;
          m.unit = "sends";
          m.evidence = failures;
          Judge(m);
          t.measurements.push_back(m);
        }
        // Percentiles and the histogram need at least one sample; when no send succeeded, only the
        // failure measurement above stands for this direction.
        if (!first.empty()) {
          t.measurements.push_back(Make("latency_first_p50", q, Percentile(first, 50)));
          t.measurements.push_back(Make("latency_first_p95", q, Percentile(first, 95)));
          t.measurements.push_back(Make("latency_last_p95", q, Percentile(last, 95)));
          std::string id = std::string("td3-latency-") + DirName(d) + "-" + SpeedLabel(speed);
          t.plots.push_back(Histogram(id, "Latency to the first byte, " + q, "ms", first, 8));
        }
        if (Cancelled()) break;
        // baud / 10 is the bytes per second on the wire, so 2 s at 9600 baud means 1920 bytes. At
        // least 64 are sent, so that a very short setting still spans several reports.
        const size_t n =
            std::max<size_t>(64, static_cast<size_t>(baud / 10.0 * settings.throughputSeconds));
        const LinkResult r = Transfer(d, Pattern(n, ++seed), baud, TimeoutFor(n, baud));
        double rate = 0;
        // The rate is a slope between the first and the last reception, so it has no meaning when
        // both fall at the same instant. Such a send is treated like a failed one below.
        if (r.result.outcome == TOutcome::Success && r.result.firstByte && r.result.lastByte &&
            *r.result.lastByte > *r.result.firstByte) {
          rate = r.bytesPerSecond;
          t.measurements.push_back(Make("throughput", q, rate));
          // Percent of the nominal rate: 720 B/s at 9600 baud is 720 / 960, or 75 %. The ceiling
          // is given as evidence because slow polling, not the bridge, may be what holds the rate
          // down.
          t.measurements.push_back(Make(
              "throughput_ratio", q, rate / (baud / 10.0) * 100.0,
              "nominal " + Fixed(baud / 10.0, 0) + " B/s, ceiling " + Fixed(ceiling, 0) + " B/s"));
        } else if (r.result.outcome != TOutcome::Stopped) {
          Measurement m;
          m.name = "throughput_ratio";
          m.qualifier = q;
          m.unit = "%";
          m.evidence = Evidence(r);
          m.limit = limits.Of(m.name);
          if (r.result.bytesReceived > 0 && r.result.lastByte) {
            // The transfer failed; the rate is given, its verdict is the failure.
            m.value = 0;
          }
          // Set directly, not by judging, so that the failed send counts as a failure whatever
          // value the measurement holds. It also takes the speed out of the choice for the
          // error-rate test.
          m.outcome = Outcome::Fail;
          t.measurements.push_back(m);
          sr.passed = false;
        }
        // Added after a failure too, with a rate of 0, which keeps the bars in step with the two
        // reference lines.
        bars.labels.push_back(q);
        bars.values.push_back(rate);
        nominal.push_back(baud / 10.0);
        ceil.push_back(ceiling);
        if (rate > 0) summary += q + " " + Fixed(rate, 0) + " B/s; ";
      }
      speedResults.push_back(sr);
    }
    bars.references = {{"nominal (baud/10)", nominal}, {"ceiling (7 B per poll)", ceil}};
    // Put in front of the latency histograms collected in the loop, so the summary chart comes
    // first.
    t.plots.insert(t.plots.begin(), bars);
    t.measured = summary.empty() ? "No throughput measured." : summary;
    return t;
  }

  // Gives a speed index, or -1 when nothing passed. Candidates are compared by baud, not by index,
  // because index 0 is "Default" and has no place in the numeric order. The test for -1 comes
  // first, so SpeedBaud is never asked about it.
  int HighestPassingSpeed() const {
    int best = -1;
    for (const SpeedResult &s : speedResults) {
      if (s.passed && (best < 0 || SpeedBaud(s.speed) > SpeedBaud(best))) best = s.speed;
    }
    return best;
  }

  // Looks at the speeds to be tried, passed or not, and relies on the list not being empty, which
  // the constructor ensures. On equal baud the earlier entry stays.
  int FastestSpeed() const {
    int best = settings.speeds.front();
    for (int s : settings.speeds) best = SpeedBaud(s) > SpeedBaud(best) ? s : best;
    return best;
  }

  // Measures the depth by overfilling: while the USB side is held the bridge can only store what
  // arrives, so the number of bytes that come through afterwards is what it could keep. Needs the
  // stallUsb hook; without it the test returns with a warning before changing any setting.
  TestDescription Buffer() {
    TestDescription t;
    Begin(t, 4, "Buffer depth and overflow");
    const int limit = settings.bufferLimit;
    const int speed = FastestSpeed();
    const int baud = SpeedBaud(speed);
    t.method =
        "With the bridge's flow control off and its USB side held (no input reports), more "
        "bytes than the buffer limit are sent into its serial line; the bytes that come through "
        "once the USB side runs again are the bridge's buffer depth, and the overflow notices "
        "are counted. Two overflows in a row, each ended by the buffer running empty.";
    t.steps = {"Set speed " + std::string(SpeedLabel(speed)) + ", flow off, buffer limit " +
                   std::to_string(limit) + ".",
               "Hold the USB side; send " + std::to_string(limit * 2 + 20) +
                   " bytes; let the USB side run; count the bytes and notices.",
               "Repeat once."};
    t.expected = "Depth equals the buffer limit (" + std::to_string(limit) +
                 " bytes); one overflow notice per overflow.";
    if (!hooks.stallUsb) {
      t.warnings.push_back(
          "not measured: this needs the bridge's USB side held, which only the virtual bridge "
          "can do (a host keeps polling a real one)");
      t.measured = "Not measured on this bridge.";
      return t;
    }
    if (const std::string p = Line(speed, false, false, limit); !p.empty()) {
      t.error = p;
      return t;
    }
    std::string measured;
    for (int episode = 1; episode <= 2 && !Cancelled(); ++episode) {
      // More than twice the limit, so the buffer overflows even when it is somewhat deeper than
      // set: a limit of 40 sends 100 bytes.
      const size_t n = static_cast<size_t>(limit) * 2 + 20;
      const auto wire = std::chrono::milliseconds(static_cast<int64_t>(n * 10000.0 / baud));
      // The hold must outlast the whole send, or the buffer would drain while it is being filled.
      // 100 bytes at 57600 baud take 17 ms, giving a hold of 134 ms.
      const auto stall = wire * 2 + std::chrono::milliseconds(100);
      // Bytes are expected to go missing, so this send normally does not succeed. The timeout
      // leaves 600 ms after the hold for the stored bytes to come out.
      const LinkResult r = Transfer(Direction::SerialToUsb, Pattern(n, ++seed), baud,
                                    stall.count() + 600, [&] { hooks.stallUsb(stall); });
      const std::string q = "episode " + std::to_string(episode);
      const std::string e = Evidence(r);
      const double depth = static_cast<double>(r.result.bytesReceived);
      t.measurements.push_back(Make("buffer_depth", q, depth, e));
      t.measurements.back().unit = "bytes";
      // Signed: negative when the bridge kept fewer bytes than the limit, positive when it kept
      // more.
      t.measurements.push_back(Make("buffer_depth_difference", q, depth - limit, e));
      t.measurements.push_back(Make("overflow_notices_per_overflow", q,
                                    static_cast<double>(r.result.overflowNotices), e));
      measured += q + ": " + Fixed(depth, 0) + " bytes, " +
                  std::to_string(r.result.overflowNotices) + " notice(s). ";
      // Lets the line go quiet so that leftovers of the first overflow are not counted in the
      // second episode.
      link->Settle(100);
    }
    t.measured = measured;
    return t;
  }

  // Runs the same overfilling send without and with flow control at each speed and counts what is
  // missing. Without the stallUsb hook the sends still go out, but the USB side keeps running, and
  // the result text says so.
  TestDescription Flow() {
    TestDescription t;
    Begin(t, 5, "Flow control");
    t.method =
        "At each speed, with flow control off and then with RTS/CTS at both ends (the PC's "
        "port and the bridge's command 11), a send of three times the buffer limit goes into "
        "the bridge's serial line while its USB side is held; the bytes lost are counted. With "
        "flow control at both ends a send the other way follows. The bytes a bridge still "
        "sends after the PC drops RTS need a real line: a pseudo-terminal has none.";
    t.steps = {"For each speed: flow off, hold USB, send; count lost bytes.",
               "Flow on at both ends, hold USB, send; count lost bytes; send USB to serial."};
    t.expected = "No byte lost with flow control at both ends, at any speed.";
    Plot grid;
    grid.kind = Plot::Kind::Grid;
    grid.id = "td5-grid";
    grid.title = "Speed x flow control";
    grid.columns = {"flow off", "RTS/CTS both ends"};
    const int limit = settings.bufferLimit;
    size_t totalLost = 0;
    for (int speed : settings.speeds) {
      if (Cancelled()) break;
      const int baud = SpeedBaud(speed);
      grid.rows.push_back(SpeedLabel(speed));
      for (bool flow : {false, true}) {
        if (const std::string p = Line(speed, flow, flow, limit); !p.empty()) {
          // The cells form one flat list, two per row. A setting that fails must still add its
          // cell and text, or the later ones would move into the wrong column.
          t.error = p;
          grid.cells.push_back(Outcome::Error);
          grid.cellTexts.push_back("ERROR");
          continue;
        }
        // Three times the limit, taking at least 8 as the limit: 40 gives 120 bytes, and a limit
        // of 0 still sends 24 rather than nothing.
        const size_t n = static_cast<size_t>(std::max(limit, 8)) * 3;
        const auto wire = std::chrono::milliseconds(static_cast<int64_t>(n * 10000.0 / baud));
        const auto stall = wire * 2 + std::chrono::milliseconds(100);
        const LinkResult r =
            Transfer(Direction::SerialToUsb, Pattern(n, ++seed), baud,
                     TimeoutFor(n, baud) + (hooks.stallUsb ? stall.count() : 0), [&] {
                       if (hooks.stallUsb) hooks.stallUsb(stall);
                     });
        const std::string q = std::string(SpeedLabel(speed)) + (flow ? " RTS/CTS" : " flow off");
        const double lost = static_cast<double>(n) - static_cast<double>(r.result.bytesReceived);
        Outcome cell;
        if (flow) {
          // Having no bytes missing is not enough: a send can deliver the full count with a wrong
          // byte in it. The pass is therefore withdrawn when the transfer itself did not succeed.
          Measurement m = Make("flow_bytes_lost", q + " serial-to-usb", lost, Evidence(r));
          if (r.result.outcome != TOutcome::Success && m.outcome == Outcome::Pass)
            m.outcome = Outcome::Fail;
          cell = m.outcome;
          t.measurements.push_back(m);
          totalLost += static_cast<size_t>(std::max(0.0, lost));
          // The other direction gets four times as much data, 480 bytes for a limit of 40, and
          // runs without a hold.
          const std::string data = Pattern(n * 4, ++seed);
          const LinkResult u =
              Transfer(Direction::UsbToSerial, data, baud, TimeoutFor(data.size(), baud));
          Measurement mu =
              Make("flow_bytes_lost", q + " usb-to-serial",
                   static_cast<double>(data.size()) - static_cast<double>(u.result.bytesReceived),
                   Evidence(u));
          if (u.result.outcome != TOutcome::Success && mu.outcome == Outcome::Pass)
            mu.outcome = Outcome::Fail;
          // The grid has one cell for both directions, so it shows the worse of the two.
          cell = Worst(cell, mu.outcome);
          t.measurements.push_back(mu);
        } else {
          Measurement m;
          m.name = "bytes_lost_without_flow";
          m.qualifier = q;
          m.unit = "bytes";
          m.value = lost;
          m.evidence = Evidence(r);
          Judge(m);  // reported only: losing bytes is what no flow control does
          t.measurements.push_back(m);
          // Loss is expected here, so it marks the cell as marginal and not as failed.
          cell = lost > 0 ? Outcome::Marginal : Outcome::Pass;
        }
        grid.cells.push_back(cell);
        grid.cellTexts.push_back(std::string(OutcomeName(cell)) + ": " +
                                 (lost > 0 ? "lost " + Fixed(lost, 0) + " B" : "no loss"));
        link->Settle(50);
      }
    }
    // The loop ends with flow control on at both ends; this takes it off again and returns to the
    // default speed.
    Line(0, false, false, limit);
    t.plots.push_back(grid);
    t.measured = std::to_string(totalLost) + " bytes lost with flow control at both ends" +
                 (hooks.stallUsb ? "" : " (the USB side could not be held)") + ".";
    return t;
  }

  double BerSeconds(int speed) const {
    return static_cast<double>(settings.berBits) / 10.0 * 10.0 / 8.0 / SpeedBaud(speed) *
           1.25;  // eight data bits in ten on the wire, plus the gaps
  }

  TestDescription ErrorRate() {
    TestDescription t;
    Begin(t, 6, "Error rate");
    int speed = HighestPassingSpeed();
    const uint64_t bits = settings.berBits;
    t.method =
        "A long run of random bytes at the highest speed that passed the throughput test, half "
        "each way in sends of " +
        std::to_string(kBerChunk) +
        " bytes; bit errors are counted where bytes differ (8 for a byte lost). With zero "
        "errors in N bits the rate is below 3/N at 95 % confidence.";
    t.steps = {"Set the highest passing speed, flow off.",
               "Send " + std::to_string(bits) + " bits (" + std::to_string(bits / 8) +
                   " bytes) of random data.",
               "Count the bit errors; state the bound."};
    t.expected = "No bit error: the rate is below 3/N at 95 % confidence.";
    if (speed < 0) {
      // Nothing passed: the slowest speed tried, where errors are least
      // likely, shows how bad it is.
      speed = settings.speeds.front();
      for (int s : settings.speeds) speed = SpeedBaud(s) < SpeedBaud(speed) ? s : speed;
      t.warnings.push_back(std::string("no speed passed the throughput test; run at ") +
                           SpeedLabel(speed) + ", the slowest tried");
    }
    const int baud = SpeedBaud(speed);
    // Announced before the run starts, since this test can take far longer than the others.
    Report("TD6 error rate: " + std::to_string(bits) + " bits at " + std::to_string(baud) +
           " baud take about " + DurationText(BerSeconds(speed)));
    if (const std::string p = Line(speed, false, false, settings.bufferLimit); !p.empty()) {
      t.error = p;
      return t;
    }
    // Rounded up to whole bytes: 1001 bits become 126 bytes.
    uint64_t bytesLeft = (bits + 7) / 8;
    uint64_t bitErrors = 0, bytesCarried = 0;
    std::string firstEvidence;
    Direction d = Direction::SerialToUsb;
    while (bytesLeft > 0 && !Cancelled()) {
      const size_t n = static_cast<size_t>(std::min<uint64_t>(bytesLeft, kBerChunk));
      const std::string data = Pattern(n, ++seed);
      const LinkResult r = Transfer(d, data, baud, TimeoutFor(n, baud));
      // A send cut short by a cancel is left out of both the errors and the bits carried, so it
      // does not distort the rate.
      if (r.result.outcome == TOutcome::Stopped) break;
      if (r.result.outcome != TOutcome::Success) {
        // Each missing byte counts as 8 bit errors: 4094 of 4096 received gives 16. The inner
        // minimum keeps the unsigned subtraction from wrapping when more bytes arrived than were
        // sent.
        uint64_t e = 8 * (n - std::min(n, r.result.bytesReceived));
        if (r.result.mismatch && r.result.mismatch->expected)
          e += static_cast<uint64_t>(std::popcount(
              static_cast<unsigned>(*r.result.mismatch->expected ^ r.result.mismatch->received)));
        // At least one error per failed send; otherwise a failure with the full byte count and no
        // recorded difference would leave the total at 0 and claim the error-free bound.
        bitErrors += std::max<uint64_t>(e, 1);
        if (firstEvidence.empty())
          firstEvidence = std::string(DirName(d)) + " at byte " + std::to_string(bytesCarried) +
                          ": " + Evidence(r);
      }
      // Failed sends count in full as well, because the rate is taken over the bits sent, not over
      // those that arrived.
      bytesCarried += n;
      bytesLeft -= n;
      d = d == Direction::SerialToUsb ? Direction::UsbToSerial : Direction::SerialToUsb;
    }
    const double carriedBits = static_cast<double>(bytesCarried) * 8;
    const std::string q = std::string(SpeedLabel(speed)) + " baud";
    t.measurements.push_back(Make("bit_errors", q, static_cast<double>(bitErrors), firstEvidence));
    Measurement bound;
    bound.name = "bit_error_rate";
    bound.qualifier = q;
    bound.unit = "1/bit";
    // With no error the value is a bound, 3 / N: a million bits give 3e-6. With errors it is the
    // measured ratio, so 4 errors in a million bits give 4e-6. With no bits carried there is no
    // rate, hence the NaN.
    bound.value = carriedBits > 0 ? (bitErrors == 0 ? 3.0 / carriedBits
                                                    : static_cast<double>(bitErrors) / carriedBits)
                                  : std::nan("");
    bound.evidence = bitErrors == 0 ? "upper bound: below 3/N at 95 % confidence" : "measured";
    Judge(bound);
    // Must follow Judge, which would otherwise have the last word on a value that is not a number.
    if (carriedBits == 0) bound.outcome = Outcome::Error;
    t.measurements.push_back(bound);
    Plot plot;
    plot.kind = Plot::Kind::Bound;
    plot.id = "td6-bound";
    plot.title = "Bit error rate";
    plot.unit = "1/bit";
    plot.labels = {bitErrors == 0 ? "upper bound (95 %)" : "measured"};
    plot.values = {*bound.value};
    t.plots.push_back(plot);
    char rate[64];
    // The lower bound of 1 avoids a division by zero when a cancel came before any send finished.
    std::snprintf(rate, sizeof rate, "%.2g", 3.0 / std::max(carriedBits, 1.0));
    t.measured = bitErrors == 0 ? "0 errors in " + Fixed(carriedBits, 0) +
                                      " bits: below 3/N = " + rate + " at 95 % confidence."
                                : std::to_string(bitErrors) + " bit errors in " +
                                      Fixed(carriedBits, 0) + " bits.";
    return t;
  }

  TestDescription HotPlug() {
    TestDescription t;
    Begin(t, 7, "Hot-plug recovery");
    t.method =
        "The bridge is unplugged and plugged in again (the virtual bridge by its model, a real "
        "one by the user when asked); from the plug-in, 32-byte sends are tried until one "
        "succeeds, once each way, each after its own plug-in.";
    t.steps = {"Unplug; plug in; note the time.", "Open the bridge again; speed Default.",
               "Send until a transfer succeeds; the time from the plug-in is the recovery."};
    t.expected = "The bridge carries data within the limit after a plug-in.";
    if (!hooks.replug) {
      t.warnings.push_back("not measured: nobody can unplug this bridge here");
      t.measured = "Not measured.";
      return t;
    }
    std::string measured;
    // Each direction gets its own unplugging, so the second does not profit from a bridge the
    // first has already brought back to work.
    for (Direction d : {Direction::SerialToUsb, Direction::UsbToSerial}) {
      if (Cancelled()) break;
      // The link belongs to the device about to disappear, so it is released before the hook runs.
      // If the replug fails, link stays null; that is acceptable only because no later test sends
      // through it.
      link.reset();
      std::string why;
      Clock::time_point plugged{};
      HidDevicePtr again = hooks.replug(&why, &plugged);
      if (!again) {
        t.error = "after the replug: " + why;
        return t;
      }
      // Replaces the shared device too, since Line, here and at the end of Run, sends its commands
      // to it.
      device = again;
      link = std::make_unique<Link>(device, port);
      link->WaitReady(5000);
      Line(0, false, false, settings.bufferLimit);
      // The 10 s count from the plug-in, so time spent opening the device and waiting for it to
      // become ready is part of them.
      const auto until = plugged + std::chrono::seconds(10);
      std::optional<double> recovered;
      std::string last;
      while (Clock::now() < until && !Cancelled()) {
        // A short timeout in place of TimeoutFor, which would wait at least 1.5 s: attempts have
        // to follow each other quickly for the recovery time to be fine enough.
        const LinkResult r = Transfer(d, Pattern(32, ++seed), SpeedBaud(0), 500);
        if (r.result.outcome == TOutcome::Success) {
          // Taken after the successful send has returned, so it includes that send and the failed
          // attempts before it.
          recovered = Ms(Clock::now() - plugged);
          break;
        }
        last = Evidence(r);
      }
      Measurement m;
      m.name = "replug_first_transfer";
      m.qualifier = DirName(d);
      if (recovered) m.value = *recovered;
      m.evidence = recovered ? "" : "no transfer succeeded within 10 s; last: " + last;
      Apply(limits, m);
      // Without a recovery there is no value to hold against the limit, so the failure is set by
      // hand, after Apply so that it stays.
      if (!recovered) m.outcome = Outcome::Fail;
      t.measurements.push_back(m);
      measured += std::string(DirName(d)) + ": " +
                  (recovered ? Fixed(*recovered, 0) + " ms" : "not within 10 s") + ". ";
    }
    t.measured = measured;
    return t;
  }
};

// The device handle is shared with the caller, while the port is a plain pointer that is not owned
// and must stay valid for as long as tests run.
Characterizer::Characterizer(HidDevicePtr device, TComPort *port, Hooks hooks, Settings settings,
                             LimitSet limits)
    : impl_(std::make_unique<Impl>()) {
  impl_->device = std::move(device);
  impl_->port = port;
  impl_->hooks = std::move(hooks);
  impl_->settings = std::move(settings);
  // FastestSpeed, ErrorRate and EstimateSeconds all take the first speed without checking, so an
  // empty list becomes the single speed "Default".
  if (impl_->settings.speeds.empty()) impl_->settings.speeds = {0};
  impl_->limits = std::move(limits);
}

// Defined here because Impl is complete only in this file, and the unique_ptr needs the complete
// type to delete it.
Characterizer::~Characterizer() = default;

double Characterizer::EstimateSeconds() const {
  const Settings &s = impl_->settings;
  double total = 2;
  int fastest = s.speeds.front();
  for (int speed : s.speeds) {
    const double baud = SpeedBaud(speed);
    // Per latency sample 70 wire bits plus 10 ms for the turnaround, so about 17 ms at 9600 baud;
    // doubled, like the throughput send, for the two directions.
    total += 2 * (s.latencySamples * (70 / baud + 0.01) + s.throughputSeconds);
    total += 3 * 40.0 * 10 / baud * 6 + 0.3;
    fastest = baud > SpeedBaud(fastest) ? speed : fastest;
  }
  total += impl_->BerSeconds(fastest) + 2;
  return total;
}

// Runs the tests one after the other on the calling thread and returns the card, complete or cut
// short. A bridge that cannot be read gives a card with one description holding the error, and no
// test is started.
Card Characterizer::Run(const std::function<void(const Progress &)> &progress,
                        const std::function<bool()> &cancelled) {
  Impl &m = *impl_;
  m.progress = progress;
  m.cancelled = cancelled;
  m.planSeconds = EstimateSeconds();
  m.runStart = Clock::now();
  // A fresh starting point per run, so repeated runs do not send the same data; the tests count up
  // from it.
  m.seed = static_cast<uint64_t>(std::random_device{}());
  Card card;
  m.link = std::make_unique<Link>(m.device, m.port);
  if (!m.link->WaitReady(5000)) {
    TestDescription t;
    t.number = 1;
    t.title = "Identity and descriptor";
    t.error =
        "the bridge " + m.device->DevicePath() + " could not be read: " + m.device->LastError();
    card.tds.push_back(t);
    return card;
  }
  using Step = TestDescription (Impl::*)();
  // The order matters: ErrorRate uses the speeds Throughput found passing, and HotPlug swaps the
  // device and may leave no link behind.
  const Step steps[] = {&Impl::Identity, &Impl::Commands,  &Impl::Throughput, &Impl::Buffer,
                        &Impl::Flow,     &Impl::ErrorRate, &Impl::HotPlug};
  for (Step step : steps) {
    // Looked at before each test, so a cancel starts no further one. The test during which it came
    // ends its own loops early, and its partial description stays on the card.
    if (m.Cancelled()) {
      card.cancelled = true;
      break;
    }
    card.tds.push_back((m.*step)());
  }
  // Catches a cancel that came during the last test, after which the loop does not check again.
  if (m.Cancelled()) card.cancelled = true;
  // Leaves the bridge and the port at the default speed without flow control, also after a cancel.
  // A failure here is not reported.
  m.Line(0, false, false, m.settings.bufferLimit);
  m.link.reset();
  // Makes the final report show a share of 1 and no time left, even when tests were skipped or
  // took less wire time than planned.
  m.doneSeconds = m.planSeconds;
  m.Report();
  return card;
}

// Kept apart from Run because the second reading is taken after the port has been closed. It only
// appends to the card, so it can follow a cancelled run as well.
void AddPcSide(Card &card, const PcSide &before, const PcSide &after, const LimitSet &limits) {
  TestDescription t;
  t.number = 8;
  t.title = "The PC side";
  t.method =
      "The PC's serial port is read from sysfs (its driver, and a USB-serial adapter's "
      "latency_timer, which bounds the latency the bridge can be credited with) and its error "
      "counters (TIOCGICOUNT: framing, overrun, parity, break, buffer overrun) before and after "
      "the run, so that a fault on the PC's side is not blamed on the bridge.";
  t.steps = {"Before opening the port: driver, latency_timer, counters.",
             "After closing it: the counters again; the difference."};
  t.expected = "No error counted on the PC's side during the run.";
  Measurement driver;
  driver.name = "pc_driver";
  driver.qualifier = before.devicePath;
  driver.text =
      before.driver.empty() ? "none (not a device of a driver: a pseudo-terminal?)" : before.driver;
  Judge(driver);
  t.measurements.push_back(driver);
  if (before.latencyTimerMs) {
    Measurement m;
    m.name = "latency_timer";
    m.qualifier = before.devicePath;
    m.value = *before.latencyTimerMs;
    Apply(limits, m);
    t.measurements.push_back(m);
  }
  // A difference needs both readings; with one missing, a warning gives the reason in place of a
  // count.
  if (before.counters && after.counters) {
    const PortCounters &a = *before.counters, &b = *after.counters;
    Measurement m;
    m.name = "pc_error_counts";
    m.qualifier = before.devicePath;
    // Counters carry over from earlier use of the port, so only the growth counts: 3 framing
    // errors before and 5 after are 2 for this run.
    m.value = static_cast<double>(b.Sum() - a.Sum());
    m.evidence = "framing " + std::to_string(b.frame - a.frame) + ", overrun " +
                 std::to_string(b.overrun - a.overrun) + ", parity " +
                 std::to_string(b.parity - a.parity) + ", break " + std::to_string(b.brk - a.brk) +
                 ", buffer overrun " + std::to_string(b.bufferOverrun - a.bufferOverrun);
    Apply(limits, m);
    t.measurements.push_back(m);
    t.measured = "Driver " + driver.text.value() + "; errors during the run: " + m.evidence + ".";
  } else {
    // The reason from the first reading takes precedence; the second is used when the first gave
    // none.
    t.warnings.push_back(before.countersWhyNot.empty() ? after.countersWhyNot
                                                       : before.countersWhyNot);
    t.measured = "Driver " + driver.text.value() + "; no error counters.";
  }
  card.tds.push_back(t);
}

// Gives 0 for a pass, marginal included, 1 for a failed limit and 4 when the result is an error,
// so a script can tell a bad bridge from a run that did not work.
int ExitStatus(const Card &card) {
  switch (card.Verdict()) {
    case Outcome::Pass:
    case Outcome::Marginal:
      return 0;
    case Outcome::Fail:
      return 1;
    case Outcome::Error:
      break;
  }
  return 4;
}

}  // namespace card
