#pragma once
// Percentiles of an endless stream of values in fixed memory: a histogram of
// logarithmic buckets, each 2 % wide, so that a quantile read from the
// middle of its bucket is within 1 % of the exact one. Made for times in
// milliseconds: values from 0.001 to 10^8 (28 hours) keep that precision;
// smaller ones share the first bucket (read as the smallest value seen) and
// larger ones the last (read as the largest). The exact count, minimum and
// maximum are kept as well. No Qt inside.
#include <array>
#include <cstddef>
#include <cstdint>

namespace transfer {

class Histogram {
 public:
  static constexpr double kLowest = 1e-3;
  static constexpr double kHighest = 1e8;
  static constexpr double kGrowth = 1.02;  // bucket width: upper / lower bound
  // ln(kHighest / kLowest) / ln(kGrowth) rounded up, and a bucket at each end.
  static constexpr std::size_t kBuckets = 1282;

  // Adds a value (negative ones count as 0).
  void Add(double value);
  std::size_t Count() const { return count_; }
  double Min() const { return count_ ? min_ : 0; }
  double Max() const { return count_ ? max_ : 0; }
  // The nearest-rank p-quantile (0 < p <= 1: the value at rank ceil(p * n)),
  // within 1 % of the exact one; 0 while empty.
  double Quantile(double p) const;

 private:
  std::array<uint32_t, kBuckets> buckets_{};
  std::size_t count_ = 0;
  double min_ = 0, max_ = 0;
};

}  // namespace transfer
