// halvoric-cli run as a program against its virtual bridges: every verdict
// with its exit status, the patterns, several bridges at once, the sweep
// matrix, the JSON Lines and JUnit files as a machine reads them, the
// listing and the descriptor, and the termination signals.
#include <gtest/gtest.h>

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QXmlStreamReader>

#include <csignal>
#include <map>

#include "support/testdata.h"

namespace {

// Long enough for a machine whose every core is busy; a run ends at its
// verdicts long before.
constexpr int kRunMs = 120000;
// Success cases get a time-out no busy machine reaches.
const QStringList kPatient = {"--timeout", "60000"};

struct Outcome {
  int status = -1;
  QString out;
  QString err;
};

Outcome RunCli(const QStringList &args) {
  QProcess p;
  p.start(HALVORIC_CLI_EXE, args);
  EXPECT_TRUE(p.waitForStarted(kRunMs));
  const bool finished = p.waitForFinished(kRunMs);
  EXPECT_TRUE(finished) << args.join(' ').toStdString();
  if (!finished) {
    p.kill();
    p.waitForFinished(kRunMs);
  }
  Outcome r;
  r.status = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
  r.out = QString::fromUtf8(p.readAllStandardOutput());
  r.err = QString::fromUtf8(p.readAllStandardError());
  return r;
}

std::vector<QJsonObject> JsonLines(const QString &path) {
  QFile f(path);
  EXPECT_TRUE(f.open(QIODevice::ReadOnly)) << path.toStdString();
  std::vector<QJsonObject> lines;
  for (const QByteArray &line : f.readAll().split('\n')) {
    if (line.isEmpty()) continue;
    QJsonParseError error{};
    const QJsonDocument doc = QJsonDocument::fromJson(line, &error);
    EXPECT_EQ(error.error, QJsonParseError::NoError) << line.toStdString();
    lines.push_back(doc.object());
  }
  return lines;
}

std::vector<QJsonObject> OfType(const std::vector<QJsonObject> &lines, const char *type) {
  std::vector<QJsonObject> out;
  for (const QJsonObject &o : lines) {
    if (o["type"].toString() == type) out.push_back(o);
  }
  return out;
}

struct JUnit {
  std::map<QString, int> elements;
  QXmlStreamAttributes root;
  QStringList caseNames;
  QStringList failureTypes;
};

JUnit ReadJUnit(const QString &path) {
  QFile f(path);
  EXPECT_TRUE(f.open(QIODevice::ReadOnly)) << path.toStdString();
  QXmlStreamReader reader(&f);
  JUnit j;
  while (!reader.atEnd()) {
    if (reader.readNext() != QXmlStreamReader::StartElement) continue;
    ++j.elements[reader.name().toString()];
    if (reader.name() == QLatin1String("testsuites")) j.root = reader.attributes();
    if (reader.name() == QLatin1String("testcase"))
      j.caseNames << reader.attributes().value("name").toString();
    if (reader.name() == QLatin1String("failure"))
      j.failureTypes << reader.attributes().value("type").toString();
  }
  EXPECT_FALSE(reader.hasError()) << reader.errorString().toStdString();
  return j;
}

class CliEndToEnd : public ::testing::Test {
 protected:
  QString File(const char *name) const {
    return QString::fromStdString((dir_.path() / name).string());
  }
  testsupport::TempDir dir_;
};

TEST_F(CliEndToEnd, PassingTransfersBothWaysWithJsonLinesAndJUnit) {
  const Outcome r = RunCli(QStringList{"test", "--virtual-bridge", "--count", "2", "--json",
                                       File("run.jsonl"), "--junit", File("run.xml")} +
                           kPatient);
  ASSERT_EQ(r.status, 0) << r.out.toStdString() << r.err.toStdString();
  EXPECT_TRUE(r.out.contains("Summary: 4 transfers")) << r.out.toStdString();
  EXPECT_TRUE(r.out.contains("4 success, 0 mismatch, 0 bad-report, 0 time-out"));
  EXPECT_TRUE(r.out.contains("of the nominal 960 B/s"));
  EXPECT_TRUE(r.out.contains("send start to first byte: min "));
  EXPECT_FALSE(r.out.contains("\r")) << "no progress line when not on a terminal";

  const auto lines = JsonLines(File("run.jsonl"));
  const auto transfers = OfType(lines, "transfer");
  ASSERT_EQ(transfers.size(), 4u);
  QStringList directions;
  for (const QJsonObject &t : transfers) {
    EXPECT_EQ(t["verdict"].toString(), "success");
    EXPECT_EQ(t["size"].toInt(), 256);
    EXPECT_EQ(t["received"].toInt(), 256);
    EXPECT_GT(t["last_byte_ms"].toDouble(), t["first_byte_ms"].toDouble());
    directions << t["direction"].toString();
  }
  // Alternate: one way, then the other.
  EXPECT_EQ(directions,
            (QStringList{"serial-to-usb", "usb-to-serial", "serial-to-usb", "usb-to-serial"}));
  ASSERT_EQ(lines.back()["type"].toString(), "summary");
  EXPECT_EQ(lines.back()["exit_status"].toInt(), 0);
  EXPECT_EQ(lines.back()["verdicts"].toObject()["success"].toInt(), 4);
  EXPECT_EQ(
      lines.back()["directions"].toObject()["usb-to-serial"].toObject()["bytes_received"].toInt(),
      512);

  const JUnit j = ReadJUnit(File("run.xml"));
  EXPECT_EQ(j.elements.at("testsuites"), 1);
  EXPECT_EQ(j.elements.at("testsuite"), 1);
  EXPECT_EQ(j.elements.at("testcase"), 4);
  EXPECT_EQ(j.elements.count("failure"), 0u);
  EXPECT_EQ(j.root.value("tests").toString(), "4");
  EXPECT_EQ(j.root.value("failures").toString(), "0");
}

TEST_F(CliEndToEnd, EveryVerdictWithItsExitStatus) {
  struct Case {
    const char *direction;
    const char *fault;
    const char *timeout;
    const char *verdict;
    int status;
    const char *says;
  };
  const Case cases[] = {
      {"serial-to-usb", "corrupt", "60000", "mismatch", 1, "mismatch at byte 1 of 256: sent 00"},
      {"usb-to-serial", "corrupt", "60000", "mismatch", 1, "mismatch at byte 1 of 256: sent 00"},
      {"serial-to-usb", "bad-report", "60000", "bad-report", 1, "bad report (count 255): 00 FF"},
      {"serial-to-usb", "stall:30000", "500", "time-out", 1, "time-out after"},
      {"usb-to-serial", "drop", "1500", "time-out", 1, "255 of 256 bytes received"},
      {"serial-to-usb", "overflow", "60000", "success", 0, "1 overflow notice"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.direction) + " " + c.fault);
    const QString json = File("verdict.jsonl");
    const Outcome r = RunCli({"test", "--virtual-bridge", "--direction", c.direction,
                              "--virtual-fault", c.fault, "--timeout", c.timeout, "--json", json});
    EXPECT_EQ(r.status, c.status) << r.out.toStdString() << r.err.toStdString();
    EXPECT_TRUE(r.out.contains(c.says)) << r.out.toStdString();
    const auto transfers = OfType(JsonLines(json), "transfer");
    ASSERT_EQ(transfers.size(), 1u);
    EXPECT_EQ(transfers[0]["verdict"].toString(), c.verdict);
    if (QString(c.verdict) == "mismatch") {
      EXPECT_EQ(transfers[0]["mismatch"].toObject()["offset"].toInt(), 0);  // JSON counts from 0
    }
  }
}

