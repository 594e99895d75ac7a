#include "engine/statistics.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>

namespace transfer {

namespace {

std::string Hex(uint8_t byte) {
  char text[3];
  std::snprintf(text, sizeof text, "%02X", byte);
  return text;
}

std::string Count(std::size_t n, const char *one, const char *many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

}  // namespace

std::string VerdictDetail(const TransferResult &result) {
  const std::string total = std::to_string(result.bytesToSend);
  switch (result.outcome) {
    case Outcome::Mismatch: {
      if (!result.mismatch) return {};
      const MismatchDetail &d = *result.mismatch;
      std::string line = "at byte " + std::to_string(d.offset + 1) + " of " + total + ": ";
      line += d.expected ? "sent " + Hex(*d.expected) : std::string("nothing sent");
      return line + ", received " + Hex(d.received);
    }
    case Outcome::TimeOut:
      return std::to_string(result.bytesReceived) + " of " + total + " bytes received";
    default:
      return {};
  }
}

double NominalRate(int baud) { return baud > 0 ? baud / 10.0 : 0.0; }

void TransferStatistics::Add(const TransferResult &result, double nominalRate, bool inLoop) {
  bool passed = false;
  switch (result.outcome) {
    case Outcome::Success:
      ++passed_;
      passed = true;
      break;
    case Outcome::Mismatch:
      ++mismatches_;
      break;
    case Outcome::TimeOut:
      ++timeOuts_;
      break;
    case Outcome::BadReport:
      ++badReports_;
      break;
    case Outcome::Stopped:
      ++stopped_;
      break;
  }
  bytesSent_ += result.bytesSent;
  lastSent_ = result.bytesSent;
  bytesReceived_ += result.bytesReceived;
  haveLast_ = true;
  lastBytes_ = result.bytesReceived;
  lastSeconds_ = std::chrono::duration<double>(result.elapsed).count();
  lastNominal_ = nominalRate;
  lastFailed_ = !passed && result.outcome != Outcome::Stopped;
  if (inLoop && loopRunning_ && result.outcome != Outcome::Stopped)
    ++(passed ? loopPassed_ : loopFailed_);
}

void TransferStatistics::WrittenAfterVerdict(std::size_t bytesSent) {
  if (!haveLast_ || bytesSent <= lastSent_) return;
  bytesSent_ += bytesSent - lastSent_;
  lastSent_ = bytesSent;
}

void TransferStatistics::SetLoopRunning(bool running) {
  if (running == loopRunning_) return;
  loopRunning_ = running;
  loopPassed_ = 0;
  loopFailed_ = 0;
}

std::string TransferStatistics::TransfersLine() const {
  std::string line =
      "Transfers: " + std::to_string(passed_) + " passed, " + std::to_string(Failed()) + " failed";
  std::string kinds;
  const auto add = [&kinds](std::size_t n, const char *one, const char *many) {
    if (n == 0) return;
    if (!kinds.empty()) kinds += ", ";
    kinds += Count(n, one, many);
  };
  add(mismatches_, "mismatch", "mismatches");
  add(timeOuts_, "time-out", "time-outs");
  add(badReports_, "bad report", "bad reports");
  if (!kinds.empty()) line += " (" + kinds + ")";
  if (stopped_ > 0) line += ", " + std::to_string(stopped_) + " stopped";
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
  if (lastSeconds_ <= 0) return line;
  const double rate = lastBytes_ / lastSeconds_;
  // A failed transfer's bytes may come in a burst just before its early
  // verdict: a rate above the line's is no throughput, and is not shown.
  if (lastFailed_ && lastNominal_ > 0 && rate > lastNominal_) return line;
  line += ", " + std::to_string(std::llround(rate)) + " B/s";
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
  if (loopRunning_) {
    text += '\n';
    text += LoopLine();
  }
  return text;
}

}  // namespace transfer
