#pragma once
// What a run of halvoric-cli found: one record per judged transfer, the
// statistics over them (verdicts, bytes, throughput against the nominal
// rate, latencies), and their forms for people (failure lines, summary,
// sweep matrix), JSON Lines and JUnit XML. Offsets are 0-based in JSON and
// "at byte N" (1-based) in text.
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <QJsonObject>

#include "cli/options.h"
#include "engine/engine.h"

namespace cli {

// One judged transfer.
struct TransferRecord {
  uint64_t index = 0;  // 1-based within the run
  std::string pair;    // the pair's label
  std::string cell;    // the sweep cell's label; empty for test
  transfer::Direction direction = transfer::Direction::SerialToUsb;
  transfer::Outcome outcome = transfer::Outcome::Success;
  int baud = 9600;  // the nominal speed
  size_t size = 0;  // bytes to send
  size_t sent = 0;
  size_t received = 0;
  size_t overflowNotices = 0;
  double startedS = 0;   // since the run began
  double elapsedMs = 0;  // send start to verdict
  std::optional<double> firstByteMs;
  std::optional<double> lastByteMs;
  std::optional<transfer::MismatchDetail> mismatch;
  std::vector<uint8_t> badReport;
  // CRC-32C of the bytes that left and of the bytes received.
  std::optional<uint32_t> sentCrc, receivedCrc;
};

// What a record is about, as name and value: the tool, the station, the
// bridge, the port, the line settings and the data. JSON puts them in a
// "run" object, JUnit in a testsuite's <properties>.
using Properties = std::vector<std::pair<std::string, std::string>>;

// A TransferRecord from the engine's result.
TransferRecord MakeRecord(const transfer::TransferResult &result, uint64_t index,
                          const std::string &pair, int baud, double startedS);

bool Passed(const TransferRecord &r);
// "success", "mismatch", "bad-report", "time-out", "stopped".
const char *VerdictName(transfer::Outcome outcome);
const char *DirectionName(transfer::Direction direction);

struct Spread {
  size_t n = 0;
  double min = 0, median = 0, p95 = 0, max = 0;
};
// Nearest-rank percentiles over the values.
Spread MakeSpread(std::vector<double> values);

struct DirectionStats {
  size_t transfers = 0;
  size_t bytesSent = 0;
  size_t bytesReceived = 0;
  double activeMs = 0;          // summed send start to verdict
  double nominalBytesPerS = 0;  // baud / 10 (of the last transfer; a sweep mixes speeds)
  bool mixedSpeeds = false;
  Spread firstByte, lastByte;
  double BytesPerS() const { return activeMs > 0 ? bytesReceived * 1000.0 / activeMs : 0; }
};

struct Stats {
  size_t transfers = 0;
  size_t byOutcome[5] = {0, 0, 0, 0, 0};  // indexed by transfer::Outcome
  size_t overflowNotices = 0;
  DirectionStats serialToUsb, usbToSerial;
  size_t Failed() const;  // mismatch, bad report, time-out
};

Stats Summarise(const std::vector<TransferRecord> &records);

// ---- text for people --------------------------------------------------------

// The line (and, for a mismatch, the hex rows) of a failed transfer.
std::string FailureText(const TransferRecord &r);
// Expected and received bytes around the first difference, side by side.
std::string MismatchRows(const transfer::MismatchDetail &m);
// The summary block; `title` heads it ("Summary", "Pair vbridge1").
std::string SummaryText(const std::string &title, const Stats &stats, double wallS);

// ---- sweep ------------------------------------------------------------------

struct SweepCell {
  LineSettings line;
  std::string label;  // DescribeLine
  Stats stats;
  std::string problem;  // set when the cell could not be set up
  double wallS = 0;     // set-up and transfers, as the clock on the wall saw them
  bool Passed() const { return problem.empty() && stats.transfers > 0 && stats.Failed() == 0; }
};

// Rows: speed; columns: the other three settings; each cell "pass 5748 B/s"
// or "FAIL 2/3".
std::string SweepMatrix(const std::vector<SweepCell> &cells);

// ---- machine forms -------------------------------------------------------------

// One JSON Lines object (no line end); `run` becomes its "run" object.
std::string TransferJson(const TransferRecord &r, const Properties &run = {});
std::string CellJson(const SweepCell &cell, const Properties &run = {});
std::string SummaryJson(const Stats &total, const std::vector<std::pair<std::string, Stats>> &pairs,
                        double wallS, int exitStatus, const std::string &interruptedBy,
                        const Properties &run = {});

// ---- device strings ------------------------------------------------------------

// Text from a device (serial number, product) made safe for a terminal:
// control characters, DEL and bytes that are not UTF-8 become \xNN, a
// backslash \\; valid UTF-8 otherwise stays as it is.
std::string SafeText(std::string_view text);
// Whether text is valid UTF-8 (no overlong forms, no surrogates).
bool IsUtf8(std::string_view text);
// Puts a device string into a JSON object under key; where it is not valid
// UTF-8 the raw bytes go beside it under key + "_hex".
void PutDeviceString(QJsonObject &object, const QString &key, const std::string &value);

struct JUnitCase {
  std::string suite;  // testsuite name
  std::string className;
  std::string name;
  double timeS = 0;
  bool skipped = false;
  std::string failureType;  // empty: passed
  std::string failureMessage;
  std::string failureText;
};
JUnitCase CaseOf(const TransferRecord &r);
JUnitCase CaseOf(const SweepCell &cell, const std::string &pair);
// A whole JUnit XML document: testsuites, one testsuite per distinct suite
// name (in first-seen order), their testcases.
// `properties`: per suite name, the testsuite's <properties>.
std::string JUnitXml(const std::vector<JUnitCase> &cases, const std::string &timestamp,
                     const std::string &hostname,
                     const std::map<std::string, Properties> &properties = {});

}  // namespace cli