TEST_F(CliEndToEnd, EveryPatternPassesAndRandomTellsItsSeed) {
  for (const char *pattern :
       {"counter", "random", "random:12345", "all-bytes", "alternating", "walking-ones"}) {
    SCOPED_TRACE(pattern);
    const Outcome r = RunCli(QStringList{"test", "--virtual-bridge", "--speed", "57600",
                                         "--pattern", pattern, "--size", "1K", "--count", "1"} +
                             kPatient);
    EXPECT_EQ(r.status, 0) << r.out.toStdString() << r.err.toStdString();
    EXPECT_TRUE(r.out.contains("2 success")) << r.out.toStdString();
    if (QString(pattern) == "random") {
      EXPECT_TRUE(r.out.contains(QRegularExpression("pattern random:[0-9]+, 1024 bytes")))
          << r.out.toStdString();
    }
  }
  const QString file = File("data.bin");
  QFile f(file);
  ASSERT_TRUE(f.open(QIODevice::WriteOnly));
  f.write(QByteArray("\x00\xff\x11\x13 bytes of a file", 20));
  f.close();
  const Outcome fromFile =
      RunCli(QStringList{"test", "--virtual-bridge", "--file", file} + kPatient);
  EXPECT_EQ(fromFile.status, 0) << fromFile.out.toStdString();
  EXPECT_TRUE(fromFile.out.contains("20 bytes of " + file));
}

