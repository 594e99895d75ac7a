/*
 * Turns judged transfer records into totals, and the totals into text, JSON Lines and JUnit XML.
 * Records enter through Count, the one place where totals are added up, reached either from
 * Summarise over a whole list or from StatsBuilder one record at a time. Both yield the same
 * Stats, which the text and JSON writers then format without changing it. JUnit output goes in two
 * steps: CaseOf reduces a record or a sweep cell to a JUnitCase, and JUnitXml groups those cases
 * by suite name. Strings that may hold arbitrary bytes pass through SafeText or PutDeviceString on
 * the way into the XML properties and the JSON run object.
 */
#include "cli/results.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QString>
#include <QXmlStreamWriter>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>

#include "engine/crc32c.h"

namespace cli {
namespace {

using transfer::Direction;
using transfer::MismatchText;
using transfer::Outcome;
using transfer::ReceivedText;

// Upper-case pairs with single blanks between them, so bytes 0A FF give "0A FF" and empty input
// gives an empty string. The loop variable must stay unsigned: with a signed char, a byte above 7F
// would shift to a negative index into kDigits.
std::string Hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : bytes) {
    if (!out.empty()) out += ' ';
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

// snprintf bounds the write to the buffer, so a huge value is cut to 63 characters instead of
// overrunning it.
std::string Fixed(double v, int decimals) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
  return buf;
}

// The unit and the decimals follow the size: 3.456 gives "3.46 ms", 250 gives "250.0 ms" and 12500
// gives "12.50 s". The limits are tested before rounding, so 9.999 still takes the first branch
// and reads "10.00 ms".
std::string Duration(double ms) {
  if (ms < 10) return Fixed(ms, 2) + " ms";
  if (ms < 10000) return Fixed(ms, 1) + " ms";
  return Fixed(ms / 1000, 2) + " s";
}

size_t Index(Outcome o) { return static_cast<size_t>(o); }

using transfer::kOutcomes;

// Rounds to three decimals, and gives an explicit null for a missing value so that the key stays
// in the object.
QJsonValue Optional(const std::optional<double> &v) {
  return v ? QJsonValue(std::round(*v * 1000) / 1000) : QJsonValue(QJsonValue::Null);
}

// With no values only "count": 0 is written, because min, median and the rest would be default
// numbers that look like measurements. Readers have to check the count before they use the other
// keys.
QJsonObject SpreadJson(const Spread &s) {
  QJsonObject o;
  o["count"] = static_cast<qint64>(s.n);
  if (s.n == 0) return o;
  o["min_ms"] = std::round(s.min * 1000) / 1000;
  o["median_ms"] = std::round(s.median * 1000) / 1000;
  o["p95_ms"] = std::round(s.p95 * 1000) / 1000;
  o["max_ms"] = std::round(s.max * 1000) / 1000;
  return o;
}

QJsonObject DirectionJson(const DirectionStats &d) {
  QJsonObject o;
  o["transfers"] = static_cast<qint64>(d.transfers);
  o["bytes_sent"] = static_cast<qint64>(d.bytesSent);
  o["bytes_received"] = static_cast<qint64>(d.bytesReceived);
  o["bytes_per_s"] = std::round(d.BytesPerS() * 10) / 10;
  // The nominal rate kept in the stats is that of the last record counted, so it is a fair
  // reference only while all of them ran at one speed. Otherwise both keys are left out.
  if (d.nominalBytesPerS > 0 && !d.mixedSpeeds) {
    o["nominal_bytes_per_s"] = d.nominalBytesPerS;
    o["share_of_nominal"] = std::round(d.BytesPerS() / d.nominalBytesPerS * 10000) / 10000;
  }
  o["first_byte"] = SpreadJson(d.firstByte);
  o["last_byte"] = SpreadJson(d.lastByte);
  return o;
}

// The common body of a cell, a pair and the run's summary, so a key added here appears in all
// three. Verdicts with a zero count are written too, while a direction without transfers is left
// out.
QJsonObject StatsJson(const Stats &s) {
  QJsonObject o;
  o["transfers"] = static_cast<qint64>(s.transfers);
  QJsonObject verdicts;
  for (Outcome out : kOutcomes)
    verdicts[VerdictName(out)] = static_cast<qint64>(s.byOutcome[Index(out)]);
  o["verdicts"] = verdicts;
  o["failed"] = static_cast<qint64>(s.Failed());
  o["overflow_notices"] = static_cast<qint64>(s.overflowNotices);
  QJsonObject dirs;
  if (s.serialToUsb.transfers) dirs["serial-to-usb"] = DirectionJson(s.serialToUsb);
  if (s.usbToSerial.transfers) dirs["usb-to-serial"] = DirectionJson(s.usbToSerial);
  o["directions"] = dirs;
  return o;
}

// Goes through PutDeviceString because a property's value may not be valid UTF-8; such a value
// adds a second key ending in "_hex". A key that occurs twice in the list keeps its last value,
// since the JSON object holds one value per key.
QJsonObject RunJson(const Properties &run) {
  QJsonObject o;
  for (const auto &[key, value] : run) PutDeviceString(o, QString::fromStdString(key), value);
  return o;
}

// The digits are written to a buffer on this stack frame, so they are copied into a string before
// returning.
std::string CrcHex(uint32_t crc) {
  char text[9];
  return std::string(transfer::Crc32cHex(crc, text));
}

// The compact form has no line breaks, which JSON Lines needs: one object per line. The caller
// adds the line end.
std::string Compact(const QJsonObject &o) {
  return QJsonDocument(o).toJson(QJsonDocument::Compact).toStdString();
}

std::string DirectionLine(const char *name, const DirectionStats &d) {
  std::string line = "  " + std::string(name) + ": " + std::to_string(d.transfers) +
                     " transfers, " + std::to_string(d.bytesSent) + " bytes sent, " +
                     std::to_string(d.bytesReceived) + " received, " + Fixed(d.BytesPerS(), 1) +
                     " B/s";
  if (d.nominalBytesPerS > 0 && !d.mixedSpeeds) {
    line += " (" + Fixed(d.BytesPerS() / d.nominalBytesPerS, 3) + " of the nominal " +
            Fixed(d.nominalBytesPerS, 0) + " B/s)";
  }
  line += "\n";
  // An empty spread is reported as "none", so that its default zeros do not read as latencies of 0
  // ms.
  auto spread = [](const char *what, const Spread &s) {
    if (s.n == 0) return "    " + std::string(what) + ": none\n";
    return "    " + std::string(what) + ": min " + Duration(s.min) + ", median " +
           Duration(s.median) + ", p95 " + Duration(s.p95) + ", max " + Duration(s.max) + "\n";
  };
  line += spread("send start to first byte", d.firstByte);
  line += spread("send start to last byte", d.lastByte);
  return line;
}

}  // namespace

