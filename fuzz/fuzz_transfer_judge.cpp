// libFuzzer entry: the transfer judge against a plain substring search.
// Fields: the sent bytes, then the received chunks. After every chunk the
// verdict is Equal when the received bytes are the sent ones, Inside when
// they occur somewhere inside them, Mismatch otherwise (and from then on).
// The same judge then runs a second transfer with the roles swapped, which
// also checks that Start forgets the first one.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "engine/judge.h"
#include "fuzz_fields.h"

namespace {

using transfer::Verdict;

Verdict Plain(const std::string &sent, const std::string &received) {
  if (received == sent) return Verdict::Equal;
  return sent.find(received) != std::string::npos ? Verdict::Inside : Verdict::Mismatch;
}

std::span<const uint8_t> Bytes(const std::string &s) {
  return {reinterpret_cast<const uint8_t *>(s.data()), s.size()};
}

void Run(transfer::TransferJudge &judge, const std::string &sent,
         const std::vector<std::string> &chunks) {
  judge.Start(sent);
  FUZZ_CHECK(judge.Received().empty());
  FUZZ_CHECK(judge.CurrentVerdict() == Plain(sent, ""));
  std::string received;
  for (const std::string &chunk : chunks) {
    received += chunk;
    const Verdict verdict = judge.Append(Bytes(chunk));
    FUZZ_CHECK(verdict == Plain(sent, received));
    FUZZ_CHECK(judge.CurrentVerdict() == verdict);
    FUZZ_CHECK(judge.Received() == received);
    FUZZ_CHECK(judge.Sent() == sent);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const std::vector<std::string> fields = fuzz::SplitFields(data, size);
  const std::string &sent = fields[0];
  const std::vector<std::string> chunks(fields.begin() + 1, fields.end());
  static transfer::TransferJudge judge;  // one judge for every input, as the page keeps one
  Run(judge, sent, chunks);

  // Swapped: the chunks as the sent bytes, the sent bytes arriving in
  // pieces whose sizes are the chunks' sizes (at least one byte each).
  std::string joined;
  for (const std::string &chunk : chunks) joined += chunk;
  std::vector<std::string> pieces;
  size_t at = 0;
  for (size_t i = 0; at < sent.size(); ++i) {
    const size_t n = i < chunks.size() && !chunks[i].empty() ? chunks[i].size() : 1;
    pieces.push_back(sent.substr(at, n));
    at += n;
  }
  Run(judge, joined, pieces);
  judge.Reset();
  FUZZ_CHECK(judge.Sent().empty() && judge.Received().empty());
  return 0;
}
