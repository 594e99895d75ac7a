/*
 * Reads a bridge capture back into per-pair traces, prints them as a summary or as hid-recorder
 * text, or sends the recorded traffic to a bridge again and compares the verdicts. Both commands
 * load the file and turn it into traces first; the later steps work on those traces, not on
 * packets. A replay cuts the host's writes into transfers, then a 1 ms timer on one event loop
 * sends what is due while two engines judge what comes back. A second thread reads the HID reports
 * and shares just a locked queue with that loop. The engines' results land in the plan, whose
 * items point into the trace, so the trace must stay alive and unchanged until the report is
 * printed.
 */
#include "cli/replay.h"

#include <QByteArray>
#include <QEventLoop>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>

#include "cli/capturing.h"
#include "cli/stations.h"
#include "engine/capturerecorder.h"
#include "engine/devicesource.h"
#include "engine/endpoints.h"
#include "engine/hidreadthread.h"
#include "serial/comport.h"
#include "sim/virtual_backend.h"

namespace cli {
namespace {

using capture::Bytes;
using transfer::Clock;

// Flushes at once, so that the replay's headline is visible while the replay is still running,
// even when stdout is a pipe.
void Print(const std::string &text) {
  std::fputs(text.c_str(), stdout);
  std::fflush(stdout);
}

// Hands the status back, so that a caller can report and leave in one statement: return
// Problem(kExitUsage, ...).
int Problem(int status, const std::string &text) {
  std::fprintf(stderr, "%s: %s\n", kProgram, text.c_str());
  return status;
}

std::string Hex2(uint8_t b) {
  char text[4];
  std::snprintf(text, sizeof text, "%02x", b);
  return text;
}

// Nanoseconds as seconds with six decimals: 1500000000 gives "1.500000 s".
std::string Seconds(uint64_t ns) {
  char text[32];
  std::snprintf(text, sizeof text, "%.6f s", static_cast<double>(ns) / 1e9);
  return text;
}

// Whether a report descriptor declares report IDs (a Report ID item).
bool DeclaresReportIds(const Bytes &d) {
  // Walks item by item instead of searching for the byte, because an item's data may hold the same
  // value as a Report ID prefix.
  for (size_t i = 0; i < d.size();) {
    const uint8_t prefix = d[i];
    if (prefix == 0xFE) {  // long item: size byte, tag byte, data
      if (i + 1 >= d.size()) break;
      i += 3u + d[i + 1];
      continue;
    }
    // The low two bits of a prefix are the data size, the rest its type and tag. 0x85, a Report ID
    // item with one data byte, becomes 0x84 once the size bits are masked off.
    if ((prefix & 0xFC) == 0x84) return true;
    // Size code 3 stands for four data bytes, the others for themselves: prefix 0x27 is followed
    // by four bytes, so the walk moves on by five.
    const size_t size = (prefix & 3) == 3 ? 4 : (prefix & 3);
    i += 1 + size;
  }
  return false;
}

}  // namespace

// Reports failure through the error field of the result, with the path in front. A file can carry
// an error and still hold the interfaces and packets read before it, so callers have to look at
// both before they give up.
capture::File LoadCapture(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  capture::File f;
  if (!in) {
    f.error = "cannot read the capture " + path + ": " + std::strerror(errno);
    return f;
  }
  const Bytes bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  f = capture::ReadFile(bytes);
  if (!f.error.empty()) f.error = path + ": " + f.error;
  return f;
}

// Works in passes: interfaces become traces, packets fill in the traffic, custom records add the
// transfers, and the transfers are sorted by start. The transfers come after the packets because
// they pick up the verdict comments and times gathered there.
std::vector<PairTrace> TracesOf(const capture::File &file) {
  std::vector<PairTrace> traces;
  std::map<size_t, size_t> traceOf;  // interface -> trace
  for (size_t i = 0; i < file.interfaces.size(); ++i) {
    const capture::InterfaceInfo &info = file.interfaces[i];
    if (info.linkType == capture::kLinkUsbLinuxMmapped) {
      PairTrace t;
      t.pair = info.name;
      t.usbInterface = i;
      traceOf[i] = traces.size();
      // A serial interface belongs to the USB interface listed last before it, and just the first
      // such one counts. With USB, serial, serial, USB the second serial gets no trace and its
      // packets are passed over; so does a serial interface ahead of the first USB one.
      traces.push_back(std::move(t));
    } else if (info.linkType == capture::kLinkRtacSerial && !traces.empty() &&
               !traces.back().serialInterface) {
      traces.back().serialInterface = i;
      traces.back().serialName = info.name;
      // Capped before the cast, so that a 64-bit speed from the file cannot overflow the int.
      traces.back().baud = static_cast<int>(std::min<uint64_t>(info.speed, 4000000));
      traceOf[i] = traces.size() - 1;
    }
  }
  // URBs whose submit asked for the report descriptor.
  std::map<std::pair<size_t, uint64_t>, bool> descriptorUrbs;
  // transfer number -> its verdict comment and that packet's time
  std::map<uint64_t, std::pair<std::string, uint64_t>> comments;
  // Packets are taken in file order. The host actions keep that order, and the replay sends them
  // in it.
  for (const capture::PacketRecord &p : file.packets) {
    for (const std::string &c : p.comments) {
      // This runs before the interface lookup, so a comment counts even on a packet of an
      // interface without a trace. The number starts at character 9, just after "transfer ", and a
      // later comment with the same number replaces the earlier one.
      if (c.starts_with("transfer ")) {
        const uint64_t n = std::strtoull(c.c_str() + 9, nullptr, 10);
        comments[n] = {c, p.timeNs};
      }
    }
    const auto it = traceOf.find(p.interface);
    if (it == traceOf.end()) continue;
    PairTrace &t = traces[it->second];
    if (p.interface == t.usbInterface) {
      std::span<const uint8_t> data;
      const auto h = capture::DecodeUsbmon(p.data, &data);
      if (!h) continue;
      // Brings a report to the layout with the report ID in byte 0, which the replay passes to the
      // device. Without report IDs the wire 02 41 42 becomes 00 02 41 42; with them it stays as it
      // is. The choice rests on the descriptor seen so far in the capture, so reports ahead of it
      // get the trace's initial setting.
      auto windows = [&](std::span<const uint8_t> wire) {
        const size_t lead = t.usesReportIds ? 0 : 1;
        Bytes b(lead + wire.size(), 0);
        std::copy(wire.begin(), wire.end(), b.begin() + static_cast<std::ptrdiff_t>(lead));
        return b;
      };
      if (h->transfer == capture::Transfer::Control && h->type == capture::UrbType::Submit) {
        // A standard GET_DESCRIPTOR to the interface for type 0x22, the HID report descriptor. The
        // answer comes in the completion, which does not repeat the request, so the submit's URB
        // id is remembered to recognise it.
        if (h->setup[0] == 0x81 && h->setup[1] == 6 && h->setup[3] == 0x22)
          descriptorUrbs[{p.interface, h->id}] = true;
        // The HID class request SET_REPORT with report type 3, a feature report. Its data travels
        // with the submit, so the action is complete here.
        if (h->setup[0] == 0x21 && h->setup[1] == 9 && h->setup[3] == 3)
          t.host.push_back({p.timeNs, PairTrace::Action::Kind::Feature, windows(data)});
      } else if (h->transfer == capture::Transfer::Control &&
                 h->type == capture::UrbType::Complete &&
                 descriptorUrbs.count({p.interface, h->id}) != 0) {
        // This test has to stand before the one for the device descriptor, since both look at
        // control completions and the first match wins.
        t.reportDescriptor.assign(data.begin(), data.end());
        t.usesReportIds = DeclaresReportIds(t.reportDescriptor);
      } else if (h->transfer == capture::Transfer::Control &&
                 h->type == capture::UrbType::Complete && h->endpoint == 0x80 &&
                 data.size() == 18 && data[1] == 1) {
        // An 18-byte descriptor of type 1 is the device descriptor, with the vendor ID at byte 8
        // and the product ID at byte 10, low byte first: 09 12 reads as 0x1209.
        t.vendorId = static_cast<uint16_t>(data[8] | data[9] << 8);
        t.productId = static_cast<uint16_t>(data[10] | data[11] << 8);
      } else if (h->transfer == capture::Transfer::Interrupt &&
                 h->type == capture::UrbType::Submit && (h->endpoint & 0x80) == 0) {
        // On an OUT endpoint the data goes with the submit, on an IN endpoint with the completion,
        // so one packet of each URB is used and no data counts twice.
        t.host.push_back({p.timeNs, PairTrace::Action::Kind::Output, windows(data)});
      } else if (h->transfer == capture::Transfer::Interrupt &&
                 h->type == capture::UrbType::Complete && (h->endpoint & 0x80) != 0) {
        // Kept as it was on the wire, without the added ID byte, for the hid-recorder text and its
        // lengths. The data bytes below are taken from the padded copy.
        t.inputReports.emplace_back(p.timeNs, Bytes(data.begin(), data.end()));
        const Bytes report = windows(data);
        const size_t length = report.size();
        const size_t count = length > 1 ? report[1] : 0;
        // Byte 1 is the count and the data starts at byte 2. In a 9-byte report a count of 7 fits
        // (7 + 2 = 9), while 8 does not and is a bad report; 170 is beyond the length and is an
        // overflow notice. A count of 0 carries nothing and is not tallied.
        if (count >= 1 && count + 2 <= length) {
          for (size_t k = 0; k < count; ++k) {
            t.usbReceived.bytes.push_back(report[2 + k]);
            t.usbReceived.timesNs.push_back(p.timeNs);
          }
        } else if (count >= length && count == 170) {
          ++t.overflowNotices;
        } else if (count != 0) {
          ++t.badReports;
        }
      }
    } else {
      const auto rtac = capture::DecodeRtac(p.data);
      if (!rtac || rtac->data.empty()) continue;
      if (rtac->event == capture::RtacEvent::DataTxStart) {
        // Sent bytes join the same host list as the USB writes, which is what keeps the two sides'
        // order for the replay.
        t.host.push_back({p.timeNs, PairTrace::Action::Kind::SerialWrite,
                          Bytes(rtac->data.begin(), rtac->data.end())});
      } else if (rtac->event == capture::RtacEvent::DataRxStart) {
        // The bytes of one packet all get that packet's time, so the two vectors stay the same
        // length, one time per byte.
        for (uint8_t b : rtac->data) {
          t.serialReceived.bytes.push_back(b);
          t.serialReceived.timesNs.push_back(p.timeNs);
        }
      }
    }
  }
  for (const capture::CustomRecord &c : file.customs) {
    if (c.pen != capture::kPen) continue;
    const QJsonObject o =
        QJsonDocument::fromJson(QByteArray(reinterpret_cast<const char *>(c.data.data()),
                                           static_cast<qsizetype>(c.data.size())))
            .object();
    // Data that is not valid JSON gives an empty object, whose type is an empty string, so such a
    // record is dropped here too.
    if (o.value("type").toString() != "transfer") continue;
    const std::string pair = o.value("pair").toString().toStdString();
    for (PairTrace &t : traces) {
      if (t.pair != pair) continue;
      PairTrace::Transfer r;
      r.index = static_cast<uint64_t>(o.value("index").toInteger());
      // Any text but "usb-to-serial", a missing value included, counts as serial to USB.
      r.direction = o.value("direction").toString() == "usb-to-serial"
                        ? transfer::Direction::UsbToSerial
                        : transfer::Direction::SerialToUsb;
      r.verdict = o.value("verdict").toString().toStdString();
      // Raised to 0 first, because a negative number cast to size_t would become a huge size.
      r.size = static_cast<size_t>(std::max<qint64>(0, o.value("size").toInteger()));
      r.sent = static_cast<size_t>(std::max<qint64>(0, o.value("sent").toInteger()));
      r.received = static_cast<size_t>(std::max<qint64>(0, o.value("received").toInteger()));
      r.startedS = o.value("started_s").toDouble();
      if (o.contains("mismatch")) {
        const QJsonObject m = o.value("mismatch").toObject();
        r.mismatchOffset = static_cast<size_t>(std::max<qint64>(0, m.value("offset").toInteger()));
        r.mismatchReceived = static_cast<uint8_t>(m.value("received").toInt());
      }
      // Without a matching comment the verdict time is left as it was; MakePlan reads 0 as
      // unknown.
      if (const auto it = comments.find(r.index); it != comments.end()) {
        r.comment = it->second.first;
        r.verdictTimeNs = it->second.second;
      }
      t.transfers.push_back(std::move(r));
    }
  }
  for (PairTrace &t : traces) {
    // MakePlan deals the writes out to the transfers in this order. Transfers with equal start
    // times keep their order in the file.
    std::stable_sort(t.transfers.begin(), t.transfers.end(),
                     [](const auto &a, const auto &b) { return a.startedS < b.startedS; });
  }
  return traces;
}

std::string SummaryOf(const capture::File &file, const std::string &path) {
  std::string out = "Capture " + path;
  if (!file.userAppl.empty()) out += " (written by " + file.userAppl + ")";
  // Minimum and maximum are searched, so packets need not be in time order. With no packets the
  // two would be meaningless, hence the check before the span is printed.
  uint64_t first = UINT64_MAX, last = 0;
  for (const capture::PacketRecord &p : file.packets) {
    first = std::min(first, p.timeNs);
    last = std::max(last, p.timeNs);
  }
  out += ": " + std::to_string(file.packets.size()) + " packets";
  if (!file.packets.empty()) out += " over " + Seconds(last - first);
  out += "\n\nInterfaces:\n";
  std::vector<size_t> packets(file.interfaces.size(), 0);
  // Indexes by interface number, so a packet's interface has to be one of those the file lists.
  for (const capture::PacketRecord &p : file.packets) ++packets[p.interface];
  const std::vector<PairTrace> traces = TracesOf(file);
  for (size_t i = 0; i < file.interfaces.size(); ++i) {
    const capture::InterfaceInfo &info = file.interfaces[i];
    out += "  " + std::to_string(i) + "  " + info.name + ": ";
    if (info.linkType == capture::kLinkUsbLinuxMmapped) {
      out += "USB (usbmon header)";
      for (const PairTrace &t : traces) {
        if (t.usbInterface != i) continue;
        char ids[16];
        std::snprintf(ids, sizeof ids, "%04x:%04x", t.vendorId, t.productId);
        size_t features = 0, outputs = 0;
        for (const auto &a : t.host) {
          // Adds the comparison's result, 1 for a match and 0 otherwise.
          features += a.kind == PairTrace::Action::Kind::Feature;
          outputs += a.kind == PairTrace::Action::Kind::Output;
        }
        out += ", " + std::string(ids) + ", " + std::to_string(features) + " feature reports, " +
               std::to_string(outputs) + " output reports, " +
               std::to_string(t.inputReports.size()) + " input reports (" +
               std::to_string(t.usbReceived.bytes.size()) + " data bytes, " +
               std::to_string(t.overflowNotices) + " overflow notices, " +
               std::to_string(t.badReports) + " bad reports)";
      }
    } else if (info.linkType == capture::kLinkRtacSerial) {
      out += "serial (RTAC)";
      if (info.speed != 0) out += " at " + std::to_string(info.speed) + " baud";
      for (const PairTrace &t : traces) {
        if (t.serialInterface != i) continue;
        size_t written = 0;
        for (const auto &a : t.host)
          if (a.kind == PairTrace::Action::Kind::SerialWrite) written += a.bytes.size();
        out += ", " + std::to_string(written) + " bytes written, " +
               std::to_string(t.serialReceived.bytes.size()) + " read";
      }
    } else {
      out += "link type " + std::to_string(info.linkType);
    }
    out += ", " + std::to_string(packets[i]) + " packets\n";
  }
  size_t transfers = 0;
  // Being a map, it lists the verdicts in alphabetical order, so the same capture always gives the
  // same summary.
  std::map<std::string, size_t> verdicts;
  std::string lines;
  for (const PairTrace &t : traces) {
    for (const PairTrace::Transfer &r : t.transfers) {
      ++transfers;
      ++verdicts[r.verdict];
      lines += "  " +
               (r.comment.empty() ? "transfer " + std::to_string(r.index) + " " + r.verdict
                                  : r.comment) +
               "\n";
    }
  }
  out += "\nTransfers: " + std::to_string(transfers);
  std::string counts;
  for (const auto &[verdict, n] : verdicts)
    counts += (counts.empty() ? "" : ", ") + std::to_string(n) + " " + verdict;
  if (!counts.empty()) out += " (" + counts + ")";
  out += "\n" + lines;
  if (!file.error.empty()) out += "\nThe capture ends early: " + file.error + "\n";
  return out;
}

// Writes R (descriptor length and bytes), N (name), I (bus, vendor, product; bus 3 is USB) and one
// E line per input report. The bytes go out as captured, in hex without a prefix.
std::string HidRecorderText(const PairTrace &trace, const std::string &path) {
  std::string out =
      "# " + trace.pair + " from " + path + " (the input reports, as hid-recorder writes them)\n";
  std::string r = "R: " + std::to_string(trace.reportDescriptor.size());
  for (uint8_t b : trace.reportDescriptor) {
    r += ' ';
    r += Hex2(b);
  }
  out += r + "\n";
  out += "N: " + trace.pair + "\n";
  char ids[32];
  std::snprintf(ids, sizeof ids, "I: 3 %04x %04x\n", trace.vendorId, trace.productId);
  out += ids;
  // Times count from the first input report, not from the start of the capture. A report
  // 1250000000 ns after it becomes 1250000 us and prints as "E: 000001.250000". The first line is
  // always at zero.
  const uint64_t start = trace.inputReports.empty() ? 0 : trace.inputReports.front().first;
  for (const auto &[time, bytes] : trace.inputReports) {
    const uint64_t us = (time - start) / 1000;
    char head[64];
    std::snprintf(head, sizeof head, "E: %06llu.%06llu %zu",
                  static_cast<unsigned long long>(us / 1000000),
                  static_cast<unsigned long long>(us % 1000000), bytes.size());
    std::string line = head;
    for (uint8_t b : bytes) {
      line += ' ';
      line += Hex2(b);
    }
    out += line + "\n";
  }
  return out;
}

// Expects two words, the action and the file, which the argument parser must have made sure of.
// Any action but "summary" is handled as the export.
int RunCapture(const Options &o) {
  const std::string &path = o.words[1];
  const capture::File file = LoadCapture(path);
  // A damaged file is refused just when not even an interface could be read; otherwise the part
  // before the damage is used.
  if (file.interfaces.empty() && !file.error.empty()) return Problem(kExitUsage, file.error);
  if (o.words[0] == "summary") {
    Print(SummaryOf(file, path));
    // The summary is printed either way, but a capture that ends early gives the failed status, so
    // that a script notices.
    return file.error.empty() ? kExitPassed : kExitFailed;
  }
  const std::vector<PairTrace> traces = TracesOf(file);
  if (traces.empty()) return Problem(kExitUsage, path + " holds no bridge (no USB interface)");
  // Exports the first bridge of the capture; others in the same file are left out.
  Print(HidRecorderText(traces.front(), path));
  return kExitPassed;
}

// ---- replay ---------------------------------------------------------------------

namespace {

// Arms one fault in the bridge model. The replay calls it just before the chosen transfer starts,
// so that a fault on the next byte hits that transfer. Drop and corrupt need the direction; the
// other faults here do not.
void ApplyFault(sim::VirtualBridgeBackend &vb, const VirtualFault &fault,
                transfer::Direction direction) {
  const sim::Direction line = direction == transfer::Direction::SerialToUsb
                                  ? sim::Direction::SerialToUsb
                                  : sim::Direction::UsbToSerial;
  switch (fault.kind) {
    case VirtualFault::Kind::Drop:
      vb.Model().DropNextByte(line);
      break;
    case VirtualFault::Kind::Corrupt:
      vb.Model().CorruptNextByte(line);
      break;
    case VirtualFault::Kind::BadReport:
      vb.Model().SendBadReport(255);
      break;
    case VirtualFault::Kind::Overflow:
      vb.Model().SendOverflowNotice();
      break;
    case VirtualFault::Kind::Stall:
      vb.Model().StallUsb(std::chrono::milliseconds(fault.stallMs));
      break;
    // Unplugging and refused commands are faults of a test's run, not of
    // the traffic a capture replays.
    case VirtualFault::Kind::Unplug:
    case VirtualFault::Kind::UnplugBridge:
    case VirtualFault::Kind::RefuseCommands:
    case VirtualFault::Kind::None:
      break;
  }
}

// Offsets count from 0 and the text from 1: offset 4 with received 0x43 adds " at byte 5 (received
// 43)". The report compares two of these texts to decide whether a transfer differs, so the
// recorded and the replayed verdict must both be formatted here.
std::string VerdictText(const std::string &verdict, std::optional<size_t> offset,
                        std::optional<uint8_t> received) {
  if (!offset) return verdict;
  return verdict + " at byte " + std::to_string(*offset + 1) +
         (received ? " (received " + Hex2(*received) + ")" : std::string());
}

const char *VerdictOf(transfer::Outcome o) { return VerdictName(o); }

// The transfers of a trace with the host actions that sent them: each data
// action belongs to the transfer of its direction whose sent bytes it
// continues (the recorded `sent` counts cut the stream).
struct Plan {
  struct Item {
    // Points into the trace's list of transfers; adding to or sorting that list would leave it
    // dangling.
    const PairTrace::Transfer *recorded = nullptr;
    std::string data;        // what it sent
    size_t firstAction = 0;  // index into host
    // The number that --virtual-fault's transfer is compared with. It counts both directions
    // together.
    size_t number = 0;       // 1-based, in start order
    // Filled in when the engine finishes during the replay; still empty afterwards means the
    // transfer was not judged.
    std::optional<std::string> newVerdict;
    std::optional<size_t> newOffset;
    std::optional<uint8_t> newReceived;
  };
  std::vector<Item> items;
  std::vector<std::optional<size_t>> itemOfAction;  // the transfer an action starts
};

// Goes over the host actions once per direction and fills each transfer until its recorded count
// is reached. With sent counts 10 and 5 and writes of 7, 3 and 5 bytes, the third write finds 10
// of 10 taken and starts the second transfer. Writes left after the last transfer belong to none,
// but are still sent.
Plan MakePlan(const PairTrace &t) {
  Plan plan;
  plan.itemOfAction.assign(t.host.size(), std::nullopt);
  for (const transfer::Direction d :
       {transfer::Direction::SerialToUsb, transfer::Direction::UsbToSerial}) {
    const auto kind = d == transfer::Direction::SerialToUsb ? PairTrace::Action::Kind::SerialWrite
                                                            : PairTrace::Action::Kind::Output;
    std::vector<const PairTrace::Transfer *> mine;
    for (const PairTrace::Transfer &r : t.transfers)
      if (r.direction == d) mine.push_back(&r);
    size_t k = 0, taken = 0;
    std::optional<size_t> current;
    for (size_t a = 0; a < t.host.size() && k < mine.size(); ++a) {
      const PairTrace::Action &action = t.host[a];
      if (action.kind != kind) continue;
      std::string bytes;
      if (kind == PairTrace::Action::Kind::Output) {
        // Byte 1 holds the number of data bytes, at most 7, and they start at byte 2. A report
        // shorter than its count says yields no bytes.
        const size_t count = action.bytes.size() > 1 ? std::min<size_t>(action.bytes[1], 7) : 0;
        if (action.bytes.size() >= 2 + count)
          bytes.assign(action.bytes.begin() + 2,
                       action.bytes.begin() + 2 + static_cast<long>(count));
      } else {
        bytes.assign(action.bytes.begin(), action.bytes.end());
      }
      // A write just after a failed transfer's verdict was on its way when
      // the verdict came (its count of sent bytes leaves it out): it is that
      // transfer's, not the next one's start, for the runner starts the next
      // only after a quiet guard time of at least 100 ms.
      constexpr uint64_t kGuardNs = 100'000'000;
      // With the verdict at 2.000 s, a write at 2.050 s stays with the failed transfer and one at
      // 2.150 s may start the next. An unknown verdict time (0) rules nothing out as stray.
      const bool stray = current && mine[k]->verdict != "success" && mine[k]->verdictTimeNs != 0 &&
                         action.timeNs < mine[k]->verdictTimeNs + kGuardNs;
      // An empty report never moves on to the next transfer, since it is no sign that one began.
      if (current && taken >= mine[k]->sent && !bytes.empty() && !stray) {
        ++k;
        taken = 0;
        current.reset();
        if (k >= mine.size()) break;
      }
      if (!current) {
        current = plan.items.size();
        Plan::Item item;
        item.recorded = mine[k];
        item.firstAction = a;
        plan.items.push_back(item);
        // Marks the first action alone; the replay starts an engine there, and the transfer's
        // further writes simply follow.
        plan.itemOfAction[a] = *current;
      }
      plan.items[*current].data += bytes;
      taken += bytes.size();
    }
  }
  // Items were added one direction after the other, so they need numbering by their first write.
  // The items stay where they are and an index list is sorted instead, because itemOfAction holds
  // positions in plan.items.
  std::vector<size_t> order(plan.items.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    return plan.items[a].firstAction < plan.items[b].firstAction;
  });
  for (size_t i = 0; i < order.size(); ++i) plan.items[order[i]].number = i + 1;
  return plan;
}

int SpeedIndexOf(int baud) {
  // Starts at 1 because index 0 is the default speed, which is 9600 baud as well and would hide
  // the named entry. A baud that is not in the table falls back to 0.
  for (int i = 1; i < static_cast<int>(std::size(kSpeedBauds)); ++i)
    if (kSpeedBauds[i] == baud) return i;
  return 0;
}

}  // namespace