// The same spellings are written out as keys in StatsJson and as names in SummaryText; change them
// together.
const char *DirectionName(Direction direction) {
  return direction == Direction::SerialToUsb ? "serial-to-usb" : "usb-to-serial";
}

// Takes its argument by value because it sorts it; the caller's order is not touched. With 40, 10,
// 30, 20 the sorted list is 10, 20, 30, 40: the median has rank ceil(0.5 * 4) = 2 and is 20, p95
// has rank ceil(3.8) = 4 and is 40. The results are values from the list, never averages of two
// neighbours.
Spread MakeSpread(std::vector<double> values) {
  Spread s;
  s.n = values.size();
  if (values.empty()) return s;
  std::sort(values.begin(), values.end());
  auto rank = [&](double p) {
    // Ranks count from 1, hence the subtraction below. The clamp keeps the index inside the list
    // whatever rounding does to the product, and relies on the early return above for an empty
    // one.
    const size_t k = static_cast<size_t>(std::ceil(p * static_cast<double>(values.size())));
    return values[std::clamp<size_t>(k, 1, values.size()) - 1];
  };
  s.min = values.front();
  s.median = rank(0.5);
  s.p95 = rank(0.95);
  s.max = values.back();
  return s;
}

namespace {

// Counts one record into the totals; true when it has a time (not stopped),
// so that its latencies count too.
bool Count(Stats &s, const TransferRecord &r) {
  ++s.transfers;
  ++s.byOutcome[Index(r.outcome)];
  s.overflowNotices += r.overflowNotices;
  DirectionStats &d = r.direction == Direction::SerialToUsb ? s.serialToUsb : s.usbToSerial;
  ++d.transfers;
  d.bytesSent += r.sent;
  d.bytesReceived += r.received;
  const double nominal = transfer::NominalRate(r.baud);
  // The test for a rate above zero keeps the first record from counting as a change of speed. Once
  // set, the flag stays set, even if later records return to the earlier speed.
  if (d.nominalBytesPerS > 0 && d.nominalBytesPerS != nominal) d.mixedSpeeds = true;
  d.nominalBytesPerS = nominal;
  // A stopped transfer ended when its owner chose: no throughput, no latency.
  if (r.outcome == Outcome::Stopped) return false;
  // A failed transfer's bytes may come in a burst just before an early
  // verdict: it counts at least their wire time, so that no failure shows a
  // rate above the line's.
  double ms = r.elapsedMs;
  // For example 500 bytes at a nominal 1000 B/s need 500 ms on the wire. If the failure was judged
  // after 100 ms, 500 ms are counted and the rate comes out as 1000 B/s, not 5000. A passed
  // transfer keeps its measured time.
  if (!Passed(r) && nominal > 0) ms = std::max(ms, r.received * 1000.0 / nominal);
  d.activeMs += ms;
  // Kept apart from bytesReceived, which also holds the bytes of stopped transfers. This sum
  // covers exactly the records whose time went into activeMs, so the two belong together in a
  // rate.
  d.timedBytesReceived += r.received;
  return true;
}

// The histogram counterpart of MakeSpread; an empty histogram returns early with the count alone.
Spread SpreadOf(const transfer::Histogram &h) {
  Spread s;
  s.n = h.Count();
  if (s.n == 0) return s;
  s.min = h.Min();
  s.median = h.Quantile(0.5);
  s.p95 = h.Quantile(0.95);
  s.max = h.Max();
  return s;
}

}  // namespace

