#include "hid/jvhid.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <limits>
#include <map>
#include <mutex>
#include <thread>
#include <tuple>

#include "hid/descriptor.h"
#include "hid/reports.h"

namespace hid {

// A backend as the devices see it. Every call into the backend goes through
// here under one mutex, because the read thread opens its own connection
// while the UI thread lists devices; the pointer is cleared when the
// controller (which owns the backend) goes away.
struct BackendSlot {
  std::mutex mutex;
  Backend *backend = nullptr;
  std::string name;

  std::unique_ptr<Connection> Open(const std::string &path, Status *why) {
    std::lock_guard lock(mutex);
    if (backend == nullptr) {
      *why = Status::Fail(ENODEV, "the " + name + " backend is gone");
      return nullptr;
    }
    *why = Status::Ok();
    std::unique_ptr<Connection> c = backend->open(path, why);
    if (!c && why->ok) *why = Status::Fail(0, "the backend could not open it");
    return c;
  }
};

namespace {

// How long a write may stay in the connection before the writer thread gives
// up on it; the UI has long stopped waiting by then.
constexpr int kConnectionWriteTimeoutMs = 1000;
// How long a report may wait for the writer thread to begin it (a busy
// machine wakes the thread late; a report ahead may still be in progress).
// Shorter than a connection write's time-out: behind a write stuck in the
// connection, a report is withdrawn rather than written long after.
constexpr std::chrono::milliseconds kBeginWait{500};
// Slice of a read wait: bounds how late ReadBulk sees `stop` or a removal.
constexpr int kReadSliceMs = 50;
// Input reports hidraw keeps queued per open handle.
constexpr int kSystemQueuePerHandle = 64;
// Large enough for any hidraw report.
constexpr size_t kRawReadSize = 16384;

// The thread that owns the UI side's connection and performs its writes and
// feature reports, so that a write the system keeps blocked (hidraw write()
// can block for seconds) never holds up the UI thread for longer than it
// chooses to wait.
class Writer {
 public:
  enum class Kind { Open, Write, Feature, GetFeature, Close };

  // `written` hears each queued report as it is written (0) or given up
  // on (its errno), on the writer's thread.
  using Written = std::function<void(std::span<const uint8_t> report, int error)>;
  explicit Writer(Written written) : written_(std::move(written)), thread_([this] { Run(); }) {}
  ~Writer() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    wake_.notify_all();
    thread_.join();
  }
  Writer(const Writer &) = delete;
  Writer &operator=(const Writer &) = delete;

  // Hands a freshly opened connection to the writer thread (replacing one
  // it may still hold).
  void Adopt(std::unique_ptr<Connection> connection) {
    auto job = std::make_shared<Job>();
    job->kind = Kind::Open;
    job->connection = std::move(connection);
    Queue(job);
  }

  // Closes the connection once the job in progress (if any) is over.
  void Close() {
    auto job = std::make_shared<Job>();
    job->kind = Kind::Close;
    Queue(job);
  }

  // Queues one output report without waiting for it: written in order
  // after the jobs before it, each given up on after kConnectionWriteTimeoutMs.
  // Reports queued back to back go to the connection together. False when
  // `limit` reports wait already.
  bool SendLater(const uint8_t *data, size_t len, size_t limit) {
    const auto queued = std::chrono::steady_clock::now();
    {
      std::lock_guard lock(mutex_);
      if (later_ >= limit) return false;
      ++later_;
      // A job of an earlier report is used again: a steady stream of
      // reports costs no allocation.
      std::shared_ptr<Job> job;
      if (spare_.empty()) {
        job = std::make_shared<Job>();
        job->kind = Kind::Write;
        job->later = true;
      } else {
        job = std::move(spare_.back());
        spare_.pop_back();
      }
      job->queued = queued;
      job->data.assign(data, data + len);
      jobs_.push_back(std::move(job));
    }
    wake_.notify_all();
    return true;
  }

  // Queued reports not written yet, the ones being written included.
  size_t Later() {
    std::lock_guard lock(mutex_);
    return later_;
  }

  // Drops the queued reports not being written yet.
  void DropLater() {
    std::lock_guard lock(mutex_);
    const size_t before = jobs_.size();
    for (std::shared_ptr<Job> &j : jobs_) {
      if (j->later) Spare(std::move(j));
    }
    std::erase_if(jobs_, [](const std::shared_ptr<Job> &j) { return !j; });
    later_ -= before - jobs_.size();
    ++drops_;
    cancel_.store(true);  // the run being written stops after its report in progress
    done_.notify_all();
  }

  // Waits at most `wait` until no queued report is left; true when none is.
  bool WaitLater(std::chrono::milliseconds wait) {
    std::unique_lock lock(mutex_);
    return done_.wait_for(lock, wait, [&] { return later_ == 0; });
  }

