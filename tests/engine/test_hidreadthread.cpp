// The read thread's core against a scripted report source: slots in order,
// the buffer zeroed before each read, the report log's format, failures of
// the device and of the log, and stopping.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "engine/devicesource.h"
#include "engine/endpoints.h"
#include "engine/engine.h"
#include "engine/hidreadthread.h"
#include "engine/hidwriter.h"
#include "engine/statistics.h"
#include "fake_backend.h"
#include "hid/jvhid.h"
#include "support/testdata.h"

namespace {

using testsupport::ReadFile;

using transfer::ReadOutcome;
using Report = std::vector<uint8_t>;
using namespace std::chrono_literals;

constexpr size_t kL = 9;

Report MakeReport(std::initializer_list<uint8_t> head) {
  Report r(kL, 0);
  size_t i = 0;
  for (uint8_t b : head) r[i++] = b;
  return r;
}

// One scripted read: an outcome and the reports it delivers into the slots.
struct ScriptedRead {
  ReadOutcome outcome = ReadOutcome::Completed;
  std::vector<Report> reports;
  bool scribble = false;  // write garbage into the buffer (as an aborted read may)
};

// A device stand-in: each read waits for the next scripted read or for stop.
class ScriptedSource {
 public:
  explicit ScriptedSource(size_t count, size_t length = kL) : count_(count), length_(length) {}

  transfer::ReportSource Source() {
    transfer::ReportSource s;
    s.reportLength = length_;
    s.bufferCount = count_;
    s.read = [this](uint8_t *buffer, size_t size, const std::atomic<bool> &stop) {
      return Read(buffer, size, stop);
    };
    return s;
  }

  void Push(ScriptedRead read) {
    {
      std::lock_guard<std::mutex> lock(m_);
      script_.push_back(std::move(read));
    }
    cv_.notify_all();
  }

  int Calls() {
    std::lock_guard<std::mutex> lock(m_);
    return calls_;
  }
  bool SawDirtyBuffer() {
    std::lock_guard<std::mutex> lock(m_);
    return dirty_;
  }
  size_t LastSize() {
    std::lock_guard<std::mutex> lock(m_);
    return lastSize_;
  }
  // Waits until `n` reads have been asked for; false after the deadline.
  bool WaitCalls(int n) {
    std::unique_lock<std::mutex> lock(m_);
    return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return calls_ >= n; });
  }
  // Stop flag changes are not notified by the thread; wake our waits.
  void Wake() { cv_.notify_all(); }
  // Reads asked for while nothing is scripted end at once with this outcome
  // instead of waiting.
  void AnswerUnscripted(ReadOutcome outcome) {
    std::lock_guard<std::mutex> lock(m_);
    unscripted_ = outcome;
  }

 private:
  ReadOutcome Read(uint8_t *buffer, size_t size, const std::atomic<bool> &stop) {
    std::unique_lock<std::mutex> lock(m_);
    ++calls_;
    lastSize_ = size;
    for (size_t i = 0; i < size; ++i) {
      if (buffer[i] != 0) dirty_ = true;
    }
    cv_.notify_all();
    while (script_.empty()) {
      if (stop.load()) return ReadOutcome::Stopped;
      if (unscripted_) return *unscripted_;
      cv_.wait_for(lock, std::chrono::milliseconds(20));
    }
    ScriptedRead read = std::move(script_.front());
    script_.pop_front();
    if (read.scribble) std::fill(buffer, buffer + size, uint8_t{0x55});
    size_t slot = 0;
    for (const Report &r : read.reports) {
      if ((slot + 1) * length_ > size) break;
      std::copy(r.begin(), r.end(), buffer + slot * length_);
      ++slot;
    }
    return read.outcome;
  }

  size_t count_;
  size_t length_;
  std::mutex m_;
  std::condition_variable cv_;
  std::deque<ScriptedRead> script_;
  int calls_ = 0;
  bool dirty_ = false;
  size_t lastSize_ = 0;
  std::optional<ReadOutcome> unscripted_;
};

