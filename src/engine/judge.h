#pragma once
// Judging a transfer while it arrives: the received bytes either equal what
// was sent, or still occur as a contiguous run somewhere inside it (more may
// come), or can no longer match.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace transfer {

enum class Verdict {
  Equal,     // received == sent
  Inside,    // received occurs inside sent (any position) and is not equal
  Mismatch,  // received cannot occur inside sent any more; final
};

// Judges one transfer: Start with the sent bytes, then Append each received
// chunk. While the received bytes are a prefix of the sent ones, only that
// is checked. Once they leave it, the leftmost place where they occur inside
// the sent bytes is followed with a Knuth-Morris-Pratt scan whose pattern
// (the received bytes) grows at its end: the scan never moves back in the
// sent bytes, so a whole transfer costs O(sent + received) with sequential
// memory access, O(1) amortised per byte.
class TransferJudge {
 public:
  // Begins a transfer of `sent`; forgets what was received before.
  void Start(std::string sent);

  // Adds received bytes and returns the verdict on everything received since
  // Start. Once Mismatch, it stays Mismatch (the bytes are still collected).
  Verdict Append(std::span<const uint8_t> chunk);

  // The verdict so far (Equal or Inside before anything arrived).
  Verdict CurrentVerdict() const { return verdict_; }
  const std::string &Sent() const { return sent_; }
  const std::string &Received() const { return received_; }

  // Back to the state before any Start: nothing sent, nothing received.
  void Reset();

 private:
  void Judge(std::size_t from);
  void ExtendBorders();
  bool ScanToNextOccurrence();

  std::string sent_;
  std::string received_;
  Verdict verdict_ = Verdict::Equal;
  bool prefix_ = true;  // received_ is a prefix of sent_

  // Once not a prefix: border_[i] is the length of the longest proper
  // prefix of received_[0..i] that is also its suffix; the leftmost
  // occurrence of received_ in sent_ ends just before scan_ when matched_
  // equals received_.size().
  std::vector<std::size_t> border_;
  std::size_t scan_ = 0;
  std::size_t matched_ = 0;
};

}  // namespace transfer
