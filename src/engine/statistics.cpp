/*
 * Turns finished transfers into verdict and detail texts, a flat record of one transfer, and
 * running totals with the lines that show them. TransferStatistics is fed through Add, which
 * raises the totals and overwrites the fields of the last transfer; WrittenAfterVerdict may then
 * raise that transfer's sent bytes. The Line methods only read this state, and Text joins them.
 */
#include "engine/statistics.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>

namespace transfer {

namespace {

std::string Hex(uint8_t byte) {
  // Two digits and the terminating zero.
  char text[3];
  std::snprintf(text, sizeof text, "%02X", byte);
  return text;
}

std::string Count(std::size_t n, const char *one, const char *many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

}  // namespace

const char *VerdictName(Outcome outcome) {
  switch (outcome) {
    case Outcome::Success:
      return "success";
    case Outcome::Mismatch:
      return "mismatch";
    case Outcome::BadReport:
      return "bad-report";
    case Outcome::TimeOut:
      return "time-out";
    // Leaves for the final return, which also answers for a value outside the enumeration.
    case Outcome::Stopped:
      break;
  }
  return "stopped";
}

bool IsPass(Outcome outcome) { return outcome == Outcome::Success; }

// Stopped is left out here and in IsPass: a stopped transfer is neither a pass nor a failure.
bool IsFailure(Outcome outcome) {
  return outcome == Outcome::Mismatch || outcome == Outcome::BadReport ||
         outcome == Outcome::TimeOut;
}

std::string ReceivedText(std::size_t received, std::size_t total) {
  return std::to_string(received) + " of " + std::to_string(total) + " bytes received";
}

// Starts with its own separator so that it can follow ReceivedText directly; zero bytes add
// nothing.
std::string WhileConfiguringText(std::size_t bytes) {
  if (bytes == 0) return {};
  return "; " + std::to_string(bytes) + (bytes == 1 ? " byte" : " bytes") +
         " arrived while the bridge was being configured and were not read";
}

std::string MismatchText(const MismatchDetail &d, std::size_t total, DetailForm form) {
  // The offset counts from 0 and the text from 1: offset 0 of 10 reads "at byte 1 of 10". With no
  // expected byte, offset 10 reads "at byte 11 of 10".
  std::string line =
      "at byte " + std::to_string(d.offset + 1) + " of " + std::to_string(total) + ": ";
  if (d.expected) {
    line += "sent " + Hex(*d.expected);
  } else {
    line += form == DetailForm::Page ? "nothing sent" : "sent nothing (past the end)";
  }
  return line + ", received " + Hex(d.received);
}

std::string VerdictDetail(const TransferResult &result) {
  switch (result.outcome) {
    case Outcome::Mismatch:
      if (!result.mismatch) return {};
      return MismatchText(*result.mismatch, result.bytesToSend, DetailForm::Page);
    case Outcome::TimeOut:
      return ReceivedText(result.bytesReceived, result.bytesToSend) +
             WhileConfiguringText(result.bytesWhileConfiguring);
    // The other outcomes have no detail to add to their name.
    default:
      return {};
  }
}

// Sums whatever IsFailure accepts, so a change there carries over to this total.
std::size_t Stats::Failed() const {
  std::size_t failed = 0;
  for (Outcome o : kOutcomes)
    if (IsFailure(o)) failed += Count(o);
  return failed;
}

TransferRecord MakeRecord(const TransferResult &result, uint64_t index, const std::string &pair,
                          int baud, double startedS) {
  // A floating-point count keeps fractions of a millisecond.
  const auto ms = [](Clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
  };
  TransferRecord r;
  r.index = index;
  r.pair = pair;
  r.direction = result.direction;
  r.outcome = result.outcome;
  r.baud = baud;
  r.size = result.bytesToSend;
  r.sent = result.bytesSent;
  r.received = result.bytesReceived;
  r.whileConfiguring = result.bytesWhileConfiguring;
  r.overflowNotices = result.overflowNotices;
  r.startedS = startedS;
  r.elapsedMs = ms(result.elapsed);
  // Without a first or last byte the record's field keeps its initial value, so that no time is
  // made up.
  if (result.firstByte) r.firstByteMs = ms(*result.firstByte);
  if (result.lastByte) r.lastByteMs = ms(*result.lastByte);
  r.mismatch = result.mismatch;
  r.badReport = result.badReport;
  return r;
}

// Counts ten baud to a byte: 9600 gives 960 B/s. An unknown speed gives 0, which LastLine takes as
// having no line rate to compare with.
double NominalRate(int baud) { return baud > 0 ? baud / 10.0 : 0.0; }

void TransferStatistics::Add(const TransferResult &result, double nominalRate, bool inLoop) {
  const bool passed = IsPass(result.outcome);
  ++counts_.transfers;
  // The outcome's numeric value is the index, so byOutcome needs a slot for each enumerator.
  ++counts_.byOutcome[static_cast<std::size_t>(result.outcome)];
  counts_.overflowNotices += result.overflowNotices;
  bytesSent_ += result.bytesSent;
  lastSent_ = result.bytesSent;
  bytesReceived_ += result.bytesReceived;
  haveLast_ = true;
  lastBytes_ = result.bytesReceived;
  lastSeconds_ = std::chrono::duration<double>(result.elapsed).count();
  lastNominal_ = nominalRate;
  lastFailed_ = IsFailure(result.outcome);
  // A loop transfer whose result comes in after the loop was switched off counts in the totals
  // only.
  if (inLoop && loopRunning_) {
    if (passed) ++loopPassed_;
    if (IsFailure(result.outcome)) ++loopFailed_;
  }
}

// Takes the last transfer's whole sent count, not the increase: after 64 at the verdict, 100 adds
// 36, and a repeated 100 adds nothing. It must come before the next Add, which replaces the count
// compared with.
void TransferStatistics::WrittenAfterVerdict(std::size_t bytesSent) {
  if (!haveLast_ || bytesSent <= lastSent_) return;
  bytesSent_ += bytesSent - lastSent_;
  lastSent_ = bytesSent;
}

void TransferStatistics::SetLoopRunning(bool running) {
  // Repeating the current state must not clear a running loop's counts; a real change, on or off,
  // starts them at zero.
  if (running == loopRunning_) return;
  loopRunning_ = running;
  loopPassed_ = 0;
  loopFailed_ = 0;
}

std::string TransferStatistics::TransfersLine() const {
  std::string line =
      "Transfers: " + std::to_string(Passed()) + " passed, " + std::to_string(Failed()) + " failed";
  std::string kinds;
  // Skips kinds that did not occur and puts a comma before all but the first, as in "3 failed (2
  // mismatches, 1 time-out)".
  const auto add = [&kinds](std::size_t n, const char *one, const char *many) {
    if (n == 0) return;
    if (!kinds.empty()) kinds += ", ";
    kinds += Count(n, one, many);
  };
  add(counts_.Count(Outcome::Mismatch), "mismatch", "mismatches");
  add(counts_.Count(Outcome::TimeOut), "time-out", "time-outs");
  add(counts_.Count(Outcome::BadReport), "bad report", "bad reports");
  if (!kinds.empty()) line += " (" + kinds + ")";
  if (Stopped() > 0) line += ", " + std::to_string(Stopped()) + " stopped";
  return line;
}

std::string TransferStatistics::BytesLine() const {
  return "Bytes: " + std::to_string(bytesSent_) + " sent, " + std::to_string(bytesReceived_) +
         " received";
}

std::string TransferStatistics::LastLine() const {
  if (!haveLast_) return "Last: none";
  char seconds[32];
  std::snprintf(seconds, sizeof seconds, "%.3f", lastSeconds_);
  std::string line = "Last: " + Count(lastBytes_, "byte", "bytes") + " in " + seconds + " s";
  // No rate without a positive duration; this also keeps the division from a zero divisor.
  if (lastSeconds_ <= 0) return line;
  const double rate = lastBytes_ / lastSeconds_;
  // A failed transfer's bytes may come in a burst just before its early
  // verdict: a rate above the line's is no throughput, and is not shown.
  if (lastFailed_ && lastNominal_ > 0 && rate > lastNominal_) return line;
  line += ", " + std::to_string(std::llround(rate)) + " B/s";
  // 480 bytes in 1 s on a 960 B/s line read "480 B/s (50 % of 960 B/s)".
  if (lastNominal_ > 0) {
    line += " (" + std::to_string(std::llround(100.0 * rate / lastNominal_)) + " % of " +
            std::to_string(std::llround(lastNominal_)) + " B/s)";
  }
  return line;
}

std::string TransferStatistics::LoopLine() const {
  if (!loopRunning_) return {};
  return "Loop running: " + std::to_string(loopPassed_) + " passed, " +
         std::to_string(loopFailed_) + " failed";
}

std::string TransferStatistics::Text() const {
  // Appended piece by piece: GCC 12 at -O3 misreads "literal" + temporary
  // as an overlapping copy (-Wrestrict).
  std::string text = TransfersLine();
  for (const std::string &line : {BytesLine(), LastLine()}) {
    text += '\n';
    text += line;
  }
  // Tested here as well as in LoopLine, whose empty text would otherwise leave a trailing line
  // break.
  if (loopRunning_) {
    text += '\n';
    text += LoopLine();
  }
  return text;
}

}  // namespace transfer