  // Sends one report and waits for the outcome at most `wait` from the
  // moment the writer thread begins it: the wait is the device's, and the
  // thread's own late start on a busy machine does not count against it. A
  // report not begun within kBeginWait is withdrawn and never written, as a
  // cancelled write. A report still in progress after its wait is
  // abandoned; while an abandoned one is still stuck, further reports fail
  // at once.
  // reply: for GetFeature, the report read.
  Status Send(Kind kind, const uint8_t *data, size_t len, std::chrono::milliseconds wait,
              std::vector<uint8_t> *reply = nullptr) {
    auto job = std::make_shared<Job>();
    job->kind = kind;
    job->data.assign(data, data + len);
    std::unique_lock lock(mutex_);
    if (stuck_ > 0) return Status::Fail(EBUSY, "an earlier report is still pending on the device");
    jobs_.push_back(job);
    wake_.notify_all();
    if (!done_.wait_for(lock, kBeginWait, [&] { return job->begun; })) {
      std::erase(jobs_, job);
      return Status::Fail(ETIMEDOUT, "the report was not begun within " +
                                         std::to_string(kBeginWait.count()) +
                                         " ms (an earlier one was still in progress)");
    }
    if (!done_.wait_until(lock, job->begunAt + wait, [&] { return job->done; })) {
      job->abandoned = true;
      ++stuck_;
      return Status::Fail(ETIMEDOUT, "the device did not take the report within " +
                                         std::to_string(wait.count()) + " ms");
    }
    if (reply != nullptr && job->result.ok) *reply = job->data;
    return job->result;
  }

 private:
  struct Job {
    Kind kind = Kind::Close;
    std::vector<uint8_t> data;
    std::unique_ptr<Connection> connection;
    bool later = false;  // queued by SendLater: nobody waits for it
    std::chrono::steady_clock::time_point queued{};
    bool begun = false;
    std::chrono::steady_clock::time_point begunAt{};
    bool done = false;
    bool abandoned = false;
    Status result;
  };

  // The queued reports at the front of the queue that can go to the
  // connection in one call (the same length); mutex_ held.
  std::vector<std::shared_ptr<Job>> TakeLaterRun() {
    std::vector<std::shared_ptr<Job>> run = std::move(run_);
    run.clear();
    while (!jobs_.empty() && jobs_.front()->later && run.size() < kMaxRun &&
           (run.empty() || jobs_.front()->data.size() == run.front()->data.size())) {
      run.push_back(std::move(jobs_.front()));
      jobs_.pop_front();
    }
    return run;
  }

  // Writes a run of queued reports; one that fails is given up on, and the
  // rest go back to the front of the queue unless they were dropped
  // meanwhile. Returns with mutex_ held (taken on entry).
  void WriteLater(std::unique_lock<std::mutex> &lock, Connection *connection,
                  std::vector<std::shared_ptr<Job>> run) {
    const uint64_t drops = drops_;
    cancel_.store(false);
    lock.unlock();
    size_t written = 0;
    if (connection) {
      const size_t len = run.front()->data.size();
      batch_.resize(len * run.size());
      queued_.resize(run.size());
      for (size_t i = 0; i < run.size(); ++i) {
        std::memcpy(batch_.data() + i * len, run[i]->data.data(), len);
        queued_[i] = run[i]->queued;
      }
      hid::OutputBatch batch;
      batch.data = batch_.data();
      batch.len = len;
      batch.count = run.size();
      batch.timeoutMs = kConnectionWriteTimeoutMs;
      batch.handedOver = queued_.data();
      batch.cancel = &cancel_;
      const hid::Status status = connection->writeOutputs(batch, &written);
      if (written_) {
        for (size_t i = 0; i < written && i < run.size(); ++i) written_(run[i]->data, 0);
        if (!status.ok && written < run.size())
          written_(run[written]->data, status.error != 0 ? status.error : EIO);
      }
    }
    lock.lock();
    // The one that failed (or all of them, without a connection) is lost.
    size_t finished = connection ? std::min(run.size(), written + 1) : run.size();
    if (drops != drops_) finished = run.size();
    for (size_t i = run.size(); i-- > finished;) jobs_.push_front(std::move(run[i]));
    for (size_t i = 0; i < finished; ++i) Spare(std::move(run[i]));
    later_ -= finished;
    run_ = std::move(run);
    done_.notify_all();
  }

  // Keeps a queued report's job for the next one; mutex_ held.
  void Spare(std::shared_ptr<Job> job) {
    if (spare_.size() < kMaxSpare) spare_.push_back(std::move(job));
  }

  void Queue(const std::shared_ptr<Job> &job) {
    {
      std::lock_guard lock(mutex_);
      jobs_.push_back(job);
    }
    wake_.notify_all();
  }

