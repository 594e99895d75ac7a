#pragma once
// The limits a card judges its measurements by: a default set stating what
// the bridge's protocol promises, and a JSON file that replaces the limit of
// any measurement it names:
//
//   {"limits": [{"measurement": "throughput_ratio", "unit": "%",
//                "minimum": 95, "maximum": 102, "marginal_minimum": 98}]}
//
// Every entry names a known measurement in its own unit; minimum, maximum,
// marginal_minimum and marginal_maximum are numbers, each optional, and an
// entry replaces the default limit of its measurement whole. Anything else
// (an unknown key or measurement, a unit that differs, bounds that cross) is
// an error naming the file, the entry and the key.
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "card/measurement.h"

namespace card {

struct LimitEntry {
  std::string name;
  std::string unit;
  Limit limit;
  std::string promise;  // what the default says, for the page
};

class LimitSet {
 public:
  // The defaults.
  LimitSet();
  // The limit of a measurement; an unknown name has none.
  Limit Of(const std::string &name) const;
  const LimitEntry *Find(const std::string &name) const;
  const std::vector<LimitEntry> &All() const { return entries_; }
  void Replace(const std::string &name, const Limit &limit);

 private:
  std::vector<LimitEntry> entries_;
};

// Applies the entries of `text` (a limits file's content, `file` its name
// for the messages) to *limits; false with *error and *limits unchanged.
bool ParseLimits(std::string_view text, const std::string &file, LimitSet *limits,
                 std::string *error);
// Reads and applies a limits file (at most 1 MiB).
bool LoadLimitsFile(const std::string &path, LimitSet *limits, std::string *error);

// Sets the measurement's limit from the set and judges it.
void Apply(const LimitSet &limits, Measurement &m);

}  // namespace card
