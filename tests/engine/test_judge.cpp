#include "engine/judge.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <string_view>

namespace transfer {
namespace {

std::span<const uint8_t> Bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t *>(s.data()), s.size()};
}

Verdict NaiveVerdict(const std::string &sent, const std::string &received) {
  if (received == sent) return Verdict::Equal;
  return sent.find(received) != std::string::npos ? Verdict::Inside : Verdict::Mismatch;
}

TEST(TransferJudge, ReceivedRunInsideThenLeavingIt) {
  TransferJudge judge;
  judge.Start("ABCABC");
  EXPECT_EQ(judge.CurrentVerdict(), Verdict::Inside);
  EXPECT_EQ(judge.Append(Bytes("CAB")), Verdict::Inside);
  EXPECT_EQ(judge.Append(Bytes("D")), Verdict::Mismatch);
  // Final, and the bytes are still collected.
  EXPECT_EQ(judge.Append(Bytes("ABC")), Verdict::Mismatch);
  EXPECT_EQ(judge.Received(), "CABDABC");
}

TEST(TransferJudge, MoreReceivedThanSent) {
  TransferJudge judge;
  judge.Start("AB");
  EXPECT_EQ(judge.Append(Bytes("ABA")), Verdict::Mismatch);

  judge.Start("AB");
  EXPECT_EQ(judge.Append(Bytes("AB")), Verdict::Equal);
  EXPECT_EQ(judge.Append(Bytes("A")), Verdict::Mismatch);
}

TEST(TransferJudge, SuccessInTwoReports) {
  TransferJudge judge;
  judge.Start("0123456789");
  EXPECT_EQ(judge.Append(Bytes("0123456")), Verdict::Inside);
  EXPECT_EQ(judge.Append(Bytes("789")), Verdict::Equal);
  EXPECT_EQ(judge.Received(), "0123456789");
}

TEST(TransferJudge, ZeroBytesAndAllByteValuesCompareExactly) {
  std::string sent;
  for (int v = 255; v >= 0; --v) sent.push_back(static_cast<char>(v));
  sent += std::string("\0\0\x01", 3);
  TransferJudge judge;
  judge.Start(sent);
  EXPECT_EQ(judge.Append(Bytes(std::string_view(sent).substr(250))), Verdict::Inside);
  EXPECT_EQ(judge.Append(Bytes(std::string_view("\0", 1))), Verdict::Mismatch);
}

TEST(TransferJudge, EmptySendAndEmptyChunks) {
  TransferJudge judge;
  EXPECT_EQ(judge.CurrentVerdict(), Verdict::Equal);  // nothing sent, nothing received
  EXPECT_EQ(judge.Append({}), Verdict::Equal);
  EXPECT_EQ(judge.Append(Bytes("x")), Verdict::Mismatch);

  judge.Start("abc");
  EXPECT_TRUE(judge.Received().empty());
  EXPECT_EQ(judge.Append({}), Verdict::Inside);
  EXPECT_EQ(judge.Append(Bytes("bc")), Verdict::Inside);

  judge.Reset();
  EXPECT_TRUE(judge.Sent().empty());
  EXPECT_TRUE(judge.Received().empty());
  EXPECT_EQ(judge.CurrentVerdict(), Verdict::Equal);
}

TEST(TransferJudge, StartForgetsTheEarlierTransfer) {
  TransferJudge judge;
  judge.Start("hello");
  EXPECT_EQ(judge.Append(Bytes("lx")), Verdict::Mismatch);
  judge.Start("world");
  EXPECT_TRUE(judge.Received().empty());
  EXPECT_EQ(judge.Append(Bytes("orl")), Verdict::Inside);
  EXPECT_EQ(judge.Append(Bytes("d")), Verdict::Inside);
}

