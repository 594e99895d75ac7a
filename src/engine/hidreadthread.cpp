#include "engine/hidreadthread.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <system_error>
#include <utility>

#include "engine/reportlog.h"

namespace transfer {

namespace {

constexpr char kHex[] = "0123456789ABCDEF";

void AppendHexByte(std::string &out, uint8_t b) {
  out.push_back(kHex[b >> 4]);
  out.push_back(kHex[b & 0x0F]);
}

void AppendCounter(std::string &out, uint32_t counter) {
  // At least four digits, more once the counter passes 0xFFFF.
  char digits[8];
  int n = 0;
  do {
    digits[n++] = kHex[counter & 0x0F];
    counter >>= 4;
  } while (counter != 0);
  for (int i = n; i < 4; ++i) out.push_back('0');
  while (n > 0) out.push_back(digits[--n]);
}

std::string LogPath() {
  std::error_code ec;
  std::filesystem::path dir = std::filesystem::current_path(ec);
  if (ec) return kReportLogName;
  return (dir / kReportLogName).string();
}

// A device that cannot be read now is tried again after a pause that
// doubles from kRetryFirst up to kRetryMax, so that a node that is back
// after a missed replug is read again soon, and one that stays unreadable
// costs a wake-up or two a second.
constexpr std::chrono::milliseconds kRetryFirst{20};
constexpr std::chrono::milliseconds kRetryMax{500};

std::chrono::milliseconds RetryDelay(int attempt) {
  std::chrono::milliseconds delay = kRetryFirst;
  for (int i = 0; i < attempt && delay < kRetryMax; ++i) delay *= 2;
  return std::min(delay, kRetryMax);
}

}  // namespace

void AppendLogReport(std::string &line, uint32_t counter, std::span<const uint8_t> report) {
  line.push_back('#');
  AppendCounter(line, counter);
  line += ": ";
  for (uint8_t b : report) {
    line.push_back(' ');
    AppendHexByte(line, b);
  }
  line += "    ";
  if (report.size() < 2) return;
  // One character per data byte; a count beyond the report (overflow
  // notice, bad report) shows at most the L - 2 bytes the report holds.
  const size_t count = std::min<size_t>(report[1], report.size() - 2);
  for (size_t i = 0; i < count; ++i) {
    const uint8_t b = report[2 + i];
    line.push_back(b < 0x20 ? '.' : static_cast<char>(b));
  }
}

std::string FormatLogLine(uint32_t counter, std::span<const uint8_t> buffer, size_t reportLength) {
  std::string line;
  if (reportLength < 2) return line;
  bool first = true;
  for (size_t at = 0; at + reportLength <= buffer.size(); at += reportLength) {
    if (buffer[at + 1] == 0) continue;
    if (!first) line += "\r\nAdded";
    AppendLogReport(line, counter, buffer.subspan(at, reportLength));
    first = false;
  }
  return line;
}

}  // namespace transfer

using transfer::ReadOutcome;

THIDReadThread::THIDReadThread(transfer::ReportSource source, transfer::ReportSink onReport,
                               bool logEnabled, transfer::ProblemSink onProblem)
    : source_(std::move(source)),
      onReport_(std::move(onReport)),
      onProblem_(std::move(onProblem)),
      logEnabled_(logEnabled) {}

THIDReadThread::~THIDReadThread() { Stop(); }

void THIDReadThread::Start() {
  if (thread_.joinable() || stop_.load()) return;
  thread_ = std::thread([this] { Run(); });
}

void THIDReadThread::Stop() {
  {
    std::lock_guard<std::mutex> lock(wakeMutex_);
    stop_.store(true);
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void THIDReadThread::WaitUntilStopped() {
  // Nothing will arrive: sleep in 2 s slices until stopped (Stop wakes at once).
  std::unique_lock<std::mutex> lock(wakeMutex_);
  while (!stop_.load()) {
    wake_.wait_for(lock, std::chrono::seconds(2));
  }
}

bool THIDReadThread::Pause(std::chrono::milliseconds delay) {
  std::unique_lock<std::mutex> lock(wakeMutex_);
  return !wake_.wait_for(lock, delay, [this] { return stop_.load(); });
}

void THIDReadThread::Run() {
  transfer::RaiseThreadPriority();

  transfer::ReportLogFile log;
  bool logging = false;
  const auto problem = [this](const std::string &text) {
    if (onProblem_) onProblem_(text);
  };
  if (logEnabled_) {
    // The log never holds up reading: the file is opened without waiting
    // and anything but a regular file is refused.
    if (const std::string why = log.Create(transfer::LogPath()); !why.empty()) {
      problem("Cannot create the report log \"" + transfer::LogPath() + "\": " + why +
              ". Reports are received without logging.");
    } else {
      logging = true;
    }
  }

  // N and L once per run; the buffer is allocated once and zeroed per read.
  const size_t length = source_.reportLength;
  size_t count = source_.bufferCount;
  if (length < 2 || !source_.read) {
    WaitUntilStopped();
    return;
  }
  // A device that could not be opened when the run started (its node's
  // permissions not set yet after an arrival) is asked again until it can.
  for (int attempt = 0; count == 0; ++attempt) {
    if (!source_.recount) {
      WaitUntilStopped();
      return;
    }
    retries_.fetch_add(1);
    if (!Pause(transfer::RetryDelay(attempt))) return;
    const std::optional<size_t> now = source_.recount();
    if (!now) {
      WaitUntilStopped();
      return;
    }
    count = *now;
  }
  std::vector<uint8_t> buffer(count * length);
  std::string line;
  uint32_t counter = 0;
  int failures = 0;  // reads in a row that failed or could not be started

  while (!stop_.load()) {
    std::fill(buffer.begin(), buffer.end(), uint8_t{0});
    const ReadOutcome outcome = source_.read(buffer.data(), buffer.size(), stop_);
    if (outcome == ReadOutcome::Stopped || stop_.load()) break;
    if (outcome == ReadOutcome::Gone) {
      WaitUntilStopped();
      break;
    }
    if (outcome == ReadOutcome::NotStarted) {
      // Still there but not readable now (its node could not be opened, as
      // during a replug): no read completed; try again after a pause.
      retries_.fetch_add(1);
      if (!Pause(transfer::RetryDelay(failures++))) break;
      continue;
    }
    if (outcome == ReadOutcome::Failed) {
      // An aborted read delivers nothing, whatever it left in the buffer.
      std::fill(buffer.begin(), buffer.end(), uint8_t{0});
      ++failures;
    } else {
      failures = 0;
    }

    ++counter;
    reads_.store(counter);
    line.clear();
    bool first = true;
    for (size_t at = 0; at < buffer.size(); at += length) {
      const uint8_t *slot = buffer.data() + at;
      if (slot[1] == 0) continue;
      if (logging) {
        if (!first) line += "\r\nAdded";
        transfer::AppendLogReport(line, counter, std::span<const uint8_t>(slot, length));
      }
      first = false;
      if (onReport_) onReport_(std::vector<uint8_t>(slot, slot + length));
    }
    if (logging) {
      line += "\r\n";
      if (const std::string why = log.Write(line); !why.empty()) {
        logging = false;
        log.Close();
        problem("Cannot write the report log \"" + transfer::LogPath() + "\": " + why +
                ". Reports are no longer logged.");
      }
    }
    // The pass after a failed read starts at once; a device that keeps
    // failing is not read in a busy loop.
    if (failures > 1 && !Pause(transfer::RetryDelay(failures - 2))) break;
  }
}