// Collects what the thread hands over.
class Collector {
 public:
  transfer::ReportSink Sink() {
    return [this](Report r) {
      std::lock_guard<std::mutex> lock(m_);
      reports_.push_back(std::move(r));
      cv_.notify_all();
    };
  }
  transfer::ProblemSink Problems() {
    return [this](const std::string &text) {
      std::lock_guard<std::mutex> lock(m_);
      problems_.push_back(text);
      cv_.notify_all();
    };
  }
  bool WaitReports(size_t n) {
    std::unique_lock<std::mutex> lock(m_);
    return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return reports_.size() >= n; });
  }
  bool WaitProblems(size_t n) {
    std::unique_lock<std::mutex> lock(m_);
    return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return problems_.size() >= n; });
  }
  std::vector<Report> Reports() {
    std::lock_guard<std::mutex> lock(m_);
    return reports_;
  }
  std::vector<std::string> ProblemTexts() {
    std::lock_guard<std::mutex> lock(m_);
    return problems_;
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<Report> reports_;
  std::vector<std::string> problems_;
};

// The log lines of the example reads: "#0001:  00 03 41 ..." and so on.
std::string Line(const std::string &counter, const Report &r, const std::string &ascii) {
  std::string s = "#" + counter + ": ";
  char buf[4];
  for (uint8_t b : r) {
    std::snprintf(buf, sizeof buf, " %02X", b);
    s += buf;
  }
  return s + "    " + ascii;
}

// For states that nothing signals: looks every 2 ms, for at most 10 s.
bool PollUntil(const std::function<bool()> &done) {
  for (const auto deadline = std::chrono::steady_clock::now() + 10s;;) {
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(2ms);
  }
}

class ReadThreadTest : public ::testing::Test {
 protected:
  testsupport::TempDir dir_;
  testsupport::ScopedCwd cwd_{dir_.path()};
  std::filesystem::path LogPath() const { return dir_.path() / "usbrec.log"; }
};

TEST_F(ReadThreadTest, PostsNonEmptySlotsInOrderAndLogsOneLinePerRead) {
  ScriptedSource source(4);
  Collector out;
  THIDReadThread thread(source.Source(), out.Sink(), true, out.Problems());
  thread.Start();

  const Report abc = MakeReport({0x00, 0x03, 'A', 'B', 'C'});
  const Report crlf = MakeReport({0x00, 0x02, 0x0D, 0x0A});
  const Report third = MakeReport({0x00, 0x01, 0x7F});
  source.Push({ReadOutcome::Completed, {abc, crlf, third}});
  ASSERT_TRUE(out.WaitReports(3));
  source.Push({ReadOutcome::Completed, {}});  // a read without reports
  source.Push({ReadOutcome::Completed, {abc}});
  ASSERT_TRUE(out.WaitReports(4));
  ASSERT_TRUE(source.WaitCalls(4));  // the third read's line is written before the 4th read
  thread.Stop();

  const std::vector<Report> got = out.Reports();
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0], abc);
  EXPECT_EQ(got[1], crlf);
  EXPECT_EQ(got[2], third);
  EXPECT_EQ(got[3], abc);
  EXPECT_EQ(source.LastSize(), 4 * kL);
  EXPECT_FALSE(source.SawDirtyBuffer());
  EXPECT_EQ(thread.ReadCount(), 3u);

  const std::string expected = Line("0001", abc, "ABC") + "\r\nAdded" + Line("0001", crlf, "..") +
                               "\r\nAdded" + Line("0001", third, "\x7F") + "\r\n" + "\r\n" +
                               Line("0003", abc, "ABC") + "\r\n";
  EXPECT_EQ(ReadFile(LogPath()), expected);
  EXPECT_TRUE(out.ProblemTexts().empty());
  // Two blanks stand between the colon and the first byte.
  EXPECT_EQ(expected.substr(0, 10), "#0001:  00");
}