  void Run() {
    std::unique_ptr<Connection> connection;  // used by this thread only
    std::unique_lock lock(mutex_);
    for (;;) {
      wake_.wait(lock, [&] { return stop_ || !jobs_.empty(); });
      if (stop_) break;
      if (jobs_.front()->later) {
        WriteLater(lock, connection.get(), TakeLaterRun());
        continue;
      }
      std::shared_ptr<Job> job = jobs_.front();
      jobs_.pop_front();
      job->begun = true;
      job->begunAt = std::chrono::steady_clock::now();
      done_.notify_all();
      lock.unlock();
      Status result;
      switch (job->kind) {
        case Kind::Open:
          connection = std::move(job->connection);
          break;
        case Kind::Close:
          connection.reset();
          break;
        case Kind::GetFeature: {
          size_t got = 0;
          result = connection ? connection->getFeature(job->data.data(), job->data.size(), &got)
                              : Status::Fail(EBADF, "the device is not open");
          job->data.resize(result.ok ? std::min(got, job->data.size()) : 0);
          break;
        }
        case Kind::Write:
        case Kind::Feature:
          if (!connection) {
            result = Status::Fail(EBADF, "the device is not open");
          } else if (job->kind == Kind::Write) {
            result = connection->writeOutput(job->data.data(), job->data.size(),
                                             kConnectionWriteTimeoutMs);
          } else {
            result = connection->sendFeature(job->data.data(), job->data.size());
          }
          break;
      }
      lock.lock();
      job->done = true;
      job->result = std::move(result);
      if (job->abandoned) --stuck_;
      done_.notify_all();
    }
    lock.unlock();
    connection.reset();
  }

  Written written_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable done_;
  // At most this many reports go to the connection in one call.
  static constexpr size_t kMaxRun = 16;
  static constexpr size_t kMaxSpare = 80;
  std::deque<std::shared_ptr<Job>> jobs_;
  std::vector<std::shared_ptr<Job>> spare_;  // jobs of queued reports, to use again
  std::vector<std::shared_ptr<Job>> run_;    // the last run, for its capacity
  size_t later_ = 0;                         // queued reports not written yet
  uint64_t drops_ = 0;                       // DropLater calls
  std::atomic<bool> cancel_{false};          // the run being written is dropped
  std::vector<uint8_t> batch_;               // writer thread only
  std::vector<std::chrono::steady_clock::time_point> queued_;  // writer thread only
  int stuck_ = 0;
  bool stop_ = false;
  std::thread thread_;  // last: starts once everything above exists
};

}  // namespace

struct DeviceState {
  DeviceInfo info;
  THIDPCaps caps;
  std::vector<THIDPValueCaps> valueCaps[3];
  std::vector<uint8_t> inputReportIds;
  bool usesReportIds = false;
  std::string descriptorError;      // why the capabilities are empty, if they are
  std::vector<uint8_t> descriptor;  // the raw report descriptor, as read at creation
  std::shared_ptr<BackendSlot> backend;

  std::atomic<bool> pluggedIn{true};
  std::atomic<bool> checkedOut{false};
  // Counts check-ins and removals: a connection opened under an older value
  // belongs to an earlier check-out and is closed.
  std::atomic<uint64_t> generation{0};
  std::atomic<bool> openFailed{false};
  std::atomic<int> numInputBuffers{TJvHidDevice::kDefaultInputBuffers};
  std::atomic<uint64_t> dropped{0};
  // The last FlushQueue (steady clock ticks): reports sent before it are
  // not queued when they come later.
  std::atomic<int64_t> flushedAt{std::numeric_limits<int64_t>::min()};

  // The driver queue: input reports in the Windows layout, oldest first.
  std::mutex queueMutex;
  std::deque<std::vector<uint8_t>> queue;
  // Input reports that reached the device before its read side was open,
  // since the last flush (the newest numInputBuffers of them): the read
  // side starts empty, so they are only kept for the record.
  std::deque<std::vector<uint8_t>> early;
  static constexpr size_t kSpareReports = 64;
  std::vector<std::vector<uint8_t>> spareReports;  // buffers of taken reports, to use again

  // The read side's connection, opened with the writer's (for the
  // configuration commands) while the read side is not open yet, so that
  // what the device sends meanwhile is seen; the read side takes it over
  // when it opens. earlyMutex also orders readOpen's changes against it.
  std::mutex earlyMutex;
  std::unique_ptr<Connection> earlyConnection;
  uint64_t earlyGeneration = 0;

  // Read thread only (readOpen mirrors readConnection for other threads).
  std::atomic<bool> readOpen{false};
  std::unique_ptr<Connection> readConnection;
  uint64_t readGeneration = 0;
  std::vector<uint8_t> rawRead;

  // Declared before the writer, which tells it from its thread: it goes
  // after the writer's thread has ended.
  mutable std::mutex tapMutex;
  std::shared_ptr<ReportTap> tap;
  std::shared_ptr<ReportTap> Tap() const {
    std::lock_guard lock(tapMutex);
    return tap;
  }

  // UI thread only.
  std::unique_ptr<Writer> writer;
  bool writerOpen = false;
  uint64_t writerGeneration = 0;

  mutable std::mutex errorMutex;
  std::string lastError;
  bool lastErrorIsPermission = false;

  bool Accessible() const { return pluggedIn.load() && checkedOut.load(); }

  void DropReadConnection() {
    readConnection.reset();
    std::lock_guard lock(earlyMutex);
    readOpen.store(false);
  }