TEST_F(CliEndToEnd, SeveralBridgesAtOnceReportPerPairAndInTotal) {
  const Outcome r = RunCli(QStringList{"test", "--virtual-bridges", "3", "--direction", "duplex",
                                       "--count", "2", "--json", File("pairs.jsonl")} +
                           kPatient);
  ASSERT_EQ(r.status, 0) << r.out.toStdString() << r.err.toStdString();
  for (const char *pair : {"Pair vbridge1: 4 transfers", "Pair vbridge2: 4 transfers",
                           "Pair vbridge3: 4 transfers", "Summary: 12 transfers"}) {
    EXPECT_TRUE(r.out.contains(pair)) << pair << "\n" << r.out.toStdString();
  }
  const auto lines = JsonLines(File("pairs.jsonl"));
  EXPECT_EQ(OfType(lines, "transfer").size(), 12u);
  const QJsonArray pairs = lines.back()["pairs"].toArray();
  ASSERT_EQ(pairs.size(), 3);
  EXPECT_EQ(pairs[2].toObject()["pair"].toString(), "vbridge3");
  EXPECT_EQ(pairs[2].toObject()["verdicts"].toObject()["success"].toInt(), 4);
}

TEST_F(CliEndToEnd, SweepPrintsItsMatrixAndOneTestcasePerCell) {
  const Outcome r =
      RunCli(QStringList{"sweep", "--virtual-bridge", "--speeds", "9600,57600", "--buffer-limits",
                         "8,40", "--direction", "usb-to-serial", "--json", File("sweep.jsonl"),
                         "--junit", File("sweep.xml")} +
             kPatient);
  ASSERT_EQ(r.status, 0) << r.out.toStdString() << r.err.toStdString();
  const QRegularExpression row9600("\n9600 +pass [0-9]+ B/s +pass [0-9]+ B/s\n");
  const QRegularExpression row57600("\n57600 +pass [0-9]+ B/s +pass [0-9]+ B/s\n");
  EXPECT_TRUE(r.out.contains(row9600)) << r.out.toStdString();
  EXPECT_TRUE(r.out.contains(row57600)) << r.out.toStdString();
  EXPECT_TRUE(r.out.contains("pc none, bridge off, limit 8"));
  EXPECT_TRUE(r.out.contains("pc none, bridge off, limit 40"));

  const auto cells = OfType(JsonLines(File("sweep.jsonl")), "cell");
  ASSERT_EQ(cells.size(), 4u);
  EXPECT_EQ(cells[3]["baud"].toInt(), 57600);
  EXPECT_EQ(cells[3]["buffer_limit"].toInt(), 40);
  EXPECT_TRUE(cells[3]["passed"].toBool());
  const JUnit j = ReadJUnit(File("sweep.xml"));
  EXPECT_EQ(j.elements.at("testcase"), 4);
  EXPECT_TRUE(j.caseNames.contains("57600 baud, PC flow none, bridge flow off, buffer limit 8"))
      << j.caseNames.join('|').toStdString();
}

