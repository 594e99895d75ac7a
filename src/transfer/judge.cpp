#include "transfer/judge.h"

#include <algorithm>
#include <bit>
#include <stdexcept>

namespace transfer {

// Online construction of the suffix automaton (one state per class of end
// positions). Besides the automaton's own table it keeps, per state, its
// length, its suffix link and the list of bytes it has transitions on (to
// copy a state's transitions when it is cloned); all of that is dropped once
// the automaton is built.
class SubstringAutomatonBuilder {
 public:
  explicit SubstringAutomatonBuilder(SubstringAutomaton &a, std::size_t textSize) : a_(a) {
    const std::size_t maxStates = 2 * textSize + 1;
    len_.reserve(maxStates);
    link_.reserve(maxStates);
    head_.reserve(maxStates);
    edges_.reserve(2 * textSize + 1);
    edges_.push_back({});  // index 0 ends a list
    // Most texts have between 1 and 2 transitions per byte; start near that.
    Rehash(std::bit_ceil(std::max<std::size_t>(16, 2 * textSize)));
    NewState(0);
  }

  void Extend(uint8_t c) {
    const uint32_t cur = NewState(len_[last_] + 1);
    uint32_t p = last_;
    while (p != kNoLink) {
      SubstringAutomaton::Slot &slot = FindSlot(p, c);
      if (slot.to != SubstringAutomaton::None) break;
      Fill(slot, p, c, cur);
      p = link_[p];
    }
    if (p == kNoLink) {
      link_[cur] = SubstringAutomaton::Root;
    } else {
      const uint32_t q = FindSlot(p, c).to;
      if (len_[p] + 1 == len_[q]) {
        link_[cur] = q;
      } else {
        const uint32_t clone = NewState(len_[p] + 1);
        for (uint32_t e = head_[q]; e != 0; e = edges_[e].next) {
          const uint8_t b = edges_[e].byte;
          const uint32_t target = FindSlot(q, b).to;
          SubstringAutomaton::Slot &slot = FindSlot(clone, b);
          Fill(slot, clone, b, target);
        }
        link_[clone] = link_[q];
        while (p != kNoLink) {
          SubstringAutomaton::Slot &slot = FindSlot(p, c);
          if (slot.to != q) break;
          slot.to = clone;
          p = link_[p];
        }
        link_[q] = clone;
        link_[cur] = clone;
      }
    }
    last_ = cur;
  }

  void Finish() { a_.states_ = len_.size(); }

 private:
  static constexpr uint32_t kNoLink = 0xFFFFFFFF;

  struct EdgeByte {
    uint32_t next = 0;
    uint8_t byte = 0;
  };

  uint32_t NewState(uint32_t length) {
    len_.push_back(length);
    link_.push_back(kNoLink);
    head_.push_back(0);
    return static_cast<uint32_t>(len_.size() - 1);
  }

  // The slot holding (state, byte), or the free slot where it belongs. Makes
  // room first, so the slot returned can be filled without a rehash.
  SubstringAutomaton::Slot &FindSlot(uint32_t state, uint8_t byte) {
    if ((a_.used_ + 1) * 4 > a_.table_.size() * 3) Rehash(a_.table_.size() * 2);
    std::size_t i = a_.SlotOf(state, byte);
    for (;;) {
      SubstringAutomaton::Slot &s = a_.table_[i];
      if (s.to == SubstringAutomaton::None || (s.from == state && s.byte == byte)) return s;
      i = (i + 1) & a_.mask_;
    }
  }

  void Fill(SubstringAutomaton::Slot &slot, uint32_t state, uint8_t byte, uint32_t target) {
    slot.from = state;
    slot.byte = byte;
    slot.to = target;
    ++a_.used_;
    edges_.push_back({head_[state], byte});
    head_[state] = static_cast<uint32_t>(edges_.size() - 1);
  }

  void Rehash(std::size_t capacity) {
    std::vector<SubstringAutomaton::Slot> old = std::move(a_.table_);
    a_.table_.assign(capacity, {});
    a_.mask_ = capacity - 1;
    a_.shift_ = 64 - static_cast<unsigned>(std::countr_zero(capacity));
    for (const SubstringAutomaton::Slot &s : old) {
      if (s.to == SubstringAutomaton::None) continue;
      std::size_t i = a_.SlotOf(s.from, s.byte);
      while (a_.table_[i].to != SubstringAutomaton::None) i = (i + 1) & a_.mask_;
      a_.table_[i] = s;
    }
  }

  SubstringAutomaton &a_;
  std::vector<uint32_t> len_;
  std::vector<uint32_t> link_;
  std::vector<uint32_t> head_;  // per state: first entry of its byte list in edges_
  std::vector<EdgeByte> edges_;
  uint32_t last_ = SubstringAutomaton::Root;
};

SubstringAutomaton::SubstringAutomaton(std::string_view text) {
  if (text.size() > MaxTextSize) {
    throw std::length_error("text of " + std::to_string(text.size()) +
                            " bytes is too long for a substring automaton");
  }
  SubstringAutomatonBuilder builder(*this, text.size());
  for (const char ch : text) builder.Extend(static_cast<uint8_t>(ch));
  builder.Finish();
}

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
  automaton_.reset();
  state_ = SubstringAutomaton::Root;
}

Verdict TransferJudge::Append(std::span<const uint8_t> chunk) {
  const std::size_t from = received_.size();
  received_.append(reinterpret_cast<const char *>(chunk.data()), chunk.size());
  if (verdict_ != Verdict::Mismatch && !chunk.empty()) Judge(from);
  return verdict_;
}

// Judges received_ given that received_[0, from) was judged already.
void TransferJudge::Judge(std::size_t from) {
  if (received_.size() > sent_.size()) {
    verdict_ = Verdict::Mismatch;
    return;
  }
  if (prefix_) {
    const std::size_t n = received_.size();
    std::size_t i = from;
    while (i < n && received_[i] == sent_[i]) ++i;
    if (i == n) {
      verdict_ = n == sent_.size() ? Verdict::Equal : Verdict::Inside;
      return;
    }
    // The run left the start of the sent bytes: from now on search anywhere.
    prefix_ = false;
    from = 0;
    if (sent_.size() > SubstringAutomaton::MaxTextSize) {
      // Beyond what the automaton indexes: fall back to a plain search.
      verdict_ = std::string_view(sent_).find(received_) != std::string_view::npos
                     ? Verdict::Inside
                     : Verdict::Mismatch;
      return;
    }
    automaton_.emplace(sent_);
  }
  if (!automaton_) {
    verdict_ = std::string_view(sent_).find(received_) != std::string_view::npos
                   ? Verdict::Inside
                   : Verdict::Mismatch;
    return;
  }
  for (std::size_t i = from; i < received_.size(); ++i) {
    state_ = automaton_->Next(state_, static_cast<uint8_t>(received_[i]));
    if (state_ == SubstringAutomaton::None) {
      verdict_ = Verdict::Mismatch;
      return;
    }
  }
  verdict_ = Verdict::Inside;
}

}  // namespace transfer