  // Read thread: makes sure the read connection of check-out `gen` is open.
  bool OpenRead(uint64_t gen) {
    if (readConnection && readGeneration != gen) DropReadConnection();
    if (readConnection) return true;
    std::unique_ptr<Connection> early;
    uint64_t earlyGen = 0;
    {
      std::lock_guard lock(earlyMutex);
      early = std::move(earlyConnection);
      earlyGen = earlyGeneration;
    }
    if (early && earlyGen != gen) early.reset();  // of an earlier check-out
    const bool adopted = early != nullptr;
    Status why;
    readConnection = adopted ? std::move(early) : backend->Open(info.path, &why);
    if (!readConnection) {
      openFailed.store(true);
      SetError(DescribeFailure("cannot open HID device", info.path, why), IsPermissionError(why));
      return false;
    }
    openFailed.store(false);
    readGeneration = gen;
    rawRead.resize(kRawReadSize);
    // A new handle starts with an empty queue, as on Windows.
    ClearQueue();
    // What reached the connection before it became the read side's is not
    // read, only recorded.
    if (adopted) RecordEarly();
    std::unique_ptr<Connection> late;  // opened by the writer meanwhile: not needed
    {
      std::lock_guard lock(earlyMutex);
      late = std::move(earlyConnection);
      readOpen.store(true);
    }
    return true;
  }

  // Read thread: moves what waits on the freshly adopted read connection
  // into the record of early reports (bounded as the queue is, plus what the
  // system holds per handle, so a device that never pauses cannot hold the
  // open up).
  void RecordEarly() {
    Connection &c = *readConnection;
    const size_t length = caps.InputReportByteLength;
    const int bound = numInputBuffers.load() + kSystemQueuePerHandle;
    for (int moved = 0; moved < bound; ++moved) {
      const int got = c.readInput(rawRead.data(), rawRead.size(), 0);
      if (got <= 0) break;
      std::chrono::steady_clock::time_point sent;
      if (c.lastInputTime(&sent) && sent.time_since_epoch().count() < flushedAt.load()) continue;
      std::vector<uint8_t> report(length);
      if (!NormaliseInputReport(rawRead.data(), static_cast<size_t>(got), usesReportIds,
                                inputReportIds, report.data(), length))
        continue;
      std::lock_guard lock(queueMutex);
      early.push_back(std::move(report));
      while (early.size() > static_cast<size_t>(numInputBuffers.load())) early.pop_front();
    }
  }

  // UI thread, after the writer's connection of check-out `gen` opened:
  // opens the read side's connection now if the read side is not open yet.
  void OpenEarly(uint64_t gen) {
    {
      std::lock_guard lock(earlyMutex);
      if (readOpen.load() || (earlyConnection && earlyGeneration == gen)) return;
    }
    Status why;
    std::unique_ptr<Connection> c = backend->Open(info.path, &why);
    if (!c) return;  // the read side tries again itself when it opens
    std::lock_guard lock(earlyMutex);
    // c, if not kept, closes after the lock is released.
    if (readOpen.load() || generation.load() != gen) return;
    std::swap(earlyConnection, c);
    earlyGeneration = gen;
  }

  void SetError(std::string text, bool permission = false) {
    std::lock_guard lock(errorMutex);
    lastError = std::move(text);
    lastErrorIsPermission = permission;
  }

  std::string InaccessibleReason() const {
    if (!pluggedIn.load()) return "HID device " + info.path + " is unplugged";
    return "HID device " + info.path + " is not checked out";
  }

  void ClearQueue() {
    std::lock_guard lock(queueMutex);
    queue.clear();
  }

  void ClearEarly() {
    std::lock_guard lock(queueMutex);
    early.clear();
  }

  void Enqueue(const uint8_t *raw, size_t n) {
    const size_t length = caps.InputReportByteLength;
    std::unique_lock lock(queueMutex);
    // The buffer of a report taken earlier is used again.
    std::vector<uint8_t> report;
    if (!spareReports.empty()) {
      report = std::move(spareReports.back());
      spareReports.pop_back();
    }
    lock.unlock();
    report.resize(length);
    if (!NormaliseInputReport(raw, n, usesReportIds, inputReportIds, report.data(), length)) return;
    if (const std::shared_ptr<ReportTap> t = Tap()) t->InputReport(report);
    lock.lock();
    queue.push_back(std::move(report));
    const size_t limit = static_cast<size_t>(numInputBuffers.load());
    while (queue.size() > limit) {
      queue.pop_front();
      dropped.fetch_add(1);
    }
  }

  size_t TakeQueued(uint8_t *buffer, size_t slotCount) {
    const size_t length = caps.InputReportByteLength;
    std::lock_guard lock(queueMutex);
    const size_t n = std::min(slotCount, queue.size());
    for (size_t i = 0; i < n; ++i) {
      std::memcpy(buffer + i * length, queue.front().data(), length);
      if (spareReports.size() < kSpareReports) spareReports.push_back(std::move(queue.front()));
      queue.pop_front();
    }
    return n;
  }

  // Closes the handles: the writer's connection (after its job in
  // progress), the queue; the read thread closes its own when it sees the
  // new generation.
  void CloseHandles() {
    generation.fetch_add(1);
    if (writer && writerOpen) writer->Close();
    writerOpen = false;
    ClearQueue();
    ClearEarly();
    std::unique_ptr<Connection> early;
    std::lock_guard lock(earlyMutex);
    early = std::move(earlyConnection);
  }

