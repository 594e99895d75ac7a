#pragma once
// The unplug storm: the whole tool with loop tests in both directions while
// the bridge is unplugged and plugged in again at random moments (inside
// sends, verdicts and re-attaches alike) for many cycles. After every plug-in
// both directions must succeed again (a bridge that is listed but deaf fails
// the cycle); every success is checked against the bytes the bridge's model
// really delivered during that transfer; at the end the descriptors and
// threads are those of the start, and LeakSanitizer checks the heap at exit.
// A test derives from StormTest, starts the window over its bridge (the
// in-process virtual bridge, or the uhid one through hidraw) and runs
// RunStorm.
//
// HALVORIC_STORM_CYCLES sets the number of cycles, HALVORIC_STORM_SEED
// repeats a run (its seed is printed).
#include <QComboBox>
#include <QEventLoop>
#include <QPushButton>
#include <QTabWidget>
#include <QTimer>

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "app/app_fixture.h"
#include "devices/devicesframe.h"
#include "sim/bridge_model.h"
#include "sim/serial_line.h"
#include "transfer/transferframe.h"
#include "widgets/dxfcheckbox.h"
#include "widgets/memo.h"

namespace storm {

using namespace std::chrono_literals;

inline size_t EntriesIn(const char *dir) {
  size_t n = 0;
  if (DIR *d = ::opendir(dir)) {
    while (const dirent *e = ::readdir(d)) n += e->d_name[0] != '.';
    ::closedir(d);
  }
  return n;
}

// The names of this process's threads; those of Qt's thread pools (image
// conversions while painting), which come and go on their own, apart.
inline constexpr char kPooled[] = "Thread (pooled)";
inline std::vector<std::string> ThreadNames(bool pooled = false) {
  std::vector<std::string> names;
  if (DIR *d = ::opendir("/proc/self/task")) {
    while (const dirent *e = ::readdir(d)) {
      if (e->d_name[0] == '.') continue;
      std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
      std::string name;
      std::getline(comm, name);
      if ((name == kPooled) == pooled) names.push_back(name);
    }
    ::closedir(d);
  }
  return names;
}

inline size_t Threads() { return ThreadNames().size(); }
// Descriptors of this process, less the one of each pooled thread's event
// dispatcher (and the listing's own, every time).
inline size_t OpenDescriptors() { return EntriesIn("/proc/self/fd") - ThreadNames(true).size(); }

inline std::string Join(const std::vector<std::string> &names) {
  std::string out;
  for (const std::string &n : names) out += (out.empty() ? "" : ", ") + n;
  return out;
}

// What the descriptors of this process refer to, for a message.
inline std::vector<std::string> DescriptorTargets() {
  std::vector<std::string> targets;
  if (DIR *d = ::opendir("/proc/self/fd")) {
    while (const dirent *e = ::readdir(d)) {
      if (e->d_name[0] == '.') continue;
      char target[256] = {};
      const std::string link = std::string("/proc/self/fd/") + e->d_name;
      if (::readlink(link.c_str(), target, sizeof target - 1) > 0) targets.push_back(target);
    }
    ::closedir(d);
  }
  std::sort(targets.begin(), targets.end());
  return targets;
}

// Runs the event loop until pred() holds or the time is up. Timers keep
// their own intervals here (QTest::qWaitFor sleeps 10 ms between passes).
template <class Pred>
inline bool RunUntil(Pred pred, std::chrono::milliseconds timeout) {
  if (pred()) return true;
  QEventLoop loop;
  QTimer check;
  QObject::connect(&check, &QTimer::timeout, &loop, [&] {
    if (pred()) loop.quit();
  });
  check.start(1);
  QTimer::singleShot(timeout, &loop, [&] { loop.quit(); });
  loop.exec();
  return pred();
}

inline unsigned long EnvNumber(const char *name, unsigned long fallback) {
  const char *v = std::getenv(name);
  return v && *v ? std::strtoul(v, nullptr, 10) : fallback;
}

inline size_t Index(transfer::Direction d) { return d == transfer::Direction::SerialToUsb ? 0 : 1; }
inline size_t Index(sim::Direction d) { return d == sim::Direction::SerialToUsb ? 0 : 1; }
inline constexpr const char *kSideName[2] = {"serial to USB", "USB to serial"};

// Every data byte the bridge handed on, per direction, in order.
class Deliveries {
 public:
  void Add(sim::Direction d, std::span<const uint8_t> bytes) {
    std::lock_guard lk(mu_);
    log_[Index(d)].append(reinterpret_cast<const char *>(bytes.data()), bytes.size());
  }
  size_t Size(size_t side) {
    std::lock_guard lk(mu_);
    return log_[side].size();
  }
  // The bytes `sent` were delivered, all of them, between the two positions.
  std::string Segment(size_t side, size_t from, size_t to) {
    std::lock_guard lk(mu_);
    return log_[side].substr(from, to - from);
  }
  bool Delivered(size_t side, size_t from, size_t to, const std::string &sent) {
    std::lock_guard lk(mu_);
    return log_[side].substr(from, to - from).find(sent) != std::string::npos;
  }

