/*
 * Runs one transfer at a time between a HID bridge and a serial port, inside a local Qt event
 * loop. The read thread's callback only appends reports to a list guarded by a mutex; a pump timer
 * on the main thread hands them to the serial-to-USB engine, while serial bytes reach the other
 * engine through the port's receive handler. Run starts the engine of the wanted direction, paces
 * its sends by the clock and returns once that engine reports Finished. Settle empties the queues
 * between transfers.
 */
#include "card/link.h"

#include <QEventLoop>
#include <QTimer>

#include <algorithm>

#include "engine/devicesource.h"
#include "serial/comport.h"

namespace card {
namespace {

using transfer::Clock;
constexpr std::chrono::milliseconds kTick{40};
constexpr int kPumpMs = 2;
// How far a send runs ahead of its wire time: more than the bridge's
// transmit buffer on the USB side, a few pieces on the serial side.
constexpr size_t kUsbLead = 112;
// At 9600 baud 96 bytes are 100 ms of line time, so a pump tick that comes a few milliseconds late
// need not leave the line idle.
constexpr size_t kSerialLead = 96;

}  // namespace

Link::Link(HidDevicePtr device, TComPort *port)
    : device_(std::move(device)), port_(port), serialEndpoint_(port), hidEndpoint_(device_) {
  for (transfer::TransferEngine *e : {static_cast<transfer::TransferEngine *>(&s2u_),
                                      static_cast<transfer::TransferEngine *>(&u2s_)}) {
    e->SetSerialEndpoint(&serialEndpoint_);
    e->SetHidEndpoint(&hidEndpoint_);
  }
  previousRxChar_ = port_->OnRxChar;
  port_->OnRxChar = [this](TComPort *, int) { TakeSerial(); };
  transfer::ReportSource source = transfer::DeviceReportSource(device_);
  // The wrapper raises the flag just before each read, so the first read marks the source as
  // ready. It holds its own shared pointer to the flag because ready_ is declared after reader_
  // and is destroyed before it.
  source.read = [read = std::move(source.read), ready = ready_](uint8_t *buffer, size_t size,
                                                                const std::atomic<bool> &stop) {
    ready->store(true);
    return read(buffer, size, stop);
  };
  reader_ = std::make_unique<THIDReadThread>(
      std::move(source),
      [this](std::vector<uint8_t> report) {
        std::lock_guard lock(mu_);
        reports_.push_back(std::move(report));
      },
      false);
  reader_->Start();
}

Link::~Link() {
  // The thread must stop first: its callback uses mu_ and reports_, which are destroyed before
  // reader_.
  reader_->Stop();
  port_->OnRxChar = previousRxChar_;
}

// Polls the flag every millisecond while events keep running. The flag is read once more at the
// end, so one raised right at the deadline still counts.
bool Link::WaitReady(int ms) {
  const auto until = Clock::now() + std::chrono::milliseconds(ms);
  QEventLoop loop;
  QTimer poll;
  poll.setInterval(1);
  QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
    if (ready_->load() || Clock::now() >= until) loop.quit();
  });
  poll.start();
  if (!ready_->load()) loop.exec();
  return ready_->load();
}

// Swapping the list out keeps the lock short: the read thread does not wait while the engine works
// through the reports.
void Link::TakeReports() {
  std::vector<std::vector<uint8_t>> taken;
  {
    std::lock_guard lock(mu_);
    taken.swap(reports_);
  }
  for (const auto &r : taken) s2u_.TakeInputReport(r);
}

// Bytes stay in the port while the engine takes no receptions. The test is repeated after each
// chunk, since a chunk can end the transfer.
void Link::TakeSerial() {
  if (!u2s_.TakesReceptions()) return;
  char buffer[4096];
  try {
    for (;;) {
      const int n = port_->Read(buffer, sizeof buffer);
      if (n <= 0) break;
      u2s_.TakeSerialBytes({reinterpret_cast<const uint8_t *>(buffer), static_cast<size_t>(n)});
      if (!u2s_.TakesReceptions()) break;
    }
  } catch (const EComPort &) {
    // The transfer ends by its time-out; the port's error shows there.
  }
}