TEST_F(ReadThreadTest, WithoutLoggingNoFileIsCreatedOrEmptied) {
  {
    std::ofstream keep(LogPath(), std::ios::binary);
    keep << "old";
  }
  ScriptedSource source(2);
  Collector out;
  THIDReadThread thread(source.Source(), out.Sink(), false, out.Problems());
  thread.Start();
  source.Push({ReadOutcome::Completed, {MakeReport({0, 1, 'x'})}});
  ASSERT_TRUE(out.WaitReports(1));
  thread.Stop();
  EXPECT_EQ(ReadFile(LogPath()), "old");
}

TEST_F(ReadThreadTest, EachRunStartsANewLog) {
  {
    std::ofstream keep(LogPath(), std::ios::binary);
    keep << "previous run\r\n";
  }
  ScriptedSource source(1);
  Collector out;
  THIDReadThread thread(source.Source(), out.Sink(), true, out.Problems());
  thread.Start();
  source.Push({ReadOutcome::Completed, {}});
  ASSERT_TRUE(source.WaitCalls(2));
  thread.Stop();
  EXPECT_EQ(ReadFile(LogPath()), "\r\n");
}

TEST_F(ReadThreadTest, AFailedReadCountsAsEmptyAndAGoneDeviceIdlesUntilStopped) {
  ScriptedSource source(2);
  Collector out;
  THIDReadThread thread(source.Source(), out.Sink(), true, out.Problems());
  thread.Start();
  // An aborted read that left bytes behind delivers nothing; then the
  // device is gone and no further read is attempted.
  source.Push({ReadOutcome::Failed, {MakeReport({0, 3, 'b', 'a', 'd'})}, true});
  source.Push({ReadOutcome::Gone, {}});
  ASSERT_TRUE(source.WaitCalls(2));
  thread.Stop();
  EXPECT_EQ(source.Calls(), 2);
  EXPECT_TRUE(out.Reports().empty());
  EXPECT_EQ(thread.ReadCount(), 1u);
  EXPECT_EQ(ReadFile(LogPath()), "\r\n");
}

TEST_F(ReadThreadTest, StopWakesAThreadWaitingForAnUnreadableDevice) {
  for (auto [count, length] : {std::pair<size_t, size_t>{0, kL}, {4, 1}, {4, 0}}) {
    ScriptedSource source(count, length);
    Collector out;
    THIDReadThread thread(source.Source(), out.Sink(), false, out.Problems());
    thread.Start();
    thread.Stop();  // returns at once: the 2 s slice is cut short
    EXPECT_FALSE(thread.Running());
    EXPECT_EQ(source.Calls(), 0) << "N=" << count << " L=" << length;
  }
}

TEST_F(ReadThreadTest, StopEndsAPendingRead) {
  ScriptedSource source(8);
  Collector out;
  THIDReadThread thread(source.Source(), out.Sink(), false, out.Problems());
  thread.Start();
  ASSERT_TRUE(source.WaitCalls(1));
  thread.Stop();
  EXPECT_EQ(thread.ReadCount(), 0u);
  // Stopping twice, and destroying after a stop, are harmless.
  thread.Stop();
}

// A device that cannot be opened for a while (a replug the page did not
// see) is tried again until it can be read; Stop ends the waiting at once.
TEST_F(ReadThreadTest, ADeviceThatCannotBeOpenedIsTriedAgainUntilItCanBeRead) {
  ScriptedSource source(2);
  Collector out;
  THIDReadThread thread(source.Source(), out.Sink(), true, out.Problems());
  thread.Start();
  source.Push({ReadOutcome::Failed, {}});
  for (int i = 0; i < 3; ++i) source.Push({ReadOutcome::NotStarted, {}});
  source.Push({ReadOutcome::Completed, {MakeReport({0, 1, 'x'})}});
  ASSERT_TRUE(out.WaitReports(1));
  EXPECT_EQ(thread.RetryCount(), 3u);
  // The reads that never started leave no line in the log.
  ASSERT_TRUE(source.WaitCalls(6));
  thread.Stop();
  EXPECT_EQ(ReadFile(LogPath()), "\r\n" + Line("0002", MakeReport({0, 1, 'x'}), "x") + "\r\n");

  ScriptedSource never(2);
  never.AnswerUnscripted(ReadOutcome::NotStarted);
  THIDReadThread waiting(never.Source(), out.Sink(), false, out.Problems());
  waiting.Start();
  ASSERT_TRUE(never.WaitCalls(4));
  auto stopped = std::async(std::launch::async, [&] { waiting.Stop(); });
  ASSERT_EQ(stopped.wait_for(10s), std::future_status::ready) << "Stop must cut the pause short";
  EXPECT_EQ(waiting.ReadCount(), 0u);
}

