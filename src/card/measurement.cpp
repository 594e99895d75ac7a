/*
 * Turns measured values into outcomes and display text. Judge settles a single measurement from
 * its limit or expected text, and the Verdict methods carry the stored outcomes upwards with
 * Worst, from measurement to description to card. Judge therefore has to run before a verdict or a
 * count means anything. Percentile and Histogram work on raw samples and take no part in the
 * judging.
 */
#include "card/measurement.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace card {

const char *OutcomeName(Outcome outcome) {
  switch (outcome) {
    case Outcome::Pass:
      return "PASS";
    case Outcome::Marginal:
      return "MARGINAL";
    case Outcome::Fail:
      return "FAIL";
    case Outcome::Error:
      return "ERROR";
  }
  return "ERROR";
}

// Relies on the enumerators standing in rising order of severity.
Outcome Worst(Outcome a, Outcome b) { return static_cast<int>(a) >= static_cast<int>(b) ? a : b; }

namespace {

std::string Number(double v) {
  char buffer[64];
  if (std::fabs(v) >= 1e6 || (v != 0 && std::fabs(v) < 1e-3)) {
    std::snprintf(buffer, sizeof buffer, "%.3g", v);
  } else {
    std::snprintf(buffer, sizeof buffer, "%.6g", std::round(v * 1000) / 1000);
  }
  return buffer;
}

std::string WithUnit(double v, const std::string &unit) {
  return unit.empty() ? Number(v) : Number(v) + " " + unit;
}

}  // namespace

// Bounds of 95 and 102 with a marginal minimum of 98 in % read "95 .. 102 % (marginal below 98)".
std::string LimitText(const Limit &l, const std::string &unit) {
  std::string text;
  if (l.minimum && l.maximum) {
    text = Number(*l.minimum) + " .. " + WithUnit(*l.maximum, unit);
  } else if (l.minimum) {
    text = ">= " + WithUnit(*l.minimum, unit);
  } else if (l.maximum) {
    text = "<= " + WithUnit(*l.maximum, unit);
  }
  std::string marginal;
  if (l.marginalMinimum) marginal = "below " + Number(*l.marginalMinimum);
  if (l.marginalMaximum)
    marginal += (marginal.empty() ? "above " : ", above ") + Number(*l.marginalMaximum);
  if (!marginal.empty()) text += (text.empty() ? "" : " ") + ("(marginal " + marginal + ")");
  return text.empty() ? "-" : text;
}

Outcome Judge(double value, const Limit &l) {
  // NaN compares false with every bound and would otherwise come out as a pass.
  if (std::isnan(value)) return Outcome::Error;
  // The hard bounds come first because a failing value usually lies beyond the marginal bound too.
  // With minimum 95 and marginal minimum 98, 94 fails, 95 and 97 are marginal and 98 passes.
  if ((l.minimum && value < *l.minimum) || (l.maximum && value > *l.maximum)) return Outcome::Fail;
  if ((l.marginalMinimum && value < *l.marginalMinimum) ||
      (l.marginalMaximum && value > *l.marginalMaximum))
    return Outcome::Marginal;
  return Outcome::Pass;
}

// Text wins over a value when both are set.
void Judge(Measurement &m) {
  if (m.text) {
    m.outcome = !m.expectedText || *m.text == *m.expectedText ? Outcome::Pass : Outcome::Fail;
  } else if (m.value) {
    m.outcome = Judge(*m.value, m.limit);
  } else {
    m.outcome = Outcome::Error;
  }
}

std::string ValueText(const Measurement &m) {
  if (m.text) return *m.text;
  if (m.value) return WithUnit(*m.value, m.unit);
  return "not measured";
}

Outcome TestDescription::Verdict() const {
  // A description with neither an error nor a measurement passes.
  Outcome worst = error.empty() ? Outcome::Pass : Outcome::Error;
  for (const Measurement &m : measurements) worst = Worst(worst, m.outcome);
  return worst;
}

Outcome Card::Verdict() const {
  // A card without descriptions has shown nothing, so it counts as an error and not as a pass.
  Outcome worst = tds.empty() ? Outcome::Error : Outcome::Pass;
  for (const TestDescription &td : tds) worst = Worst(worst, td.Verdict());
  return worst;
}

size_t Card::Count(Outcome outcome) const {
  size_t n = 0;
  for (const TestDescription &td : tds) {
    for (const Measurement &m : td.measurements) n += m.outcome == outcome ? 1 : 0;
  }
  return n;
}

double Percentile(std::vector<double> samples, double p) {
  if (samples.empty()) return 0;
  std::sort(samples.begin(), samples.end());
  // For five samples and p = 50 the rank is ceil(2.5) = 3, so index 2, the middle one, is
  // returned.
  const double rank = std::ceil(p / 100.0 * static_cast<double>(samples.size()));
  const size_t index = rank < 1 ? 0 : static_cast<size_t>(rank) - 1;
  return samples[std::min(index, samples.size() - 1)];
}

Plot Histogram(const std::string &id, const std::string &title, const std::string &unit,
               const std::vector<double> &samples, size_t bins) {
  Plot plot;
  plot.kind = Plot::Kind::Histogram;
  plot.id = id;
  plot.title = title;
  plot.unit = unit;
  if (samples.empty()) return plot;
  const auto [lo, hi] = std::minmax_element(samples.begin(), samples.end());
  const double low = *lo, high = *hi;
  // Equal samples would give a width of zero, so they share one bin.
  if (high <= low || bins < 2) bins = 1;
  const double width = bins == 1 ? 1 : (high - low) / static_cast<double>(bins);
  plot.values.assign(bins, 0);
  for (double s : samples) {
    size_t b = bins == 1 ? 0 : static_cast<size_t>((s - low) / width);
    // The largest sample falls just past the end: from 10 to 20 in 5 bins the width is 2 and 20
    // gives index 5, which is put into bin 4.
    plot.values[std::min(b, bins - 1)] += 1;
  }
  for (size_t b = 0; b < bins; ++b) {
    const double from = low + width * static_cast<double>(b);
    char label[64];
    if (bins == 1) {
      std::snprintf(label, sizeof label, "%.1f", low);
    } else {
      std::snprintf(label, sizeof label, "%.1f-%.1f", from, from + width);
    }
    plot.labels.push_back(label);
  }
  return plot;
}

}  // namespace card