// Random transfers against the plain search, over small alphabets so that
// runs inside the sent bytes (not at its start) are common.
TEST(TransferJudge, AgreesWithPlainSearchOnRandomTransfers) {
  std::mt19937 rng(12345);
  auto pick = [&](std::size_t lo, std::size_t hi) {
    return std::uniform_int_distribution<std::size_t>(lo, hi)(rng);
  };
  std::size_t insideSeen = 0, mismatchSeen = 0, equalSeen = 0;
  for (int round = 0; round < 4000; ++round) {
    const std::size_t alphabet = round % 3 == 0 ? 2 : (round % 3 == 1 ? 3 : 256);
    std::string sent(pick(0, 60), '\0');
    for (char &c : sent) c = static_cast<char>(pick(0, alphabet - 1));

    // Received: all of sent, or a run from somewhere inside it; then maybe
    // a stray byte and more of sent.
    std::string received;
    if (round % 5 == 0) {
      received = sent;
    } else if (!sent.empty()) {
      const std::size_t from = pick(0, sent.size() - 1);
      received = sent.substr(from, pick(0, sent.size() - from));
    }
    if (pick(0, 2) == 0) received.push_back(static_cast<char>(pick(0, alphabet - 1)));
    if (pick(0, 1) == 0) received += sent.substr(0, pick(0, sent.size()));

    TransferJudge judge;
    judge.Start(sent);
    std::size_t fed = 0;
    while (fed < received.size()) {
      const std::size_t n = std::min(pick(0, 7), received.size() - fed);
      const Verdict v = judge.Append(Bytes(std::string_view(received).substr(fed, n)));
      fed += n;
      const Verdict expected = NaiveVerdict(sent, received.substr(0, fed));
      ASSERT_EQ(v, expected) << "round " << round << " after " << fed << " bytes";
      insideSeen += v == Verdict::Inside;
      mismatchSeen += v == Verdict::Mismatch;
      equalSeen += v == Verdict::Equal;
    }
    ASSERT_EQ(judge.Received(), received);
  }
  // The cases reach all three verdicts often.
  EXPECT_GT(insideSeen, 1000u);
  EXPECT_GT(mismatchSeen, 1000u);
  EXPECT_GT(equalSeen, 100u);
}

// Every received run up to 6 bytes over {a,b,c}, fed byte by byte, against
// every sent text up to 7 bytes over {a,b}: runs with repeated borders
// ("aab" inside "aaab", ...) are where a scan that moves on wrongly misses.
TEST(TransferJudge, AgreesWithPlainSearchExhaustivelyOnSmallCases) {
  std::vector<std::string> runs{""};
  for (std::size_t i = 0; i < runs.size(); ++i) {
    if (runs[i].size() == 6) continue;
    for (char c : {'a', 'b', 'c'}) runs.push_back(runs[i] + c);
  }
  TransferJudge judge;
  for (std::size_t len = 0; len <= 7; ++len) {
    for (unsigned bits = 0; bits < (1u << len); ++bits) {
      std::string sent;
      for (std::size_t k = 0; k < len; ++k) sent.push_back((bits >> k) & 1 ? 'b' : 'a');
      for (const std::string &run : runs) {
        judge.Start(sent);
        for (std::size_t i = 0; i < run.size(); ++i) {
          const Verdict v = judge.Append(Bytes(std::string_view(run).substr(i, 1)));
          ASSERT_EQ(v, NaiveVerdict(sent, run.substr(0, i + 1)))
              << "sent '" << sent << "' received '" << run.substr(0, i + 1) << "'";
        }
      }
    }
  }
}

// A long transfer that leaves the start of the sent bytes early and is then
// found far inside them, and one that is found only at the very end.
TEST(TransferJudge, LongTransfersFoundFarInside) {
  std::mt19937 rng(777);
  std::string sent(200000, '\0');
  for (char &c : sent) c = static_cast<char>(rng() % 4);
  TransferJudge judge;
  for (int i = 0; i < 20; ++i) {
    const std::size_t from = 1 + rng() % (sent.size() - 5000);
    const std::string run = sent.substr(from, 1 + rng() % 4000);
    judge.Start(sent);
    Verdict v = judge.CurrentVerdict();
    for (std::size_t fed = 0; fed < run.size(); fed += 7) {
      v = judge.Append(Bytes(std::string_view(run).substr(fed, 7)));
    }
    EXPECT_EQ(v, NaiveVerdict(sent, run));
    // One byte changed at the end: found elsewhere or not at all.
    std::string changed = run;
    changed.back() = static_cast<char>((changed.back() + 1) % 4);
    judge.Start(sent);
    EXPECT_EQ(judge.Append(Bytes(changed)), NaiveVerdict(sent, changed));
  }
  std::string zeros(100000, '\0');
  zeros[zeros.size() - 3] = '\1';
  judge.Start(zeros);
  EXPECT_EQ(judge.Append(Bytes(std::string_view(zeros).substr(5))), Verdict::Inside);
  EXPECT_EQ(judge.Append(Bytes(std::string_view("\0", 1))), Verdict::Mismatch);
}

}  // namespace
}  // namespace transfer