// The page's device, not openable when it was checked out (after an arrival
// udev may not have set the node's permissions yet): its N is 0 then, and
// the run asks again until the device opens, then reads it.
TEST_F(ReadThreadTest, ADeviceThatCouldNotBeOpenedAtTheStartIsReadOnceItCanBe) {
  auto fake = fakehid::FakeDevice::Bridge();
  auto backend = std::make_unique<fakehid::FakeBackend>();
  backend->Add(fake);
  TJvHidDeviceController controller;
  controller.AddBackend(std::move(backend));
  HidDevicePtr device;
  ASSERT_TRUE(controller.CheckOutByID(device, 0x1209, 0x0001));
  fake->SetOpenError(EACCES);
  EXPECT_FALSE(device->SetNumInputBuffers(32));
  const transfer::ReportSource source = transfer::DeviceReportSource(device);
  ASSERT_EQ(source.bufferCount, 0u);

  Collector out;
  THIDReadThread thread(source, out.Sink(), false, out.Problems());
  thread.Start();
  EXPECT_TRUE(PollUntil([&] { return thread.RetryCount() >= 2; })) << "the run must keep asking";
  fake->SetOpenError(0);
  ASSERT_TRUE(PollUntil([&] { return device->ReadSideOpen(); }));
  fake->InjectInput({0x01, 'u', 0, 0, 0, 0, 0, 0});
  ASSERT_TRUE(out.WaitReports(1));
  EXPECT_EQ(out.Reports()[0], MakeReport({0, 1, 'u'}));
  thread.Stop();
  controller.CheckIn(device);
}

// A serial-to-USB send made while a replugged bridge is being configured:
// the configuration commands open the device before the read thread opens
// its read side, and the reports the bridge sends in between are never read
// (a new read side starts empty). The time-out's detail says how many data
// bytes came that way, alike over the window's endpoint and the runner's;
// what came before the send's flush is not counted.
TEST_F(ReadThreadTest, BytesThatCameWhileTheBridgeWasConfiguredAreToldByTheTimeOut) {
  struct Case {
    std::string what;
    bool queued;       // the runner's endpoint, else the window's
    bool readerFirst;  // the read side opened before the send
    std::string detail;
  };
  const std::vector<Case> cases = {
      {"window, read side opened after the send", false, false,
       "0 of 20 bytes received; 13 bytes arrived while the bridge was being configured and were "
       "not read"},
      {"runner, read side opened after the send", true, false,
       "0 of 20 bytes received; 13 bytes arrived while the bridge was being configured and were "
       "not read"},
      {"window, read side opened before the send", false, true, "0 of 20 bytes received"},
      {"runner, read side opened before the send", true, true, "0 of 20 bytes received"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    auto fake = fakehid::FakeDevice::Bridge();
    auto backend = std::make_unique<fakehid::FakeBackend>();
    backend->Add(fake);
    TJvHidDeviceController controller;
    controller.AddBackend(std::move(backend));
    HidDevicePtr device;
    ASSERT_TRUE(controller.CheckOutByID(device, 0x1209, 0x0001));
    ASSERT_TRUE(device->SetNumInputBuffers(32));  // opened for the configuration

    std::unique_ptr<transfer::HidEndpoint> endpoint;
    if (c.queued) {
      endpoint = std::make_unique<transfer::QueuedHidEndpoint>(device);
    } else {
      endpoint = std::make_unique<transfer::HidDeviceEndpoint>(device);
    }
    transfer::SerialToUsbEngine engine;
    engine.SetHidEndpoint(endpoint.get());
    std::optional<transfer::TransferResult> result;
    QObject::connect(&engine, &transfer::TransferEngine::Finished,
                     [&](const transfer::TransferResult &r) { result = r; });

    Collector out;
    THIDReadThread thread(transfer::DeviceReportSource(device), out.Sink(), false, out.Problems());
    const auto bridgeSends = [&] {
      // What the bridge forwards of the send: a report of 7 bytes, one of 6.
      fake->InjectInput({7, 'A', 'B', 'C', 'D', 'E', 'F', 'G'});
      fake->InjectInput({6, 'H', 'I', 'J', 'K', 'L', 'M', 0});
    };
    if (c.readerFirst) {
      bridgeSends();  // before the send: stale, and flushed by its start
      thread.Start();
      ASSERT_TRUE(PollUntil([&] { return device->ReadSideOpen(); }));
      engine.Start("ABCDEFGHIJKLMNOPQRST");
    } else {
      engine.Start("ABCDEFGHIJKLMNOPQRST");
      bridgeSends();
      thread.Start();
      ASSERT_TRUE(PollUntil([&] { return device->ReadSideOpen(); }));
    }
    for (int tick = 0; tick <= engine.Progress().tickLimit && !result; ++tick) engine.Tick();
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->outcome, transfer::Outcome::TimeOut);
    EXPECT_EQ(transfer::VerdictDetail(*result), c.detail);
    EXPECT_TRUE(out.Reports().empty()) << "reports from before the read side are not read";
    thread.Stop();
    controller.CheckIn(device);
  }
}