  // UI thread: a report refused because the handle's device is gone (it was
  // unplugged and plugged in again before a rescan saw it, so the path is
  // still listed) drops that handle; the next report opens a fresh one.
  void ForgetDeadHandle(const Status &why) {
    if (why.error != ENODEV || !writer || !writerOpen) return;
    writer->Close();
    writerOpen = false;
  }

  // UI thread: makes sure the writer holds a connection of this check-out.
  bool EnsureOpen() {
    if (!Accessible()) {
      SetError(InaccessibleReason());
      return false;
    }
    const uint64_t gen = generation.load();
    if (writerOpen && writerGeneration == gen) return true;
    Status why;
    std::unique_ptr<Connection> c = backend->Open(info.path, &why);
    if (!c) {
      openFailed.store(true);
      SetError(DescribeFailure("cannot open HID device", info.path, why), IsPermissionError(why));
      return false;
    }
    openFailed.store(false);
    if (!writer) {
      // Queued reports reach the tap as the writer thread writes them, so
      // that one dropped before its turn is not told as sent.
      writer = std::make_unique<Writer>([this](std::span<const uint8_t> report, int error) {
        if (const auto t = Tap()) t->OutputReport(report, error);
      });
    }
    writer->Adopt(std::move(c));
    writerOpen = true;
    writerGeneration = gen;
    OpenEarly(gen);
    return true;
  }
};

}  // namespace hid

// ---------------------------------------------------------------------------
// TJvHidDevice

TJvHidDevice::TJvHidDevice(Token, std::unique_ptr<hid::DeviceState> state) : d_(std::move(state)) {}

TJvHidDevice::~TJvHidDevice() = default;

uint16_t TJvHidDevice::VendorID() const { return d_->info.vendorId; }
uint16_t TJvHidDevice::ProductID() const { return d_->info.productId; }
uint16_t TJvHidDevice::VersionNumber() const { return d_->info.releaseNumber; }
const std::string &TJvHidDevice::VendorName() const { return d_->info.manufacturer; }
const std::string &TJvHidDevice::ProductName() const { return d_->info.product; }
const std::string &TJvHidDevice::SerialNumber() const { return d_->info.serialNumber; }
const THIDPCaps &TJvHidDevice::Caps() const { return d_->caps; }
const std::string &TJvHidDevice::DevicePath() const { return d_->info.path; }
const hid::DeviceInfo &TJvHidDevice::Info() const { return d_->info; }
bool TJvHidDevice::UsesReportIds() const { return d_->usesReportIds; }
const std::vector<uint8_t> &TJvHidDevice::ReportDescriptor() const { return d_->descriptor; }
const std::string &TJvHidDevice::ReportDescriptorError() const { return d_->descriptorError; }

bool TJvHidDevice::GetValueCaps(THIDPReportType type, THIDPValueCaps *caps, uint16_t &count) const {
  const int t = static_cast<int>(type);
  if (t < 0 || t > 2 || (caps == nullptr && count > 0)) {
    count = 0;
    return false;
  }
  const std::vector<THIDPValueCaps> &all = d_->valueCaps[t];
  const size_t n = std::min<size_t>(count, all.size());
  std::copy_n(all.begin(), n, caps);
  count = static_cast<uint16_t>(n);
  return !all.empty();
}

bool TJvHidDevice::SetFeature(const uint8_t *report, size_t len) {
  if (report == nullptr || len == 0) {
    d_->SetError("empty feature report for HID device " + d_->info.path);
    return false;
  }
  if (!d_->EnsureOpen()) return false;
  const hid::Status s = d_->writer->Send(hid::Writer::Kind::Feature, report, len, kFeatureWait);
  if (const auto tap = d_->Tap())
    tap->FeatureReport({report, len}, s.ok ? 0 : (s.error ? s.error : EIO));
  if (!s.ok) {
    d_->SetError(hid::DescribeFailure("feature report refused by HID device", d_->info.path, s));
    d_->ForgetDeadHandle(s);
  }
  return s.ok;
}

bool TJvHidDevice::GetFeature(uint8_t reportId, size_t len, std::vector<uint8_t> *report) {
  if (len == 0) {
    d_->SetError("empty feature report for HID device " + d_->info.path);
    return false;
  }
  if (!d_->EnsureOpen()) return false;
  std::vector<uint8_t> ask(len, 0);
  ask[0] = reportId;
  const hid::Status s =
      d_->writer->Send(hid::Writer::Kind::GetFeature, ask.data(), len, kFeatureWait, report);
  if (!s.ok) {
    d_->SetError(hid::DescribeFailure("feature report not given by HID device", d_->info.path, s));
    d_->ForgetDeadHandle(s);
  }
  return s.ok;
}

bool TJvHidDevice::SetNumInputBuffers(int count) {
  if (!d_->EnsureOpen()) return false;
  if (count < kMinInputBuffers || count > kMaxInputBuffers) {
    d_->SetError("input buffer count " + std::to_string(count) + " refused for HID device " +
                 d_->info.path + ": it must be 2 to 512");
    return false;
  }
  d_->numInputBuffers.store(count);
  std::lock_guard lock(d_->queueMutex);
  while (d_->queue.size() > static_cast<size_t>(count)) {
    d_->queue.pop_front();
    d_->dropped.fetch_add(1);
  }
  return true;
}

