// The whole tool against the virtual bridge with a loop test running for a
// long time (60 s by default; --seconds=1800 for the half-hour run): the
// loop drives USB-to-serial tests and the serial side's Send is pressed
// whenever it is free, so both directions run all the time. Resident memory
// and open descriptors are sampled every few seconds; after a warm-up (a
// tenth of the run, at least 10 s) they should stay flat: the counters give
// the figures at the end of the warm-up and at the end, the highest, and the
// memory's trend (least squares over the samples after the warm-up).
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QPushButton>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QTimer>

#include <dirent.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "app/commandline.h"
#include "app/mainform.h"
#include "devices/devicesframe.h"
#include "sim/serial_line.h"
#include "sim/virtual_backend.h"
#include "transfer/transferframe.h"
#include "widgets/dxfcheckbox.h"
#include "widgets/memo.h"
#include "widgets/messages.h"

namespace {

long g_seconds = 60;

long ResidentKb() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return -1;
}

long OpenDescriptors() {
  long n = 0;
  if (DIR *d = ::opendir("/proc/self/fd")) {
    while (const dirent *e = ::readdir(d)) n += e->d_name[0] != '.';
    ::closedir(d);
  }
  return n - 1;  // the listing's own
}

struct Sample {
  double seconds;
  long rssKb;
  long fds;
};

// Slope of y over x by least squares.
double Trend(const std::vector<Sample> &s, size_t from) {
  const double n = double(s.size() - from);
  double sx = 0, sy = 0, sxx = 0, sxy = 0;
  for (size_t i = from; i < s.size(); ++i) {
    sx += s[i].seconds;
    sy += double(s[i].rssKb);
    sxx += s[i].seconds * s[i].seconds;
    sxy += s[i].seconds * double(s[i].rssKb);
  }
  const double d = n * sxx - sx * sx;
  return d == 0 ? 0 : (n * sxy - sx * sy) / d;
}

QByteArray RandomText(std::mt19937 &rng) {
  QByteArray text(std::uniform_int_distribution<int>(20, 200)(rng), '\0');
  for (char &c : text) c = char(std::uniform_int_distribution<int>(0x20, 0x7E)(rng));
  return text;
}