// Keeps every latency in memory until the end to get exact percentiles. In the arrays index 0 is
// serial to USB and 1 is USB to serial, as in StatsBuilder.
Stats Summarise(const std::vector<TransferRecord> &records) {
  Stats s;
  std::vector<double> first[2], last[2];
  for (const TransferRecord &r : records) {
    // Count has already added the record to the totals when it returns false; only the latencies
    // are skipped.
    if (!Count(s, r)) continue;
    const int k = r.direction == Direction::SerialToUsb ? 0 : 1;
    if (r.firstByteMs) first[k].push_back(*r.firstByteMs);
    if (r.lastByteMs) last[k].push_back(*r.lastByteMs);
  }
  s.serialToUsb.firstByte = MakeSpread(first[0]);
  s.serialToUsb.lastByte = MakeSpread(last[0]);
  s.usbToSerial.firstByte = MakeSpread(first[1]);
  s.usbToSerial.lastByte = MakeSpread(last[1]);
  return s;
}

// Uses the same Count as Summarise, so the two agree on totals and can differ only in the
// percentiles.
void StatsBuilder::Add(const TransferRecord &r) {
  if (!Count(stats_, r)) return;
  const int k = r.direction == Direction::SerialToUsb ? 0 : 1;
  if (r.firstByteMs) first_[k].Add(*r.firstByteMs);
  if (r.lastByteMs) last_[k].Add(*r.lastByteMs);
}

// Works on a copy and fills in the spreads there, so it can be called in the middle of a run and
// more records added afterwards.
Stats StatsBuilder::Result() const {
  Stats s = stats_;
  s.serialToUsb.firstByte = SpreadOf(first_[0]);
  s.serialToUsb.lastByte = SpreadOf(last_[0]);
  s.usbToSerial.firstByte = SpreadOf(first_[1]);
  s.usbToSerial.lastByte = SpreadOf(last_[1]);
  return s;
}