 private:
  std::mutex mu_;
  std::array<std::string, 2> log_;
};

class StormTest : public apptest::AppTest {
 protected:
  virtual void Unplug() = 0;
  virtual void PlugIn() = 0;
  virtual bool PluggedIn() const = 0;
  // What the bed itself adds to a deaf cycle's state (the bridge's own
  // queues come from DescribeModel).
  virtual std::string Describe() const { return {}; }

  // After Start(): picks the bridge's port (registered as
  // sim::kVirtualPortName), opens the transfer page and watches its tests.
  void StartStorm(sim::BridgeModel &model) {
    model_ = &model;
    model.SetDeliveryTap(
        [this](sim::Direction d, std::span<const uint8_t> b) { deliveries_.Add(d, b); });
    QComboBox *ports = form->DevicesFrame->COMSel;
    const int index = ports->findText(sim::kVirtualPortName);
    ASSERT_GE(index, 0);
    ports->setCurrentIndex(index);
    emit ports->activated(index);
    ASSERT_TRUE(form->ComPort().Connected()) << form->ComPort().LastError().toStdString();
    form->Sheets->setCurrentWidget(form->TransferSheet);

    t_ = form->TransferFrame;
    t_->SerialAutoCheck->SetChecked(true);
    t_->USBAutoCheck->SetChecked(true);
    // The loop and the time-outs keep their logic but run faster, so that a
    // cycle is short: a send every loopMs_ (Pump keeps it so), a time-out
    // after 100 ticks of 3 ms (the texts take at most 35 ms on the line).
    t_->TimerLoop->setInterval(loopMs_);
    t_->SerialTimeOut->setInterval(3);
    t_->USBTimeOut->setInterval(3);
    Observe(t_->SerialEngine());
    Observe(t_->UsbEngine());
  }

  void Observe(transfer::TransferEngine &engine) {
    const size_t side = Index(engine.TransferDirection());
    QObject::connect(&engine, &transfer::TransferEngine::Started, form.get(), [this, side] {
      startedAt_[side] = deliveries_.Size(side);
      startedInEpoch_[side] = epoch_;
      QTimer::singleShot(0, form.get(), [this, side] { NewText(side); });
    });
    QObject::connect(
        &engine, &transfer::TransferEngine::Finished, form.get(),
        [this, side, &engine](const transfer::TransferResult &result) {
          ++verdicts_[side];
          if (result.outcome != transfer::Outcome::Success) return;
          ++successes_[side];
          const std::string &sent = engine.Sent();
          if (!deliveries_.Delivered(side, startedAt_[side], deliveries_.Size(side), sent)) {
            ADD_FAILURE() << "cycle " << cycle_ << ", " << kSideName[side] << ": success for "
                          << sent.size() << " bytes that the bridge did not deliver\n sent     '"
                          << sent << "'\n received '" << engine.Judge().Received()
                          << "'\n delivered since start '"
                          << deliveries_.Segment(side, startedAt_[side], deliveries_.Size(side))
                          << "'\n before start '"
                          << deliveries_.Segment(
                                 side, startedAt_[side] > 200 ? startedAt_[side] - 200 : 0,
                                 startedAt_[side])
                          << "'";
          }
          lastSuccessEpoch_[side] = startedInEpoch_[side];
        });
  }