// Only a regular file becomes the log. Anything else of that name is left
// alone and reported with the log's message; reading goes on either way, and
// nothing of it can hold the thread (a FIFO without a reader would block a
// plain open for good, and Stop with it).
TEST_F(ReadThreadTest, ALogNameThatIsNotARegularFileIsRefusedAndReadingGoesOn) {
  const std::filesystem::path target = dir_.path() / "elsewhere.txt";
  struct Case {
    std::string what;
    std::function<void()> make;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"a directory", [&] { std::filesystem::create_directory(LogPath()); }, "Is a directory"},
      {"a symbolic link",
       [&] {
         std::ofstream(target, std::ios::binary) << "keep me";
         std::filesystem::create_symlink(target, LogPath());
       },
       "symbolic link"},
      {"a FIFO without a reader", [&] { ASSERT_EQ(::mkfifo(LogPath().c_str(), 0600), 0); }, "FIFO"},
      {"a FIFO with a reader", [&] { ASSERT_EQ(::mkfifo(LogPath().c_str(), 0600), 0); }, "FIFO"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove(LogPath());
    c.make();
    int reader = -1;
    if (c.what == "a FIFO with a reader") reader = ::open(LogPath().c_str(), O_RDONLY | O_NONBLOCK);
    ScriptedSource source(2);
    Collector out;
    THIDReadThread thread(source.Source(), out.Sink(), true, out.Problems());
    thread.Start();
    source.Push({ReadOutcome::Completed, {MakeReport({0, 1, 'a'})}});
    source.Push({ReadOutcome::Completed, {MakeReport({0, 1, 'b'})}});
    const bool delivered = out.WaitReports(2);
    if (!delivered && reader < 0 && c.what.find("FIFO") != std::string::npos) {
      // A thread stuck opening the FIFO: a reader lets it go, so that the
      // failure is reported instead of hanging the test.
      reader = ::open(LogPath().c_str(), O_RDONLY | O_NONBLOCK);
    }
    EXPECT_TRUE(delivered);
    EXPECT_TRUE(out.WaitProblems(1));
    thread.Stop();
    if (reader >= 0) ::close(reader);
    const auto problems = out.ProblemTexts();
    ASSERT_EQ(problems.size(), 1u);
    EXPECT_NE(problems[0].find("Cannot create the report log \"" + LogPath().string() + "\""),
              std::string::npos)
        << problems[0];
    EXPECT_NE(problems[0].find(c.reason), std::string::npos) << problems[0];
    EXPECT_NE(problems[0].find("Reports are received without logging."), std::string::npos);
  }
  EXPECT_EQ(ReadFile(target), "keep me") << "the link's target is not touched";
}

