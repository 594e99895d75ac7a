#pragma once
// The report card's model: measurements with a unit and limits (a pass
// band with marginal bands inside it), numbered test descriptions (method,
// steps, expected and measured result, verdict) and the card whose outcome
// is the worst of its measurements. Plain data and rules, no I/O.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace card {

// In rising order of severity: the worst of several is the largest.
enum class Outcome { Pass, Marginal, Fail, Error };

// "PASS", "MARGINAL", "FAIL", "ERROR".
const char *OutcomeName(Outcome outcome);
Outcome Worst(Outcome a, Outcome b);

// A value passes inside [minimum, maximum]; inside that, below
// marginalMinimum or above marginalMaximum it is MARGINAL. Any bound may be
// absent; with none the measurement is only reported and passes.
struct Limit {
  std::optional<double> minimum;
  std::optional<double> maximum;
  std::optional<double> marginalMinimum;
  std::optional<double> marginalMaximum;
};

// "10 .. 20 (marginal below 12)" style text of a limit in its unit; "-"
// without bounds.
std::string LimitText(const Limit &limit, const std::string &unit);

struct Measurement {
  std::string name;       // the limit's key, e.g. "throughput_ratio"
  std::string qualifier;  // which case of it, e.g. "serial-to-usb 57600"
  std::string unit;
  Limit limit;
  // The value; none when it could not be measured (ERROR, with evidence).
  std::optional<double> value;
  // A measurement whose value is text (an identity string): PASS when it
  // equals expectedText, FAIL otherwise; no expectedText: reported only.
  std::optional<std::string> text;
  std::optional<std::string> expectedText;
  std::string evidence;  // what was seen, for a failure above all
  Outcome outcome = Outcome::Error;
};

// Judges a value against a limit.
Outcome Judge(double value, const Limit &limit);
// Sets m.outcome from its value or text and limit.
void Judge(Measurement &m);

// "12.5 ms", "PASS"-independent display of a measured value.
std::string ValueText(const Measurement &m);

// A plot of a test description, drawn by the page.
struct Plot {
  enum class Kind {
    Histogram,  // bins of a latency: labels are bin ranges, values counts
    Bars,       // one bar per label against reference lines
    Grid,       // rows x columns of outcomes
    Bound,      // a measured rate against its bound
  };
  Kind kind = Kind::Bars;
  std::string id;  // unique in the card, for the page's element ids
  std::string title;
  std::string unit;
  std::vector<std::string> labels;
  std::vector<double> values;
  // Bars: reference series (nominal, ceiling) per label.
  std::vector<std::pair<std::string, std::vector<double>>> references;
  // Grid: rows and columns, cells row-major.
  std::vector<std::string> rows, columns;
  std::vector<Outcome> cells;
  std::vector<std::string> cellTexts;  // what each cell says (default: its outcome)
};

struct TestDescription {
  int number = 0;
  std::string title;
  std::string method;
  std::vector<std::string> steps;
  std::string expected;
  std::string measured;  // a sentence of what came out
  std::vector<Measurement> measurements;
  std::vector<Plot> plots;
  std::vector<std::string> warnings;
  // Set when the description could not be run at all (no measurement).
  std::string error;
  // The worst of its measurements; ERROR when it has an error.
  Outcome Verdict() const;
};

struct Identity {
  std::string bridgePath;
  std::string vendorProduct;  // "1209:0B71"
  std::string manufacturer, product, serialNumber;
  std::string release;  // "1.00"
  std::string port;
  std::string station;  // host name
  std::string tool;     // "halvoric-cli 1.2.3"
  std::string date;     // ISO 8601, UTC
  std::string limitsFile;
  bool virtualBridge = false;
};

struct Card {
  Identity identity;
  std::vector<TestDescription> tds;
  bool cancelled = false;
  Outcome Verdict() const;
  size_t Count(Outcome outcome) const;  // measurements with that outcome
};

// Nearest-rank percentile (0 < p <= 100) of unsorted samples; 0 for none.
double Percentile(std::vector<double> samples, double p);

// A histogram of samples over `bins` equal bins from the smallest to the
// largest sample (a single bin when all are equal).
Plot Histogram(const std::string &id, const std::string &title, const std::string &unit,
               const std::vector<double> &samples, size_t bins = 10);

}  // namespace card
