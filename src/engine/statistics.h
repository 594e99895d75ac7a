#pragma once
// The vocabulary of finished transfers both faces speak: the outcomes with
// their names (the engine's own, and the runner's spelling of its reports),
// which outcomes count as failed, the record of one finished transfer, the
// nominal rate, and the detail that says where a failed transfer went
// wrong. Then what the page tells about the finished transfers of one
// direction: the running statistics (passes and failures by verdict, bytes
// each way, the last transfer's time and throughput, and the counts of a
// running loop). No widgets inside.
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "engine/engine.h"

namespace transfer {

// ---- Outcomes ------------------------------------------------------------------

// Every outcome, in the order counts of them are listed.
inline constexpr Outcome kOutcomes[] = {Outcome::Success, Outcome::Mismatch, Outcome::BadReport,
                                        Outcome::TimeOut, Outcome::Stopped};

// The runner's spelling (its text, JSON Lines and JUnit): "success",
// "mismatch", "bad-report", "time-out", "stopped". OutcomeName gives the
// engine's own ("Success", ..., "TimeOut").
const char *VerdictName(Outcome outcome);

// A transfer passed when the received bytes equal the sent ones; it failed
// on a mismatch, a bad report or a time-out. A stopped one did neither.
bool IsPass(Outcome outcome);
bool IsFailure(Outcome outcome);

// ---- Detail ---------------------------------------------------------------------

// "412 of 733 bytes received".
std::string ReceivedText(std::size_t received, std::size_t total);
// What a time-out's detail adds for bytes that reached the bridge's device
// while it was being configured, before its reads began:
// "; 13 bytes arrived while the bridge was being configured and were not
// read"; empty for none.
std::string WhileConfiguringText(std::size_t bytes);

// Where a mismatch is, the first differing byte counted from 1 with both
// values in hex: "at byte 17 of 733: sent 41, received 42". A byte past the
// end of the send is "nothing sent" on the page, "sent nothing (past the
// end)" in the runner's reports.
enum class DetailForm { Page, Runner };
std::string MismatchText(const MismatchDetail &mismatch, std::size_t total, DetailForm form);

// The page's second verdict line: MismatchText for a mismatch, ReceivedText
// for a time-out; empty for the other outcomes.
std::string VerdictDetail(const TransferResult &result);

// ---- Record ---------------------------------------------------------------------

// One finished transfer as the runner's reports keep it; its byte times are
// what the spreads of the summary are made of.
struct TransferRecord {
  uint64_t index = 0;  // 1-based within the run
  std::string pair;    // the pair's label
  std::string cell;    // the sweep cell's label; empty for test
  Direction direction = Direction::SerialToUsb;
  Outcome outcome = Outcome::Success;
  int baud = 9600;       // the nominal speed
  std::size_t size = 0;  // bytes to send
  std::size_t sent = 0;
  std::size_t received = 0;
  std::size_t whileConfiguring = 0;  // TransferResult::bytesWhileConfiguring
  std::size_t overflowNotices = 0;
  double startedS = 0;   // since the run began
  double elapsedMs = 0;  // send start to verdict
  std::optional<double> firstByteMs;
  std::optional<double> lastByteMs;
  std::optional<MismatchDetail> mismatch;
  std::vector<uint8_t> badReport;
  // CRC-32C of the bytes that left and of the bytes received.
  std::optional<uint32_t> sentCrc, receivedCrc;
};

// A TransferRecord from the engine's result.
TransferRecord MakeRecord(const TransferResult &result, uint64_t index, const std::string &pair,
                          int baud, double startedS);
inline bool Passed(const TransferRecord &r) { return IsPass(r.outcome); }

// Bytes per second at `baud` with 10 bits per byte; 0 when unknown.
double NominalRate(int baud);

// ---- Statistics of finished transfers -----------------------------------------

// How the times of one kind spread over the transfers (milliseconds).
struct Spread {
  std::size_t n = 0;
  double min = 0, median = 0, p95 = 0, max = 0;
};

// One direction's share.
struct DirectionStats {
  std::size_t transfers = 0;
  std::size_t bytesSent = 0;
  std::size_t bytesReceived = 0;
  double activeMs = 0;                 // summed send start to verdict (not of stopped ones)
  std::size_t timedBytesReceived = 0;  // received by the transfers in activeMs
  double nominalBytesPerS = 0;         // NominalRate (of the last transfer; a sweep mixes speeds)
  bool mixedSpeeds = false;
  Spread firstByte, lastByte;  // send start to the first and to the last byte
  double BytesPerS() const { return activeMs > 0 ? timedBytesReceived * 1000.0 / activeMs : 0; }
};

// Finished transfers counted by outcome, both directions apart.
struct Stats {
  std::size_t transfers = 0;
  std::size_t byOutcome[std::size(kOutcomes)] = {};  // indexed by Outcome
  std::size_t overflowNotices = 0;
  DirectionStats serialToUsb, usbToSerial;
  std::size_t Count(Outcome outcome) const { return byOutcome[static_cast<std::size_t>(outcome)]; }
  std::size_t Failed() const;  // the outcomes IsFailure names
};

// ---- The page's statistics --------------------------------------------------------

class TransferStatistics {
 public:
  // Counts a finished transfer; `nominalRate` (bytes/s, 0 unknown) is the
  // line's rate at that time. `inLoop` counts it for the running loop too.
  // Sent bytes are those that left the PC by the verdict.
  void Add(const TransferResult &result, double nominalRate, bool inLoop);
  // A USB send goes on writing its reports after an early verdict:
  // `bytesSent` is the last counted transfer's total written so far, and
  // what it adds to the count at its verdict is counted as sent.
  void WrittenAfterVerdict(std::size_t bytesSent);
  // Forgets everything.
  void Reset() { *this = TransferStatistics(); }
  // A loop starts (its counts from zero) or ends (its line goes).
  void SetLoopRunning(bool running);
  bool LoopRunning() const { return loopRunning_; }

