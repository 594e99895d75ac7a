// The card's measurement model and its limits file.
#include <gtest/gtest.h>

#include <QTemporaryDir>

#include <fstream>

#include "card/limits.h"
#include "card/measurement.h"

namespace {

using card::Limit;
using card::Outcome;

TEST(CardModel, AValueIsJudgedByItsBoundsAndMarginalBands) {
  // The values are minimum, maximum, marginal minimum and marginal maximum. All four bounds are
  // inclusive: 95 is still marginal and 94.99 fails, 98 already passes and 97.9 does not. NaN
  // compares false with every bound, so it needs an outcome of its own or it could slip through as
  // a pass.
  const Limit band{95, 102, 98, 101};
  const struct {
    double value;
    Outcome outcome;
  } cases[] = {
      {94.99, Outcome::Fail},     {95, Outcome::Marginal},
      {97.9, Outcome::Marginal},  {98, Outcome::Pass},
      {100, Outcome::Pass},       {101, Outcome::Pass},
      {101.5, Outcome::Marginal}, {102, Outcome::Marginal},
      {102.01, Outcome::Fail},    {std::nan(""), Outcome::Error},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(card::Judge(c.value, band), c.outcome) << c.value;
  }
  // Without bounds there is nothing to miss, so even an extreme value passes.
  EXPECT_EQ(card::Judge(-1e9, Limit{}), Outcome::Pass);  // reported only
  // A band of one value: exactly it passes, around it is marginal.
  const Limit exact{-2, 2, 0, 0};
  EXPECT_EQ(card::Judge(0, exact), Outcome::Pass);
  EXPECT_EQ(card::Judge(1, exact), Outcome::Marginal);
  EXPECT_EQ(card::Judge(-3, exact), Outcome::Fail);
}

// The order from best to worst is PASS, MARGINAL, FAIL, ERROR. The steps below add one worse
// outcome at a time and expect the verdict to follow. An empty card is an error, so a run that
// measured nothing cannot look like a pass.
TEST(CardModel, TheCardsOutcomeIsItsWorstMeasurement) {
  card::Card c;
  EXPECT_EQ(c.Verdict(), Outcome::Error);  // nothing measured
  card::TestDescription a, b;
  card::Measurement pass, marginal, fail, missing;
  pass.outcome = Outcome::Pass;
  marginal.outcome = Outcome::Marginal;
  fail.outcome = Outcome::Fail;
  card::Judge(missing);  // no value: ERROR
  EXPECT_EQ(missing.outcome, Outcome::Error);
  a.measurements = {pass, marginal};
  // The card holds copies, so later changes have to go through c.tds and not through a or b.
  c.tds = {a};
  EXPECT_EQ(c.Verdict(), Outcome::Marginal);
  b.measurements = {pass, fail};
  c.tds.push_back(b);
  EXPECT_EQ(c.Verdict(), Outcome::Fail);
  // An error on the test description outranks its measurements, which by themselves would give
  // MARGINAL.
  c.tds[0].error = "could not run";
  EXPECT_EQ(c.tds[0].Verdict(), Outcome::Error);
  EXPECT_EQ(c.Verdict(), Outcome::Error);
  // Counting still includes the measurements of the description that has an error: one pass there
  // and one in the second.
  EXPECT_EQ(c.Count(Outcome::Pass), 2u);

  // A measurement with text is judged by comparing it with the expected text instead of by numeric
  // bounds.
  card::Measurement text;
  text.text = "FF00";
  text.expectedText = "FF80";
  card::Judge(text);
  EXPECT_EQ(text.outcome, Outcome::Fail);
}

TEST(CardModel, PercentilesAndHistogramsCoverEverySample) {
  // Out of order on purpose, as the functions have to sort for themselves. The percentile is a
  // real sample picked by rank: 50 % of 10 is rank 5 and gives 5, not 5.5, and 95 % is 9.5,
  // rounded up to rank 10.
  const std::vector<double> s = {5, 1, 4, 2, 3, 10, 9, 8, 7, 6};
  EXPECT_EQ(card::Percentile(s, 50), 5);
  EXPECT_EQ(card::Percentile(s, 95), 10);
  EXPECT_EQ(card::Percentile(s, 10), 1);
  // Three bins over 1 to 10 are 3 wide: 1 to 3, 4 to 6, and 7 to 10 with four samples.
  const card::Plot h = card::Histogram("h", "t", "ms", s, 3);
  ASSERT_EQ(h.values.size(), 3u);
  EXPECT_EQ(h.values[0] + h.values[1] + h.values[2], 10);
  EXPECT_EQ(h.values[2], 4);  // the largest sample falls in the last bin
  // Equal samples span no width, so they share a single bin instead of dividing by a range of
  // zero.
  EXPECT_EQ(card::Histogram("h", "t", "ms", {2, 2, 2}).values, std::vector<double>{3});
}

TEST(CardLimits, TheDefaultsStateTheProtocolsPromises) {
  const card::LimitSet set;
  // The bounds are optional, and an unset one equals no number, so these comparisons also show
  // that the bound exists.
  EXPECT_EQ(set.Of("buffer_depth_difference").minimum, -2);
  EXPECT_EQ(set.Of("overflow_notices_per_overflow").maximum, 1);
  EXPECT_EQ(set.Of("flow_bytes_lost").maximum, 0);
  EXPECT_EQ(set.Of("bit_errors").maximum, 0);
  for (const card::LimitEntry &s : set.All()) EXPECT_FALSE(s.promise.empty()) << s.name;
}

TEST(CardLimits, AnEntryReplacesItsMeasurementsLimitWhole) {
  card::LimitSet set;
  std::string error;
  ASSERT_TRUE(card::ParseLimits(
      R"({"limits": [{"measurement": "throughput_ratio", "unit": "%", "minimum": 90},
                     {"measurement": "bit_errors", "unit": "bits", "maximum": 5}]})",
      "l.json", &set, &error))
      << error;
  EXPECT_EQ(set.Of("throughput_ratio").minimum, 90);
  // Keys that the entry leaves out become unset and do not keep their default.
  EXPECT_FALSE(set.Of("throughput_ratio").maximum);  // the default's 102 is gone
  EXPECT_FALSE(set.Of("throughput_ratio").marginalMinimum);
  EXPECT_EQ(set.Of("bit_errors").maximum, 5);
  EXPECT_EQ(set.Of("flow_bytes_lost").maximum, 0);  // untouched
  card::Measurement m;
  m.name = "throughput_ratio";
  // 91 lies above the new minimum of 90. A marginal minimum left over from the default could make
  // it MARGINAL, so the pass also shows that the whole limit was replaced.
  m.value = 91;
  // Finds the limit by the measurement's name, then fills in the unit and the outcome.
  card::Apply(set, m);
  EXPECT_EQ(m.outcome, Outcome::Pass);
  EXPECT_EQ(m.unit, "%");
}

