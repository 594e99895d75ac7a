// halvoric-cli characterize against the virtual bridge, whose properties
// are known: the card's figures against the model (buffer depth equals the
// configured limit, throughput within 1 % of nominal, one overflow notice
// per overflow, flow control without loss), faults that must give FAIL with
// their evidence, the JUnit file through xmllint, and the page in headless
// Chromium: every TD, measurement and plot in its DOM, no console error, no
// request leaving the page.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <unistd.h>

#include <functional>
#include <memory>

namespace {

constexpr int kRunMs = 240000;

struct Ran {
  int status = -1;
  QString out, err;
};

Ran Start(const QString &program, const QStringList &args) {
  QProcess p;
  p.start(program, args);
  EXPECT_TRUE(p.waitForStarted(kRunMs)) << program.toStdString();
  const bool finished = p.waitForFinished(kRunMs);
  EXPECT_TRUE(finished) << args.join(' ').toStdString();
  if (!finished) {
    p.kill();
    p.waitForFinished(kRunMs);
  }
  Ran r;
  r.status = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
  r.out = QString::fromUtf8(p.readAllStandardOutput());
  r.err = QString::fromUtf8(p.readAllStandardError());
  return r;
}

// A short plan: one speed, a short error-rate run.
QStringList ShortPlan(const QStringList &more) {
  return QStringList{"characterize", "--virtual-bridge", "--speeds",
                     "57600",        "--ber-bits",       "20000"} +
         more;
}

QJsonObject ReadJson(const QString &path) {
  QFile f(path);
  EXPECT_TRUE(f.open(QIODevice::ReadOnly)) << path.toStdString();
  return QJsonDocument::fromJson(f.readAll()).object();
}

// Every measurement of the card named `name`.
std::vector<QJsonObject> Measurements(const QJsonObject &card, const QString &name = {}) {
  std::vector<QJsonObject> out;
  for (const QJsonValue &td : card["tds"].toArray()) {
    for (const QJsonValue &m : td.toObject()["measurements"].toArray()) {
      if (name.isEmpty() || m.toObject()["measurement"].toString() == name)
        out.push_back(m.toObject());
    }
  }
  return out;
}

class HealthyCard : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = std::make_unique<QTemporaryDir>();
    // What a busy machine's scheduler adds to the latency is not the
    // bridge's: this card judges the model's figures.
    QFile limits(Path("limits.json"));
    EXPECT_TRUE(limits.open(QIODevice::WriteOnly));
    limits.write(R"({"limits": [
      {"measurement": "latency_first_p50", "unit": "ms"},
      {"measurement": "latency_first_p95", "unit": "ms"},
      {"measurement": "latency_last_p95", "unit": "ms"},
      {"measurement": "replug_first_transfer", "unit": "ms"}]})");
    limits.close();
    run_ = Start(HALVORIC_CLI_EXE, ShortPlan({"--limits", Path("limits.json"), "--buffer-limit",
                                              "24", "--html", Path("card.html"), "--json",
                                              Path("card.json"), "--junit", Path("card.xml")}));
  }
  static void TearDownTestSuite() { dir_.reset(); }
  static QString Path(const QString &name) { return dir_->filePath(name); }
  static inline std::unique_ptr<QTemporaryDir> dir_;
  static inline Ran run_;
};

TEST_F(HealthyCard, TheFiguresMatchTheModel) {
  ASSERT_EQ(run_.status, 0) << run_.out.toStdString() << run_.err.toStdString();
  EXPECT_TRUE(run_.out.contains("TD6 error rate: 20000 bits at 57600 baud take about"))
      << run_.out.toStdString();
  const QJsonObject card = ReadJson(Path("card.json"));
  EXPECT_EQ(card["outcome"].toString(), "PASS");
  EXPECT_EQ(card["tds"].toArray().size(), 8);
  EXPECT_EQ(card["identity"].toObject()["serial_number"].toString(), "VB0001");

  const auto depths = Measurements(card, "buffer_depth");
  ASSERT_EQ(depths.size(), 2u);
  for (const QJsonObject &m : depths)
    EXPECT_EQ(m["value"].toDouble(), 24) << m["case"].toString().toStdString();
  const auto notices = Measurements(card, "overflow_notices_per_overflow");
  ASSERT_EQ(notices.size(), 2u);
  for (const QJsonObject &m : notices) EXPECT_EQ(m["value"].toDouble(), 1);

  const auto ratios = Measurements(card, "throughput_ratio");
  ASSERT_EQ(ratios.size(), 2u);  // each direction
  for (const QJsonObject &m : ratios) {
    EXPECT_NEAR(m["value"].toDouble(), 100, 1) << m["case"].toString().toStdString();
    EXPECT_EQ(m["unit"].toString(), "%");
    EXPECT_EQ(m["minimum"].toDouble(), 95);
  }
  const auto lost = Measurements(card, "flow_bytes_lost");
  ASSERT_EQ(lost.size(), 2u);
  for (const QJsonObject &m : lost) EXPECT_EQ(m["value"].toDouble(), 0);
  // Without flow control the held USB side loses what passes the limit.
  const auto unguarded = Measurements(card, "bytes_lost_without_flow");
  ASSERT_EQ(unguarded.size(), 1u);
  EXPECT_EQ(unguarded[0]["value"].toDouble(), 3 * 24 - 24);
  EXPECT_EQ(Measurements(card, "bit_errors").at(0)["value"].toDouble(), 0);
  const QJsonObject ber = Measurements(card, "bit_error_rate").at(0);
  EXPECT_NEAR(ber["value"].toDouble(), 3.0 / 20000, 3.0 / 20000 * 0.3);
  for (const QJsonObject &m : Measurements(card))
    EXPECT_NE(m["outcome"].toString(), "FAIL") << m["measurement"].toString().toStdString();
}

