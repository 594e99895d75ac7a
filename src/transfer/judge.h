#pragma once
// Judging a transfer while it arrives: the received bytes either equal what
// was sent, or still occur as a contiguous run somewhere inside it (more may
// come), or can no longer match.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace transfer {

enum class Verdict {
  Equal,     // received == sent
  Inside,    // received occurs inside sent (any position) and is not equal
  Mismatch,  // received cannot occur inside sent any more; final
};

// Suffix automaton of a text: walking it from state Root with the bytes of
// a string succeeds exactly while the string occurs inside the text. Built
// in time and memory linear in the text; transitions live in one flat
// open-addressing table keyed by (state, byte).
class SubstringAutomaton {
 public:
  static constexpr uint32_t Root = 0;
  static constexpr uint32_t None = 0;  // "no transition": no transition leads to the root
  // Longest text the 32-bit state numbering can hold (at most 2n states).
  static constexpr std::size_t MaxTextSize = 0x7FFFFFFF;

  // text.size() must not exceed MaxTextSize (std::length_error otherwise).
  explicit SubstringAutomaton(std::string_view text);

  // The state after `byte` from `state`, or None when the run has left the text.
  uint32_t Next(uint32_t state, uint8_t byte) const {
    std::size_t i = SlotOf(state, byte);
    for (;;) {
      const Slot &s = table_[i];
      if (s.to == None) return None;
      if (s.from == state && s.byte == byte) return s.to;
      i = (i + 1) & mask_;
    }
  }

  std::size_t stateCount() const { return states_; }
  std::size_t transitionCount() const { return used_; }

 private:
  friend class SubstringAutomatonBuilder;
  struct Slot {
    uint32_t from = 0;
    uint32_t to = None;  // None marks a free slot
    uint8_t byte = 0;
  };
  std::size_t SlotOf(uint32_t state, uint8_t byte) const {
    const uint64_t key = (uint64_t{state} << 8) | byte;
    return static_cast<std::size_t>((key * 0x9E3779B97F4A7C15ULL) >> shift_);
  }

  std::vector<Slot> table_;
  std::size_t mask_ = 0;
  unsigned shift_ = 64;
  std::size_t used_ = 0;
  std::size_t states_ = 0;
};

// Judges one transfer: Start with the sent bytes, then Append each received
// chunk. Costs O(1) amortised per received byte: while the received bytes
// are a prefix of the sent ones only that is checked; once they leave it, a
// suffix automaton of the sent bytes is built (once per transfer) and
// walked.
class TransferJudge {
 public:
  // Begins a transfer of `sent`; forgets what was received before.
  void Start(std::string sent);

  // Adds received bytes and returns the verdict on everything received since
  // Start. Once Mismatch, it stays Mismatch (the bytes are still collected).
  Verdict Append(std::span<const uint8_t> chunk);

  // The verdict so far (Equal or Inside before anything arrived).
  Verdict verdict() const { return verdict_; }
  const std::string &Sent() const { return sent_; }
  const std::string &Received() const { return received_; }

  // Back to the state before any Start: nothing sent, nothing received.
  void Reset();

 private:
  void Judge(std::size_t from);

  std::string sent_;
  std::string received_;
  Verdict verdict_ = Verdict::Equal;
  bool prefix_ = true;  // received_ is a prefix of sent_
  std::optional<SubstringAutomaton> automaton_;
  uint32_t state_ = SubstringAutomaton::Root;
};

}  // namespace transfer