int TJvHidDevice::NumInputBuffers() const {
  if (!d_->Accessible() || d_->openFailed.load()) return 0;
  return d_->numInputBuffers.load();
}

bool TJvHidDevice::FlushQueue() {
  if (!d_->Accessible()) return false;
  d_->flushedAt.store(std::chrono::steady_clock::now().time_since_epoch().count());
  d_->ClearQueue();
  d_->ClearEarly();
  return true;
}

THidReadResult TJvHidDevice::ReadBulk(uint8_t *buffer, size_t size, const std::atomic<bool> &stop) {
  hid::DeviceState &d = *d_;
  const size_t length = d.caps.InputReportByteLength;
  if (buffer == nullptr || length == 0 || size < length) return THidReadResult::NotStarted;
  const size_t slotCount = size / length;
  if (!d.Accessible()) {
    d.DropReadConnection();
    return THidReadResult::Gone;
  }
  const uint64_t gen = d.generation.load();
  if (!d.OpenRead(gen)) return THidReadResult::NotStarted;
  hid::Connection &c = *d.readConnection;
  for (;;) {
    if (size_t n = d.TakeQueued(buffer, slotCount); n > 0) return THidReadResult::Completed;
    int got = c.readInput(d.rawRead.data(), d.rawRead.size(), hid::kReadSliceMs);
    if (got < 0 || d.generation.load() != gen || !d.Accessible()) {
      if (got < 0)
        d.SetError(hid::DescribeFailure("read failed on HID device", d.info.path, c.lastError()));
      d.DropReadConnection();
      return THidReadResult::Failed;
    }
    // Move what is waiting into the queue (dropping the oldest beyond its
    // size), then hand it out. Bounded to the queue plus what the system
    // holds per handle, so that a device that never pauses cannot keep the
    // pass from returning.
    for (int moved = 0; got > 0;) {
      std::chrono::steady_clock::time_point sent;
      if (!c.lastInputTime(&sent) || sent.time_since_epoch().count() >= d.flushedAt.load())
        d.Enqueue(d.rawRead.data(), static_cast<size_t>(got));
      if (++moved >= d.numInputBuffers.load() + hid::kSystemQueuePerHandle) break;
      got = c.readInput(d.rawRead.data(), d.rawRead.size(), 0);
    }
    if (size_t n = d.TakeQueued(buffer, slotCount); n > 0) return THidReadResult::Completed;
    if (got < 0) {
      d.SetError(hid::DescribeFailure("read failed on HID device", d.info.path, c.lastError()));
      d.DropReadConnection();
      return THidReadResult::Failed;
    }
    if (stop.load()) return THidReadResult::Stopped;
  }
}

bool TJvHidDevice::OpenReadSide() {
  if (!d_->Accessible()) {
    d_->DropReadConnection();
    return false;
  }
  return d_->OpenRead(d_->generation.load());
}

bool TJvHidDevice::WriteReport(const uint8_t *report, size_t len, std::chrono::milliseconds wait) {
  if (report == nullptr || len == 0) {
    d_->SetError("empty output report for HID device " + d_->info.path);
    return false;
  }
  if (!d_->EnsureOpen()) return false;
  const hid::Status s = d_->writer->Send(hid::Writer::Kind::Write, report, len, wait);
  if (const auto tap = d_->Tap())
    tap->OutputReport({report, len}, s.ok ? 0 : (s.error ? s.error : EIO));
  if (!s.ok) {
    d_->SetError(hid::DescribeFailure("output report not written to HID device", d_->info.path, s));
    d_->ForgetDeadHandle(s);
  }
  return s.ok;
}

bool TJvHidDevice::QueueReport(const uint8_t *report, size_t len) {
  if (report == nullptr || len == 0) {
    d_->SetError("empty output report for HID device " + d_->info.path);
    return false;
  }
  if (!d_->EnsureOpen()) return false;
  const bool queued = d_->writer->SendLater(report, len, kMaxQueuedReports);
  // A queued report reaches the tap when the writer writes it.
  if (!queued) {
    if (const auto tap = d_->Tap()) tap->OutputReport({report, len}, ENOBUFS);
  }
  if (!queued) {
    d_->SetError("output report not queued for HID device " + d_->info.path + ": " +
                 std::to_string(kMaxQueuedReports) + " reports are waiting");
    return false;
  }
  return true;
}

size_t TJvHidDevice::QueuedReports() const { return d_->writer ? d_->writer->Later() : 0; }

void TJvHidDevice::DiscardQueuedReports() {
  if (d_->writer) d_->writer->DropLater();
}

bool TJvHidDevice::WaitQueuedReports(std::chrono::milliseconds wait) {
  return !d_->writer || d_->writer->WaitLater(wait);
}

bool TJvHidDevice::IsPluggedIn() const { return d_->pluggedIn.load(); }
bool TJvHidDevice::IsCheckedOut() const { return d_->checkedOut.load(); }
bool TJvHidDevice::ReadSideOpen() const { return d_->readOpen.load(); }