std::string MismatchRows(const transfer::MismatchDetail &m) {
  // Rows of 8 bytes from the context's start; the differing byte is marked
  // with ^^ under both columns. Row labels count from 1, as "at byte N" does.
  constexpr size_t kRow = 8;
  // The two contexts may differ in length, for instance when one side ended early, so the longer
  // one sets the number of rows.
  const size_t end = m.contextStart + std::max(m.expectedAround.size(), m.receivedAround.size());
  std::string out = "      byte   sent                       received\n";
  for (size_t row = m.contextStart; row < end; row += kRow) {
    // Each cell takes three characters, blank where that side has no byte, so a row is 24
    // characters wide per side and the right-hand column stays aligned.
    auto cells = [&](const std::string &bytes) {
      std::string text;
      for (size_t i = row; i < row + kRow; ++i) {
        const size_t at = i - m.contextStart;
        text += at < bytes.size() ? Hex(bytes.substr(at, 1)) + " " : "   ";
      }
      return text;
    };
    char label[32];
    std::snprintf(label, sizeof label, "  %8zu   ", row + 1);
    out += label + cells(m.expectedAround) + "   " + cells(m.receivedAround);
    while (!out.empty() && out.back() == ' ') out.pop_back();
    out += "\n";
    // The lower bound has to be tested too, since offset - row is unsigned and would wrap. With a
    // context starting at 16 and a difference at offset 19, the row is labelled 17 and the marks
    // start at column 3 * 3 = 9 of each side.
    if (m.offset >= row && m.offset < row + kRow) {
      std::string marks(3 * kRow, ' ');
      marks.replace(3 * (m.offset - row), 2, "^^");
      // The 13 blanks equal the label's width (2 + 8 + 3), and the three between the marks equal
      // the gap between the two sides. A change to the label format has to be repeated here.
      std::string line = std::string(13, ' ') + marks + "   " + marks;
      while (line.back() == ' ') line.pop_back();
      out += line + "\n";
    }
  }
  return out;
}

// Everything about the failure goes on the first line, and the hex rows follow only after its line
// end. CaseOf relies on this when it cuts the JUnit message at the first newline.
std::string FailureText(const TransferRecord &r) {
  std::string line =
      "FAIL #" + std::to_string(r.index) + " " + r.pair + " " + DirectionName(r.direction);
  if (!r.cell.empty()) line += " [" + r.cell + "]";
  line += ": ";
  switch (r.outcome) {
    case Outcome::Mismatch:
      if (r.mismatch) {
        line += "mismatch " + MismatchText(*r.mismatch, r.size, transfer::DetailForm::Runner) +
                " (" + std::to_string(r.received) + " bytes received)";
      } else {
        line += "mismatch (" + ReceivedText(r.received, r.size) + ")";
      }
      break;
    case Outcome::BadReport:
      // The count is byte 1 of the stored report, shown in decimal before the whole report in hex:
      // 04 3F reads "count 63" and then "04 3F". A report of one byte or none has no such byte,
      // hence the size test.
      line += "bad report (count " +
              (r.badReport.size() > 1 ? std::to_string(r.badReport[1]) : std::string("missing")) +
              "): " +
              Hex(std::string_view(reinterpret_cast<const char *>(r.badReport.data()),
                                   r.badReport.size())) +
              " (" + ReceivedText(r.received, r.size) + " before it)";
      break;
    case Outcome::TimeOut:
      line += "time-out after " + Duration(r.elapsedMs) + ": " + ReceivedText(r.received, r.size);
      // Mentioned only when sending was incomplete, which tells a stalled sender from bytes that
      // were sent but did not come back.
      if (r.sent < r.size) line += ", " + std::to_string(r.sent) + " sent";
      line += transfer::WhileConfiguringText(r.whileConfiguring);
      break;
    case Outcome::Stopped:
      line += "stopped: " + ReceivedText(r.received, r.size);
      break;
    case Outcome::Success:
      line += "success";
      break;
  }
  if (r.overflowNotices > 0) {
    line += "; " + std::to_string(r.overflowNotices) + " overflow notice" +
            (r.overflowNotices == 1 ? "" : "s");
  }
  line += "\n";
  if (r.outcome == Outcome::Mismatch && r.mismatch) line += MismatchRows(*r.mismatch);
  return line;
}

std::string SummaryText(const std::string &title, const Stats &s, double wallS) {
  std::string out = title + ": " + std::to_string(s.transfers) + " transfer" +
                    (s.transfers == 1 ? "" : "s") + " in " + Fixed(wallS, 1) + " s: ";
  bool first = true;
  for (Outcome o : kOutcomes) {
    // Stopped appears only when it happened, while the other verdicts are listed even at zero. The
    // separator therefore depends on what has been printed, not on the position in kOutcomes.
    if (o == Outcome::Stopped && s.byOutcome[Index(o)] == 0) continue;
    out += (first ? "" : ", ") + std::to_string(s.byOutcome[Index(o)]) + " " + VerdictName(o);
    first = false;
  }
  out += "; " + std::to_string(s.overflowNotices) + " overflow notice" +
         (s.overflowNotices == 1 ? "" : "s") + "\n";
  if (s.serialToUsb.transfers) out += DirectionLine("serial-to-usb", s.serialToUsb);
  if (s.usbToSerial.transfers) out += DirectionLine("usb-to-serial", s.usbToSerial);
  return out;
}