// Restores the file size limit and SIGXFSZ on the way out.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &old_);
    oldHandler_ = std::signal(SIGXFSZ, SIG_IGN);
    rlimit limit = old_;
    limit.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &limit);
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &old_);
    std::signal(SIGXFSZ, oldHandler_);
  }
  FileSizeLimit(const FileSizeLimit &) = delete;
  FileSizeLimit &operator=(const FileSizeLimit &) = delete;

 private:
  rlimit old_{};
  void (*oldHandler_)(int) = SIG_DFL;
};

TEST_F(ReadThreadTest, ALogThatCannotBeWrittenIsReportedOnceAndReadingGoesOn) {
  // A regular file that takes 60 bytes and then refuses more (a full disk).
  FileSizeLimit limit(60);
  ScriptedSource source(2);
  Collector out;
  THIDReadThread thread(source.Source(), out.Sink(), true, out.Problems());
  thread.Start();
  for (char c : std::string("abcd")) {
    source.Push({ReadOutcome::Completed, {MakeReport({0, 1, static_cast<uint8_t>(c)})}});
  }
  ASSERT_TRUE(out.WaitReports(4));
  ASSERT_TRUE(out.WaitProblems(1));
  thread.Stop();
  const auto problems = out.ProblemTexts();
  ASSERT_EQ(problems.size(), 1u);
  EXPECT_NE(problems[0].find("Cannot write the report log"), std::string::npos) << problems[0];
  EXPECT_NE(problems[0].find("File too large"), std::string::npos) << problems[0];
}

TEST(ReportLogLine, CounterHasAtLeastFourDigits) {
  const Report r = MakeReport({0, 1, 'Z'});
  const std::span<const uint8_t> buf(r);
  EXPECT_EQ(transfer::FormatLogLine(1, buf, kL).substr(0, 7), "#0001: ");
  EXPECT_EQ(transfer::FormatLogLine(0xFFFF, buf, kL).substr(0, 7), "#FFFF: ");
  EXPECT_EQ(transfer::FormatLogLine(65536, buf, kL).substr(0, 8), "#10000: ");
  EXPECT_EQ(transfer::FormatLogLine(0xABCDEF01u, buf, kL).substr(0, 11), "#ABCDEF01: ");
}

TEST(ReportLogLine, AsciiColumnNeverReadsPastTheReport) {
  struct Case {
    uint8_t count;
    std::string ascii;
  };
  // Data bytes 'a'..'g' fill the seven data places of a 9-byte report.
  const Case cases[] = {
      {1, "a"}, {7, "abcdefg"}, {8, "abcdefg"}, {9, "abcdefg"}, {170, "abcdefg"}, {255, "abcdefg"},
  };
  for (const Case &c : cases) {
    Report r = MakeReport({0, c.count, 'a', 'b', 'c', 'd', 'e', 'f', 'g'});
    const std::string line = transfer::FormatLogLine(2, std::span<const uint8_t>(r), kL);
    const std::string tail = line.substr(line.size() - c.ascii.size());
    EXPECT_EQ(tail, c.ascii) << "count " << int(c.count);
    EXPECT_EQ(line.size(), 7 + 3 * kL + 4 + c.ascii.size()) << "count " << int(c.count);
  }
  // Bytes below 0x20 are dots, everything else is itself (0x7F to 0x9F
  // too, as in the receive views).
  Report mixed = MakeReport({0, 6, 0x00, 0x1F, 0x20, 0x7F, 0x9F, 0xFF});
  const std::string line = transfer::FormatLogLine(1, std::span<const uint8_t>(mixed), kL);
  EXPECT_EQ(line.substr(line.size() - 6), std::string("..") + " " + "\x7F\x9F\xFF");
}

}  // namespace
