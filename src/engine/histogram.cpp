#include "engine/histogram.h"

#include <algorithm>
#include <cmath>

namespace transfer {

namespace {

const double kLogGrowth = std::log(Histogram::kGrowth);

// Bucket 0 holds values up to kLowest; bucket k (k >= 1) those in
// [kLowest * g^(k-1), kLowest * g^k); the last one everything above.
std::size_t BucketOf(double value) {
  if (!(value > Histogram::kLowest)) return 0;
  const double k = std::floor(std::log(value / Histogram::kLowest) / kLogGrowth) + 1;
  return static_cast<std::size_t>(std::min(k, static_cast<double>(Histogram::kBuckets - 1)));
}

}  // namespace

void Histogram::Add(double value) {
  value = std::max(0.0, value);
  const std::size_t k = BucketOf(value);
  // A bucket's count saturates rather than wrapping (4 billion values).
  if (buckets_[k] != UINT32_MAX) ++buckets_[k];
  min_ = count_ ? std::min(min_, value) : value;
  max_ = count_ ? std::max(max_, value) : value;
  ++count_;
}

double Histogram::Quantile(double p) const {
  if (count_ == 0) return 0;
  const double wanted = std::ceil(std::clamp(p, 0.0, 1.0) * static_cast<double>(count_));
  const uint64_t rank = std::clamp<uint64_t>(static_cast<uint64_t>(wanted), 1, count_);
  if (rank == 1) return min_;
  if (rank == count_) return max_;
  uint64_t seen = 0;
  for (std::size_t k = 0; k < kBuckets; ++k) {
    seen += buckets_[k];
    if (seen < rank) continue;
    if (k == 0) return min_;
    if (k == kBuckets - 1) return max_;
    // The middle of the bucket (geometrically): at most half a bucket's
    // width, under 1 %, from any value in it.
    const double middle = kLowest * std::exp((static_cast<double>(k) - 0.5) * kLogGrowth);
    return std::clamp(middle, min_, max_);
  }
  return max_;
}

}  // namespace transfer