void BM_LongRun(benchmark::State &state) {
  QTemporaryDir dir;  // the settings file goes to the working directory
  // Messages are counted, not shown: a box would wait for a click.
  uint64_t messages = 0;
  const widgets::MessageSink previousSink =
      widgets::SetMessageSink([&](QWidget *, widgets::MessageKind, const QString &text) {
        ++messages;
        std::fprintf(stderr, "message: %s\n", text.toLocal8Bit().constData());
      });
  const QString previous = QDir::currentPath();
  QDir::setCurrent(dir.path());
  for (auto _ : state) {
    app::CommandLine line;
    line.virtualBridge = true;
    line.systemDevices = false;
    QString error;
    std::optional<TMainForm::Options> options = app::MakeWindowOptions(line, &error);
    if (!options) {
      state.SkipWithError(error.toStdString().c_str());
      break;
    }
    auto form = std::make_unique<TMainForm>(std::move(*options));
    form->show();
    QComboBox *ports = form->DevicesFrame->COMSel;
    const int index = ports->findText(sim::kVirtualPortName);
    ports->setCurrentIndex(index);
    emit ports->activated(index);
    form->Sheets->setCurrentWidget(form->TransferSheet);
    TTransferFrame &t = *form->TransferFrame;
    t.SerialAutoCheck->SetChecked(true);
    t.USBAutoCheck->SetChecked(true);
    t.TimerLoop->setInterval(100);
    t.USBLoop->SetChecked(true);

    std::mt19937 rng(1);
    uint64_t verdicts = 0, successes = 0;
    for (transfer::TransferEngine *e :
         std::initializer_list<transfer::TransferEngine *>{&t.SerialEngine(), &t.UsbEngine()}) {
      QObject::connect(e, &transfer::TransferEngine::Finished, form.get(),
                       [&](const transfer::TransferResult &r) {
                         ++verdicts;
                         successes += r.outcome == transfer::Outcome::Success;
                       });
      QObject::connect(e, &transfer::TransferEngine::Started, form.get(), [&, e] {
        TMemo *memo = e == &t.UsbEngine() ? t.USBMemo : t.SerialMemo;
        QTimer::singleShot(0, form.get(), [&, memo] { memo->SetBytes(RandomText(rng)); });
      });
    }
    t.USBMemo->SetBytes(RandomText(rng));
    t.SerialMemo->SetBytes(RandomText(rng));
    QTimer pump;
    QObject::connect(&pump, &QTimer::timeout, form.get(), [&] {
      if (!t.USBLoop->Checked()) t.USBLoop->SetChecked(true);  // a failure ends the loop
      if (t.SerialSend->isEnabled()) t.SerialSend->click();
    });
    pump.start(50);

    std::vector<Sample> samples;
    QElapsedTimer clock;
    clock.start();
    const double every = g_seconds >= 600 ? 10.0 : 2.0;
    QTimer sampler;
    QObject::connect(&sampler, &QTimer::timeout, form.get(), [&] {
      samples.push_back({clock.elapsed() / 1000.0, ResidentKb(), OpenDescriptors()});
    });
    sampler.start(int(every * 1000));
    QEventLoop loop;
    QTimer::singleShot(int(g_seconds * 1000), &loop, [&] { loop.quit(); });
    loop.exec();
    pump.stop();
    sampler.stop();
    t.USBLoop->SetChecked(false);
    state.SetIterationTime(clock.elapsed() / 1000.0);
    // The window closes once both tests have ended (a running test refuses the close).
    QElapsedTimer idle;
    idle.start();
    while ((!t.SerialSend->isEnabled() || !t.USBSend->isEnabled()) && idle.elapsed() < 20000) {
      QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    }

    const double warm = std::max(10.0, g_seconds / 10.0);
    size_t from = 0;
    while (from + 1 < samples.size() && samples[from].seconds < warm) ++from;
    if (samples.size() < 2 || from + 1 >= samples.size()) {
      state.SkipWithError("too short a run for samples after the warm-up");
      break;
    }
    long rssMax = 0, fdsMax = 0, fdsMin = samples[from].fds;
    for (size_t i = from; i < samples.size(); ++i) {
      rssMax = std::max(rssMax, samples[i].rssKb);
      fdsMax = std::max(fdsMax, samples[i].fds);
      fdsMin = std::min(fdsMin, samples[i].fds);
    }
    std::fprintf(stderr, "  seconds   RSS kB   fds\n");
    const size_t step = std::max<size_t>(1, samples.size() / 30);
    for (size_t i = 0; i < samples.size(); i += step) {
      std::fprintf(stderr, "  %7.0f %8ld %5ld\n", samples[i].seconds, samples[i].rssKb,
                   samples[i].fds);
    }
    state.counters["minutes"] = g_seconds / 60.0;
    state.counters["rss_warm_kb"] = double(samples[from].rssKb);
    state.counters["rss_end_kb"] = double(samples.back().rssKb);
    state.counters["rss_max_kb"] = double(rssMax);
    state.counters["rss_trend_kb_per_10min"] = Trend(samples, from) * 600.0;
    state.counters["fds_warm"] = double(samples[from].fds);
    state.counters["fds_end"] = double(samples.back().fds);
    state.counters["fds_min"] = double(fdsMin);
    state.counters["fds_max"] = double(fdsMax);
    state.counters["verdicts"] = double(verdicts);
    state.counters["successes"] = double(successes);
    state.counters["messages"] = double(messages);
    form->close();
  }
  QDir::setCurrent(previous);
  widgets::SetMessageSink(previousSink);
}

BENCHMARK(BM_LongRun)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char **argv) {
  if (std::getenv("QT_QPA_PLATFORM") == nullptr) setenv("QT_QPA_PLATFORM", "offscreen", 1);
  // --seconds=N: the run's length (also HALVORIC_LONG_RUN_SECONDS).
  if (const char *env = std::getenv("HALVORIC_LONG_RUN_SECONDS")) g_seconds = std::atol(env);
  int kept = 1;
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--seconds=", 10) == 0) {
      g_seconds = std::atol(argv[i] + 10);
    } else {
      argv[kept++] = argv[i];
    }
  }
  argc = kept;
  if (g_seconds < 20) g_seconds = 20;
  QApplication app(argc, argv);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
