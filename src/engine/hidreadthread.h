#pragma once
// THIDReadThread reads the bridge's input reports in the background and hands
// every non-empty report to the Data Transfers page through a sink (in the
// program: a posted event). The core knows nothing of Qt: it reads through a
// ReportSource and delivers through plain callbacks, so that it can be tested
// under ThreadSanitizer with ordinary sinks.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

namespace transfer {

// Outcome of one bulk read, as the device reports it.
enum class ReadOutcome {
  Completed,   // the buffer holds whatever reports were taken (possibly none)
  Failed,      // the read ended with an error; the buffer counts as empty
  NotStarted,  // the device cannot be read now (cannot be opened): tried again later
  Gone,        // the device is no longer there (unplugged, checked in): nothing will come
  Stopped,     // the stop flag was seen while waiting
};

// Where a run reads from: N (queued input reports per read), L (input report
// length, report ID byte counted), and the blocking bulk read. The read must
// return soon after `stop` becomes true and must not touch the buffer after
// it has returned.
struct ReportSource {
  size_t reportLength = 0;  // L
  size_t bufferCount = 0;   // N
  std::function<ReadOutcome(uint8_t *buffer, size_t size, const std::atomic<bool> &stop)> read;
  // While N is 0 (the device could not be opened when the run started), N
  // asked again after a pause, on the read thread: 0 while it still cannot
  // be opened, nullopt once the device is gone. Empty: an N of 0 stays.
  std::function<std::optional<size_t>()> recount;
};

// Receives one whole input report (L bytes) and owns it from then on.
using ReportSink = std::function<void(std::vector<uint8_t> report)>;
// Receives a message for the user (called at most once per run).
using ProblemSink = std::function<void(const std::string &message)>;

// Name of the report log in the working directory.
inline constexpr const char *kReportLogName = "usbrec.log";

// One log line for the reports of one read: "#" counter ": " " XX" per byte,
// four blanks, the ASCII column of the data bytes; further reports follow
// after CR LF "Added". No line end is included. Never reads past a report.
std::string FormatLogLine(uint32_t counter, std::span<const uint8_t> buffer, size_t reportLength);
// Appends the text of one report (without any "Added" prefix) to line.
void AppendLogReport(std::string &line, uint32_t counter, std::span<const uint8_t> report);

}  // namespace transfer

class THIDReadThread {
 public:
  // logEnabled: the integer setting "Log" equals 1.
  THIDReadThread(transfer::ReportSource source, transfer::ReportSink onReport, bool logEnabled,
                 transfer::ProblemSink onProblem = {});
  ~THIDReadThread();  // stops and joins
  THIDReadThread(const THIDReadThread &) = delete;
  THIDReadThread &operator=(const THIDReadThread &) = delete;

  // Starts the run (once).
  void Start();
  // Sets the stop flag, wakes the thread and waits for the end of the run.
  // Returns within about 100 ms plus the handling of a read just completed.
  void Stop();

  bool Running() const { return thread_.joinable(); }
  // Completed reads so far (the log's counter); for tests.
  uint32_t ReadCount() const { return reads_.load(); }
  // Reads that could not be started and were tried again; for tests.
  uint32_t RetryCount() const { return retries_.load(); }

 private:
  void Run();
  void WaitUntilStopped();
  // Sleeps for delay or until stopped; false when stopped.
  bool Pause(std::chrono::milliseconds delay);

  transfer::ReportSource source_;
  transfer::ReportSink onReport_;
  transfer::ProblemSink onProblem_;
  bool logEnabled_;
  std::atomic<bool> stop_{false};
  std::atomic<uint32_t> reads_{0};
  std::atomic<uint32_t> retries_{0};
  std::mutex wakeMutex_;
  std::condition_variable wake_;
  std::thread thread_;
};
