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
#include "engine/histogram.h"
#include "engine/statistics.h"

namespace cli {

// One judged transfer, its verdict's names and the failed rule: the
// engine's vocabulary.
using transfer::MakeRecord;
using transfer::Passed;
using transfer::TransferRecord;

// What a record is about, as name and value: the tool, the station, the
// bridge, the port, the line settings and the data. JSON puts them in a
// "run" object, JUnit in a testsuite's <properties>.
using Properties = std::vector<std::pair<std::string, std::string>>;
// "success", "mismatch", "bad-report", "time-out", "stopped".
using transfer::VerdictName;
const char *DirectionName(transfer::Direction direction);

// The statistics of a run (verdicts, bytes, throughput, the spreads of the
// byte times): the engine's record of them.
using transfer::DirectionStats;
using transfer::Spread;
using transfer::Stats;

// Nearest-rank percentiles over the values.
Spread MakeSpread(std::vector<double> values);

// Stopped transfers count with their verdict and bytes, but not in the
// throughput or the latencies; a failed transfer counts at least the wire
// time of the bytes it received, so that it shows no rate above nominal.
Stats Summarise(const std::vector<TransferRecord> &records);

// Summarise one record at a time in fixed memory, over a run of any length:
// the latencies' percentiles come from histograms, within 1 %.
class StatsBuilder {
 public:
  void Add(const TransferRecord &r);
  Stats Result() const;

 private:
  Stats stats_;
  transfer::Histogram first_[2], last_[2];
};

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