// Speeds and column texts are first collected in the order they are seen, then each position of
// the grid is looked up by scanning the cells. A combination that was not run shows "-", and if
// two cells share a position the later one is shown.
std::string SweepMatrix(const std::vector<SweepCell> &cells) {
  // Columns: every distinct (pc flow, bridge flow, limit) in first-seen order.
  std::vector<std::string> columns;
  std::vector<int> speeds;
  auto columnOf = [](const LineSettings &l) {
    return std::string("pc ") + PcFlowName(l.pcFlow) + ", bridge " + (l.bridgeFlow ? "on" : "off") +
           ", limit " + std::to_string(l.bufferLimit);
  };
  for (const SweepCell &c : cells) {
    const std::string col = columnOf(c.line);
    if (std::find(columns.begin(), columns.end(), col) == columns.end()) columns.push_back(col);
    if (std::find(speeds.begin(), speeds.end(), c.line.speedIndex) == speeds.end())
      speeds.push_back(c.line.speedIndex);
  }
  size_t width = 14;
  for (const std::string &c : columns) width = std::max(width, c.size());
  // Only ever lengthens: resizing to the larger of both sizes means a text wider than its column
  // is kept whole.
  auto pad = [](std::string s, size_t w) {
    s.resize(std::max(s.size(), w), ' ');
    return s;
  };
  std::string out = pad("speed", 9);
  for (const std::string &c : columns) out += "  " + pad(c, width);
  while (out.back() == ' ') out.pop_back();
  out += "\n";
  for (int speed : speeds) {
    // Index 0 reads "default" here, whereas CellJson writes the table's own name for it. Any other
    // index must be valid for kSpeedNames.
    std::string row = pad(speed == 0 ? "default" : kSpeedNames[speed], 9);
    for (const std::string &col : columns) {
      std::string text = "-";
      for (const SweepCell &c : cells) {
        if (c.line.speedIndex != speed || columnOf(c.line) != col) continue;
        // Tested first because Passed is also false for a cell with a problem, which would then
        // show as a failure count.
        if (!c.problem.empty()) {
          text = "ERROR";
        } else if (c.Passed()) {
          // Bytes and active times of both directions are summed before dividing, so this is an
          // average over transfer time: 5000 bytes in 1000 ms each way give 5000 B/s, not 10000.
          // The floor of 1 ms prevents a division by zero.
          const double rate =
              c.stats.serialToUsb.bytesReceived + c.stats.usbToSerial.bytesReceived == 0
                  ? 0
                  : (c.stats.serialToUsb.bytesReceived + c.stats.usbToSerial.bytesReceived) *
                        1000.0 /
                        std::max(1.0, c.stats.serialToUsb.activeMs + c.stats.usbToSerial.activeMs);
          text = "pass " + Fixed(rate, 0) + " B/s";
        } else {
          // A cell without any transfers also ends up here, since Passed asks for at least one.
          text =
              "FAIL " + std::to_string(c.stats.Failed()) + "/" + std::to_string(c.stats.transfers);
        }
      }
      row += "  " + pad(text, width);
    }
    while (row.back() == ' ') row.pop_back();
    out += row + "\n";
  }
  return out;
}