  // Every transfer sends a text of its own, set for the next send as soon as
  // one starts. Bytes of an earlier transfer that come late can then only
  // spoil a verdict, never make one: with equal texts no tool could tell them
  // from the new transfer's bytes.
  void NewText(size_t side) {
    std::string text = (side == 0 ? "s" : "u") + std::to_string(++texts_[side]) + ":";
    const size_t length = std::uniform_int_distribution<size_t>(4, 26)(rng_);
    for (size_t i = 0; i < length; ++i) {
      text.push_back(static_cast<char>(std::uniform_int_distribution<int>(0x21, 0x7E)(rng_)));
    }
    (side == 0 ? t_->SerialMemo : t_->USBMemo)->SetBytes(QByteArray::fromStdString(text));
  }

  // Keeps both directions busy as a user would: the looped side's loop box
  // checked again after a failure ended it, the other side's Send pressed
  // whenever it is free. Runs inside every event loop, the sends' own too.
  //
  // A USB send writes all its reports whatever its verdict, and nothing on
  // the PC empties the bridge's transmit buffer: a USB send started while a
  // failed one's bytes are still on their way meets them first and fails,
  // and so does the next, as long as sends come faster than the line
  // carries them. So the USB side starts again only once the bridge has
  // carried what the last one wrote, as a user who reads the failure does.
  // The serial side stops at its verdict and its start purges the PC's
  // queue: it goes on at once.
  void Pump() {
    const bool usbMayStart = model_->TransmitIdle();
    TdxfCheckBox *loop = loopUsb_ ? t_->USBLoop : t_->SerialLoop;
    if (!loop->Checked() && (!loopUsb_ || usbMayStart)) {
      // Checking the box sets the loop timer to the side's interval (0.1 s
      // at the least), and the storm's loop runs faster than a user's.
      loop->SetChecked(true);
      t_->TimerLoop->setInterval(loopMs_);
    }
    QPushButton *other = loopUsb_ ? t_->SerialSend : t_->USBSend;
    if (other->isEnabled() && (loopUsb_ || usbMayStart)) other->click();
  }

  bool Alive() const { return lastSuccessEpoch_[0] == epoch_ && lastSuccessEpoch_[1] == epoch_; }

  std::string State() const {
    std::string s = "cycle " + std::to_string(cycle_) + ", plug-in " + std::to_string(epoch_) +
                    (PluggedIn() ? ", plugged in" : ", unplugged") +
                    (form->DevicesFrame->FHidDevice ? ", device held" : ", no device") +
                    DescribeModel() + Describe();
    // Each side's test as the page holds it: a side that stays deaf shows
    // whether its test still runs, what it sent and got, and its ticks.
    const transfer::TransferEngine *engines[2] = {&t_->SerialEngine(), &t_->UsbEngine()};
    const QPushButton *sends[2] = {t_->SerialSend, t_->USBSend};
    const QTimer *timeOuts[2] = {t_->SerialTimeOut, t_->USBTimeOut};
    for (size_t side = 0; side < 2; ++side) {
      const transfer::TransferEngine &engine = *engines[side];
      const transfer::TransferProgress &p = engine.Progress();
      s += std::string("; ") + kSideName[side] + ": last success in plug-in " +
           std::to_string(lastSuccessEpoch_[side]) + ", " + std::to_string(verdicts_[side]) +
           " verdicts, Send " + (sends[side]->isEnabled() ? "enabled" : "disabled") +
           (engine.Awaiting() ? ", awaiting " : ", idle after ") + std::to_string(p.bytesSent) +
           " sent, " + std::to_string(p.bytesReceived) + " received, " +
           std::to_string(engine.TicksLeft()) + " ticks left" +
           (timeOuts[side]->isActive() ? "" : ", time-out timer stopped");
    }
    return s;
  }

