/*
 * Holds a built-in table of limits per measurement, lets a JSON text override them, and puts the
 * matching limit on a measurement before it is judged. A LimitSet starts as a copy of the table;
 * ParseLimits changes bounds in it but cannot add a measurement, since a name the set lacks is an
 * error. LoadLimitsFile only bounds and reads the file, then hands its bytes to ParseLimits.
 * Overrides must be loaded before Apply runs, because Apply copies the limit into the measurement.
 */
#include "card/limits.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <cmath>
#include <optional>
#include <set>

namespace card {
namespace {

// 1 MiB, 1,048,576 bytes; a file of exactly this size is still accepted.
constexpr qint64 kMaxFileBytes = 1 << 20;

struct Default {
  const char *name;
  const char *unit;
  // An empty optional means no bound on that side, which differs from 0: commands_refused has
  // maximum 0 and no minimum at all.
  std::optional<double> minimum, maximum, marginalMinimum, marginalMaximum;
  const char *promise;
};

// Rows are filled by position: name, unit, minimum, maximum, marginal minimum, marginal maximum,
// promise. The name is the key that limits files and measurements are matched by, and the unit is
// the text a file has to repeat, so changing either makes existing files fail to load.
const Default kDefaults[] = {
    {"input_report_bytes",
     "bytes",
     3,
     170,
     {},
     {},
     "an input report holds a count and at least one data byte, and the overflow marker 170 "
     "lies above the data counts"},
    {"output_report_bytes",
     "bytes",
     9,
     {},
     {},
     {},
     "the host writes 9-byte output reports (report ID, count, 7 data bytes)"},
    {"feature_report_bytes",
     "bytes",
     3,
     {},
     {},
     {},
     "a command report carries report ID, command and argument"},
    {"commands_refused",
     "commands",
     {},
     0,
     {},
     {},
     "every speed, flow and buffer-limit command is accepted"},
    {"out_of_range_refused",
     "commands",
     {},
     {},
     {},
     {},
     "reported only: what the bridge does with command bytes it does not know"},
    {"throughput_ratio",
     "%",
     95,
     102,
     98,
     {},
     "bytes move at the line's speed: 10 bits per byte at the set baud rate"},
    {"throughput", "B/s", {}, {}, {}, {}, "reported only"},
    {"latency_first_p50", "ms", {}, 250, {}, 50, "the first byte arrives within a few frames"},
    {"latency_first_p95", "ms", {}, 250, {}, 50, "the first byte arrives within a few frames"},
    {"latency_last_p95",
     "ms",
     {},
     300,
     {},
     60,
     "the last byte of a report's worth arrives within its wire time and a few frames"},
    {"buffer_depth_difference", "bytes", -2, 2, 0, 0,
     "the bridge holds exactly its buffer limit before it loses bytes"},
    {"overflow_notices_per_overflow",
     "notices",
     1,
     1,
     {},
     {},
     "one overflow notice per overflow, no more"},
    {"flow_bytes_lost",
     "bytes",
     {},
     0,
     {},
     {},
     "with hardware flow control at both ends no byte is lost"},
    {"bit_errors", "bits", {}, 0, {}, {}, "the line carries every bit unchanged"},
    {"replug_first_transfer",
     "ms",
     {},
     5000,
     {},
     2000,
     "after a plug-in the bridge carries data again within seconds"},
    {"pc_error_counts",
     "errors",
     {},
     0,
     {},
     {},
     "the PC's port counts no framing, overrun, parity, break or buffer overrun error"},
    {"latency_timer",
     "ms",
     {},
     {},
     {},
     16,
     "reported: a USB-serial adapter's latency timer bounds the latency measured"},
};

// Words the end of a "must be ..., not ..." message. Undefined is what QJsonObject::value gives
// for an absent key, so a missing "measurement" reads as "not nothing".
std::string TypeName(const QJsonValue &v) {
  switch (v.type()) {
    case QJsonValue::Null:
      return "null";
    case QJsonValue::Bool:
      return "a boolean";
    case QJsonValue::Double:
      return "a number";
    case QJsonValue::String:
      return "a string";
    case QJsonValue::Array:
      return "an array";
    case QJsonValue::Object:
      return "an object";
    case QJsonValue::Undefined:
      break;
  }
  return "nothing";
}

}  // namespace

LimitSet::LimitSet() {
  for (const Default &d : kDefaults) {
    entries_.push_back(
        {d.name, d.unit, {d.minimum, d.maximum, d.marginalMinimum, d.marginalMaximum}, d.promise});
  }
}

// Exact, case-sensitive match. The pointer leads into this set's own entries, so it must not
// outlive the set; null means the name is unknown.
const LimitEntry *LimitSet::Find(const std::string &name) const {
  for (const LimitEntry &s : entries_) {
    if (s.name == name) return &s;
  }
  return nullptr;
}

// An unknown name yields a Limit without bounds, the same answer as for a known one that has none,
// such as throughput. Use Find to tell the two apart.
Limit LimitSet::Of(const std::string &name) const {
  const LimitEntry *s = Find(name);
  return s ? s->limit : Limit{};
}

// Overwrites the whole limit in place, so pointers from Find stay valid and see the new bounds. An
// unknown name changes nothing.
void LimitSet::Replace(const std::string &name, const Limit &limit) {
  for (LimitEntry &s : entries_) {
    if (s.name == name) s.limit = limit;
  }
}

// Returns false at the first problem, with *error naming the file and, within the array, the
// entry. *limits is written only once every entry has passed.
bool ParseLimits(std::string_view text, const std::string &file, LimitSet *limits,
                 std::string *error) {
  QJsonParseError parseError{};
  const QJsonDocument doc = QJsonDocument::fromJson(
      QByteArray(text.data(), static_cast<qsizetype>(text.size())), &parseError);
  if (parseError.error != QJsonParseError::NoError) {
    *error = file + ": not valid JSON at byte " + std::to_string(parseError.offset) + ": " +
             parseError.errorString().toStdString();
    return false;
  }
  if (!doc.isObject()) {
    *error = file + ": the top level must be an object with a \"limits\" array";
    return false;
  }
  const QJsonObject top = doc.object();
  // Checked before "limits" is looked up, so a misspelt key is reported by its own name and not as
  // a missing array.
  for (auto it = top.begin(); it != top.end(); ++it) {
    if (it.key() != "limits") {
      *error = file + ": unknown key \"" + it.key().toStdString() + "\" (only \"limits\")";
      return false;
    }
  }
  const QJsonValue list = top.value("limits");
  if (!list.isArray()) {
    *error = file + ": \"limits\" must be an array, not " + TypeName(list);
    return false;
  }
  // Work on a copy: if the third entry is bad, the first two must not have reached the caller's
  // set.
  LimitSet result = *limits;
  std::set<std::string> seen;
  const QJsonArray entries = list.toArray();
  for (qsizetype i = 0; i < entries.size(); ++i) {
    std::string where = file + ": limits[" + std::to_string(i) + "]";
    if (!entries[i].isObject()) {
      *error = where + " must be an object, not " + TypeName(entries[i]);
      return false;
    }
    const QJsonObject e = entries[i].toObject();
    const QJsonValue nameValue = e.value("measurement");
    if (!nameValue.isString()) {
      *error = where + ": \"measurement\" must be a string naming the measurement, not " +
               TypeName(nameValue);
      return false;
    }
    const std::string name = nameValue.toString().toStdString();
    where += " (\"" + name + "\")";
    const LimitEntry *known = result.Find(name);
    if (known == nullptr) {
      std::string names;
      for (const LimitEntry &s : result.All()) names += (names.empty() ? "" : ", ") + s.name;
      *error = where + ": unknown measurement; known are " + names;
      return false;
    }
    // Without this a second entry for the same name would silently replace the first.
    if (!seen.insert(name).second) {
      *error = where + ": the measurement is given twice";
      return false;
    }
    // Starts empty, not from the current limit, so bounds the entry leaves out are dropped. An
    // entry for throughput_ratio with only minimum 90 also removes the maximum 102 and the
    // marginal minimum 98.
    Limit limit;
    for (auto it = e.begin(); it != e.end(); ++it) {
      const std::string key = it.key().toStdString();
      const QJsonValue v = it.value();
      if (key == "measurement") continue;
      // The unit is compared as text and nothing is converted: a latency given in "s" is refused,
      // not scaled to ms.
      if (key == "unit") {
        if (!v.isString() || v.toString().toStdString() != known->unit) {
          *error = where + ": \"unit\" must be \"" + known->unit + "\", the measurement's unit" +
                   (v.isString() ? ", not \"" + v.toString().toStdString() + "\""
                                 : ", not " + TypeName(v));
          return false;
        }
        continue;
      }
      // Picks the field that the key sets; null marks a key that is none of the four bounds.
      std::optional<double> *bound = key == "minimum"            ? &limit.minimum
                                     : key == "maximum"          ? &limit.maximum
                                     : key == "marginal_minimum" ? &limit.marginalMinimum
                                     : key == "marginal_maximum" ? &limit.marginalMaximum
                                                                 : nullptr;
      if (bound == nullptr) {
        *error = where + ": unknown key \"" + key +
                 "\" (use unit, minimum, maximum, marginal_minimum, marginal_maximum)";
        return false;
      }
      if (!v.isDouble() || !std::isfinite(v.toDouble())) {
        *error = where + ": \"" + key + "\" must be a number, not " + TypeName(v);
        return false;
      }
      *bound = v.toDouble();
    }
    // The loop only checks a unit that is present, so its absence has to be caught here.
    if (!e.contains("unit")) {
      *error = where + ": \"unit\" is missing (the measurement's unit is \"" + known->unit + "\")";
      return false;
    }
    // Returns true, with *error set, when both bounds exist and the first is larger. Equal bounds
    // pass, as in the 1 to 1 of overflow_notices_per_overflow.
    const auto cross = [&](const char *a, const std::optional<double> &x, const char *b,
                           const std::optional<double> &y) {
      if (x && y && *x > *y) {
        *error = where + ": \"" + a + "\" " + std::to_string(*x) + " lies above \"" + b + "\" " +
                 std::to_string(*y);
        return true;
      }
      return false;
    };
    // Required order: minimum, marginal minimum, marginal maximum, maximum. All six pairs are
    // tested because any bound may be absent: with minimum 95, maximum 90 and no marginal bounds,
    // comparing neighbours alone would find nothing.
    if (cross("minimum", limit.minimum, "maximum", limit.maximum) ||
        cross("minimum", limit.minimum, "marginal_minimum", limit.marginalMinimum) ||
        cross("marginal_minimum", limit.marginalMinimum, "maximum", limit.maximum) ||
        cross("minimum", limit.minimum, "marginal_maximum", limit.marginalMaximum) ||
        cross("marginal_maximum", limit.marginalMaximum, "maximum", limit.maximum) ||
        cross("marginal_minimum", limit.marginalMinimum, "marginal_maximum",
              limit.marginalMaximum)) {
      return false;
    }
    result.Replace(name, limit);
  }
  *limits = std::move(result);
  return true;
}

bool LoadLimitsFile(const std::string &path, LimitSet *limits, std::string *error) {
  QFile f(QString::fromStdString(path));
  if (!f.open(QIODevice::ReadOnly)) {
    *error = "cannot read --limits " + path + ": " + f.errorString().toStdString();
    return false;
  }
  // Asks for one byte over the cap, so an oversized file shows itself by the extra byte without
  // being read whole.
  const QByteArray bytes = f.read(kMaxFileBytes + 1);
  if (bytes.size() > kMaxFileBytes) {
    *error = path + ": a limits file is at most 1 MiB";
    return false;
  }
  return ParseLimits(std::string_view(bytes.constData(), static_cast<size_t>(bytes.size())), path,
                     limits, error);
}

// A measurement that the set doesn't know keeps the limit and unit it came with and is still
// judged.
void Apply(const LimitSet &limits, Measurement &m) {
  if (const LimitEntry *s = limits.Find(m.name)) {
    m.limit = s->limit;
    // A unit already set by the measuring code wins over the table's.
    if (m.unit.empty()) m.unit = s->unit;
  }
  // Must come after the limit is copied in, so that the verdict rests on the set's bounds.
  Judge(m);
}

}  // namespace card
