/*
 * Checks the verdicts of TransferJudge and the SubstringAutomaton walk, first on small fixed
 * cases, then on generated ones with std::string::find as the reference. Received bytes are fed in
 * chunks after Start, and each Append must give the verdict for everything received so far, not
 * just for its own chunk. An automaton is walked from Root one byte at a time until the input ends
 * or Next gives None.
 */
#include "transfer/judge.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <string_view>

namespace transfer {
namespace {

// A view only: the characters behind it must outlive the call that reads them.
std::span<const uint8_t> Bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t *>(s.data()), s.size()};
}

// Equality is tested first because find would also report the whole of sent as a run inside it.
Verdict NaiveVerdict(const std::string &sent, const std::string &received) {
  if (received == sent) return Verdict::Equal;
  return sent.find(received) != std::string::npos ? Verdict::Inside : Verdict::Mismatch;
}

TEST(TransferJudge, ReceivedRunInsideThenLeavingIt) {
  TransferJudge judge;
  judge.Start("ABCABC");
  EXPECT_EQ(judge.verdict(), Verdict::Inside);
  // CAB starts at offset 2 of ABCABC; CABD is nowhere in it, and no later byte can repair that.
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
  // The explicit length keeps the zeros; a plain literal would end at the first one.
  sent += std::string("\0\0\x01", 3);
  TransferJudge judge;
  judge.Start(sent);
  // Offset 250 holds the value 5, so this run is 5 4 3 2 1 0 0 0 1, right up to the end of sent.
  // It occurs only once, so no further byte can follow it.
  EXPECT_EQ(judge.Append(Bytes(std::string_view(sent).substr(250))), Verdict::Inside);
  EXPECT_EQ(judge.Append(Bytes(std::string_view("\0", 1))), Verdict::Mismatch);
}

TEST(TransferJudge, EmptySendAndEmptyChunks) {
  TransferJudge judge;
  EXPECT_EQ(judge.verdict(), Verdict::Equal);  // nothing sent, nothing received
  EXPECT_EQ(judge.Append({}), Verdict::Equal);
  EXPECT_EQ(judge.Append(Bytes("x")), Verdict::Mismatch);

  judge.Start("abc");
  EXPECT_TRUE(judge.Received().empty());
  EXPECT_EQ(judge.Append({}), Verdict::Inside);
  // The run reaches the end of sent but lacks its first byte, so it is not Equal.
  EXPECT_EQ(judge.Append(Bytes("bc")), Verdict::Inside);

  judge.Reset();
  EXPECT_TRUE(judge.Sent().empty());
  EXPECT_TRUE(judge.Received().empty());
  EXPECT_EQ(judge.verdict(), Verdict::Equal);
}

TEST(TransferJudge, StartForgetsTheEarlierTransfer) {
  TransferJudge judge;
  judge.Start("hello");
  EXPECT_EQ(judge.Append(Bytes("lx")), Verdict::Mismatch);
  judge.Start("world");
  EXPECT_TRUE(judge.Received().empty());
  EXPECT_EQ(judge.Append(Bytes("orl")), Verdict::Inside);
  // All of "orld" has come, yet the missing "w" keeps the verdict at Inside.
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
    // Every fifth round starts from the full text, as random runs would seldom give Equal.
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
      // A chunk may be empty, which must leave the verdict as it was.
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

// Every string up to length 6 over {a,b,c} against every text up to length
// 7 over {a,b}: the automaton accepts exactly the substrings.
TEST(SubstringAutomaton, AcceptsExactlyTheSubstrings) {
  std::vector<std::string> probes{""};
  // The list grows while it is walked, hence an index rather than an iterator, which push_back
  // could invalidate. Each probe shorter than 6 adds three longer ones, 1093 in all. Those with a
  // "c" occur in no text.
  for (std::size_t i = 0; i < probes.size(); ++i) {
    if (probes[i].size() == 6) continue;
    for (char c : {'a', 'b', 'c'}) probes.push_back(probes[i] + c);
  }
  for (std::size_t len = 0; len <= 7; ++len) {
    for (unsigned bits = 0; bits < (1u << len); ++bits) {
      std::string text;
      // Bit k picks character k, so length 3 with bits 2 gives "aba".
      for (std::size_t k = 0; k < len; ++k) text.push_back((bits >> k) & 1 ? 'b' : 'a');
      const SubstringAutomaton automaton(text);
      // The bounds only hold from length 3 on: "ab" already needs three transitions where 3 * 2 -
      // 4 allows two, and for shorter texts the unsigned subtraction would wrap.
      if (len >= 3) {
        EXPECT_LE(automaton.stateCount(), 2 * len - 1) << text;
        EXPECT_LE(automaton.transitionCount(), 3 * len - 4) << text;
      }
      for (const std::string &probe : probes) {
        uint32_t state = SubstringAutomaton::Root;
        bool accepted = true;
        for (char c : probe) {
          // Without the cast, a byte above 127 would turn negative where char is signed.
          state = automaton.Next(state, static_cast<uint8_t>(c));
          if (state == SubstringAutomaton::None) {
            accepted = false;
            break;
          }
        }
        ASSERT_EQ(accepted, text.find(probe) != std::string::npos)
            << "text '" << text << "' probe '" << probe << "'";
      }
    }
  }
}

// A long text makes the transition table grow several times.
TEST(SubstringAutomaton, LongRandomText) {
  std::mt19937 rng(777);
  std::string text(200000, '\0');
  for (char &c : text) c = static_cast<char>(rng());
  const SubstringAutomaton automaton(text);
  EXPECT_LE(automaton.stateCount(), 2 * text.size());
  for (int i = 0; i < 200; ++i) {
    // The start is at most size - 65 and the length 1 to 64, so the run always fits and is never
    // empty, which back() below relies on.
    const std::size_t from = rng() % (text.size() - 64);
    const std::string_view run = std::string_view(text).substr(from, 1 + rng() % 64);
    uint32_t state = SubstringAutomaton::Root;
    for (char c : run) {
      state = automaton.Next(state, static_cast<uint8_t>(c));
      ASSERT_NE(state, SubstringAutomaton::None);
    }
    // The run with its last byte changed is not in a random text of this
    // size unless plain search finds it too.
    std::string changed(run);
    // XOR with a nonzero value always changes the byte.
    changed.back() = static_cast<char>(changed.back() ^ 0x5A);
    state = SubstringAutomaton::Root;
    for (char c : changed) {
      state = automaton.Next(state, static_cast<uint8_t>(c));
      if (state == SubstringAutomaton::None) break;
    }
    EXPECT_EQ(state != SubstringAutomaton::None, text.find(changed) != std::string::npos);
  }
}

}  // namespace
}  // namespace transfer