LinkResult Link::Run(transfer::Direction direction, const std::string &data, int baud,
                     int64_t timeoutMs, const std::function<bool()> &cancelled,
                     const std::function<void()> &started) {
  transfer::TransferEngine &e = direction == transfer::Direction::SerialToUsb
                                    ? static_cast<transfer::TransferEngine &>(s2u_)
                                    : static_cast<transfer::TransferEngine &>(u2s_);
  LinkResult out;
  // Least squares of bytes received over seconds since the start.
  struct Fit {
    double n = 0, sx = 0, sy = 0, sxx = 0, sxy = 0;
    void Add(double x, double y) {
      n += 1;
      sx += x;
      sy += y;
      sxx += x * x;
      sxy += x * y;
    }
    // The points (0 s, 10), (1 s, 20), (2 s, 30) give d = 3*5 - 3*3 = 6 and a slope of (3*80 -
    // 3*60) / 6 = 10 bytes per second. d is 0 when the receptions share one time, hence the test.
    double Slope() const {
      const double d = n * sxx - sx * sx;
      return n >= 2 && d > 0 ? (n * sxy - sx * sy) / d : 0;
    }
  } fit;
  size_t received = 0;
  const auto sendStart = Clock::now();
  QEventLoop loop;
  QTimer tick, pump;
  transfer::TimerTickSource ticks(tick);
  tick.setInterval(kTick);
  e.SetTickSource(&ticks);
  transfer::TimeOutSettings t;
  t.tick = kTick;
  // Rounds up to whole ticks, at least one: 100 ms becomes 139 / 40 = 3 ticks, which is 120 ms.
  t.minimumTicks =
      static_cast<int>(std::max<int64_t>(1, (timeoutMs + kTick.count() - 1) / kTick.count()));
  t.extendByWireTime = false;
  e.SetTimeOut(t);
  bool done = false;
  const auto c1 = QObject::connect(&tick, &QTimer::timeout, &e, &transfer::TransferEngine::Tick);
  const auto c2 = QObject::connect(&e, &transfer::TransferEngine::Finished, &loop,
                                   [&](const transfer::TransferResult &r) {
                                     out.result = r;
                                     done = true;
                                     loop.quit();
                                   });
  const auto c3 = QObject::connect(
      &e, &transfer::TransferEngine::DataReceived, &loop, [&](std::span<const uint8_t> bytes) {
        if (out.firstChunk == 0) out.firstChunk = bytes.size();
        received += bytes.size();
        fit.Add(std::chrono::duration<double>(Clock::now() - sendStart).count(),
                static_cast<double>(received));
      });
  bool sendFailed = false;
  pump.setInterval(kPumpMs);
  pump.setTimerType(Qt::PreciseTimer);
  QObject::connect(&pump, &QTimer::timeout, &loop, [&] {
    TakeReports();
    if (done) return;
    // Stop does not leave the loop by itself; the Finished handler does that and stores the
    // result.
    if (cancelled && cancelled()) {
      e.Stop();
      return;
    }
    if (sendFailed || !e.Awaiting() || !e.Sending()) return;
    const bool usb = direction == transfer::Direction::UsbToSerial;
    const double elapsedS = std::chrono::duration<double>(Clock::now() - sendStart).count();
    // A byte takes ten bits on the wire. At 9600 baud, 0.5 s after the start, 480 bytes are
    // through, so a serial send may have reached 576.
    const double due = elapsedS * baud / 10.0 + static_cast<double>(usb ? kUsbLead : kSerialLead);
    try {
      while (e.Awaiting() && e.Sending() && static_cast<double>(e.Progress().bytesSent) < due) {
        // Pauses at 112 / 7 + 10 = 26 pending reports, until the device's writer has caught up.
        if (usb && hidEndpoint_.Pending() >= kUsbLead / 7 + 10) break;
        if (!e.SendStep()) break;
      }
    } catch (const EComPort &) {
      // Ends the sending only. The loop runs on until the engine gives its own verdict.
      sendFailed = true;
    }
  });
  try {
    e.Start(data);
  } catch (const EComPort &) {
    sendFailed = true;
  }
  if (started) started();
  pump.start();
  // A quit before exec would be lost, so a transfer that finished within Start must not enter the
  // loop.
  if (!done) loop.exec();
  pump.stop();
  QObject::disconnect(c1);
  QObject::disconnect(c2);
  QObject::disconnect(c3);
  // ticks is a local and the engine outlives this call, so the pointer has to be taken back.
  e.SetTickSource(nullptr);
  out.bytesPerSecond = fit.Slope();
  if (direction == transfer::Direction::UsbToSerial) hidEndpoint_.Discard();
  return out;
}

// Keeps events running for the given time so that stragglers arrive, then empties the report list,
// the port's buffer and the HID endpoint's input. A port error here is ignored.
void Link::Settle(int ms) {
  QEventLoop loop;
  QTimer::singleShot(ms, &loop, &QEventLoop::quit);
  loop.exec();
  TakeReports();
  try {
    port_->ClearBuffer(true, false);
  } catch (const EComPort &) {
  }
  hidEndpoint_.FlushInput();
}

}  // namespace card
