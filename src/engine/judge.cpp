#include "engine/judge.h"

#include <algorithm>

namespace transfer {

void TransferJudge::Start(std::string sent) {
  Reset();
  sent_ = std::move(sent);
  verdict_ = sent_.empty() ? Verdict::Equal : Verdict::Inside;
}

void TransferJudge::Reset() {
  sent_.clear();
  received_.clear();
  verdict_ = Verdict::Equal;
  prefix_ = true;
  border_.clear();
  scan_ = 0;
  matched_ = 0;
}

Verdict TransferJudge::Append(std::span<const uint8_t> chunk) {
  const std::size_t from = received_.size();
  received_.append(reinterpret_cast<const char *>(chunk.data()), chunk.size());
  if (verdict_ != Verdict::Mismatch && !chunk.empty()) Judge(from);
  return verdict_;
}

// Judges received_ given that received_[0, from) was judged already.
void TransferJudge::Judge(std::size_t from) {
  const std::size_t n = received_.size();
  if (n > sent_.size()) {
    verdict_ = Verdict::Mismatch;
    return;
  }
  if (prefix_) {
    const auto diff =
        std::mismatch(received_.begin() + static_cast<std::ptrdiff_t>(from), received_.end(),
                      sent_.begin() + static_cast<std::ptrdiff_t>(from));
    if (diff.first == received_.end()) {
      verdict_ = n == sent_.size() ? Verdict::Equal : Verdict::Inside;
      return;
    }
    // received_[0, k) sits at the start of sent_, byte k does not fit there:
    // from here on the bytes may occur anywhere. A scan for the first k bytes
    // would stand just where they end, with all k matched.
    prefix_ = false;
    const std::size_t k = static_cast<std::size_t>(diff.first - received_.begin());
    scan_ = k;
    matched_ = k;
  }
  ExtendBorders();
  verdict_ = ScanToNextOccurrence() ? Verdict::Inside : Verdict::Mismatch;
}

// Prefix function of received_, extended to its new bytes.
void TransferJudge::ExtendBorders() {
  for (std::size_t i = border_.size(); i < received_.size(); ++i) {
    if (i == 0) {
      border_.push_back(0);
      continue;
    }
    std::size_t k = border_[i - 1];
    while (k > 0 && received_[i] != received_[k]) k = border_[k - 1];
    if (received_[i] == received_[k]) ++k;
    border_.push_back(k);
  }
}

// Moves the scan on until all of received_ is matched (true) or sent_ ends
// (false). received_ only grew at its end since the last scan stopped at the
// leftmost occurrence of its earlier bytes, so no occurrence of the longer
// run ends before that point and the scan may go on from there.
bool TransferJudge::ScanToNextOccurrence() {
  const std::size_t n = received_.size();
  while (matched_ < n) {
    if (scan_ == sent_.size()) return false;
    const char c = sent_[scan_++];
    while (matched_ > 0 && received_[matched_] != c) matched_ = border_[matched_ - 1];
    if (received_[matched_] == c) ++matched_;
  }
  return true;
}

}  // namespace transfer
