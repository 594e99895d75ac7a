// The whole tool against the virtual bridge while loop tests run in both
// directions: the bridge is unplugged and plugged in again at random moments
// (inside sends, verdicts and re-attaches alike) for many cycles. After every
// plug-in both directions must succeed again (a bridge that is listed but
// deaf fails the cycle); every success is checked against the bytes the
// bridge really delivered during that transfer; at the end the descriptors
// and threads are those of the start, and LeakSanitizer checks the heap at
// exit.
//
// HALVORIC_STORM_CYCLES sets the number of cycles (default 200; `make
// stress` runs 1000), HALVORIC_STORM_SEED repeats a run (its seed is
// printed).
#include <QComboBox>
#include <QEventLoop>
#include <QPushButton>
#include <QTabWidget>
#include <QThreadPool>
#include <QTimer>

#include <dirent.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <random>
#include <string>

#include "app/app_fixture.h"
#include "app/commandline.h"
#include "devices/devicesframe.h"
#include "sim/serial_line.h"
#include "sim/virtual_backend.h"
#include "transfer/transferframe.h"
#include "widgets/dxfcheckbox.h"
#include "widgets/memo.h"

namespace {

using namespace std::chrono_literals;

size_t EntriesIn(const char *dir) {
  size_t n = 0;
  if (DIR *d = ::opendir(dir)) {
    while (const dirent *e = ::readdir(d)) n += e->d_name[0] != '.';
    ::closedir(d);
  }
  return n;
}

// Descriptors and threads of this process. Qt's global thread pool (image
// conversions while painting) starts and ends threads of its own; they are
// removed first.
size_t OpenDescriptors() {
  QThreadPool::globalInstance()->waitForDone();
  return EntriesIn("/proc/self/fd");  // the listing's own descriptor both times
}
size_t Threads() {
  QThreadPool::globalInstance()->waitForDone();
  return EntriesIn("/proc/self/task");
}

// Runs the event loop until pred() holds or the time is up. Timers keep
// their own intervals here (QTest::qWaitFor sleeps 10 ms between passes).
template <class Pred>
bool RunUntil(Pred pred, std::chrono::milliseconds timeout) {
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

unsigned long EnvNumber(const char *name, unsigned long fallback) {
  const char *v = std::getenv(name);
  return v && *v ? std::strtoul(v, nullptr, 10) : fallback;
}

size_t Index(transfer::Direction d) { return d == transfer::Direction::SerialToUsb ? 0 : 1; }
size_t Index(sim::Direction d) { return d == sim::Direction::SerialToUsb ? 0 : 1; }
constexpr const char *kSideName[2] = {"serial to USB", "USB to serial"};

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
  bool Delivered(size_t side, size_t from, size_t to, const std::string &sent) {
    std::lock_guard lk(mu_);
    return log_[side].substr(from, to - from).find(sent) != std::string::npos;
  }

 private:
  std::mutex mu_;
  std::array<std::string, 2> log_;
};

class UnplugStorm : public apptest::AppTest {
 protected:
  void SetUp() override {
    AppTest::SetUp();
    app::CommandLine line;
    line.virtualBridge = true;
    line.systemDevices = false;
    QString error;
    std::optional<TMainForm::Options> options = app::MakeWindowOptions(line, &error);
    ASSERT_TRUE(options) << error.toStdString();
    bridge_ = options->virtualBridge;
    bridge_->Model().SetDeliveryTap(
        [this](sim::Direction d, std::span<const uint8_t> b) { deliveries_.Add(d, b); });
    Start(std::move(*options));
    ASSERT_NE(form->DevicesFrame->FHidDevice, nullptr);

    QComboBox *ports = form->DevicesFrame->COMSel;
    const int index = ports->findText(sim::kVirtualPortName);
    ASSERT_GE(index, 0);
    ports->setCurrentIndex(index);
    emit ports->activated(index);
    ASSERT_TRUE(form->ComPort().Connected());
    form->Sheets->setCurrentWidget(form->TransferSheet);

    t_ = form->TransferFrame;
    t_->SerialAutoCheck->SetChecked(true);
    t_->USBAutoCheck->SetChecked(true);
    // The loop and the time-outs keep their logic but run faster, so that a
    // cycle is short: a send every 20 ms, a time-out after 100 ticks of 3 ms
    // (the texts take at most 35 ms on the line).
    t_->TimerLoop->setInterval(20);
    t_->SerialTimeOut->setInterval(3);
    t_->USBTimeOut->setInterval(3);
    Observe(t_->SerialEngine());
    Observe(t_->UsbEngine());
  }

  void TearDown() override {
    if (bridge_) bridge_->Model().SetDeliveryTap(nullptr);
    AppTest::TearDown();
  }

