// The receive path of the serial-to-USB test at full speed: input reports
// fed into the page's HID device as fast as the read thread takes them are
// posted to the page, judged and shown with their dump. Reported: the rate
// in reports per second, the reports lost on the way, and the longest time
// the UI thread did not turn its event loop (a 2 ms heartbeat timer).
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QPushButton>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fake_backend.h"
#include "hid/jvhid.h"
#include "serial/comport.h"
#include "settings/formstorage.h"
#include "transfer/transferframe.h"
#include "widgets/dxfcheckbox.h"
#include "widgets/receiveview.h"

namespace {

constexpr int kInFlight = 60;  // below the 64 reports a connection queues

void BM_ReceivePath(benchmark::State &state) {
  const int reports = static_cast<int>(state.range(0));
  double rate = 0, maxGapMs = 0, lost = 0, dropped = 0;

  for (auto _ : state) {
    TJvHidDeviceController controller;
    auto backend = std::make_unique<fakehid::FakeBackend>();
    auto bridge = fakehid::FakeDevice::Bridge();
    backend->Add(bridge);
    controller.AddBackend(std::move(backend));
    HidDevicePtr device;
    if (!controller.CheckOutByID(device, 0x1209, 0x0001)) {
      state.SkipWithError("no device");
      return;
    }
    device->SetNumInputBuffers(TJvHidDevice::kMaxInputBuffers);
    TComPort port;  // closed: only the receive path runs
    TFormStorage storage;
    storage.PutSetting("SerialAutoCheck", true);
    TTransferFrame frame;
    frame.resize(900, 700);
    frame.show();
    frame.Attach(storage, device, port);

    // The bytes the bridge will deliver: 7 per report, varied.
    std::string data(static_cast<size_t>(reports) * 7, '\0');
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>('!' + (i * 7) % 90);
    // The state of a running serial-to-USB test with these bytes sent.
    // (The port is closed: the engine writes nothing.)
    frame.FSerialSendData = data;
    frame.SerialEngine().SetSerialEndpoint(nullptr);
    frame.SerialEngine().Start(data);

    // Reports queue only once the read thread's connection is open: the
    // feed starts when the thread is waiting on it.
    if (!bridge->WaitForPendingRead(std::chrono::seconds(5))) {
      state.SkipWithError("the read thread did not start reading");
      break;
    }

    QElapsedTimer sinceBeat;
    qint64 largestGap = 0;
    QTimer heartbeat;
    heartbeat.setInterval(2);
    QObject::connect(&heartbeat, &QTimer::timeout,
                     [&] { largestGap = std::max(largestGap, sinceBeat.restart()); });

    QElapsedTimer clock;
    clock.start();
    sinceBeat.start();
    heartbeat.start();
    // The feeder keeps at most kInFlight reports between the device and the
    // page, so that no queue on the way (64 per connection) can overflow:
    // it feeds as fast as the page takes them.
    std::mutex m;
    std::condition_variable taken;
    int shown = 0;  // reports the page has handled, published by the UI loop
    bool quit = false;
    std::thread feeder([&] {
      std::vector<uint8_t> raw(8, 0);
      for (int sent = 0; sent < reports; ++sent) {
        std::unique_lock<std::mutex> lock(m);
        if (!taken.wait_for(lock, std::chrono::seconds(5),
                            [&] { return quit || sent - shown < kInFlight; }) ||
            quit) {
          break;
        }
        lock.unlock();
        raw[0] = 7;
        std::copy_n(data.data() + static_cast<size_t>(sent) * 7, 7, raw.begin() + 1);
        bridge->InjectInput(raw);
      }
    });

    // Until the success line, or until nothing more arrives for 3 s.
    QElapsedTimer sinceProgress;
    sinceProgress.start();
    size_t seen = 0;
    while (!(frame.FUSBRxData.size() == data.size() &&
             TTransferFrame::IsEnabledSelf(frame.SerialSend))) {
      QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
      {
        std::lock_guard<std::mutex> lock(m);
        shown = static_cast<int>(frame.FUSBRxData.size() / 7);
      }
      taken.notify_one();
      if (frame.FUSBRxData.size() != seen) {
        seen = frame.FUSBRxData.size();
        sinceProgress.restart();
      } else if (sinceProgress.elapsed() > 3000) {
        break;
      }
    }
    frame.USBReceived->Flush();
    const double secs = static_cast<double>(clock.nsecsElapsed()) / 1e9;
    heartbeat.stop();
    {
      std::lock_guard<std::mutex> lock(m);
      quit = true;
    }
    taken.notify_one();
    feeder.join();

    state.SetIterationTime(secs);
    const size_t got = frame.FUSBRxData.size() / 7;
    rate = static_cast<double>(got) / secs;
    lost = static_cast<double>(reports) - static_cast<double>(got);
    dropped = static_cast<double>(device->DroppedInputReports());
    maxGapMs = static_cast<double>(largestGap);
    const bool success = TTransferFrame::IsEnabledSelf(frame.SerialSend) &&
                         frame.FUSBRxData == data && frame.USBReceived->LineCount() == reports + 1;
    frame.Detach();
    if (!success) {
      std::fprintf(stderr, "received %zu of %d reports, %d lines, send %s\n", got, reports,
                   frame.USBReceived->LineCount(),
                   TTransferFrame::IsEnabledSelf(frame.SerialSend) ? "enabled" : "disabled");
      state.SkipWithError("the transfer did not end with its success line");
      break;
    }
  }
  state.counters["reports_per_s"] = rate;
  state.counters["lost"] = lost;
  state.counters["driver_dropped"] = dropped;
  state.counters["max_ui_gap_ms"] = maxGapMs;
}

BENCHMARK(BM_ReceivePath)
    ->Arg(20000)
    ->Arg(100000)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char **argv) {
  if (std::getenv("QT_QPA_PLATFORM") == nullptr) setenv("QT_QPA_PLATFORM", "offscreen", 1);
  QApplication app(argc, argv);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