TEST_F(HealthyCard, TheJUnitFileHasOneValidTestcasePerTd) {
  ASSERT_EQ(run_.status, 0);
  const Ran lint = Start("xmllint", {"--noout", Path("card.xml")});
  EXPECT_EQ(lint.status, 0) << lint.err.toStdString();
  const Ran count = Start("xmllint", {"--xpath", "count(//testsuite/testcase)", Path("card.xml")});
  EXPECT_EQ(count.out.trimmed(), "8");
  const Ran failures = Start("xmllint", {"--xpath", "count(//failure)", Path("card.xml")});
  EXPECT_EQ(failures.out.trimmed(), "0");
}

// Chromium's own switches for a run that reaches nothing but the page.
QStringList ChromiumArgs(const QString &profile) {
  QStringList a = {"--headless",
                   "--disable-gpu",
                   "--no-first-run",
                   "--disable-background-networking",
                   "--disable-component-update",
                   "--disable-sync",
                   "--user-data-dir=" + profile};
  if (geteuid() == 0) a << "--no-sandbox";
  return a;
}

// The URLs of the network log's requests that a page started (the
// browser's own carry the initiator "not an origin").
QStringList PageRequests(const QString &netlog) {
  QFile f(netlog);
  EXPECT_TRUE(f.open(QIODevice::ReadOnly)) << netlog.toStdString();
  const QJsonObject log = QJsonDocument::fromJson(f.readAll()).object();
  const int startJob =
      log["constants"].toObject()["logEventTypes"].toObject()["URL_REQUEST_START_JOB"].toInt(-1);
  EXPECT_GE(startJob, 0) << "not a network log";
  QStringList urls;
  for (const QJsonValue &e : log["events"].toArray()) {
    const QJsonObject event = e.toObject();
    const QJsonObject params = event["params"].toObject();
    if (event["type"].toInt() != startJob || !params.contains("url")) continue;
    if (params["initiator"].toString() != "not an origin") urls << params["url"].toString();
  }
  return urls;
}

// The checks of the page's test see a page that fetches something and
// breaks its policy.
TEST(PageChecks, SeeARequestAndAPolicyViolation) {
  if (!QFile::exists("/usr/bin/chromium")) GTEST_SKIP() << "no /usr/bin/chromium";
  QTemporaryDir dir;
  QFile page(dir.filePath("page.html"));
  ASSERT_TRUE(page.open(QIODevice::WriteOnly));
  page.write(
      "<!DOCTYPE html><html><head><meta http-equiv=\"Content-Security-Policy\" "
      "content=\"img-src 'none'\"></head><body><img src=\"http://127.0.0.1:9/a.png\">"
      "<link rel=\"stylesheet\" href=\"http://127.0.0.1:9/a.css\"></body></html>");
  page.close();
  const QString netlog = dir.filePath("net.json");
  const Ran r =
      Start("/usr/bin/chromium",
            ChromiumArgs(dir.filePath("profile")) +
                QStringList{"--enable-logging=stderr", "--v=0", "--log-net-log=" + netlog,
                            "--dump-dom", QUrl::fromLocalFile(page.fileName()).toString()});
  ASSERT_EQ(r.status, 0) << r.err.toStdString();
  EXPECT_TRUE(r.err.contains("CONSOLE")) << r.err.toStdString();
  EXPECT_EQ(PageRequests(netlog), QStringList{"http://127.0.0.1:9/a.css"});
}