std::string TJvHidDevice::LastError() const {
  std::lock_guard lock(d_->errorMutex);
  return d_->lastError;
}

bool TJvHidDevice::LastErrorIsPermission() const {
  std::lock_guard lock(d_->errorMutex);
  return d_->lastErrorIsPermission;
}

uint64_t TJvHidDevice::DroppedInputReports() const { return d_->dropped.load(); }

std::vector<std::vector<uint8_t>> TJvHidDevice::EarlyInputReports() const {
  std::lock_guard lock(d_->queueMutex);
  return {d_->early.begin(), d_->early.end()};
}

void TJvHidDevice::SetReportTap(std::shared_ptr<hid::ReportTap> tap) {
  std::lock_guard lock(d_->tapMutex);
  d_->tap = std::move(tap);
}

// ---------------------------------------------------------------------------
// TJvHidDeviceController

struct TJvHidDeviceController::Entry {
  HidDevicePtr device;
  size_t backend = 0;
  // Identity of the collection within its backend: path, usage page and
  // usage, which of the equal ones it is, the vendor and product IDs and the
  // instance (a node the system gave to another device, or to the same one
  // plugged in again, between two scans is a removal and an arrival, not
  // the same device).
  std::tuple<std::string, uint16_t, uint16_t, int, uint16_t, uint16_t, std::string> key;
};

namespace {

using Key = std::tuple<std::string, uint16_t, uint16_t, int, uint16_t, uint16_t, std::string>;

// Keys of a listing, in its order.
std::vector<Key> KeysOf(const std::vector<hid::DeviceInfo> &list) {
  std::map<std::tuple<std::string, uint16_t, uint16_t>, int> seen;
  std::vector<Key> keys;
  for (const hid::DeviceInfo &i : list) {
    const int n = seen[{i.path, i.usagePage, i.usage}]++;
    keys.emplace_back(i.path, i.usagePage, i.usage, n, i.vendorId, i.productId, i.instance);
  }
  return keys;
}

}  // namespace

TJvHidDeviceController::TJvHidDeviceController(QObject *parent) : QObject(parent) {}

TJvHidDeviceController::~TJvHidDeviceController() {
  // Devices still held elsewhere become inaccessible; their backend goes.
  for (Entry &e : entries_) {
    e.device->d_->pluggedIn.store(false);
    e.device->d_->CloseHandles();
  }
  entries_.clear();
  for (const auto &slot : backends_) {
    std::unique_ptr<hid::Backend> owned;
    {
      std::lock_guard lock(slot->mutex);
      owned.reset(slot->backend);
      slot->backend = nullptr;
    }
  }
}

void TJvHidDeviceController::AddBackend(std::unique_ptr<hid::Backend> backend) {
  if (!backend) return;
  auto slot = std::make_shared<hid::BackendSlot>();
  slot->name = backend->name();
  hid::Backend *b = backend.release();
  slot->backend = b;  // owned through the slot from here on; freed by the destructor
  backends_.push_back(slot);
  const size_t index = backends_.size() - 1;
  connect(b, &hid::Backend::devicesChanged, this, [this, index] { Scan(index, true); });
  Scan(index, true);
}

void TJvHidDeviceController::SetOnDeviceChange(std::function<void()> handler) {
  onDeviceChange_ = std::move(handler);
  if (!deviceChangeEverSet_ && onDeviceChange_) {
    deviceChangeEverSet_ = true;
    onDeviceChange_();
  }
}

void TJvHidDeviceController::Enumerate() {
  if (!OnEnumerate) return;
  // A copy: the handler may check devices out or in meanwhile.
  std::vector<HidDevicePtr> list;
  for (const Entry &e : entries_) list.push_back(e.device);
  const auto handler = OnEnumerate;
  for (size_t i = 0; i < list.size(); ++i) {
    if (!list[i]->IsPluggedIn()) continue;
    if (!handler(list[i], static_cast<int>(i))) break;
  }
}

bool TJvHidDeviceController::CheckOutByID(HidDevicePtr &device, uint16_t vendorId,
                                          uint16_t productId) {
  device.reset();
  for (Entry &e : entries_) {
    hid::DeviceState &d = *e.device->d_;
    if (d.pluggedIn.load() && !d.checkedOut.load() && d.info.vendorId == vendorId &&
        d.info.productId == productId) {
      d.checkedOut.store(true);
      device = e.device;
      return true;
    }
  }
  return false;
}

void TJvHidDeviceController::CheckIn(HidDevicePtr &device) {
  if (!device) return;
  hid::DeviceState &d = *device->d_;
  d.checkedOut.store(false);
  d.CloseHandles();
  if (!d.pluggedIn.load()) {
    entries_.erase(std::remove_if(entries_.begin(), entries_.end(),
                                  [&](const Entry &e) { return e.device == device; }),
                   entries_.end());
  }
  device.reset();
}

int TJvHidDeviceController::Count() const { return static_cast<int>(entries_.size()); }

void TJvHidDeviceController::Refresh() {
  for (size_t i = 0; i < backends_.size(); ++i) Scan(i, true);
}