  // The bridge's queues both ways and what it took and refused.
  std::string DescribeModel() const {
    if (!model_) return {};
    const sim::Counters counts = model_->Counts();
    std::string s = std::string("; bridge ") + (model_->Powered() ? "powered" : "unpowered") +
                    ", limit " + std::to_string(model_->BufferLimit()) + ", speed " +
                    std::to_string(model_->SpeedIndex()) + ", " +
                    std::to_string(counts.outputReports) + " output reports taken, " +
                    std::to_string(counts.refusedOutputReports) + " refused, receive buffer " +
                    std::to_string(model_->ReceiveBufferBytes()) + ", transmit buffer " +
                    std::to_string(model_->TransmitBufferBytes()) +
                    (model_->TransmitIdle() ? " (idle)" : " (transmitting)") + ", PC queue " +
                    std::to_string(model_->PcQueueBytes()) + " bytes (" +
                    std::to_string(counts.bytesPurgedAtPc) + " purged)";
    if (const std::string e = model_->LineError(); !e.empty()) s += ", line: " + e;
    return s;
  }

  // The looped side's pace; a bed whose bridge answers slower sets a longer
  // one before StartStorm.
  int loopMs_ = 20;
  std::mt19937 rng_;
  sim::BridgeModel *model_ = nullptr;
  TTransferFrame *t_ = nullptr;
  Deliveries deliveries_;
  uint64_t cycle_ = 0;
  int64_t epoch_ = 0;  // plug-ins so far
  bool loopUsb_ = false;
  std::array<size_t, 2> startedAt_{};
  std::array<int64_t, 2> startedInEpoch_{};
  std::array<int64_t, 2> lastSuccessEpoch_{-1, -1};
  std::array<uint64_t, 2> verdicts_{};
  std::array<uint64_t, 2> successes_{};
  std::array<uint64_t, 2> texts_{};

  void TearDown() override {
    if (model_) model_->SetDeliveryTap(nullptr);
    AppTest::TearDown();
  }

  // Median, 90th percentile and longest time from a plug-in to a success
  // both ways, the last with its cycle.
  static void PrintRecoveries(std::vector<std::pair<std::chrono::milliseconds, uint64_t>> times) {
    if (times.empty()) return;
    std::sort(times.begin(), times.end());
    const auto at = [&](size_t percent) {
      return static_cast<long long>(times[(times.size() - 1) * percent / 100].first.count());
    };
    std::printf(
        "[   INFO   ] plug-in to success both ways: median %lld ms, 90%% %lld ms, longest %lld "
        "ms (cycle %llu)\n",
        at(50), at(90), static_cast<long long>(times.back().first.count()),
        static_cast<unsigned long long>(times.back().second));
  }

  // How the gaps between unplug and plug-in spread over their range: evenly
  // (a gap of 0 or less plugs the bridge in again at once), or evenly over
  // its orders of magnitude (as many gaps of 1 to 10 ms, where removal and
  // arrival meet inside the tool's reaction, as of 10 to 100 ms; the range
  // must then start above 0).
  enum class Gaps { Even, LogEven };

  // The next cycle's gap in ms; atOnce is the share of cycles plugged in
  // again at once whatever the spread (removal and arrival then reach the
  // tool in one refresh), as a gap of 0.
  int NextGap(int minGapMs, int maxGapMs, Gaps gaps, double atOnce) {
    if (atOnce > 0 && std::bernoulli_distribution(atOnce)(rng_)) return 0;
    if (gaps == Gaps::Even) return std::uniform_int_distribution<int>(minGapMs, maxGapMs)(rng_);
    const double exponent =
        std::uniform_real_distribution<double>(std::log(minGapMs), std::log(maxGapMs))(rng_);
    return static_cast<int>(std::lround(std::exp(exponent)));
  }