  void Observe(transfer::TransferEngine &engine) {
    const size_t side = Index(engine.TransferDirection());
    QObject::connect(&engine, &transfer::TransferEngine::Started, form.get(), [this, side] {
      startedAt_[side] = deliveries_.Size(side);
      startedInEpoch_[side] = epoch_;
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
                          << sent.size() << " bytes that the bridge did not deliver";
          }
          lastSuccessEpoch_[side] = startedInEpoch_[side];
        });
  }

  // A new text for both sides, unique to the cycle: a success can then only
  // come from this cycle's bytes.
  void NewTexts(std::mt19937 &rng) {
    for (size_t side = 0; side < 2; ++side) {
      std::string text = (side == 0 ? "s" : "u") + std::to_string(cycle_) + ":";
      const size_t length = std::uniform_int_distribution<size_t>(4, 26)(rng);
      for (size_t i = 0; i < length; ++i) {
        text.push_back(static_cast<char>(std::uniform_int_distribution<int>(0x21, 0x7E)(rng)));
      }
      (side == 0 ? t_->SerialMemo : t_->USBMemo)->SetBytes(QByteArray::fromStdString(text));
    }
  }

  // Keeps both directions busy as a user would: the looped side's loop box
  // checked again after a failure ended it, the other side's Send pressed
  // whenever it is free. Runs inside every event loop, the sends' own too.
  void Pump() {
    TdxfCheckBox *loop = loopUsb_ ? t_->USBLoop : t_->SerialLoop;
    if (!loop->Checked()) loop->SetChecked(true);
    QPushButton *other = loopUsb_ ? t_->SerialSend : t_->USBSend;
    if (other->isEnabled()) other->click();
  }

  bool Alive() const { return lastSuccessEpoch_[0] == epoch_ && lastSuccessEpoch_[1] == epoch_; }

  std::string State() const {
    std::string s = "cycle " + std::to_string(cycle_) + ", plug-in " + std::to_string(epoch_) +
                    (bridge_->PluggedIn() ? ", plugged in" : ", unplugged") +
                    (form->DevicesFrame->FHidDevice ? ", device held" : ", no device") +
                    ", connections " + std::to_string(bridge_->OpenConnections());
    for (size_t side = 0; side < 2; ++side) {
      s += std::string("; ") + kSideName[side] + ": last success in plug-in " +
           std::to_string(lastSuccessEpoch_[side]);
    }
    return s;
  }

  sim::VirtualBridgeBackend *bridge_ = nullptr;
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
};

TEST_F(UnplugStorm, LoopTestsBothWaysSurviveRandomUnplugs) {
  const unsigned long cycles = EnvNumber("HALVORIC_STORM_CYCLES", 200);
  const unsigned long seed = EnvNumber("HALVORIC_STORM_SEED", std::random_device{}());
  std::printf("[   INFO   ] %lu cycles, HALVORIC_STORM_SEED=%lu\n", cycles, seed);
  std::mt19937 rng(static_cast<std::mt19937::result_type>(seed));

  QTimer pump;
  QObject::connect(&pump, &QTimer::timeout, form.get(), [this] { Pump(); });
  pump.start(10);
  // A first success both ways before counting: whatever the tool opens
  // once and keeps (the read thread, Qt's own helpers) is then in the start
  // figures.
  NewTexts(rng);
  ASSERT_TRUE(RunUntil([&] { return Alive(); }, 30s)) << State();
  const size_t descriptors = OpenDescriptors();
  const size_t threads = Threads();

  for (cycle_ = 1; cycle_ <= cycles; ++cycle_) {
    NewTexts(rng);
    loopUsb_ = std::uniform_int_distribution<int>(0, 1)(rng) == 1;
    const int runMs = std::uniform_int_distribution<int>(0, 150)(rng);
    // A tenth of the replugs come back at once: removal and arrival reach
    // the tool in one refresh.
    const int gapMs = std::uniform_int_distribution<int>(-20, 200)(rng);
    bool pluggedIn = false;
    QTimer::singleShot(runMs, form.get(), [&] {
      bridge_->Unplug();
      auto plugIn = [&] {
        bridge_->PlugIn();
        ++epoch_;
        pluggedIn = true;
      };
      if (gapMs <= 0) {
        plugIn();
      } else {
        QTimer::singleShot(gapMs, form.get(), plugIn);
      }
    });
    ASSERT_TRUE(RunUntil([&] { return pluggedIn; }, 10s)) << State();
    ASSERT_TRUE(RunUntil([&] { return Alive(); }, 30s)) << "listed but deaf? " << State();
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
      << "descriptors " << OpenDescriptors() << " (start " << descriptors << "), threads "
      << Threads() << " (start " << threads << ")";
  std::printf(
      "[   INFO   ] verdicts serial to USB %llu (%llu successes), USB to serial %llu (%llu)\n",
      static_cast<unsigned long long>(verdicts_[0]), static_cast<unsigned long long>(successes_[0]),
      static_cast<unsigned long long>(verdicts_[1]),
      static_cast<unsigned long long>(successes_[1]));
  EXPECT_TRUE(form->close());
}

}  // namespace