// Replays the first bridge of the capture with its serial port. Returns passed when every planned
// transfer got its recorded verdict, failed when one differs, and the usage or no-device status
// when the replay could not begin. The early returns after the device was opened have to close it
// again.
int RunReplay(const Options &o) {
  const std::string &path = o.words[0];
  const capture::File file = LoadCapture(path);
  if (!file.error.empty() && file.packets.empty()) return Problem(kExitUsage, file.error);
  if (!file.error.empty())
    std::fprintf(stderr, "%s: %s; replaying what came before\n", kProgram, file.error.c_str());
  const std::vector<PairTrace> traces = TracesOf(file);
  if (traces.empty() || !traces.front().serialInterface)
    return Problem(kExitUsage, path + " holds no bridge with a serial port after it to replay");
  const PairTrace &recorded = traces.front();
  Plan plan = MakePlan(recorded);

  Stations stations(o.virtualBridges == 0, o.virtualBridges, o.vendorId);
  if (!stations.Problem().empty()) return Problem(kExitNoDevice, stations.Problem());
  std::string why;
  Stations::Bridge bridge;
  HidDevicePtr device = stations.Open(o.virtualBridges > 0 ? "first" : o.bridge, &why, &bridge);
  if (!device) return Problem(kExitNoDevice, why);
  // Null for a real bridge, which is also what keeps faults from being applied to one.
  sim::VirtualBridgeBackend *vb = o.virtualBridges > 0 ? stations.Virtual(0) : nullptr;
  const std::string portName = bridge.isVirtual ? bridge.pcPort : o.port;
  if (portName.empty()) {
    stations.Close(device);
    return Problem(kExitUsage, "a real bridge needs --port (the PC's serial port wired to it)");
  }
  LineSettings line;
  line.speedIndex = SpeedIndexOf(recorded.baud);
  std::unique_ptr<TComPort> port = OpenPort(portName, line, &why);
  if (!port) {
    stations.Close(device);
    return Problem(kExitNoDevice, why);
  }
  // A capture without a speed is timed with the baud of the default speed.
  const int baud = recorded.baud > 0 ? recorded.baud : kSpeedBauds[line.speedIndex];

  // The replay is recorded like a run, to judge its device side the same way.
  capture::RecorderOptions ro;
  ro.userAppl = kVersionText;
  std::shared_ptr<capture::Recorder> recorder;
  if (o.captureFile.empty()) {
    // Without --capture the recording stays in memory.
    recorder = capture::Recorder::InMemory(ro);
  } else {
    recorder = capture::Recorder::Create(o.captureFile, ro, &why);
    if (!recorder) {
      stations.Close(device);
      return Problem(kExitUsage, why);
    }
  }
  // The bridge must be added before the serial port: TracesOf joins a serial interface to the USB
  // interface before it, so the other order would lose the pair.
  const int usbIf = recorder->AddBridge(recorded.pair, bridge.info.path, capture::FactsOf(*device),
                                        [device] { return device->DroppedInputReports(); });
  const int serialIf = recorder->AddSerialPort(portName, baud);
  // The taps go on before anything is written, so that the recording starts with the first report
  // and byte.
  device->SetReportTap(recorder->BridgeTap(usbIf));
  port->SetTap(recorder->PortTap(serialIf));

  Print("Replay of " + recorded.pair + " from " + path + " (" +
        std::to_string(recorded.transfers.size()) + " transfers, " +
        std::to_string(recorded.host.size()) + " writes) against " + bridge.label + " (" +
        bridge.info.path + " and " + portName + ")" +
        (o.asFastAsPossible ? ", as fast as possible" : ", at the recorded times") + "\n");

  // Judging engines: they send nothing (the capture's writes do), but take
  // what comes back as the run's engines did.
  transfer::HidDeviceEndpoint hidEndpoint(device);
  transfer::ComPortEndpoint portEndpoint(port.get());
  transfer::SerialToUsbEngine s2u;
  transfer::UsbToSerialEngine u2s;
  // Each engine gets the side it receives on: USB for serial to USB, the serial port for USB to
  // serial.
  s2u.SetHidEndpoint(&hidEndpoint);
  u2s.SetSerialEndpoint(&portEndpoint);
  QTimer s2uTicks, u2sTicks;
  transfer::TimerTickSource s2uSource(s2uTicks), u2sSource(u2sTicks);
  s2u.SetTickSource(&s2uSource);
  u2s.SetTickSource(&u2sSource);
  // The transfer each engine is judging now. Set right before the engine starts and cleared once
  // its verdict is stored.
  std::optional<size_t> s2uItem, u2sItem;
  // As fast as possible: when the next transfer of each direction may start.
  Clock::time_point s2uSettled{}, u2sSettled{};
  struct Judge {
    transfer::TransferEngine *engine;
    QTimer *timer;
    std::optional<size_t> *item;
    Clock::time_point *settled;
  };
  for (const Judge &j : {Judge{&s2u, &s2uTicks, &s2uItem, &s2uSettled},
                         Judge{&u2s, &u2sTicks, &u2sItem, &u2sSettled}}) {
    j.timer->setInterval(40);
    QObject::connect(j.timer, &QTimer::timeout, j.engine, &transfer::TransferEngine::Tick);
    transfer::TimeOutSettings t;
    t.minimumTicks = 1;
    // The engines' time-outs follow the recorded baud, as slower lines need longer for the same
    // bytes.
    t.pcBaud = t.bridgeBaud = baud;
    j.engine->SetTimeOut(t);
    QObject::connect(j.engine, &transfer::TransferEngine::Finished, j.engine,
                     [&plan, &recorder, usbIf, serialIf, item = j.item,
                      settled = j.settled](const transfer::TransferResult &r) {
                       // The runner's pause after a failed transfer.
                       if (r.outcome != transfer::Outcome::Success)
                         *settled = Clock::now() + std::chrono::milliseconds(250);
                       // With no transfer under way there is nowhere to store a verdict. The
                       // settling pause above applies all the same.
                       if (!*item) return;
                       Plan::Item &it = plan.items[**item];
                       it.newVerdict = VerdictOf(r.outcome);
                       if (r.mismatch) {
                         it.newOffset = r.mismatch->offset;
                         it.newReceived = r.mismatch->received;
                       }
                       // The replay's own capture carries its verdicts too.
                       const PairTrace::Transfer &rec = *it.recorded;
                       const bool toUsb = rec.direction == transfer::Direction::SerialToUsb;
                       // A verdict decided by received bytes names the interface they came in on,
                       // USB for serial to USB and serial otherwise; the other outcomes pass -1.
                       const bool judged = r.outcome == transfer::Outcome::Success ||
                                           r.outcome == transfer::Outcome::Mismatch ||
                                           r.outcome == transfer::Outcome::BadReport;
                       recorder->Verdict(
                           judged ? (toUsb ? usbIf : serialIf) : -1, serialIf,
                           "transfer " + std::to_string(rec.index) + " " +
                               DirectionName(rec.direction) + ": replayed " +
                               VerdictText(*it.newVerdict, it.newOffset, it.newReceived) +
                               ", recorded " +
                               VerdictText(rec.verdict, rec.mismatchOffset, rec.mismatchReceived),
                           "", r.outcome != transfer::Outcome::Success);
                       item->reset();
                     });
  }
  std::mutex reportsMu;
  std::vector<std::vector<uint8_t>> reports;
  // The read thread's connection must be open before the first write, or
  // the first reports are never seen (the system queues them per handle).
  auto readerReady = std::make_shared<std::atomic<bool>>(false);
  transfer::ReportSource source = transfer::DeviceReportSource(device);
  // The flag is raised on entering the first read, which the wait below takes as the sign that the
  // thread is listening. It is shared, so it lives as long as the wrapped function does.
  source.read = [read = std::move(source.read), readerReady](uint8_t *buffer, size_t size,
                                                             const std::atomic<bool> &stop) {
    readerReady->store(true);
    return read(buffer, size, stop);
  };
  THIDReadThread reader(
      std::move(source),
      [&](std::vector<uint8_t> report) {
        // Reports are just queued here, under the lock; the pump hands them to the engine on the
        // event loop's thread, where the engine also gets its ticks.
        std::lock_guard lock(reportsMu);
        reports.push_back(std::move(report));
      },
      false);
  reader.Start();
  // Waits at most five seconds, then goes on regardless. The short inner loops keep Qt's events
  // running in the meantime.
  for (const auto until = Clock::now() + std::chrono::seconds(5);
       !readerReady->load() && Clock::now() < until;) {
    QEventLoop wait;
    QTimer::singleShot(1, &wait, &QEventLoop::quit);
    wait.exec();
  }
  // Reads until the port is empty, or until the engine takes no more; what is left then stays in
  // the port for a later call. Both the port's event and the pump call it. A port error is printed
  // and ends this round, not the replay.
  auto takeSerial = [&] {
    char buffer[4096];
    try {
      while (u2s.TakesReceptions()) {
        const int n = port->Read(buffer, sizeof buffer);
        if (n <= 0) break;
        u2s.TakeSerialBytes({reinterpret_cast<const uint8_t *>(buffer), static_cast<size_t>(n)});
      }
    } catch (const EComPort &e) {
      std::fprintf(stderr, "%s: %s\n", kProgram, e.what());
    }
  };
  port->OnRxChar = [&](TComPort *, int) { takeSerial(); };

  QEventLoop loop;
  QTimer pump;
  pump.setInterval(1);
  // Qt's default coarse timers may be off by some percent; the writes need to go out close to
  // their recorded moment.
  pump.setTimerType(Qt::PreciseTimer);
  const Clock::time_point start = Clock::now();
  // The first host action is time zero for the replay, and all due times are measured from it,
  // whatever the capture's own clock says.
  const uint64_t base = recorded.host.empty() ? 0 : recorded.host.front().timeNs;
  const uint64_t recordedSpanNs = recorded.host.empty() ? 0 : recorded.host.back().timeNs - base;
  // A way out when a verdict never comes: a capture whose writes span 20 s is given up after 80 s.
  const Clock::time_point deadline =
      start + std::chrono::nanoseconds(recordedSpanNs) + std::chrono::seconds(60);
  Clock::time_point serialReady = start, usbReady = start, quietSince{};
  Clock::duration shift{};  // how much later than recorded the replay runs
  size_t next = 0;
  QObject::connect(&pump, &QTimer::timeout, &loop, [&] {
    const Clock::time_point now = Clock::now();
    {
      // What arrived is fed to the engines before any write is considered, because a verdict it
      // brings may be what the next transfer is waiting for. The swap keeps the lock short, so
      // that the read thread is hardly held up.
      std::vector<std::vector<uint8_t>> taken;
      {
        std::lock_guard lock(reportsMu);
        taken.swap(reports);
      }
      for (const auto &r : taken) s2u.TakeInputReport(r);
    }
    takeSerial();
    // Sends everything due in one go, strictly in recorded order. An action that has to wait
    // therefore holds back those behind it, in the other direction too.
    while (next < recorded.host.size()) {
      const PairTrace::Action &a = recorded.host[next];
      const bool serialSide = a.kind == PairTrace::Action::Kind::SerialWrite;
      // An action recorded 1.5 s after the first, with the replay 0.2 s late by now, is due 1.7 s
      // after the start.
      Clock::time_point due = start + shift + std::chrono::nanoseconds(a.timeNs - base);
      if (o.asFastAsPossible) {
        // Without the recorded times, the wire sets the pace: a write is due once the one before
        // it on its side has had time to go out. Feature reports do not wait.
        due = a.kind == PairTrace::Action::Kind::Feature ? now
              : serialSide                               ? serialReady
                                                         : usbReady;
      }
      // A transfer starts once the one before it in its direction has its
      // verdict and, after a failure, its stray bytes had time to pass, as
      // in the recorded run; at the recorded times, a start that has to wait
      // moves everything after it by as much.
      const auto item = plan.itemOfAction[next];
      if (item) {
        const bool toUsb =
            plan.items[*item].recorded->direction == transfer::Direction::SerialToUsb;
        if ((toUsb ? static_cast<transfer::TransferEngine &>(s2u) : u2s).Awaiting()) break;
        due = std::max(due, toUsb ? s2uSettled : u2sSettled);
      }
      if (due > now) break;
      // A start due at 3.000 s that had to wait for a verdict until 3.040 s adds 40 ms to the
      // shift, so the later writes keep their distance. Up to 2 ms is put down to the timer and
      // ignored.
      if (item && !o.asFastAsPossible && now - due > std::chrono::milliseconds(2)) {
        shift += now - due;
      }
      if (item) {
        Plan::Item &it = plan.items[*item];
        const bool serialToUsb = it.recorded->direction == transfer::Direction::SerialToUsb;
        if (vb && o.fault.kind != VirtualFault::Kind::None && it.number == o.fault.at)
          ApplyFault(*vb, o.fault, it.recorded->direction);
        transfer::TransferEngine &engine =
            serialToUsb ? static_cast<transfer::TransferEngine &>(s2u) : u2s;
        if (engine.Awaiting()) engine.Stop();
        (serialToUsb ? s2uItem : u2sItem) = *item;
        // The engine learns the bytes to expect before they are written below, so that it is
        // already waiting when the first one comes back.
        engine.Start(it.data);
      }
      // Ten bits per byte on the wire: start bit, eight data bits, stop bit. At 9600 baud a byte
      // takes about 1.04 ms, a full report of 7 about 7.3 ms.
      const double wireS = 10.0 / baud;
      try {
        switch (a.kind) {
          case PairTrace::Action::Kind::Feature:
            device->SetFeature(a.bytes.data(), a.bytes.size());
            break;
          case PairTrace::Action::Kind::Output:
            device->QueueReport(a.bytes.data(), a.bytes.size());
            // Counts on from the later of now and the previous end, so that queued reports add up
            // and an idle spell earns no credit.
            usbReady = std::max(usbReady, now) +
                       std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(
                           wireS * (a.bytes.size() > 1 ? std::min<int>(a.bytes[1], 7) : 0)));
            break;
          case PairTrace::Action::Kind::SerialWrite:
            port->Write(reinterpret_cast<const char *>(a.bytes.data()),
                        static_cast<int>(a.bytes.size()));
            serialReady = std::max(serialReady, now) +
                          std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(
                              wireS * static_cast<double>(a.bytes.size())));
            break;
        }
      } catch (const EComPort &e) {
        // The action is not tried again, as next moves on below; the transfer's verdict shows what
        // came of it.
        std::fprintf(stderr, "%s: %s\n", kProgram, e.what());
      }
      ++next;
    }
    // Done once every write went and no transfer awaits its verdict, and
    // the line stayed quiet a moment for late bytes.
    const bool busy = next < recorded.host.size() || s2u.Awaiting() || u2s.Awaiting();
    if (busy) {
      // The epoch value means not quiet, so any new activity starts the 300 ms afresh.
      quietSince = {};
    } else if (quietSince == Clock::time_point{}) {
      quietSince = now;
    } else if (now - quietSince > std::chrono::milliseconds(300)) {
      loop.quit();
    }
    if (now > deadline) loop.quit();
  });
  pump.start();
  loop.exec();
  pump.stop();
  for (transfer::TransferEngine *e : {static_cast<transfer::TransferEngine *>(&s2u),
                                      static_cast<transfer::TransferEngine *>(&u2s)})
    if (e->Awaiting()) e->Stop();
  // Stopped before the function's locals go away, since the thread's callback uses the queue and
  // its mutex. The port's callback and both taps are then taken off before the recorder is closed.
  reader.Stop();
  port->OnRxChar = nullptr;
  device->SetReportTap(nullptr);
  port->SetTap(nullptr);
  std::string problem = recorder->Close();
  // A recording that could not be completed is reported but does not change the exit status, which
  // speaks of the verdicts.
  if (!problem.empty()) std::fprintf(stderr, "%s: %s\n", kProgram, problem.c_str());

  // The replay's own device side, read back as the recorded one was.
  const capture::File replayedFile =
      o.captureFile.empty() ? capture::ReadFile(recorder->Contents()) : LoadCapture(o.captureFile);
  const std::vector<PairTrace> replayedTraces = TracesOf(replayedFile);
  PairTrace replayed;
  if (!replayedTraces.empty()) replayed = replayedTraces.front();
  port.reset();
  stations.Close(device);

  std::vector<const Plan::Item *> ordered;
  for (const Plan::Item &it : plan.items) ordered.push_back(&it);
  // Back in the order in which the transfers started; plan.items itself is still grouped by
  // direction.
  std::sort(ordered.begin(), ordered.end(),
            [](const Plan::Item *a, const Plan::Item *b) { return a->number < b->number; });
  size_t differ = 0;
  std::string out;
  const Plan::Item *firstDiffering = nullptr;
  for (const Plan::Item *it : ordered) {
    const PairTrace::Transfer &r = *it->recorded;
    const std::string was = VerdictText(r.verdict, r.mismatchOffset, r.mismatchReceived);
    // A transfer the replay never got to, or whose engine gave no verdict, reads "not judged" and
    // so counts as differing.
    const std::string now = it->newVerdict
                                ? VerdictText(*it->newVerdict, it->newOffset, it->newReceived)
                                : std::string("not judged");
    const bool same = was == now;
    if (!same && !firstDiffering) firstDiffering = it;
    differ += !same;
    out += "  transfer " + std::to_string(r.index) + " " + DirectionName(r.direction) +
           ": recorded " + was + ", replayed " + now + (same ? "" : "  DIFFERS") + "\n";
  }
  // Equal verdicts (with the offset and byte of a mismatch) mean equal
  // bytes up to each verdict; the first transfer whose verdict differs holds
  // the first byte where the runs part.
  if (const Plan::Item *it = firstDiffering) {
    const PairTrace::Transfer &r = *it->recorded;
    // A missing offset counts as the largest value, so the earlier mismatch wins: recorded 12 and
    // replayed 5 give 5, recorded 12 and replayed none give 12.
    const size_t offset =
        std::min(r.mismatchOffset.value_or(SIZE_MAX), it->newOffset.value_or(SIZE_MAX));
    // The side whose mismatch lies at this offset shows the byte it received, the other the byte
    // sent there. An offset past the end of the sent data reads "nothing".
    auto byteAt = [&](std::optional<size_t> at, std::optional<uint8_t> received) -> std::string {
      if (at && *at == offset && received) return Hex2(*received);
      if (offset < it->data.size()) return Hex2(static_cast<uint8_t>(it->data[offset]));
      return "nothing";
    };
    const bool toUsb = r.direction == transfer::Direction::SerialToUsb;
    // Measured from the first host action, like the replay's times. An unknown verdict time
    // becomes 0 instead of wrapping around below zero.
    const uint64_t when = r.verdictTimeNs >= base ? r.verdictTimeNs - base : 0;
    out += "First difference: transfer " + std::to_string(r.index) + " " +
           DirectionName(r.direction) + " on " +
           (toUsb ? "USB (" + recorded.pair : "serial (" + recorded.serialName) + ")";
    // Neither side has an offset when, for example, both verdicts are time-outs or successes in
    // name only; then there is no byte to point at and just the time is given.
    if (offset != SIZE_MAX) {
      out += ", received byte " + std::to_string(offset + 1) + " (verdict " + Seconds(when) +
             " into the capture): recorded " + byteAt(r.mismatchOffset, r.mismatchReceived) +
             ", replayed " + byteAt(it->newOffset, it->newReceived);
    } else {
      out += " (verdict " + Seconds(when) + " into the capture)";
    }
    out += "\n";
  } else {
    out +=
        "No difference: every transfer received what it received in the capture, up to its "
        "verdict\n";
  }
  // Counts the planned transfers, which are those with at least one write; the headline's number
  // comes from the capture and can be higher.
  out += "Replay: " + std::to_string(ordered.size()) + " transfers, " +
         std::to_string(ordered.size() - differ) + " verdicts as recorded, " +
         std::to_string(differ) + " differ\n";
  Print(out);
  return differ == 0 ? kExitPassed : kExitFailed;
}

}  // namespace cli
