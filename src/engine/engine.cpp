#include "engine/engine.h"

#include <QTimer>

#include <algorithm>
#include <climits>
#include <utility>

#include "bridge/protocol.h"

namespace transfer {

namespace {

constexpr std::size_t kSerialPieceSize = 7;

std::span<const uint8_t> AsBytes(const std::string &s) {
  return {reinterpret_cast<const uint8_t *>(s.data()), s.size()};
}

}  // namespace

const char *OutcomeName(Outcome outcome) {
  switch (outcome) {
    case Outcome::Success:
      return "Success";
    case Outcome::Mismatch:
      return "Mismatch";
    case Outcome::BadReport:
      return "BadReport";
    case Outcome::TimeOut:
      return "TimeOut";
    case Outcome::Stopped:
      break;
  }
  return "Stopped";
}

std::chrono::microseconds NominalWireTime(std::size_t bytes, int baud) {
  if (baud <= 0) return std::chrono::microseconds(0);
  // 10 bits per byte: start bit, 8 data bits, stop bit.
  const long double us = static_cast<long double>(bytes) * 10.0L * 1e6L / baud;
  return std::chrono::microseconds(static_cast<int64_t>(us + 0.999999L));
}

int TimeOutTicks(std::size_t bytes, const TimeOutSettings &settings) {
  const int minimum = std::max(1, settings.minimumTicks);
  if (!settings.extendByWireTime) return minimum;
  int baud = 0;
  for (int b : {settings.pcBaud, settings.bridgeBaud}) {
    if (b > 0) baud = baud == 0 ? b : std::min(baud, b);
  }
  const auto tickUs = std::chrono::duration_cast<std::chrono::microseconds>(settings.tick).count();
  if (baud == 0 || tickUs <= 0) return minimum;
  const long double wireUs = static_cast<long double>(NominalWireTime(bytes, baud).count());
  const long double budgetUs = wireUs * 1.25L + 1e6L;
  const long double ticks = budgetUs / static_cast<long double>(tickUs);
  if (ticks >= static_cast<long double>(INT_MAX)) return INT_MAX;
  return std::max(minimum, static_cast<int>(ticks + 0.999999L));
}

void TimerTickSource::Start() {
  // As an enabled timer: enabling it from disabled restarts its interval,
  // enabling a running one changes nothing.
  if (!timer_.isActive()) timer_.start();
}

void TimerTickSource::Stop() { timer_.stop(); }

std::optional<MismatchDetail> FindMismatch(std::string_view sent, std::string_view received) {
  const std::size_t common = std::min(sent.size(), received.size());
  const auto diff = std::mismatch(
      received.begin(), received.begin() + static_cast<std::ptrdiff_t>(common), sent.begin());
  const std::size_t prefix = static_cast<std::size_t>(diff.first - received.begin());
  if (prefix == received.size()) return std::nullopt;  // a prefix of sent
  // The received bytes lie inside the send at some place where they fit
  // whole: the leftmost such place where the longest run of their first
  // bytes agrees with the send (a Knuth-Morris-Pratt scan whose longest
  // match at each byte also starts leftmost); the start of the send wins a
  // tie. More bytes than sent fit nowhere: they are read from the start.
  std::size_t alignment = 0, matchedBest = prefix;
  if (received.size() <= sent.size()) {
    const std::size_t lastStart = sent.size() - received.size();
    std::vector<std::size_t> border(received.size(), 0);
    for (std::size_t i = 1, k = 0; i < received.size(); ++i) {
      while (k > 0 && received[i] != received[k]) k = border[k - 1];
      if (received[i] == received[k]) ++k;
      border[i] = k;
    }
    std::size_t matched = 0;
    for (std::size_t i = 0; i < sent.size() && matchedBest < received.size(); ++i) {
      while (matched > 0 && (matched == received.size() || received[matched] != sent[i]))
        matched = border[matched - 1];
      if (received[matched] == sent[i]) ++matched;
      const std::size_t start = i + 1 - matched;
      if (matched > matchedBest && start <= lastStart) {
        matchedBest = matched;
        alignment = start;
      }
    }
  }
  if (matchedBest == received.size()) return std::nullopt;  // inside sent: no difference
  MismatchDetail d;
  d.alignment = alignment;
  d.offset = alignment + matchedBest;
  if (d.offset < sent.size()) d.expected = static_cast<uint8_t>(sent[d.offset]);
  d.received = static_cast<uint8_t>(received[matchedBest]);
  d.contextStart = d.offset - std::min(matchedBest, MismatchDetail::kContext);
  const std::size_t span = d.offset - d.contextStart + 1 + MismatchDetail::kContext;
  if (d.contextStart < sent.size()) d.expectedAround = sent.substr(d.contextStart, span);
  d.receivedAround = received.substr(d.contextStart - alignment, span);
  return d;
}

// ---- TransferEngine ------------------------------------------------------------

TransferEngine::TransferEngine(Direction direction, QObject *parent)
    : QObject(parent), now_([] { return Clock::now(); }) {
  progress_.direction = direction;
  ticksLeft_ = timeOut_.minimumTicks;
}

TransferEngine::~TransferEngine() = default;

void TransferEngine::SetClock(Now now) {
  now_ = now ? std::move(now) : Now([] { return Clock::now(); });
}

void TransferEngine::Start(std::string data) {
  const Direction direction = progress_.direction;
  // Bytes received before this send are discarded unread; a failure here
  // leaves everything as it was.
  if (direction == Direction::UsbToSerial && serial_) serial_->PurgeInput();

  ++generation_;
  const int limit = TimeOutTicks(data.size(), timeOut_);
  progress_ = TransferProgress{};
  progress_.direction = direction;
  progress_.bytesToSend = data.size();
  progress_.tickLimit = limit;
  timeOutDuration_ = std::chrono::duration_cast<Clock::duration>(timeOut_.tick) * limit;
  progress_.started = now_();
  judge_.Start(std::move(data));
  ticksLeft_ = limit;
  awaiting_ = compare_;
  finished_ = false;
  sendPos_ = 0;
  nextReport_ = 0;
  pieceStart_ = 0;
  pieceSize_ = 0;
  sending_ = !judge_.Sent().empty();
  emit Started();

  if (direction == Direction::SerialToUsb && hid_) hid_->FlushInput();
  timing_ = compare_;
  if (ticks_) {
    if (compare_) {
      ticks_->Start();
    } else {
      ticks_->Stop();
    }
  }
  // Last before the writes: a failure leaves the transfer running, and its
  // time-out ends it.
  if (direction == Direction::SerialToUsb && serial_) serial_->PurgeOutput();
}

bool TransferEngine::SendStep() {
  if (!sending_) return false;
  const std::string &data = judge_.Sent();
  if (progress_.direction == Direction::SerialToUsb) {
    // A verdict that came while sending ends the send.
    if (compare_ && !awaiting_) {
      sending_ = false;
      return false;
    }
    // Without a port nothing can leave.
    if (sendPos_ >= data.size() || !serial_) {
      sending_ = false;
      return false;
    }
    pieceStart_ = sendPos_;
    pieceSize_ = std::min(kSerialPieceSize, data.size() - sendPos_);
    // A partial write resumes at the first byte not written.
    const std::size_t written =
        std::min(serial_->Write(AsBytes(data).subspan(pieceStart_, pieceSize_)), pieceSize_);
    sendPos_ += written;
    progress_.bytesSent += written;
    return true;
  }
  const std::span<const uint8_t> bytes = AsBytes(data);
  const std::size_t reports = bridge::OutputReportCount(bytes.size());
  if (nextReport_ >= reports) {
    sending_ = false;
    return false;
  }
  const bridge::OutputReport report = bridge::BuildOutputReport(bytes, nextReport_++);
  if (hid_ && hid_->WriteReport(report)) progress_.bytesSent += report[1];
  return true;
}

std::span<const uint8_t> TransferEngine::LastPiece() const {
  return AsBytes(judge_.Sent()).subspan(pieceStart_, pieceSize_);
}

void TransferEngine::Tick() {
  if (!timing_) return;
  ++progress_.ticks;
  if (--ticksLeft_ > 0) return;
  Finish(Outcome::TimeOut);
}

bool TransferEngine::Expire() {
  if (!timing_) return false;
  progress_.ticks = progress_.tickLimit;
  Finish(Outcome::TimeOut);
  return true;
}

bool TransferEngine::Stop() {
  // A transfer judged already only has reports left to write: they are
  // dropped, and its one verdict stands.
  if (finished_ || (!awaiting_ && !timing_ && !sending_)) {
    sending_ = false;
    return false;
  }
  Finish(Outcome::Stopped);
  return true;
}

void TransferEngine::TakeData(std::span<const uint8_t> bytes) {
  if (!TakesReceptions() || bytes.empty()) return;
  const Clock::duration at = now_() - progress_.started;
  if (!progress_.firstByte) progress_.firstByte = at;
  progress_.lastByte = at;
  progress_.bytesReceived += bytes.size();
  // A transfer that can no longer match stays so until the next send: the
  // judge is not fed any more, so without comparison it keeps no second copy
  // of bytes that only grow.
  Verdict verdict = judge_.CurrentVerdict();
  if (verdict != Verdict::Mismatch) verdict = judge_.Append(bytes);
  const uint64_t generation = generation_;
  emit DataReceived(bytes);
  if (generation_ != generation) return;  // a handler started the next transfer
  if (!compare_) {
    awaiting_ = false;
    return;
  }
  if (!awaiting_) return;
  if (verdict == Verdict::Equal) {
    Finish(Outcome::Success);
  } else if (verdict == Verdict::Mismatch) {
    Finish(Outcome::Mismatch);
  }
}

void TransferEngine::TakeReport(std::span<const uint8_t> report) {
  if (!TakesReceptions()) return;
  const bridge::InputReportInfo info = bridge::JudgeInputReport(report);
  switch (info.kind) {
    case bridge::InputReportKind::Empty:
      return;
    case bridge::InputReportKind::Data:
      TakeData(info.data);
      return;
    case bridge::InputReportKind::Overflow:
      ++progress_.overflowNotices;
      emit OverflowNoticed();
      return;
    case bridge::InputReportKind::Bad:
      Finish(Outcome::BadReport, report);
      return;
  }
}

void TransferEngine::Finish(Outcome outcome, std::span<const uint8_t> badReport) {
  TransferResult result;
  static_cast<TransferProgress &>(result) = progress_;
  result.outcome = outcome;
  result.elapsed = now_() - progress_.started;
  if (outcome == Outcome::Mismatch) {
    result.mismatch = FindMismatch(judge_.Sent(), judge_.Received());
  }
  result.badReport.assign(badReport.begin(), badReport.end());
  if (progress_.direction == Direction::SerialToUsb && hid_)
    result.bytesWhileConfiguring = hid_->EarlyDataBytes();

  awaiting_ = false;
  timing_ = false;
  finished_ = true;
  ticksLeft_ = timeOut_.minimumTicks;
  if (outcome == Outcome::Stopped) sending_ = false;
  if (ticks_) ticks_->Stop();
  emit Finished(result);
}

}  // namespace transfer