void TJvHidDeviceController::Notify() {
  if (onDeviceChange_) {
    const auto handler = onDeviceChange_;  // the handler may replace itself
    handler();
  }
  emit DeviceChanged();
}

void TJvHidDeviceController::Scan(size_t backendIndex, bool notify) {
  // A copy: a handler may add a backend meanwhile.
  const std::shared_ptr<hid::BackendSlot> slot = backends_[backendIndex];
  std::vector<hid::DeviceInfo> list;
  {
    std::lock_guard lock(slot->mutex);
    if (slot->backend == nullptr) return;
    list = slot->backend->enumerate();
  }
  const std::vector<Key> keys = KeysOf(list);
  const auto known = [&](const Key &key) {
    return std::any_of(entries_.begin(), entries_.end(), [&](const Entry &e) {
      return e.backend == backendIndex && e.key == key && e.device->d_->pluggedIn.load();
    });
  };

  // Removals: plugged-in devices of this backend that are no longer listed.
  bool removed = false;
  for (size_t i = 0; i < entries_.size();) {
    Entry &e = entries_[i];
    hid::DeviceState &d = *e.device->d_;
    if (e.backend == backendIndex && d.pluggedIn.load() &&
        std::find(keys.begin(), keys.end(), e.key) == keys.end()) {
      d.pluggedIn.store(false);
      d.CloseHandles();
      removed = true;
      if (!d.checkedOut.load()) {
        entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(i));
        continue;
      }
    }
    ++i;
  }

  // A removal and an arrival seen in one look (a quick replug, a bounce, a
  // device that took another's node) are told as two changes, the removal
  // first: a handler that keeps its device while one with the same IDs is
  // listed lets go of the one that left before it meets the one that came.
  const bool arrivals =
      std::any_of(keys.begin(), keys.end(), [&](const Key &key) { return !known(key); });
  if (removed && arrivals && notify) {
    Notify();
    removed = false;
  }

  // Arrivals, appended in the system's order. Checked again: a handler's
  // nested event loop may have scanned meanwhile.
  bool added = false;
  std::map<std::string, int> positionInPath;
  for (size_t k = 0; k < list.size(); ++k) {
    const int position = positionInPath[list[k].path]++;
    if (known(keys[k])) continue;
    Entry e;
    e.device = MakeDevice(backendIndex, list[k], position, std::get<3>(keys[k]));
    e.backend = backendIndex;
    e.key = keys[k];
    entries_.push_back(std::move(e));
    added = true;
  }

  if ((removed || added) && notify) Notify();
}

HidDevicePtr TJvHidDeviceController::MakeDevice(size_t backendIndex, const hid::DeviceInfo &info,
                                                int collectionIndex, int sameUsageIndex) {
  auto state = std::make_unique<hid::DeviceState>();
  state->info = info;
  state->backend = backends_[backendIndex];
  state->caps.UsagePage = info.usagePage;
  state->caps.Usage = info.usage;

  hid::Status why;
  std::vector<uint8_t> descriptor;
  {
    std::lock_guard lock(state->backend->mutex);
    if (state->backend->backend != nullptr)
      descriptor = state->backend->backend->reportDescriptor(info.path, &why);
  }
  state->descriptor = descriptor;
  if (descriptor.empty()) {
    state->descriptorError =
        hid::DescribeFailure("no report descriptor for HID device", info.path, why);
  } else {
    const hid::DescriptorParse parse = hid::ParseReportDescriptor(descriptor);
    if (!parse.ok) {
      state->descriptorError = "report descriptor of HID device " + info.path +
                               " is malformed at byte " + std::to_string(parse.errorOffset) + ": " +
                               parse.error;
    } else {
      // The collection this listing entry stands for: the one with its usage
      // page and usage (the n-th such when several are equal), else the one
      // at its position among the entries of the same path.
      const std::vector<hid::CollectionCaps> &cols = parse.info.collections;
      const hid::CollectionCaps *chosen = nullptr;
      if (info.usagePage != 0 || info.usage != 0) {
        int same = 0;
        for (const hid::CollectionCaps &c : cols) {
          if (c.caps.UsagePage == info.usagePage && c.caps.Usage == info.usage &&
              same++ == sameUsageIndex) {
            chosen = &c;
            break;
          }
        }
      }
      if (chosen == nullptr && collectionIndex >= 0 &&
          static_cast<size_t>(collectionIndex) < cols.size())
        chosen = &cols[static_cast<size_t>(collectionIndex)];
      if (chosen == nullptr) {
        state->descriptorError =
            "report descriptor of HID device " + info.path + " has no collection for usage page " +
            std::to_string(info.usagePage) + " usage " + std::to_string(info.usage);
      } else {
        state->caps = chosen->caps;
        state->valueCaps[0] = chosen->inputValueCaps;
        state->valueCaps[1] = chosen->outputValueCaps;
        state->valueCaps[2] = chosen->featureValueCaps;
        state->inputReportIds = chosen->inputReportIds;
        state->usesReportIds = parse.info.usesReportIds;
      }
    }
  }
  if (!state->descriptorError.empty()) state->SetError(state->descriptorError);
  return std::make_shared<TJvHidDevice>(TJvHidDevice::Token{}, std::move(state));
}
