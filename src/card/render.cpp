/*
 * Writes a finished card as an HTML page, as JSON, as JUnit XML and as plain text. The four
 * functions only read the card: they print the stored outcomes and ask Verdict for the summed
 * ones, so the measurements must have been judged before. HTML and XML are put together as
 * strings, with card text going through Esc where it is inserted, while Qt does the escaping for
 * JSON. The page is built from small helpers, one per plot kind and one for a measurement's table
 * row.
 */
#include "card/render.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace card {
namespace {

// Replaces the five characters that matter in element text and in quoted attributes, so one
// function serves both places in HTML and XML. It must be applied exactly once: a second pass
// would escape the ampersands that the first one wrote.
std::string Esc(const std::string &s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// Fixed notation without an exponent, used for coordinates and counts. With the default digit,
// 43.26 gives "43.3".
std::string Num(double v, int digits = 1) {
  char b[64];
  std::snprintf(b, sizeof b, "%.*f", digits, v);
  return b;
}

// Three significant digits, with an exponent where the size calls for one, as rates far below 1
// would show as 0.0 through Num.
std::string Sci(double v) {
  char b[64];
  std::snprintf(b, sizeof b, "%.3g", v);
  return b;
}

// The classes PASS, MARGINAL, FAIL and ERROR have to match the strings of OutcomeName, which Badge
// writes as class names. In print each section.td starts on a new page, and tables and figures are
// kept in one piece where possible.
const char *Css() {
  return R"(
:root{--pass:#1a7f37;--marginal:#b58100;--fail:#c62828;--error:#6a1b9a;--ink:#1f2328;--muted:#57606a;--rule:#d0d7de}
body{font:14px/1.45 system-ui,-apple-system,"Segoe UI",Roboto,"DejaVu Sans",sans-serif;color:var(--ink);margin:0 auto;max-width:1040px;padding:24px}
h1{font-size:24px;margin:0 0 4px}h2{font-size:19px;margin:0 0 8px;display:flex;gap:12px;align-items:center}
h3{font-size:14px;margin:14px 0 4px;color:var(--muted);text-transform:uppercase;letter-spacing:.04em}
table{border-collapse:collapse;width:100%;margin:6px 0 12px}th,td{border-bottom:1px solid var(--rule);padding:4px 8px;text-align:left;vertical-align:top}
th{background:#f6f8fa;font-weight:600}td.num{text-align:right;font-variant-numeric:tabular-nums}
.identity td:first-child{width:180px;color:var(--muted)}
.badge{display:inline-block;border-radius:4px;padding:1px 8px;color:#fff;font-weight:700;font-size:12px;letter-spacing:.03em}
.PASS{background:var(--pass)}.MARGINAL{background:var(--marginal)}.FAIL{background:var(--fail)}.ERROR{background:var(--error)}
.verdict{font-size:18px;padding:4px 14px}
section.td{border-top:3px solid var(--rule);padding-top:14px;margin-top:28px}
.warn{color:var(--marginal)}.err{color:var(--error);font-weight:600}.evidence{color:var(--muted);font-size:12px}
figure{margin:10px 0 18px}figcaption{font-weight:600;margin-bottom:4px}
figure[data-kind=histogram]{display:inline-block;vertical-align:top;margin-right:24px}
svg text{font:11px system-ui,"DejaVu Sans",sans-serif;fill:var(--ink)}
.legend span{display:inline-block;margin-right:14px;font-size:12px}.legend i{display:inline-block;width:12px;height:12px;margin-right:4px;vertical-align:-2px}
@media print{body{max-width:none;padding:0;font-size:11pt}section.td{break-before:page;border-top:none}
table,figure{break-inside:avoid}.badge{-webkit-print-color-adjust:exact;print-color-adjust:exact}}
)";
}

// Repeats the four outcome colours of the style sheet for use in SVG fill attributes. Change both
// together, or the grid cells will no longer match the badges.
const char *Colour(Outcome o) {
  switch (o) {
    case Outcome::Pass:
      return "#1a7f37";
    case Outcome::Marginal:
      return "#b58100";
    case Outcome::Fail:
      return "#c62828";
    case Outcome::Error:
      return "#6a1b9a";
  }
  return "#6a1b9a";
}

// The outcome's name serves as the class that colours the badge and as its visible text. extra
// adds another class, such as "verdict" for the larger badge in the page header.
std::string Badge(Outcome o, const char *extra = "") {
  return std::string("<span class=\"badge ") + OutcomeName(o) + " " + extra + "\">" +
         OutcomeName(o) + "</span>";
}

// Expects one label per value, which is how Histogram fills a plot. Without values only the axis
// and its captions are drawn.
std::string HistogramSvg(const Plot &p) {
  const int w = 470, h = 210, left = 30, bottom = 56, top = 14;
  // max_element of an empty range must not be dereferenced, hence the substitute of 1. n is kept
  // at 1 or more for the same case, because the bar width is divided by it.
  const double maxV = p.values.empty() ? 1 : *std::max_element(p.values.begin(), p.values.end());
  const size_t n = std::max<size_t>(1, p.values.size());
  // Ten bins share 470 - 30 - 10 = 430 pixels, so each gets 43.
  const double bw = static_cast<double>(w - left - 10) / static_cast<double>(n);
  std::string s = "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" + std::to_string(w) +
                  "\" height=\"" + std::to_string(h) + "\" role=\"img\" aria-label=\"" +
                  Esc(p.title) + "\">";
  s += "<line x1=\"" + std::to_string(left) + "\" y1=\"" + std::to_string(h - bottom) + "\" x2=\"" +
       std::to_string(w - 10) + "\" y2=\"" + std::to_string(h - bottom) + "\" stroke=\"#57606a\"/>";
  for (size_t i = 0; i < p.values.size(); ++i) {
    // The fullest bin takes the whole 210 - 56 - 14 = 140 pixels, and one with half its count
    // takes 70. SVG's y axis points down, so a bar starts at the base line minus its height.
    const double bh = maxV > 0 ? p.values[i] / maxV * (h - bottom - top) : 0;
    const double x = left + bw * static_cast<double>(i);
    // One pixel is left free on either side, which keeps neighbouring bars apart.
    s += "<rect class=\"bin\" x=\"" + Num(x + 1) + "\" y=\"" + Num(h - bottom - bh) +
         "\" width=\"" + Num(bw - 2) + "\" height=\"" + Num(bh) + "\" fill=\"#4472c4\"><title>" +
         Esc(p.labels[i]) + " " + Esc(p.unit) + ": " + Num(p.values[i], 0) + "</title></rect>";
    s += "<text x=\"" + Num(x + bw / 2) + "\" y=\"" + Num(h - bottom - bh - 2) +
         "\" text-anchor=\"middle\">" + Num(p.values[i], 0) + "</text>";
    // The labels are ranges and wider than a narrow bin, so they are turned by 35 degrees into the
    // 56 pixels kept free below the axis.
    s += "<text transform=\"translate(" + Num(x + bw / 2) + "," + std::to_string(h - bottom + 10) +
         ") rotate(35)\" font-size=\"10\">" + Esc(p.labels[i]) + "</text>";
  }
  s += "<text x=\"4\" y=\"" + std::to_string(top + 8) + "\">n</text>";
  s += "<text x=\"" + std::to_string(w - 4) + "\" y=\"" + std::to_string(h - bottom + 14) +
       "\" text-anchor=\"end\">" + Esc(p.unit) + "</text></svg>";
  return s;
}

// Draws one row per label. The values and each reference series need an entry for every label,
// since they are read with the label's index.
std::string BarsSvg(const Plot &p) {
  const int rowH = 26, left = 190, w = 820, right = 70;
  const int h = static_cast<int>(p.labels.size()) * rowH + 30;
  // Starting from 1 keeps the scale finite when the values are zero or absent. The references are
  // included so that a line beyond the longest bar still lies within the drawing.
  double maxV = 1;
  for (double v : p.values) maxV = std::max(maxV, v);
  for (const auto &ref : p.references)
    for (double v : ref.second) maxV = std::max(maxV, v);
  // The largest number spans 820 - 190 - 70 = 560 pixels. With a maximum of 11520, a value of 5760
  // gets a bar of 280 pixels. The 70 pixels on the right leave room for the figure printed after
  // the bar.
  const double scale = (w - left - right) / maxV;
  const char *refColours[] = {"#222", "#c62828", "#6a1b9a"};
  std::string s = "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" + std::to_string(w) +
                  "\" height=\"" + std::to_string(h) + "\" role=\"img\" aria-label=\"" +
                  Esc(p.title) + "\">";
  for (size_t i = 0; i < p.labels.size(); ++i) {
    const int y = static_cast<int>(i) * rowH + 4;
    s += "<text x=\"" + std::to_string(left - 6) + "\" y=\"" + std::to_string(y + 15) +
         "\" text-anchor=\"end\">" + Esc(p.labels[i]) + "</text>";
    s += "<rect class=\"bar\" x=\"" + std::to_string(left) + "\" y=\"" + std::to_string(y + 3) +
         "\" width=\"" + Num(p.values[i] * scale) + "\" height=\"16\" fill=\"#4472c4\"><title>" +
         Esc(p.labels[i]) + ": " + Num(p.values[i], 0) + " " + Esc(p.unit) + "</title></rect>";
    s += "<text x=\"" + Num(left + p.values[i] * scale + 4) + "\" y=\"" + std::to_string(y + 15) +
         "\">" + Num(p.values[i], 0) + "</text>";
    for (size_t r = 0; r < p.references.size(); ++r) {
      // Each reference is a vertical line across the row at its own value, on the same scale as
      // the bar, so a bar that ends left of the line stayed below that reference.
      const double v = p.references[r].second[i];
      // The first reference is solid and later ones are dashed. The colours repeat from the fourth
      // on.
      s += "<line class=\"ref\" x1=\"" + Num(left + v * scale) + "\" x2=\"" +
           Num(left + v * scale) + "\" y1=\"" + std::to_string(y) + "\" y2=\"" +
           std::to_string(y + 22) + "\" stroke=\"" + refColours[r % 3] +
           "\" stroke-width=\"2\" stroke-dasharray=\"" + (r == 0 ? "none" : "4 2") + "\"><title>" +
           Esc(p.references[r].first) + ": " + Num(v, 0) + "</title></line>";
    }
  }
  s += "<text x=\"" + std::to_string(w - 4) + "\" y=\"" + std::to_string(h - 4) +
       "\" text-anchor=\"end\">" + Esc(p.unit) + "</text></svg>";
  std::string legend =
      "<div class=\"legend\"><span><i style=\"background:#4472c4\"></i>measured</span>";
  // Picks the colours by the same index as the lines above, so the legend and the lines agree.
  for (size_t r = 0; r < p.references.size(); ++r)
    legend += std::string("<span><i style=\"background:") + refColours[r % 3] + "\"></i>" +
              Esc(p.references[r].first) + "</span>";
  return s + legend + "</div>";
}

// The drawing grows with the table: 3 columns and 4 rows give 90 + 3*170 + 4 = 604 by 24 + 4*28 +
// 4 = 140 pixels.
std::string GridSvg(const Plot &p) {
  const int cw = 170, ch = 28, left = 90, top = 24;
  const int w = left + cw * static_cast<int>(p.columns.size()) + 4;
  const int h = top + ch * static_cast<int>(p.rows.size()) + 4;
  std::string s = "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" + std::to_string(w) +
                  "\" height=\"" + std::to_string(h) + "\" role=\"img\" aria-label=\"" +
                  Esc(p.title) + "\">";
  for (size_t c = 0; c < p.columns.size(); ++c)
    s += "<text x=\"" + std::to_string(left + cw * static_cast<int>(c) + cw / 2) +
         "\" y=\"16\" text-anchor=\"middle\">" + Esc(p.columns[c]) + "</text>";
  for (size_t r = 0; r < p.rows.size(); ++r) {
    const int y = top + ch * static_cast<int>(r);
    s += "<text x=\"" + std::to_string(left - 6) + "\" y=\"" + std::to_string(y + 18) +
         "\" text-anchor=\"end\">" + Esc(p.rows[r]) + "</text>";
    for (size_t c = 0; c < p.columns.size(); ++c) {
      // Cells are stored row by row: with 3 columns, row 2 and column 1 (both counted from 0) are
      // cell 2*3 + 1 = 7.
      const size_t k = r * p.columns.size() + c;
      // A cell that the plot does not hold is drawn as ERROR, so a gap in the results stays
      // visible and is not taken for a pass.
      const Outcome o = k < p.cells.size() ? p.cells[k] : Outcome::Error;
      const int x = left + cw * static_cast<int>(c);
      s += "<rect class=\"cell\" data-outcome=\"" + std::string(OutcomeName(o)) + "\" x=\"" +
           std::to_string(x + 1) + "\" y=\"" + std::to_string(y + 1) + "\" width=\"" +
           std::to_string(cw - 2) + "\" height=\"" + std::to_string(ch - 2) + "\" fill=\"" +
           Colour(o) + "\"/>";
      // The text falls back to the outcome's name on its own, so a plot may give texts for some
      // cells, or for none.
      s += "<text x=\"" + std::to_string(x + cw / 2) + "\" y=\"" + std::to_string(y + 18) +
           "\" text-anchor=\"middle\" style=\"fill:#fff;font-weight:700\">" +
           Esc(k < p.cellTexts.size() ? p.cellTexts[k] : std::string(OutcomeName(o))) + "</text>";
    }
  }
  return s + "</svg>";
}

std::string BoundSvg(const Plot &p) {
  // A log scale from 1e-12 to 1: the rate (or its bound) as a bar.
  const int w = 620, h = 70, left = 20, right = 20;
  // Zero has no logarithm, so the value is held between 1e-12 and 1 before the scale is applied.
  // The clamped value is also the one printed: a rate of 0 reads as 1e-12. A plot without a value
  // is drawn as 1, the full bar.
  const double v = p.values.empty() ? 1 : std::clamp(p.values[0], 1e-12, 1.0);
  // Each decade takes a twelfth of the 580 pixels. For 1e-6 that is 20 + 6/12 * 580 = 310, the
  // middle of the scale.
  const double x = left + (12 + std::log10(v)) / 12.0 * (w - left - right);
  std::string s = "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" + std::to_string(w) +
                  "\" height=\"" + std::to_string(h) + "\" role=\"img\" aria-label=\"" +
                  Esc(p.title) + "\">";
  s += "<rect class=\"bound\" x=\"" + std::to_string(left) + "\" y=\"10\" width=\"" +
       Num(x - left) + "\" height=\"18\" fill=\"#4472c4\"><title>" +
       Esc(p.labels.empty() ? "" : p.labels[0]) + ": " + Sci(v) + "</title></rect>";
  // Marks every third decade, which puts the five ticks at 20, 165, 310, 455 and 600 pixels.
  for (int e = -12; e <= 0; e += 3) {
    const double tx = left + (12 + e) / 12.0 * (w - left - right);
    s += "<line x1=\"" + Num(tx) + "\" x2=\"" + Num(tx) +
         "\" y1=\"30\" y2=\"36\" stroke=\"#57606a\"/>";
    s += "<text x=\"" + Num(tx) + "\" y=\"50\" text-anchor=\"middle\">1e" + std::to_string(e) +
         "</text>";
  }
  s += "<text x=\"" + Num(x + 4) + "\" y=\"24\">" + Esc(p.labels.empty() ? "" : p.labels[0]) + " " +
       Sci(v) + "</text></svg>";
  return s;
}

// Wraps the drawing in a figure with its caption. The style sheet uses data-kind to set histograms
// side by side, so the name given here must match the selector there.
std::string PlotHtml(const Plot &p) {
  const char *kind = p.kind == Plot::Kind::Histogram ? "histogram"
                     : p.kind == Plot::Kind::Bars    ? "bars"
                     : p.kind == Plot::Kind::Grid    ? "grid"
                                                     : "bound";
  std::string s = "<figure class=\"plot\" id=\"" + Esc(p.id) + "\" data-kind=\"" + kind +
                  "\"><figcaption>" + Esc(p.title) + "</figcaption>";
  switch (p.kind) {
    case Plot::Kind::Histogram:
      s += HistogramSvg(p);
      break;
    case Plot::Kind::Bars:
      s += BarsSvg(p);
      break;
    case Plot::Kind::Grid:
      s += GridSvg(p);
      break;
    case Plot::Kind::Bound:
      s += BoundSvg(p);
      break;
  }
  return s + "</figure>";
}

// Serves both tables of the page. With withTd the row starts with the description's number;
// without it the row ends with the evidence. Both forms have seven cells, in the order of the
// headings that CardHtml writes, so a new column has to be added in both places.
std::string MeasurementRow(const TestDescription &td, const Measurement &m, bool withTd) {
  std::string s = "<tr class=\"measurement\" data-name=\"" + Esc(m.name) + "\" data-td=\"" +
                  std::to_string(td.number) + "\" data-outcome=\"" + OutcomeName(m.outcome) + "\">";
  if (withTd) s += "<td>TD" + std::to_string(td.number) + "</td>";
  // A text measurement has no numeric limit, so the limit column shows the expected text after an
  // equals sign, or "-" when the text is only reported.
  s += "<td>" + Esc(m.name) + "</td><td>" + Esc(m.qualifier) + "</td><td>" + Esc(m.unit) +
       "</td><td>" +
       Esc(m.text ? (m.expectedText ? "= " + *m.expectedText : "-") : LimitText(m.limit, m.unit)) +
       "</td><td class=\"num\">" + Esc(ValueText(m)) + "</td><td>" + Badge(m.outcome) + "</td>";
  if (!withTd) s += "<td class=\"evidence\">" + Esc(m.evidence) + "</td>";
  return s + "</tr>";
}

}  // namespace

// Builds the page from top to bottom: identity, summary, one section per description, and the
// limits. The limits come from the set passed in, not from the card, so it should be the set the
// card was judged by.
std::string CardHtml(const Card &card, const LimitSet &limits) {
  const Identity &id = card.identity;
  const Outcome verdict = card.Verdict();
  // The policy lets the page load nothing and run no scripts; only inline styles are allowed. The
  // style element and the style attributes in the plots depend on that exception, and an added
  // image or script would be blocked.
  std::string s =
      "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
      "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; style-src "
      "'unsafe-inline'\">"
      "<meta name=\"viewport\" content=\"width=device-width\">"
      "<title>Bridge report " +
      Esc(id.serialNumber) + " - " + OutcomeName(verdict) + "</title><style>" + Css() +
      "</style></head><body>\n";
  // Cancelling does not change the verdict, so it gets a note of its own beside the badge. Without
  // it a card cut short could read as a complete pass.
  s += "<header><h1>Bridge report card</h1><p>" + Esc(id.product) + " " +
       Badge(verdict, "verdict") +
       (card.cancelled ? " <span class=\"err\">cancelled: the plan did "
                         "not run to its end</span>"
                       : "") +
       "</p>";
  s += "<table class=\"identity\" id=\"identity\">";
  const std::pair<const char *, std::string> rows[] = {
      {"Bridge serial", id.serialNumber},
      {"Firmware release", id.release},
      {"VID:PID", id.vendorProduct},
      {"Manufacturer / product", id.manufacturer + " / " + id.product},
      {"Bridge", id.bridgePath + (id.virtualBridge ? " (virtual bridge)" : "")},
      {"Serial port", id.port},
      {"Station host", id.station},
      {"Tool version", id.tool},
      {"Date", id.date},
      {"Limits", id.limitsFile.empty() ? "the default set" : id.limitsFile}};
  // The keys are literals from the table above and go in as they are; the values come from the
  // card and are escaped.
  for (const auto &[k, v] : rows)
    s += "<tr><td>" + std::string(k) + "</td><td>" + Esc(v) + "</td></tr>";
  s += "</table></header>\n";

  // These figures count measurements, not descriptions. A description that could not run and has
  // no measurements adds nothing to "not measured", yet its verdict is ERROR and shows in the
  // table below.
  s += "<section id=\"summary\"><h2>Summary</h2><p>" + std::to_string(card.Count(Outcome::Pass)) +
       " passed, " + std::to_string(card.Count(Outcome::Marginal)) + " marginal, " +
       std::to_string(card.Count(Outcome::Fail)) + " failed, " +
       std::to_string(card.Count(Outcome::Error)) +
       " not measured.</p><table class=\"tds\"><tr><th>TD</th><th>Title</th><th>Measured</"
       "th><th>Verdict</th></tr>";
  for (const TestDescription &td : card.tds) {
    // The link's target is the id that the description's section gets further down, so the numbers
    // must be unique within a card.
    s += "<tr><td><a href=\"#td-" + std::to_string(td.number) + "\">TD" +
         std::to_string(td.number) + "</a></td><td>" + Esc(td.title) + "</td><td>" +
         Esc(td.measured) + "</td><td>" + Badge(td.Verdict()) + "</td></tr>";
  }
  s += "</table><table class=\"summary\"><tr><th>TD</th><th>Measurement</th><th>Case</"
       "th><th>Unit</th><th>Limit</th><th>Measured</th><th>Outcome</th></tr>";
  // One flat list across the descriptions, which is why the rows carry the number; the evidence is
  // left to the sections.
  for (const TestDescription &td : card.tds) {
    for (const Measurement &m : td.measurements) s += MeasurementRow(td, m, true);
  }
  s += "</table></section>\n";

  for (const TestDescription &td : card.tds) {
    s += "<section class=\"td\" id=\"td-" + std::to_string(td.number) + "\" data-verdict=\"" +
         OutcomeName(td.Verdict()) + "\"><h2>TD" + std::to_string(td.number) + ": " +
         Esc(td.title) + " " + Badge(td.Verdict()) + "</h2>";
    s += "<h3>Method</h3><p>" + Esc(td.method) + "</p><h3>Steps</h3><ol>";
    for (const std::string &step : td.steps) s += "<li>" + Esc(step) + "</li>";
    s += "</ol><h3>Expected</h3><p>" + Esc(td.expected) + "</p><h3>Measured</h3><p>" +
         Esc(td.measured) + "</p>";
    if (!td.error.empty()) s += "<p class=\"err\">Error: " + Esc(td.error) + "</p>";
    for (const std::string &w : td.warnings) s += "<p class=\"warn\">Warning: " + Esc(w) + "</p>";
    // A description that could not run may have no measurements; its error line then stands
    // without an empty table under it.
    if (!td.measurements.empty()) {
      s += "<table class=\"measurements\"><tr><th>Measurement</th><th>Case</th><th>Unit</"
           "th><th>Limit</th><th>Measured</th><th>Outcome</th><th>Evidence</th></tr>";
      for (const Measurement &m : td.measurements) s += MeasurementRow(td, m, false);
      s += "</table>";
    }
    for (const Plot &p : td.plots) s += PlotHtml(p);
    s += "</section>\n";
  }
  s +=
      "<section class=\"td\" id=\"limits\"><h2>Limits</h2><table><tr><th>Measurement</th><th>Unit</"
      "th><th>Limit</th><th>What it stands for</th></tr>";
  // Lists the whole set, including limits for which this card has no measurement.
  for (const LimitEntry &l : limits.All()) {
    s += "<tr><td>" + Esc(l.name) + "</td><td>" + Esc(l.unit) + "</td><td>" +
         Esc(LimitText(l.limit, l.unit)) + "</td><td>" + Esc(l.promise) + "</td></tr>";
  }
  s += "</table></section></body></html>\n";
  return s;
}

// Carries the identity, the verdicts and the measurements. Steps and plots are not written, so a
// reader who needs them has to use the page.
std::string CardJson(const Card &card) {
  // An absent bound or value becomes null, which keeps it apart from a real 0 and keeps the key in
  // place.
  const auto bound = [](const std::optional<double> &v) {
    return v ? QJsonValue(*v) : QJsonValue(QJsonValue::Null);
  };
  QJsonObject id;
  const Identity &i = card.identity;
  id["bridge"] = QString::fromStdString(i.bridgePath);
  id["vid_pid"] = QString::fromStdString(i.vendorProduct);
  id["manufacturer"] = QString::fromStdString(i.manufacturer);
  id["product"] = QString::fromStdString(i.product);
  id["serial_number"] = QString::fromStdString(i.serialNumber);
  id["release"] = QString::fromStdString(i.release);
  id["port"] = QString::fromStdString(i.port);
  id["station"] = QString::fromStdString(i.station);
  id["tool"] = QString::fromStdString(i.tool);
  id["date"] = QString::fromStdString(i.date);
  id["limits"] = QString::fromStdString(i.limitsFile);
  id["virtual"] = i.virtualBridge;
  QJsonArray tds;
  for (const TestDescription &td : card.tds) {
    QJsonObject t;
    t["number"] = td.number;
    t["title"] = QString::fromStdString(td.title);
    t["verdict"] = OutcomeName(td.Verdict());
    t["method"] = QString::fromStdString(td.method);
    t["expected"] = QString::fromStdString(td.expected);
    t["measured"] = QString::fromStdString(td.measured);
    // The error key appears only when there is an error, whereas warnings is written even as an
    // empty array.
    if (!td.error.empty()) t["error"] = QString::fromStdString(td.error);
    QJsonArray warnings;
    for (const std::string &w : td.warnings) warnings.append(QString::fromStdString(w));
    t["warnings"] = warnings;
    QJsonArray ms;
    for (const Measurement &m : td.measurements) {
      QJsonObject o;
      o["measurement"] = QString::fromStdString(m.name);
      o["case"] = QString::fromStdString(m.qualifier);
      o["unit"] = QString::fromStdString(m.unit);
      // The type of "value" tells the two kinds apart: text gives a string, with "expected" when
      // there is one, and no bounds. A number comes with all four bounds. For a limit of 95 to 102
      // with a marginal minimum of 98, marginal_maximum is null.
      if (m.text) {
        o["value"] = QString::fromStdString(*m.text);
        if (m.expectedText) o["expected"] = QString::fromStdString(*m.expectedText);
      } else {
        o["value"] = bound(m.value);
        o["minimum"] = bound(m.limit.minimum);
        o["maximum"] = bound(m.limit.maximum);
        o["marginal_minimum"] = bound(m.limit.marginalMinimum);
        o["marginal_maximum"] = bound(m.limit.marginalMaximum);
      }
      o["outcome"] = OutcomeName(m.outcome);
      if (!m.evidence.empty()) o["evidence"] = QString::fromStdString(m.evidence);
      ms.append(o);
    }
    t["measurements"] = ms;
    tds.append(t);
  }
  // QJsonObject keeps its keys sorted, so the output starts with "cancelled" whatever the order of
  // these lines.
  QJsonObject top;
  top["identity"] = id;
  top["outcome"] = OutcomeName(card.Verdict());
  top["cancelled"] = card.cancelled;
  top["tds"] = tds;
  return QJsonDocument(top).toJson(QJsonDocument::Indented).toStdString();
}

// Makes one test case per description. JUnit has no marginal result, so MARGINAL counts as passed
// here.
std::string CardJUnit(const Card &card) {
  size_t failures = 0, errors = 0;
  for (const TestDescription &td : card.tds) {
    // The totals are attributes of the opening element and have to be known before the first test
    // case is written. Error outranks failure, so a description with both is counted once, as an
    // error.
    failures += td.Verdict() == Outcome::Fail ? 1 : 0;
    errors += td.Verdict() == Outcome::Error ? 1 : 0;
  }
  std::string s = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<testsuites><testsuite name=\"" +
                  Esc("bridge report card " + card.identity.serialNumber) + "\" tests=\"" +
                  std::to_string(card.tds.size()) + "\" failures=\"" + std::to_string(failures) +
                  "\" errors=\"" + std::to_string(errors) + "\" timestamp=\"" +
                  Esc(card.identity.date) + "\" hostname=\"" + Esc(card.identity.station) + "\">\n";
  for (const TestDescription &td : card.tds) {
    s += "  <testcase classname=\"characterize\" name=\"" +
         Esc("TD" + std::to_string(td.number) + " " + td.title) + "\">";
    // Gathered as raw text and escaped once where it is inserted below.
    std::string detail;
    for (const Measurement &m : td.measurements) {
      // One line per measurement, whatever its outcome, so a failed case also shows what passed.
      detail += std::string(OutcomeName(m.outcome)) + " " + m.name +
                (m.qualifier.empty() ? "" : " (" + m.qualifier + ")") + ": " + ValueText(m) +
                ", limit " + (m.text ? m.expectedText.value_or("-") : LimitText(m.limit, m.unit)) +
                (m.evidence.empty() ? "" : "; " + m.evidence) + "\n";
    }
    for (const std::string &w : td.warnings) detail += "warning: " + w + "\n";
    const Outcome v = td.Verdict();
    if (v == Outcome::Fail) {
      s += "<failure message=\"" + Esc(td.measured) + "\">" + Esc(detail) + "</failure>";
    } else if (v == Outcome::Error) {
      // The description's own error explains most when it is set. Otherwise the error came from a
      // measurement, and the sentence about the result is used.
      s += "<error message=\"" + Esc(td.error.empty() ? td.measured : td.error) + "\">" +
           Esc(detail) + "</error>";
    } else {
      // Passing cases keep their details as output, which is where marginal measurements and
      // warnings can still be found.
      s += "<system-out>" + Esc(detail) + "</system-out>";
    }
    s += "</testcase>\n";
  }
  return s + "</testsuite></testsuites>\n";
}

// A short form for reading as plain text, so nothing is escaped. Each description gets a line with
// its verdict and result, followed by what needs attention.
std::string CardText(const Card &card) {
  std::string s;
  for (const TestDescription &td : card.tds) {
    s += "TD" + std::to_string(td.number) + " " + td.title + ": " + OutcomeName(td.Verdict()) +
         " - " + td.measured + "\n";
    for (const Measurement &m : td.measurements) {
      // Passed measurements are left out here; they appear only in the count on the last line.
      if (m.outcome == Outcome::Pass) continue;
      s += "  " + std::string(OutcomeName(m.outcome)) + " " + m.name +
           (m.qualifier.empty() ? "" : " (" + m.qualifier + ")") + ": " + ValueText(m) +
           ", limit " + (m.text ? m.expectedText.value_or("-") : LimitText(m.limit, m.unit)) +
           (m.evidence.empty() ? "" : "; " + m.evidence) + "\n";
    }
    if (!td.error.empty()) s += "  error: " + td.error + "\n";
    for (const std::string &w : td.warnings) s += "  warning: " + w + "\n";
  }
  // The closing line gives the card's verdict and the measurement counts, for example "Card:
  // MARGINAL (12 passed, 1 marginal, 0 failed, 0 not measured)". A cancelled card has ",
  // cancelled" added after the bracket.
  s += std::string("Card: ") + OutcomeName(card.Verdict()) + " (" +
       std::to_string(card.Count(Outcome::Pass)) + " passed, " +
       std::to_string(card.Count(Outcome::Marginal)) + " marginal, " +
       std::to_string(card.Count(Outcome::Fail)) + " failed, " +
       std::to_string(card.Count(Outcome::Error)) + " not measured)" +
       (card.cancelled ? ", cancelled" : "") + "\n";
  return s;
}

}  // namespace card
