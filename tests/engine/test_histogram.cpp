// The fixed-memory histogram's quantiles against the exact nearest-rank ones.
#include "engine/histogram.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

namespace transfer {
namespace {

double Exact(std::vector<double> values, double p) {
  std::sort(values.begin(), values.end());
  const auto k = static_cast<size_t>(std::ceil(p * static_cast<double>(values.size())));
  return values[std::clamp<size_t>(k, 1, values.size()) - 1];
}

// Times spread over many orders of magnitude, a narrow cluster (many values
// in few buckets), and a few values: every quantile within 1 %.
TEST(Histogram, QuantilesAreWithinOnePercentOfTheExactOnes) {
  std::mt19937_64 random(7);
  std::vector<std::vector<double>> streams(3);
  std::uniform_real_distribution<double> exponent(-2, 6);
  for (int i = 0; i < 200000; ++i) streams[0].push_back(std::pow(10.0, exponent(random)));
  std::normal_distribution<double> latency(8.3, 0.4);
  for (int i = 0; i < 200000; ++i) streams[1].push_back(std::max(0.01, latency(random)));
  streams[2] = {272.3, 275.1, 11.1, 8.33, 9000.5};
  for (const std::vector<double> &values : streams) {
    Histogram h;
    for (double v : values) h.Add(v);
    ASSERT_EQ(h.Count(), values.size());
    EXPECT_EQ(h.Min(), *std::min_element(values.begin(), values.end()));
    EXPECT_EQ(h.Max(), *std::max_element(values.begin(), values.end()));
    for (double p : {0.01, 0.25, 0.5, 0.9, 0.95, 0.99, 0.999, 1.0}) {
      const double exact = Exact(values, p);
      EXPECT_NEAR(h.Quantile(p), exact, exact * 0.01) << "p " << p << " of " << values.size();
    }
  }
}

TEST(Histogram, EndsOfTheRange) {
  Histogram empty;
  EXPECT_EQ(empty.Quantile(0.5), 0);
  EXPECT_EQ(empty.Min(), 0);
  Histogram h;  // below and above the range: read as the smallest / largest seen
  for (double v : {0.0005, 0.0004, 5e8, 7e8}) h.Add(v);
  EXPECT_EQ(h.Quantile(0.5), 0.0004);
  EXPECT_EQ(h.Quantile(0.75), 7e8);
  Histogram negative;
  negative.Add(-3);
  EXPECT_EQ(negative.Min(), 0);
}

}  // namespace
}  // namespace transfer