std::string TransferJson(const TransferRecord &r, const Properties &run) {
  // The order of the assignments does not show in the output, because QJsonObject keeps its keys
  // sorted. Missing latencies are written as null, but the cell, mismatch, checksum, run and bad
  // report keys are absent when there is nothing to say.
  QJsonObject o;
  o["type"] = "transfer";
  o["index"] = static_cast<qint64>(r.index);
  o["pair"] = QString::fromStdString(r.pair);
  if (!r.cell.empty()) o["cell"] = QString::fromStdString(r.cell);
  o["direction"] = DirectionName(r.direction);
  o["verdict"] = VerdictName(r.outcome);
  o["passed"] = Passed(r);
  o["baud"] = r.baud;
  o["size"] = static_cast<qint64>(r.size);
  o["sent"] = static_cast<qint64>(r.sent);
  o["received"] = static_cast<qint64>(r.received);
  if (r.whileConfiguring > 0)
    o["received_while_configuring"] = static_cast<qint64>(r.whileConfiguring);
  o["overflow_notices"] = static_cast<qint64>(r.overflowNotices);
  o["started_s"] = std::round(r.startedS * 1000) / 1000;
  o["elapsed_ms"] = std::round(r.elapsedMs * 1000) / 1000;
  o["first_byte_ms"] = Optional(r.firstByteMs);
  o["last_byte_ms"] = Optional(r.lastByteMs);
  if (r.mismatch) {
    const auto &m = *r.mismatch;
    QJsonObject mo;
    mo["offset"] = static_cast<qint64>(m.offset);
    mo["expected"] =
        m.expected ? QJsonValue(static_cast<int>(*m.expected)) : QJsonValue(QJsonValue::Null);
    mo["received"] = static_cast<int>(m.received);
    // The stream position of the first byte in both contexts. The differing byte is at index
    // offset - context_offset: with 19 and 16 it is the fourth byte of the hex text.
    mo["context_offset"] = static_cast<qint64>(m.contextStart);
    mo["expected_context"] = QString::fromStdString(Hex(m.expectedAround));
    mo["received_context"] = QString::fromStdString(Hex(m.receivedAround));
    o["mismatch"] = mo;
  }
  if (r.sentCrc) o["sent_crc32c"] = QString::fromStdString(CrcHex(*r.sentCrc));
  if (r.receivedCrc) o["received_crc32c"] = QString::fromStdString(CrcHex(*r.receivedCrc));
  if (!run.empty()) o["run"] = RunJson(run);
  if (!r.badReport.empty()) {
    o["bad_report"] = QString::fromStdString(Hex(
        std::string_view(reinterpret_cast<const char *>(r.badReport.data()), r.badReport.size())));
  }
  return Compact(o);
}

// The speed index is used unchecked in both tables, so it must be in range for each.
std::string CellJson(const SweepCell &cell, const Properties &run) {
  QJsonObject o;
  o["type"] = "cell";
  o["cell"] = QString::fromStdString(cell.label);
  o["speed"] = kSpeedNames[cell.line.speedIndex];
  o["baud"] = kSpeedBauds[cell.line.speedIndex];
  o["pc_flow"] = PcFlowName(cell.line.pcFlow);
  o["bridge_flow"] = cell.line.bridgeFlow ? "on" : "off";
  o["buffer_limit"] = cell.line.bufferLimit;
  o["passed"] = cell.Passed();
  if (!cell.problem.empty()) o["problem"] = QString::fromStdString(cell.problem);
  o["stats"] = StatsJson(cell.stats);
  o["wall_s"] = std::round(cell.wallS * 1000) / 1000;
  if (!run.empty()) o["run"] = RunJson(run);
  return Compact(o);
}

std::string SummaryJson(const Stats &total, const std::vector<std::pair<std::string, Stats>> &pairs,
                        double wallS, int exitStatus, const std::string &interruptedBy,
                        const Properties &run) {
  // Starting from the totals' object puts their keys at the top level, under the same names as in
  // each entry of "pairs".
  QJsonObject o = StatsJson(total);
  o["type"] = "summary";
  o["wall_s"] = std::round(wallS * 1000) / 1000;
  o["exit_status"] = exitStatus;
  o["interrupted_by"] = interruptedBy.empty() ? QJsonValue(QJsonValue::Null)
                                              : QJsonValue(QString::fromStdString(interruptedBy));
  QJsonArray list;
  for (const auto &[name, stats] : pairs) {
    QJsonObject p = StatsJson(stats);
    p["pair"] = QString::fromStdString(name);
    list.append(p);
  }
  o["pairs"] = list;
  if (!run.empty()) o["run"] = RunJson(run);
  return Compact(o);
}

JUnitCase CaseOf(const TransferRecord &r) {
  JUnitCase c;
  c.suite = r.pair;
  c.className = "halvoric." + r.pair + "." + DirectionName(r.direction);
  c.name = "transfer " + std::to_string(r.index) + " (" + std::to_string(r.size) + " bytes)";
  c.timeS = r.elapsedMs / 1000;
  // Stopped is handled before the test for success, so that it becomes a skipped case with no
  // failure type and is not counted as a failure.
  if (r.outcome == Outcome::Stopped) {
    c.skipped = true;
    c.failureMessage = "stopped before its verdict";
  } else if (!Passed(r)) {
    c.failureType = VerdictName(r.outcome);
    std::string text = FailureText(r);
    c.failureMessage = text.substr(0, text.find('\n'));
    c.failureText = text;
  }
  return c;
}