  void RunStorm(unsigned long defaultCycles, int maxRunMs, int minGapMs, int maxGapMs,
                Gaps gaps = Gaps::Even, double atOnce = 0) {
    const unsigned long cycles = EnvNumber("HALVORIC_STORM_CYCLES", defaultCycles);
    const unsigned long seed = EnvNumber("HALVORIC_STORM_SEED", std::random_device{}());
    std::printf("[   INFO   ] %lu cycles, HALVORIC_STORM_SEED=%lu\n", cycles, seed);
    rng_.seed(static_cast<std::mt19937::result_type>(seed));

    QTimer pump;
    QObject::connect(&pump, &QTimer::timeout, form.get(), [this] { Pump(); });
    pump.start(10);
    // A first success both ways before counting: whatever the tool opens
    // once and keeps (the read thread, Qt's own helpers) is then in the start
    // figures.
    NewText(0);
    NewText(1);
    ASSERT_TRUE(RunUntil([&] { return Alive(); }, 30s)) << State();
    const size_t descriptors = OpenDescriptors();
    const size_t threads = Threads();
    const std::string threadNames = Join(ThreadNames());
    const std::string descriptorTargets = Join(DescriptorTargets());
    // From each plug-in to a success both ways, for the summary.
    std::vector<std::pair<std::chrono::milliseconds, uint64_t>> recoveries;

    for (cycle_ = 1; cycle_ <= cycles; ++cycle_) {
      loopUsb_ = std::uniform_int_distribution<int>(0, 1)(rng_) == 1;
      const int runMs = std::uniform_int_distribution<int>(0, maxRunMs)(rng_);
      const int gapMs = NextGap(minGapMs, maxGapMs, gaps, atOnce);
      bool pluggedIn = false;
      std::chrono::steady_clock::time_point pluggedInAt;
      QTimer::singleShot(runMs, form.get(), [&] {
        Unplug();
        auto plugIn = [&] {
          PlugIn();
          ++epoch_;
          pluggedIn = true;
          pluggedInAt = std::chrono::steady_clock::now();
        };
        if (gapMs <= 0) {
          plugIn();
        } else {
          QTimer::singleShot(gapMs, form.get(), plugIn);
        }
      });
      ASSERT_TRUE(RunUntil([&] { return pluggedIn; }, 10s)) << State();
      ASSERT_TRUE(RunUntil([&] { return Alive(); }, 30s)) << "listed but deaf? " << State();
      recoveries.push_back({std::chrono::duration_cast<std::chrono::milliseconds>(
                                std::chrono::steady_clock::now() - pluggedInAt),
                            cycle_});
      ASSERT_TRUE(messages.empty()) << State() << ": " << messages.front().toStdString();
      if (HasFailure()) break;
    }

    pump.stop();
    t_->SerialLoop->SetChecked(false);
    t_->USBLoop->SetChecked(false);
    ASSERT_TRUE(RunUntil(
        [&] {
          return t_->SerialSend->isEnabled() && t_->USBSend->isEnabled() &&
                 !t_->SerialTimeOut->isActive() && !t_->USBTimeOut->isActive();
        },
        10s))
        << State();
    EXPECT_TRUE(
        RunUntil([&] { return OpenDescriptors() == descriptors && Threads() == threads; }, 10s))
        << "descriptors " << OpenDescriptors() << " (start " << descriptors << ": "
        << descriptorTargets << "; now " << Join(DescriptorTargets()) << "), threads " << Threads()
        << " (start " << threads << ": " << threadNames << "; now " << Join(ThreadNames()) << ")";
    std::printf("[   INFO   ] descriptors %zu, threads %zu (at the start %zu, %zu)\n",
                OpenDescriptors(), Threads(), descriptors, threads);
    std::printf(
        "[   INFO   ] verdicts serial to USB %llu (%llu successes), USB to serial %llu (%llu)\n",
        static_cast<unsigned long long>(verdicts_[0]),
        static_cast<unsigned long long>(successes_[0]),
        static_cast<unsigned long long>(verdicts_[1]),
        static_cast<unsigned long long>(successes_[1]));
    PrintRecoveries(recoveries);
    EXPECT_TRUE(form->close());
  }
};

}  // namespace storm