TEST_F(HealthyCard, ThePageShowsEveryTdMeasurementAndPlotInABrowserAndFetchesNothing) {
  ASSERT_EQ(run_.status, 0);
  if (!QFile::exists("/usr/bin/chromium")) GTEST_SKIP() << "no /usr/bin/chromium";
  const QString url = QUrl::fromLocalFile(Path("card.html")).toString();
  const QString netlog = Path("net.json");
  const Ran dom =
      Start("/usr/bin/chromium", ChromiumArgs(Path("profile")) +
                                     QStringList{"--enable-logging=stderr", "--v=0",
                                                 "--log-net-log=" + netlog, "--dump-dom", url});
  ASSERT_EQ(dom.status, 0) << dom.err.toStdString();
  const QString html = dom.out;
  const QJsonObject card = ReadJson(Path("card.json"));
  for (int td = 1; td <= 8; ++td) {
    EXPECT_TRUE(html.contains(QString("<section class=\"td\" id=\"td-%1\"").arg(td))) << td;
  }
  // Each measurement twice: in the summary and in its TD's table.
  const qsizetype rows = html.count("<tr class=\"measurement\"");
  EXPECT_EQ(rows, 2 * static_cast<qsizetype>(Measurements(card).size()));
  for (const char *plot : {"td3-throughput", "td3-latency-serial-to-usb-57600",
                           "td3-latency-usb-to-serial-57600", "td5-grid", "td6-bound"}) {
    const QRegularExpression figure(
        QString("<figure class=\"plot\" id=\"%1\"[^>]*>.*?<svg").arg(plot),
        QRegularExpression::DotMatchesEverythingOption);
    EXPECT_TRUE(figure.match(html).hasMatch()) << plot;
  }
  EXPECT_EQ(html.count("class=\"cell\""), 2);  // one speed x two flow settings
  EXPECT_TRUE(html.contains("id=\"identity\""));
  EXPECT_TRUE(html.contains("VB0001"));
  // The console: Chromium logs every console message and every refused
  // request (a Content-Security-Policy violation is one) on stderr.
  EXPECT_FALSE(dom.err.contains("CONSOLE")) << dom.err.toStdString();
  EXPECT_FALSE(dom.err.contains("Refused to")) << dom.err.toStdString();
  // The network log: the browser's own background requests carry no
  // origin; anything the page asked for would.
  EXPECT_EQ(PageRequests(netlog), QStringList{});

  const QString shot = Path("card.png");
  const Ran screenshot = Start(
      "/usr/bin/chromium", ChromiumArgs(Path("profile2")) +
                               QStringList{"--window-size=1100,1600", "--screenshot=" + shot, url});
  EXPECT_EQ(screenshot.status, 0) << screenshot.err.toStdString();
  QFile png(shot);
  ASSERT_TRUE(png.open(QIODevice::ReadOnly));
  EXPECT_TRUE(png.read(8) == QByteArray("\x89PNG\r\n\x1a\n", 8));
}

// A fault gives FAIL with the evidence of what went wrong.
TEST(FaultyCard, ADroppedByteEveryFewTransfersFailsWithItsEvidence) {
  QTemporaryDir dir;
  const QString json = dir.filePath("card.json");
  const Ran r = Start(HALVORIC_CLI_EXE, ShortPlan({"--virtual-fault", "drop@5", "--json", json}));
  EXPECT_EQ(r.status, 1) << r.out.toStdString() << r.err.toStdString();
  const QJsonObject card = ReadJson(json);
  EXPECT_EQ(card["outcome"].toString(), "FAIL");
  bool evidence = false;
  for (const QJsonObject &m : Measurements(card)) {
    if (m["outcome"].toString() != "FAIL") continue;
    // A byte short: a time-out with one byte missing, or a mismatch.
    evidence = evidence || m["evidence"].toString().contains(QRegularExpression(
                               "(TimeOut: (\\d+) of \\d+ bytes received|Mismatch:)"));
  }
  EXPECT_TRUE(evidence) << QJsonDocument(card).toJson().toStdString();
  EXPECT_TRUE(r.out.contains("Card: FAIL"));
}

TEST(FaultyCard, AStalledUsbSideFailsTheLatency) {
  QTemporaryDir dir;
  const QString json = dir.filePath("card.json");
  // Every third transfer waits 400 ms for the USB side: more than a tenth
  // of the latency samples, so the 95th percentile is one of them.
  const Ran r =
      Start(HALVORIC_CLI_EXE, ShortPlan({"--virtual-fault", "stall:400@3", "--json", json}));
  EXPECT_EQ(r.status, 1) << r.out.toStdString() << r.err.toStdString();
  const QJsonObject card = ReadJson(json);
  const auto p95 = Measurements(card, "latency_first_p95");
  bool failed = false;
  for (const QJsonObject &m : p95) {
    if (m["case"].toString() != "serial-to-usb 57600") continue;
    EXPECT_GT(m["value"].toDouble(), 250) << m["case"].toString().toStdString();
    EXPECT_EQ(m["outcome"].toString(), "FAIL");
    failed = true;
  }
  EXPECT_TRUE(failed);
}

TEST(CardOptions, ABadLimitsFileStopsTheRunNamingFileAndKey) {
  QTemporaryDir dir;
  const QString limits = dir.filePath("limits.json");
  QFile f(limits);
  ASSERT_TRUE(f.open(QIODevice::WriteOnly));
  f.write(R"({"limits": [{"measurement": "bit_errors", "unit": "bits", "maximum": "none"}]})");
  f.close();
  const Ran r = Start(HALVORIC_CLI_EXE, ShortPlan({"--limits", limits}));
  EXPECT_EQ(r.status, 2);
  EXPECT_TRUE(r.err.contains(limits + ": limits[0] (\"bit_errors\"): \"maximum\" must be a number"))
      << r.err.toStdString();
  const Ran missing = Start(HALVORIC_CLI_EXE, ShortPlan({"--limits", dir.filePath("none.json")}));
  EXPECT_EQ(missing.status, 2);
  EXPECT_TRUE(missing.err.contains("cannot read --limits " + dir.filePath("none.json")));
}

}  // namespace