JUnitCase CaseOf(const SweepCell &cell, const std::string &pair) {
  JUnitCase c;
  // The prefix keeps sweep cells in a different suite from the transfers of the same pair.
  // Properties meant for them have to be filed under this full name.
  c.suite = "sweep " + pair;
  c.className = "halvoric.sweep." + pair;
  c.name = cell.label;
  c.timeS = cell.wallS;
  if (!cell.Passed()) {
    // "setup" marks a cell that never got to a valid run, "failed" one whose transfers did not
    // pass.
    c.failureType = cell.problem.empty() ? "failed" : "setup";
    c.failureMessage = cell.problem.empty()
                           ? std::to_string(cell.stats.Failed()) + " of " +
                                 std::to_string(cell.stats.transfers) + " transfers failed"
                           : cell.problem;
    c.failureText = SummaryText(cell.label, cell.stats, cell.wallS);
  }
  return c;
}

std::string JUnitXml(const std::vector<JUnitCase> &cases, const std::string &timestamp,
                     const std::string &hostname,
                     const std::map<std::string, Properties> &properties) {
  std::vector<std::string> suites;
  for (const JUnitCase &c : cases) {
    if (std::find(suites.begin(), suites.end(), c.suite) == suites.end()) suites.push_back(c.suite);
  }
  // Returns the number of matching cases together with the time of all cases in the suite; the
  // predicate does not limit the time. A null suite means the whole document.
  auto count = [&](const std::string *suite, auto pred) {
    size_t n = 0;
    double t = 0;
    for (const JUnitCase &c : cases) {
      if (suite && c.suite != *suite) continue;
      if (pred(c)) ++n;
      t += c.timeS;
    }
    return std::pair{n, t};
  };
  auto all = [](const JUnitCase &) { return true; };
  auto failed = [](const JUnitCase &c) { return !c.failureType.empty(); };
  auto skipped = [](const JUnitCase &c) { return c.skipped; };
  // QString::number ignores the user's locale, so the decimal separator is a point on any system.
  auto number = [](double v) { return QString::number(v, 'f', 3); };

  QString xml;
  QXmlStreamWriter w(&xml);
  w.setAutoFormatting(true);
  w.writeStartDocument();
  w.writeStartElement("testsuites");
  w.writeAttribute("name", "halvoric-cli");
  w.writeAttribute("tests", QString::number(count(nullptr, all).first));
  w.writeAttribute("failures", QString::number(count(nullptr, failed).first));
  w.writeAttribute("errors", "0");
  w.writeAttribute("time", number(count(nullptr, all).second));
  for (size_t i = 0; i < suites.size(); ++i) {
    const std::string &suite = suites[i];
    w.writeStartElement("testsuite");
    w.writeAttribute("name", QString::fromStdString(suite));
    w.writeAttribute("tests", QString::number(count(&suite, all).first));
    w.writeAttribute("failures", QString::number(count(&suite, failed).first));
    w.writeAttribute("errors", "0");
    w.writeAttribute("skipped", QString::number(count(&suite, skipped).first));
    w.writeAttribute("time", number(count(&suite, all).second));
    w.writeAttribute("timestamp", QString::fromStdString(timestamp));
    w.writeAttribute("hostname", QString::fromStdString(hostname));
    if (const auto p = properties.find(suite); p != properties.end() && !p->second.empty()) {
      w.writeStartElement("properties");
      for (const auto &[name, value] : p->second) {
        w.writeStartElement("property");
        w.writeAttribute("name", QString::fromStdString(name));
        // XML 1.0 cannot represent most control characters, even escaped, so a byte 01 in a value
        // is written as the text \x01.
        w.writeAttribute("value", QString::fromStdString(SafeText(value)));
        w.writeEndElement();
      }
      w.writeEndElement();
    }
    for (const JUnitCase &c : cases) {
      if (c.suite != suite) continue;
      w.writeStartElement("testcase");
      w.writeAttribute("classname", QString::fromStdString(c.className));
      w.writeAttribute("name", QString::fromStdString(c.name));
      w.writeAttribute("time", number(c.timeS));
      // A case gives at most one of the two elements. The counts above test the two fields
      // separately, so they match the elements only as long as no case is both skipped and failed,
      // which both CaseOf functions ensure.
      if (c.skipped) {
        w.writeStartElement("skipped");
        w.writeAttribute("message", QString::fromStdString(c.failureMessage));
        w.writeEndElement();
      } else if (!c.failureType.empty()) {
        w.writeStartElement("failure");
        w.writeAttribute("type", QString::fromStdString(c.failureType));
        w.writeAttribute("message", QString::fromStdString(c.failureMessage));
        w.writeCharacters(QString::fromStdString(c.failureText));
        w.writeEndElement();
      }
      w.writeEndElement();
    }
    w.writeEndElement();
  }
  w.writeEndElement();
  w.writeEndDocument();
  return xml.toStdString();
}