TEST_F(CliEndToEnd, UsageErrorsAndMissingDevicesHaveTheirStatuses) {
  const Outcome usage = RunCli({"test", "--speed", "110"});
  EXPECT_EQ(usage.status, 2);
  EXPECT_TRUE(usage.err.contains("--speed \"110\"")) << usage.err.toStdString();
  const Outcome noPort = RunCli({"test", "--bridge", "first"});
  EXPECT_EQ(noPort.status, 2);
  EXPECT_TRUE(noPort.err.contains("a real bridge needs --port")) << noPort.err.toStdString();
  const Outcome noBridge =
      RunCli({"test", "--bridge", "/dev/hidraw-none", "--port", "ttyS0", "--vendor-id", "FFFE"});
  EXPECT_EQ(noBridge.status, 3);
  EXPECT_TRUE(noBridge.err.contains("no bridge found (USB vendor ID FFFE"))
      << noBridge.err.toStdString();
  const Outcome noFile = RunCli({"test", "--virtual-bridge", "--file", File("missing.bin")});
  EXPECT_EQ(noFile.status, 2);
  EXPECT_TRUE(noFile.err.contains("cannot read --file")) << noFile.err.toStdString();
  const Outcome help = RunCli({"test", "--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_TRUE(help.out.contains("--stop-on-failure"));
}

TEST_F(CliEndToEnd, ListAndDescribeTheVirtualBridges) {
  const Outcome list = RunCli({"list", "--json", "--virtual-bridges", "2"});
  ASSERT_EQ(list.status, 0) << list.err.toStdString();
  const QJsonObject root = QJsonDocument::fromJson(list.out.toUtf8()).object();
  QStringList serials;
  for (const QJsonValue &b : root["bridges"].toArray()) {
    const QJsonObject o = b.toObject();
    if (!o["virtual"].toBool()) continue;
    serials << o["serial_number"].toString();
    EXPECT_TRUE(o["can_open"].toBool());
    EXPECT_EQ(o["usage_page"].toString(), "FF80");
    EXPECT_EQ(o["input_report_length"].toInt(), 9);
  }
  EXPECT_EQ(serials, (QStringList{"VB0001", "VB0002"}));
  QStringList ports;
  for (const QJsonValue &p : root["serial_ports"].toArray())
    ports << p.toObject()["name"].toString();
  EXPECT_TRUE(ports.contains("ttyVBRIDGE1")) << ports.join(' ').toStdString();

  const Outcome describe = RunCli({"describe", "--virtual-bridge"});
  ASSERT_EQ(describe.status, 0) << describe.err.toStdString();
  EXPECT_TRUE(describe.out.contains("Usage Page (Vendor-defined 0xFF80)"));
  EXPECT_TRUE(describe.out.contains("  Collection (Application)"));
  EXPECT_TRUE(describe.out.contains("input 9, output 9, feature 9"));
  EXPECT_TRUE(describe.out.contains("Raw bytes\n  0000  06 80 FF"));
}

TEST_F(CliEndToEnd, TerminationSignalsEndWithTheSummarySoFar) {
  struct Case {
    int signal;
    const char *fault;  // a failure before the signal makes it status 1
    int status;
    const char *name;
  };
  const Case cases[] = {{SIGINT, nullptr, 130, "SIGINT"},
                        {SIGTERM, nullptr, 143, "SIGTERM"},
                        {SIGTERM, "corrupt", 1, "SIGTERM"}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const QString json = File("signal.jsonl");
    QFile::remove(json);
    QStringList args = {"test", "--virtual-bridge", "--duration", "10m", "--json", json};
    if (c.fault) args << "--virtual-fault" << c.fault;
    QProcess p;
    p.start(HALVORIC_CLI_EXE, args + kPatient);
    ASSERT_TRUE(p.waitForStarted(kRunMs));
    // Once a transfer has been judged the run is under way.
    QTRY_VERIFY_WITH_TIMEOUT(QFile(json).size() > 0, kRunMs);
    // Only to the program itself: a pid of 0 would signal this whole group.
    const qint64 pid = p.processId();
    ASSERT_EQ(p.state(), QProcess::Running)
        << QString::fromUtf8(p.readAllStandardError()).toStdString();
    ASSERT_GT(pid, 0);
    ::kill(static_cast<pid_t>(pid), c.signal);
    ASSERT_TRUE(p.waitForFinished(kRunMs));
    EXPECT_EQ(p.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(p.exitCode(), c.status);
    const QString out = QString::fromUtf8(p.readAllStandardOutput());
    EXPECT_TRUE(out.contains(QString("Interrupted by ") + c.name)) << out.toStdString();
    EXPECT_TRUE(out.contains("Summary: ")) << out.toStdString();
    const auto lines = JsonLines(json);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back()["type"].toString(), "summary");
    EXPECT_EQ(lines.back()["interrupted_by"].toString(), c.name);
    EXPECT_EQ(lines.back()["exit_status"].toInt(), c.status);
  }
}

}  // namespace