TEST(CardLimits, BadFilesAreRefusedNamingFileEntryAndKeyAndChangeNothing) {
  const struct {
    const char *text;
    const char *message;
  } cases[] = {
      {"{", "l.json: not valid JSON at byte"},
      {"[]", "l.json: the top level must be an object"},
      {R"({"limit": []})", "l.json: unknown key \"limit\""},
      {R"({"limits": {}})", "\"limits\" must be an array, not an object"},
      {R"({"limits": [1]})", "l.json: limits[0] must be an object, not a number"},
      {R"({"limits": [{"unit": "%"}]})", "limits[0]: \"measurement\" must be a string"},
      {R"({"limits": [{"measurement": "speed", "unit": "%"}]})",
       "limits[0] (\"speed\"): unknown measurement; known are input_report_bytes"},
      {R"({"limits": [{"measurement": "bit_errors", "unit": "bit", "maximum": 1}]})",
       "limits[0] (\"bit_errors\"): \"unit\" must be \"bits\", the measurement's unit, not "
       "\"bit\""},
      {R"({"limits": [{"measurement": "bit_errors", "maximum": 1}]})",
       "limits[0] (\"bit_errors\"): \"unit\" is missing"},
      {R"({"limits": [{"measurement": "bit_errors", "unit": "bits", "maximum": "1"}]})",
       "limits[0] (\"bit_errors\"): \"maximum\" must be a number, not a string"},
      {R"({"limits": [{"measurement": "bit_errors", "unit": "bits", "max": 1}]})",
       "limits[0] (\"bit_errors\"): unknown key \"max\""},
      {R"({"limits": [{"measurement": "throughput", "unit": "B/s", "minimum": 5, "maximum": 4}]})",
       "limits[0] (\"throughput\"): \"minimum\" 5.000000 lies above \"maximum\" 4.000000"},
      {R"({"limits": [{"measurement": "throughput", "unit": "B/s", "minimum": 5,
                       "marginal_minimum": 4}]})",
       "\"minimum\" 5.000000 lies above \"marginal_minimum\""},
      {R"({"limits": [{"measurement": "bit_errors", "unit": "bits"},
                      {"measurement": "bit_errors", "unit": "bits"}]})",
       "limits[1] (\"bit_errors\"): the measurement is given twice"},
  };
  for (const auto &c : cases) {
    // A fresh set for each case, so the check at the end of the loop starts from the defaults.
    card::LimitSet set;
    std::string error;
    EXPECT_FALSE(card::ParseLimits(c.text, "l.json", &set, &error)) << c.text;
    // Searches for a part of the message, because some cases leave out the file name or what
    // follows.
    EXPECT_NE(error.find(c.message), std::string::npos) << c.text << "\n" << error;
    // The last case shows why entries must not be applied one by one: its first entry is valid and
    // has no maximum, so applying it before the duplicate was found would remove this 0.
    EXPECT_EQ(set.Of("bit_errors").maximum, 0) << c.text;  // nothing applied
  }
}

TEST(CardLimits, AFileIsReadOrItsProblemNamed) {
  QTemporaryDir dir;
  const std::string path = dir.filePath("limits.json").toStdString();
  card::LimitSet set;
  std::string error;
  // The directory is new and the file not yet written, so this is the unreadable case.
  EXPECT_FALSE(card::LoadLimitsFile(path, &set, &error));
  EXPECT_NE(error.find("cannot read --limits " + path), std::string::npos) << error;
  // The stream is a temporary, closed and flushed at the end of this statement, so the load below
  // sees the whole text.
  std::ofstream(path) << R"({"limits": [{"measurement": "latency_timer", "unit": "ms",
                             "maximum": 2}]})";
  ASSERT_TRUE(card::LoadLimitsFile(path, &set, &error)) << error;
  EXPECT_EQ(set.Of("latency_timer").maximum, 2);
}

}  // namespace