// Decodes one character per round: the lead byte gives the number n of continuation bytes, each of
// which adds six bits. E2 82 AC starts with 2, becomes 82 hex and then 20AC, a valid three-byte
// value. Lead bytes C0, C1 and F5 upwards are refused at once, as no valid sequence starts with
// them. Empty text is valid.
bool IsUtf8(std::string_view text) {
  size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    size_t n = 0;
    uint32_t cp = 0;
    if (c < 0x80) {
      ++i;
      continue;
    } else if (c >= 0xC2 && c <= 0xDF) {
      n = 1;
      cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      n = 2;
      cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      n = 3;
      cp = c & 0x07;
    } else {
      return false;
    }
    for (size_t k = 1; k <= n; ++k) {
      // A sequence cut off by the end of the text is invalid, and the test keeps the next read
      // inside the view.
      if (i + k >= text.size()) return false;
      const auto t = static_cast<unsigned char>(text[i + k]);
      if ((t & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (t & 0x3F);
    }
    // Refuses values that a shorter form could hold, surrogates, and anything above 10FFFF. ED A0
    // 80, for instance, decodes to D800 and fails here although its bytes are well formed.
    if ((n == 2 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) ||
        (n == 3 && (cp < 0x10000 || cp > 0x10FFFF)))
      return false;
    i += n + 1;
  }
  return true;
}

std::string SafeText(std::string_view text) {
  std::string out;
  auto escape = [&out](unsigned char b) {
    constexpr char kDigits[] = "0123456789abcdef";
    out += "\\x";
    out += kDigits[b >> 4];
    out += kDigits[b & 0xF];
  };
  size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    // Doubling the backslash keeps the result unambiguous: a literal \x41 in the input becomes
    // \\x41 and cannot be taken for an escaped byte.
    if (c == '\\') {
      out += "\\\\";
      ++i;
    } else if (c < 0x20 || c == 0x7F) {
      escape(c);
      ++i;
    } else if (c < 0x80) {
      out += static_cast<char>(c);
      ++i;
    } else {
      // The longest valid sequence from here, else one escaped byte.
      size_t n = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
      // substr shortens the view at the end of the text, so a truncated sequence shows up as a
      // size below n.
      const std::string_view seq = text.substr(i, n);
      // C1 controls (U+0080..U+009F) act on terminals too.
      const bool c1 = seq.size() == 2 && c == 0xC2 && static_cast<unsigned char>(seq[1]) < 0xA0;
      if (n > 1 && seq.size() == n && IsUtf8(seq) && !c1) {
        out += seq;
        i += n;
      } else {
        // Advancing by a single byte lets decoding resume at the next possible lead byte. E2 82 41
        // becomes \xe2\x82A, keeping the A. A C1 control such as C2 85 takes two rounds and
        // becomes \xc2\x85.
        escape(c);
        ++i;
      }
    }
  }
  return out;
}

// Valid text is stored unchanged, control characters included, because the JSON writer escapes
// those itself. Bytes 41 FF are not valid and give A\xff under the key and "41 FF" under the
// "_hex" key, from which the original can be restored.
void PutDeviceString(QJsonObject &object, const QString &key, const std::string &value) {
  if (IsUtf8(value)) {
    object[key] = QString::fromStdString(value);
    return;
  }
  object[key] = QString::fromStdString(SafeText(value));
  object[key + "_hex"] = QString::fromStdString(Hex(std::string_view(value.data(), value.size())));
}

}  // namespace cli