  // The transfers counted by outcome, as the runner counts them.
  const Stats &Counts() const { return counts_; }
  std::size_t Passed() const { return counts_.Count(Outcome::Success); }
  std::size_t Failed() const { return counts_.Failed(); }
  std::size_t Stopped() const { return counts_.Count(Outcome::Stopped); }
  uint64_t BytesSent() const { return bytesSent_; }
  uint64_t BytesReceived() const { return bytesReceived_; }
  std::size_t LoopPassed() const { return loopPassed_; }
  std::size_t LoopFailed() const { return loopFailed_; }

  // The lines shown, each a sentence a screen reader reads as it is:
  //   "Transfers: 3 passed, 2 failed (1 mismatch, 1 time-out)"
  //   "Bytes: 2199 sent, 1878 received"
  //   "Last: 733 bytes in 0.812 s, 903 B/s (94 % of 960 B/s)"  (no rate
  //   for a failed transfer whose rate would exceed the nominal one)
  //   "Loop running: 3 passed, 2 failed"   (only while a loop runs)
  std::string TransfersLine() const;
  std::string BytesLine() const;
  std::string LastLine() const;  // "Last: none" before the first transfer
  std::string LoopLine() const;  // empty while no loop runs
  // All lines, joined by "\n".
  std::string Text() const;

 private:
  Stats counts_;  // by outcome; the bytes and times the page tells are below
  uint64_t bytesSent_ = 0;
  uint64_t bytesReceived_ = 0;
  bool haveLast_ = false;
  std::size_t lastSent_ = 0;
  std::size_t lastBytes_ = 0;
  double lastSeconds_ = 0;
  double lastNominal_ = 0;
  bool lastFailed_ = false;
  bool loopRunning_ = false;
  std::size_t loopPassed_ = 0;
  std::size_t loopFailed_ = 0;
};

}  // namespace transfer
