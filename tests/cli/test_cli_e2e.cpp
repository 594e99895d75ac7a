// halvoric-cli run as a program against its virtual bridges: every verdict
// with its exit status, the patterns, several bridges at once, the sweep
// matrix, the JSON Lines and JUnit files as a machine reads them, the
// listing and the descriptor, and the termination signals.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTest>
#include <QXmlStreamReader>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <map>

#include "support/run_program.h"
#include "support/testdata.h"

namespace {

// Long enough for a machine whose every core is busy; a run ends at its
// verdicts long before.
constexpr int kRunMs = 120000;
// Success cases get a time-out no busy machine reaches.
const QStringList kPatient = {"--timeout", "60000"};

using Outcome = testsupport::ProgramRun;

// Returns once the run is over, with kRunMs as the limit, so it suits runs that end by themselves.
// Tests that must act on a live program, such as those sending signals, start a QProcess of their
// own.
Outcome RunCli(const QStringList &args) {
  return testsupport::RunProgram(HALVORIC_CLI_EXE, args, kRunMs);
}

// Returns the records in file order, so back() is the last one written. Problems are recorded as
// EXPECT failures and reading goes on: a file that cannot be opened gives an empty vector, and a
// malformed line gives an empty object. Check for an empty result before calling back().
std::vector<QJsonObject> JsonLines(const QString &path) {
  QFile f(path);
  EXPECT_TRUE(f.open(QIODevice::ReadOnly)) << path.toStdString();
  std::vector<QJsonObject> lines;
  for (const QByteArray &line : f.readAll().split('\n')) {
    // Each record ends with a newline, so splitting leaves an empty piece after the last one; it
    // is no record.
    if (line.isEmpty()) continue;
    QJsonParseError error{};
    const QJsonDocument doc = QJsonDocument::fromJson(line, &error);
    EXPECT_EQ(error.error, QJsonParseError::NoError) << line.toStdString();
    lines.push_back(doc.object());
  }
  return lines;
}

// Keeps the file's order, so an index into the result is the position among the records of that
// type. A record without a type reads as an empty string and is left out.
std::vector<QJsonObject> OfType(const std::vector<QJsonObject> &lines, const char *type) {
  std::vector<QJsonObject> out;
  for (const QJsonObject &o : lines) {
    if (o["type"].toString() == type) out.push_back(o);
  }
  return out;
}

// What the tests compare of a JUnit file, gathered by ReadJUnit in one pass.
struct JUnit {
  // Occurrences by element name. A name that does not occur has no entry: at() throws for it, so
  // absence is tested with count().
  std::map<QString, int> elements;
  QXmlStreamAttributes root;
  QStringList caseNames;
  // One entry per failure element, holding its type attribute; "setup" marks a sweep cell that
  // could not be set up.
  QStringList failureTypes;
};

JUnit ReadJUnit(const QString &path) {
  QFile f(path);
  EXPECT_TRUE(f.open(QIODevice::ReadOnly)) << path.toStdString();
  QXmlStreamReader reader(&f);
  JUnit j;
  // A syntax error also makes atEnd() true, so a truncated or malformed file ends the loop instead
  // of spinning. The hasError() check after the loop is what tells such a file from a complete
  // one.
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

// GoogleTest builds a new fixture object for each test, so each has a directory of its own and
// tests can reuse file names without meeting each other's reports.
class CliEndToEnd : public ::testing::Test {
 protected:
  // Only joins the path and creates nothing. The name is not normalised, so "./a.out" stays a
  // different spelling of "a.out", which the checks for one file under two names depend on.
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
  // --count applies to each direction: 2 transfers times 2 directions make 4.
  EXPECT_TRUE(r.out.contains("Summary: 4 transfers")) << r.out.toStdString();
  EXPECT_TRUE(r.out.contains("4 success, 0 mismatch, 0 bad-report, 0 time-out"));
  // 960 B/s is 9600 baud at ten bits on the wire for each byte.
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
    // At 960 B/s the 256 bytes take about 267 ms, so the last byte must be strictly later than the
    // first; equal times would mean that one of them was not measured.
    EXPECT_GT(t["last_byte_ms"].toDouble(), t["first_byte_ms"].toDouble());
    directions << t["direction"].toString();
  }
  // Alternate: one way, then the other.
  EXPECT_EQ(directions,
            (QStringList{"serial-to-usb", "usb-to-serial", "serial-to-usb", "usb-to-serial"}));
  // The summary closes the file, so finding it last also shows that the report was finished.
  ASSERT_EQ(lines.back()["type"].toString(), "summary");
  EXPECT_EQ(lines.back()["exit_status"].toInt(), 0);
  EXPECT_EQ(lines.back()["verdicts"].toObject()["success"].toInt(), 4);
  // Two transfers of 256 bytes went this way: 2 * 256 = 512.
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
  // One fault and everything it must lead to: the verdict in the JSON record, the exit status and
  // a phrase on standard output.
  struct Case {
    const char *direction;
    const char *fault;
    // Short only where the time-out is the expected verdict; elsewhere it is long, so that a slow
    // machine cannot turn another verdict into a time-out.
    const char *timeout;
    const char *verdict;
    int status;
    const char *says;
  };
  // A stall of 30000 outlasts the time-out of 500. A dropped byte leaves 255 of 256, so that
  // transfer can end only by its time-out, and 1500 ms still leaves room for the roughly 267 ms of
  // data. An overflow notice alone does not fail a transfer, hence success and status 0.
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
    // One direction and no --count give exactly one transfer. The report file is the same for each
    // case, so the size check below also fails if a run appends to the old report instead of
    // replacing it.
    const Outcome r = RunCli({"test", "--virtual-bridge", "--direction", c.direction,
                              "--virtual-fault", c.fault, "--timeout", c.timeout, "--json", json});
    EXPECT_EQ(r.status, c.status) << r.out.toStdString() << r.err.toStdString();
    EXPECT_TRUE(r.out.contains(c.says)) << r.out.toStdString();
    const auto transfers = OfType(JsonLines(json), "transfer");
    // Must be an ASSERT: the lines below index element 0.
    ASSERT_EQ(transfers.size(), 1u);
    EXPECT_EQ(transfers[0]["verdict"].toString(), c.verdict);
    // The text calls the same place "byte 1 of 256".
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
    // One transfer each way makes 2 successes.
    EXPECT_TRUE(r.out.contains("2 success")) << r.out.toStdString();
    // Without a seed in the option the program picks one, and it has to be printed, or a failing
    // run could not be repeated with random:SEED. 1K is 1024 bytes.
    if (QString(pattern) == "random") {
      EXPECT_TRUE(r.out.contains(QRegularExpression("pattern random:[0-9]+, 1024 bytes")))
          << r.out.toStdString();
    }
  }
  const QString file = File("data.bin");
  QFile f(file);
  ASSERT_TRUE(f.open(QIODevice::WriteOnly));
  // The length is given because the data starts with a zero byte; taken as a C string it would be
  // empty. Four single bytes and 16 characters of text make the 20 that the output must name.
  f.write(QByteArray("\x00\xff\x11\x13 bytes of a file", 20));
  // Closing flushes QFile's buffer. Without it the program could find the file still empty.
  f.close();
  const Outcome fromFile =
      RunCli(QStringList{"test", "--virtual-bridge", "--file", file} + kPatient);
  EXPECT_EQ(fromFile.status, 0) << fromFile.out.toStdString();
  EXPECT_TRUE(fromFile.out.contains("20 bytes of " + file));
}

TEST_F(CliEndToEnd, SeveralBridgesAtOnceReportPerPairAndInTotal) {
  // Duplex with a count of 2 gives each bridge 2 transfers each way, so 4 per pair and 3 * 4 = 12
  // in total.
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
  // The totals per pair stand in the closing summary record, in the order of the bridges: index 2
  // is vbridge3.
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
  // A row is a speed and has one column per buffer limit. The line breaks at both ends of the
  // pattern make it match a whole row with exactly two passing cells, while the rates themselves
  // are left open because they vary from run to run.
  const QRegularExpression row9600("\n9600 +pass [0-9]+ B/s +pass [0-9]+ B/s\n");
  const QRegularExpression row57600("\n57600 +pass [0-9]+ B/s +pass [0-9]+ B/s\n");
  EXPECT_TRUE(r.out.contains(row9600)) << r.out.toStdString();
  EXPECT_TRUE(r.out.contains(row57600)) << r.out.toStdString();
  EXPECT_TRUE(r.out.contains("pc none, bridge off, limit 8"));
  EXPECT_TRUE(r.out.contains("pc none, bridge off, limit 40"));

  const auto cells = OfType(JsonLines(File("sweep.jsonl")), "cell");
  // 2 speeds times 2 buffer limits make 4 cells. The fourth combines the last value of both lists,
  // 57600 and 40.
  ASSERT_EQ(cells.size(), 4u);
  EXPECT_EQ(cells[3]["baud"].toInt(), 57600);
  EXPECT_EQ(cells[3]["buffer_limit"].toInt(), 40);
  EXPECT_TRUE(cells[3]["passed"].toBool());
  const JUnit j = ReadJUnit(File("sweep.xml"));
  // A sweep's testcase stands for a cell, not for a transfer, so its name carries the full
  // combination of settings.
  EXPECT_EQ(j.elements.at("testcase"), 4);
  EXPECT_TRUE(j.caseNames.contains("57600 baud, PC flow none, bridge flow off, buffer limit 8"))
      << j.caseNames.join('|').toStdString();
}

TEST_F(CliEndToEnd, UsageErrorsAndMissingDevicesHaveTheirStatuses) {
  // Status 2 is for a command line or an input file that cannot be used, 3 for a bridge that is
  // not found. Scripts can tell the two apart, so a change of either number breaks them.
  const Outcome usage = RunCli({"test", "--speed", "110"});
  EXPECT_EQ(usage.status, 2);
  EXPECT_TRUE(usage.err.contains("--speed \"110\"")) << usage.err.toStdString();
  const Outcome noPort = RunCli({"test", "--bridge", "first"});
  EXPECT_EQ(noPort.status, 2);
  EXPECT_TRUE(noPort.err.contains("a real bridge needs --port")) << noPort.err.toStdString();
  const Outcome noBridge =
      RunCli({"test", "--bridge", "/dev/hidraw-none", "--port", "ttyS0", "--vendor-id", "FFFE"});
  // --port has to be given here, because without it the run would stop with status 2, as in the
  // case before, and not reach the search for the bridge.
  EXPECT_EQ(noBridge.status, 3);
  EXPECT_TRUE(noBridge.err.contains("no bridge found (USB vendor ID FFFE"))
      << noBridge.err.toStdString();
  const Outcome noFile = RunCli({"test", "--virtual-bridge", "--file", File("missing.bin")});
  EXPECT_EQ(noFile.status, 2);
  EXPECT_TRUE(noFile.err.contains("cannot read --file")) << noFile.err.toStdString();
  // Help that was asked for is a result and no error: it goes to standard output with status 0.
  const Outcome help = RunCli({"test", "--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_TRUE(help.out.contains("--stop-on-failure"));
}

// A file name that is no UTF-8 reaches the system byte for byte (QProcess
// could not pass it: the program is started with the raw bytes), and a
// message shows the odd byte escaped.
TEST_F(CliEndToEnd, AFileNameThatIsNoUtf8IsOpenedAsItIsAndShownEscaped) {
  // Starts the program with fork and execv, which take the name as plain bytes, and appends what
  // it writes on standard error to *err. Returns the exit status, or -1 if the program did not
  // exit by itself.
  const auto run = [](const std::string &file, std::string *err) {
    int pipeFds[2];
    EXPECT_EQ(::pipe(pipeFds), 0);
    const pid_t pid = ::fork();
    // The child leaves by execv or, if that fails, by _exit, so it cannot go on as a second copy
    // of the test program. The 127 matches neither status expected below, so a failed start is
    // noticed.
    if (pid == 0) {
      ::dup2(pipeFds[1], STDERR_FILENO);
      ::dup2(::open("/dev/null", O_WRONLY), STDOUT_FILENO);
      const char *argv[] = {HALVORIC_CLI_EXE, "test", "--virtual-bridge", "--count", "1", "--file",
                            file.c_str(),     nullptr};
      ::execv(HALVORIC_CLI_EXE, const_cast<char *const *>(argv));
      ::_exit(127);
    }
    ::close(pipeFds[1]);
    // read() reports the end only when every write end of the pipe is closed, so the parent has to
    // close its own copy before this loop or it would wait for ever. Reading comes before waitpid
    // because a child with much to say would block on a full pipe and not end.
    char buffer[4096];
    for (ssize_t n; (n = ::read(pipeFds[0], buffer, sizeof buffer)) > 0;) err->append(buffer, n);
    ::close(pipeFds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  };
  // The byte 0xFF does not occur in valid UTF-8, so any conversion of the name on its way to
  // open() would change it and the file would not be found.
  const std::string there = (dir_.path() / "data\xff.bin").string();
  testsupport::WriteFile(there, "hello");
  std::string err;
  EXPECT_EQ(run(there, &err), 0) << err;
  // The lambda appends, so the first run's text has to go before the second is checked.
  err.clear();
  const std::string missing = (dir_.path() / "none\xff.bin").string();
  EXPECT_EQ(run(missing, &err), 2);
  // The doubled backslash stands for one: the message must show the four characters \xff where the
  // name has a single byte.
  EXPECT_NE(err.find("cannot read --file " + (dir_.path() / "none\\xff.bin").string() +
                     ": No such file or directory"),
            std::string::npos)
      << err;
}

TEST_F(CliEndToEnd, ListAndDescribeTheVirtualBridges) {
  const Outcome list = RunCli({"list", "--json", "--virtual-bridges", "2"});
  ASSERT_EQ(list.status, 0) << list.err.toStdString();
  const QJsonObject root = QJsonDocument::fromJson(list.out.toUtf8()).object();
  QStringList serials;
  for (const QJsonValue &b : root["bridges"].toArray()) {
    const QJsonObject o = b.toObject();
    // Real bridges attached to the test machine may be listed as well, so only the virtual ones
    // are compared. For the same reason the ports are checked with contains() and not as a
    // complete list.
    if (!o["virtual"].toBool()) continue;
    serials << o["serial_number"].toString();
    EXPECT_TRUE(o["can_open"].toBool());
    EXPECT_EQ(o["usage_page"].toString(), "FF80");
    // The length counts the leading report number: 1 + 8 data bytes = 9, the same nine that
    // describe prints for input, output and feature.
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
  // The first item of the descriptor in raw form: the value is stored low byte first, so 80 FF is
  // the 0xFF80 of the Usage Page line.
  EXPECT_TRUE(describe.out.contains("Raw bytes\n  0000  06 80 FF"));
}

TEST_F(CliEndToEnd, TerminationSignalsEndWithTheSummarySoFar) {
  struct Case {
    int signal;
    const char *fault;  // a failure before the signal makes it status 1
    int status;
    const char *name;
  };
  // A run ended by a signal exits with 128 plus the signal's number, as shells report it: 128 + 2
  // = 130 for SIGINT and 128 + 15 = 143 for SIGTERM. A transfer that failed before the signal
  // takes precedence and gives 1.
  const Case cases[] = {{SIGINT, nullptr, 130, "SIGINT"},
                        {SIGTERM, nullptr, 143, "SIGTERM"},
                        {SIGTERM, "corrupt", 1, "SIGTERM"}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const QString json = File("signal.jsonl");
    // The wait below takes a non-empty file as the sign that the run is under way. A report left
    // by the previous case would satisfy it at once, and the signal could arrive before the
    // program is ready for it.
    QFile::remove(json);
    // The duration is far longer than the test needs, so it is the signal that ends the run.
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
    // The program has to catch the signal and exit by itself; QProcess reports a process killed by
    // a signal as CrashExit.
    EXPECT_EQ(p.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(p.exitCode(), c.status);
    const QString out = QString::fromUtf8(p.readAllStandardOutput());
    EXPECT_TRUE(out.contains(QString("Interrupted by ") + c.name)) << out.toStdString();
    EXPECT_TRUE(out.contains("Summary: ")) << out.toStdString();
    const auto lines = JsonLines(json);
    ASSERT_FALSE(lines.empty());
    // The summary must be written on this path too, and must carry the same status as the process,
    // so that a reader of the file alone can tell an interrupted run from a complete one.
    EXPECT_EQ(lines.back()["type"].toString(), "summary");
    EXPECT_EQ(lines.back()["interrupted_by"].toString(), c.name);
    EXPECT_EQ(lines.back()["exit_status"].toInt(), c.status);
  }
}

// A missing or unreadable file gives the same empty array as an empty one, so comparing with
// known, non-empty bytes also proves that the file exists.
QByteArray Contents(const QString &path) {
  QFile f(path);
  return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Replaces the whole content; the bytes are on file when it returns, since the QFile is closed at
// its end. It returns void because ASSERT needs that, and a failed ASSERT leaves just this helper,
// not the calling test.
void Write(const QString &path, const QByteArray &bytes) {
  QFile f(path);
  ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate)) << path.toStdString();
  f.write(bytes);
}

TEST_F(CliEndToEnd, ReportTargetsAndTheDataFileAreCheckedBeforeTheRun) {
  // Known contents in both files let the end of the test show that a refused run has not truncated
  // or replaced them.
  Write(File("data.bin"), "keep me");
  Write(File("other.txt"), "not yours");
  ASSERT_EQ(::symlink(File("other.txt").toLocal8Bit().constData(),
                      File("link.xml").toLocal8Bit().constData()),
            0);
  // The test opens neither end of this FIFO. A program that simply opened it would block, and the
  // run would last until kRunMs instead of being refused.
  ASSERT_EQ(::mkfifo(File("fifo").toLocal8Bit().constData(), 0600), 0);
  struct Case {
    QStringList args;
    QString message;
  };
  // Files are compared by identity, not by spelling: data.bin and ./data.bin are one file, and so
  // are a.out and ./a.out, although neither exists yet. /dev/zero has no end, so its refusal shows
  // that reading stops at the limit.
  const Case cases[] = {
      {{"--junit", File("none/run.xml")}, "the folder "},
      {{"--json", File("none/run.jsonl")}, "does not exist"},
      {{"--junit", dir_.path().c_str()}, "it is a directory, not a regular file"},
      {{"--file", File("data.bin"), "--junit", File("data.bin")}, "it is the data file of --file"},
      {{"--file", File("data.bin"), "--json", File("./data.bin")}, "it is the data file of --file"},
      {{"--json", File("a.out"), "--junit", File("./a.out")}, "are one file"},
      {{"--junit", File("link.xml")}, "it is a symbolic link, not a regular file"},
      {{"--json", File("link.xml")}, "it is a symbolic link, not a regular file"},
      // A FIFO without its other end is refused, not waited on.
      {{"--junit", File("fifo")}, "it is a FIFO, not a regular file"},
      {{"--json", File("fifo")}, "it is a FIFO, not a regular file"},
      {{"--file", File("fifo")}, "cannot read --file " + File("fifo") + ": it is a FIFO"},
      {{"--file", dir_.path().c_str()}, "it is a directory, not a regular file"},
      {{"--file", "/dev/zero"},
       "cannot read --file /dev/zero: it is larger than the limit of 64 MiB"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.args.join(' ').toStdString());
    const Outcome r = RunCli(QStringList{"test", "--virtual-bridge"} + c.args);
    EXPECT_EQ(r.status, 2);
    EXPECT_TRUE(r.err.contains(c.message)) << r.err.toStdString();
    // The summary is printed after the transfers, so its absence shows that the refusal came
    // before them.
    EXPECT_FALSE(r.out.contains("Summary")) << "nothing runs";
  }
  EXPECT_EQ(Contents(File("data.bin")), "keep me");
  EXPECT_EQ(Contents(File("other.txt")), "not yours");
  // Two targets that turn out to be one file are refused before either is created.
  EXPECT_FALSE(QFile::exists(File("a.out")));

  const Outcome missing = RunCli(
      {"test", "--bridge", "/dev/hidraw-qa-missing", "--port", "ttyS0", "--vendor-id", "FFFE"});
  EXPECT_EQ(missing.status, 3);
  EXPECT_TRUE(missing.err.contains("\"/dev/hidraw-qa-missing\"")) << missing.err.toStdString();
}

TEST_F(CliEndToEnd, AReportThatCannotBeWrittenEndsWithStatus4) {
  for (const char *option : {"--json", "--junit"}) {
    SCOPED_TRACE(option);
    // /dev/full can be opened, but each write to it fails with "No space left on device". The
    // error therefore appears while the report is written, not in the check before the run.
    const Outcome full = RunCli({"test", "--virtual-bridge", option, "/dev/full"});
    // The transfers themselves pass, so status 4 comes from the report alone.
    EXPECT_EQ(full.status, 4);
    EXPECT_TRUE(full.err.contains(QString("cannot write ") + option +
                                  " /dev/full: No space left on device"))
        << full.err.toStdString();
    EXPECT_TRUE(full.out.contains("Summary: 2 transfers")) << "the verdicts are still printed";
  }

  // A file-size limit stands in for a full disk: the old JUnit file stays
  // whole and the JSON Lines file ends at a whole record.
  const QByteArray old = "<?xml version=\"1.0\"?><testsuites/>\n";
  Write(File("old.xml"), old);
  QProcess p;
  // POSIX counts ulimit -f in blocks of 512 bytes, so no file may grow past 8 * 512 = 4096 bytes;
  // 30 transfers each way write more than that. Crossing the limit also raises SIGXFSZ, which ends
  // a process by default, so the program has to survive it to report "File too large". exec
  // replaces the shell, which makes the exit code below the program's own.
  p.start("/bin/sh", {"-c", "ulimit -f 8; exec \"$0\" \"$@\"", HALVORIC_CLI_EXE, "test",
                      "--virtual-bridge", "--count", "30", "--size", "16", "--speed", "57600",
                      "--json", File("cut.jsonl"), "--junit", File("old.xml")});
  ASSERT_TRUE(p.waitForFinished(kRunMs));
  const QString err = QString::fromUtf8(p.readAllStandardError());
  EXPECT_EQ(p.exitCode(), 4) << err.toStdString();
  EXPECT_TRUE(err.contains("cannot write --junit " + File("old.xml") + ": File too large"))
      << err.toStdString();
  EXPECT_TRUE(err.contains("cannot write --json " + File("cut.jsonl") + ": File too large"))
      << err.toStdString();
  // The new report exceeded the limit, yet the old file is complete: the target may be replaced
  // only once the new content has been written in full.
  EXPECT_EQ(Contents(File("old.xml")), old);
  const QByteArray cut = Contents(File("cut.jsonl"));
  ASSERT_FALSE(cut.isEmpty());
  // A record cut in the middle would leave the file without a final newline; JsonLines below also
  // parses every line that was kept.
  EXPECT_TRUE(cut.endsWith('\n'));
  EXPECT_FALSE(JsonLines(File("cut.jsonl")).empty());
  // No temporary file is left beside the target.
  EXPECT_EQ(QDir(dir_.path().c_str()).entryList(QDir::Hidden | QDir::Files).filter(".tmp"),
            QStringList());
}

TEST_F(CliEndToEnd, AClosedStandardOutputLosesNoReport) {
  QProcess p;
  // head leaves after one byte, so the program's later output goes to a pipe that nobody reads.
  // Such a write raises SIGPIPE, which by default would end the program before it writes its
  // report.
  p.start("/bin/sh", {"-c", "\"$0\" \"$@\" | head -c 1", HALVORIC_CLI_EXE, "test",
                      "--virtual-bridge", "--count", "3", "--junit", File("piped.xml")});
  ASSERT_TRUE(p.waitForFinished(kRunMs));
  // A pipeline's status is that of its last command, here head. How the program itself fared is
  // seen from the JUnit file.
  EXPECT_EQ(p.exitCode(), 0);
  const JUnit j = ReadJUnit(File("piped.xml"));
  // 3 transfers each way make 6. The count() guard turns a report without testcases into a plain 0
  // instead of an exception from at().
  EXPECT_EQ(j.elements.count("testcase") ? j.elements.at("testcase") : 0, 6);
}

TEST_F(CliEndToEnd, SweepCellsThatCannotBeSetUpFailTheRun) {
  struct Case {
    const char *fault;
    int status;
    // JUnit failures of type "setup" among the two cells of the sweep: both with the fault from
    // the start, one when it begins at the second set-up.
    int setupFailures;
  };
  // From the first set-up on no cell runs (3); from the second, one did (1).
  const Case cases[] = {{"refuse-commands", 3, 2}, {"refuse-commands@2", 1, 1}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.fault);
    // The fault is part of the file names, so the two cases do not read each other's reports.
    const QString json = File(("sweep-" + std::string(c.fault) + ".jsonl").c_str());
    const QString xml = File(("sweep-" + std::string(c.fault) + ".xml").c_str());
    const Outcome r =
        RunCli(QStringList{"sweep", "--virtual-bridge", "--speeds", "9600,57600", "--virtual-fault",
                           c.fault, "--json", json, "--junit", xml} +
               kPatient);
    EXPECT_EQ(r.status, c.status) << r.err.toStdString();
    EXPECT_TRUE(r.out.contains("ERROR")) << r.out.toStdString();
    const auto lines = JsonLines(json);
    ASSERT_FALSE(lines.empty());
    // The status in the summary record must match the one the process returned.
    EXPECT_EQ(lines.back()["exit_status"].toInt(), c.status);
    const JUnit j = ReadJUnit(xml);
    EXPECT_EQ(j.failureTypes.count("setup"), c.setupFailures);
  }
}

TEST_F(CliEndToEnd, ASignalDuringTheSetUpStopsTheSweepThere) {
  // Every set-up is refused and retried, so the run is in a set-up when the
  // signal comes; no further cell starts.
  const QString json = File("setup.jsonl");
  QProcess p;
  // Started directly, since the signal has to reach it while it runs. Five speeds leave enough
  // cells to come for an early stop to show in the report.
  p.start(HALVORIC_CLI_EXE,
          {"sweep", "--virtual-bridge", "--speeds", "4800,9600,19200,38400,57600",
           "--virtual-fault", "refuse-commands", "--json", json, "--junit", File("setup.xml")});
  ASSERT_TRUE(p.waitForStarted(kRunMs));
  // Output can arrive in pieces, so it is collected until the heading "Sweep of" is complete. The
  // wait also ends when the program exits or the time runs out, which the ASSERT after the loop
  // reports.
  QByteArray out;
  while (!out.contains("Sweep of") && p.waitForReadyRead(kRunMs)) out += p.readAllStandardOutput();
  ASSERT_TRUE(out.contains("Sweep of")) << out.toStdString();
  // Only to the program itself: a pid of 0 would signal this whole group.
  const qint64 pid = p.processId();
  ASSERT_EQ(p.state(), QProcess::Running)
      << QString::fromUtf8(p.readAllStandardError()).toStdString();
  ASSERT_GT(pid, 0);
  ::kill(static_cast<pid_t>(pid), SIGTERM);
  ASSERT_TRUE(p.waitForFinished(kRunMs));
  EXPECT_EQ(p.exitStatus(), QProcess::NormalExit);
  const auto lines = JsonLines(json);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back()["type"].toString(), "summary");
  EXPECT_EQ(lines.back()["interrupted_by"].toString(), "SIGTERM");
  // With five speeds planned, a full sweep would write five cell records; fewer show that the
  // signal stopped it.
  EXPECT_LT(OfType(lines, "cell").size(), 5u);
  // Cells that were refused before the signal fail the run; none: 143.
  EXPECT_EQ(p.exitCode(), OfType(lines, "cell").empty() ? 143 : 1);
  EXPECT_EQ(lines.back()["exit_status"].toInt(), p.exitCode());
  // Called for its own checks: the interrupted run must still leave a JUnit file that opens and is
  // well-formed XML.
  ReadJUnit(File("setup.xml"));
}

// xmllint's verdict on a JUnit file against the schema CI servers read.
QString SchemaProblems(const QString &path) {
  // An empty result means that the file is valid; otherwise the text tells why, and a failed
  // comparison prints it. An xmllint that cannot be started also lands in the "did not finish"
  // answer, so a machine without it fails the test and does not pass it unnoticed.
  QProcess lint;
  lint.start("xmllint", {"--noout", "--schema", HALVORIC_JUNIT_XSD, path});
  if (!lint.waitForFinished(kRunMs)) return "xmllint did not finish";
  // exitCode() means something only after a normal exit, so both are checked.
  if (lint.exitStatus() == QProcess::NormalExit && lint.exitCode() == 0) return {};
  return QString::fromUtf8(lint.readAllStandardError());
}

TEST_F(CliEndToEnd, RecordsSayWhichUnitAndWhatWentThrough) {
  // Two runs of one seed send the same bytes, and say so by their digests.
  QStringList digests;
  for (const char *name : {"seed-a", "seed-b"}) {
    const QString json = File((std::string(name) + ".jsonl").c_str());
    const QString xml = File((std::string(name) + ".xml").c_str());
    const Outcome r = RunCli(QStringList{"test", "--virtual-bridge", "--pattern", "random:77",
                                         "--size", "300", "--json", json, "--junit", xml} +
                             kPatient);
    ASSERT_EQ(r.status, 0) << r.err.toStdString();
    EXPECT_EQ(SchemaProblems(xml), QString());
    for (const QJsonObject &t : OfType(JsonLines(json), "transfer")) {
      // A successful transfer received what was sent, so the two digests, computed for the two
      // sides, must agree.
      EXPECT_EQ(t["sent_crc32c"].toString(), t["received_crc32c"].toString());
      // The particulars of the run are repeated inside the transfer records, so a single line can
      // be understood without the rest of the file.
      const QJsonObject run = t["run"].toObject();
      EXPECT_EQ(run["bridge_serial_number"].toString(), "VB0001");
      EXPECT_EQ(run["bridge_vid_pid"].toString().left(5), "1209:");
      EXPECT_EQ(run["data_seed"].toString(), "77");
      EXPECT_EQ(run["tool"].toString(), "halvoric-cli");
      EXPECT_FALSE(run["host"].toString().isEmpty());
      EXPECT_FALSE(run["started"].toString().isEmpty());
      // The serial side of a virtual bridge is a pseudo-terminal, which Linux names under
      // /dev/pts.
      EXPECT_TRUE(run["port"].toString().startsWith("/dev/pts/"));
      digests << t["sent_crc32c"].toString();
    }
    const QString text = QString::fromUtf8(Contents(xml));
    // The class name is built from the unit's serial number and not from a device path, which may
    // change between runs and would break a CI server's history of the test.
    EXPECT_TRUE(text.contains("classname=\"halvoric.VB0001.serial-to-usb\"")) << "not hidraw";
    EXPECT_TRUE(text.contains("<property name=\"bridge_serial_number\" value=\"VB0001\"/>"));
    EXPECT_TRUE(text.contains("<property name=\"speed\" value=\"default\"/>"));
  }
  ASSERT_EQ(digests.size(), 4);
  // Each run adds one digest per direction, so the list is a1, a2, b1, b2 and equal seeds pair 0
  // with 2 and 1 with 3. The two transfers of one run are not compared with each other.
  EXPECT_EQ(digests[0], digests[2]);
  EXPECT_EQ(digests[1], digests[3]);
  // A CRC-32C has 32 bits, which are 8 hexadecimal digits.
  EXPECT_EQ(digests[0].size(), 8);

  // A failed transfer, a stopped one, a failed sweep cell and one that could
  // not be set up all stay within the schema; a cell's failure shows its
  // real time and the failed transfer's line.
  const Outcome failed =
      RunCli(QStringList{"test", "--virtual-bridge", "--direction", "duplex", "--virtual-fault",
                         "corrupt", "--stop-on-failure", "--junit", File("failed.xml")} +
             kPatient);
  EXPECT_EQ(failed.status, 1);
  EXPECT_EQ(SchemaProblems(File("failed.xml")), QString());
  const Outcome sweep =
      RunCli(QStringList{"sweep", "--virtual-bridge", "--speeds", "9600,57600,19200",
                         "--virtual-fault", "refuse-commands@3", "--count", "2", "--junit",
                         File("cells.xml"), "--json", File("cells.jsonl")} +
             kPatient);
  // The fault starts at the third set-up, so the cells for 9600 and 57600 run and the one for
  // 19200 is refused. Since some cells ran, the status is 1 and not 3.
  EXPECT_EQ(sweep.status, 1);
  EXPECT_EQ(SchemaProblems(File("cells.xml")), QString());
  const Outcome corrupt =
      RunCli(QStringList{"sweep", "--virtual-bridge", "--speeds", "57600", "--virtual-fault",
                         "corrupt", "--junit", File("corrupt.xml")} +
             kPatient);
  EXPECT_EQ(corrupt.status, 1);
  EXPECT_EQ(SchemaProblems(File("corrupt.xml")), QString());
  const QString cell = QString::fromUtf8(Contents(File("corrupt.xml")));
  EXPECT_TRUE(cell.contains("FAIL #1 vbridge1")) << cell.toStdString();
  EXPECT_TRUE(cell.contains("mismatch at byte")) << cell.toStdString();
  EXPECT_FALSE(cell.contains(" in 0.0 s")) << cell.toStdString();
}

TEST_F(CliEndToEnd, TheReadmeCiExampleGatesOnTheStatus) {
  // Runs the script out of the README itself, so the documented example cannot drift from the
  // program's options, its statuses or the name of its report.
  const QString readme = QString::fromUtf8(Contents(HALVORIC_README));
  const QString fence = "<!-- ci-script -->\n```sh\n";
  const qsizetype start = readme.indexOf(fence);
  ASSERT_GE(start, 0) << "the README's CI script is marked with <!-- ci-script -->";
  // The script runs from the end of the marker and its opening fence to the next closing fence.
  const qsizetype body = start + fence.size();
  QString script = readme.mid(body, readme.indexOf("```", body) - body);
  // The same script on the virtual bridge, shorter.
  ASSERT_TRUE(script.contains("--bridge first --port ttyUSB0")) << script.toStdString();
  // The ASSERT before this makes sure there is something to replace. Otherwise a reworded README
  // would leave the script asking for a real bridge.
  script.replace("--bridge first --port ttyUSB0", "--virtual-bridge");
  // If this text is no longer found, the count of testcases below gives it away: 2 each way make
  // 4, while 50 each way would make 100.
  script.replace("--size 8K --count 50", "--size 512 --count 2");
  const QString bin = QFileInfo(HALVORIC_CLI_EXE).absolutePath();
  for (const char *fault : {"", "corrupt"}) {
    SCOPED_TRACE(fault);
    // A fresh copy each time, so the fault added for one case does not carry over to the next.
    QString run = script;
    if (*fault)
      run.replace("--virtual-bridge", QString("--virtual-bridge --virtual-fault ") + fault);
    // Without this a script that wrote nothing would be judged by the report of the previous case.
    QFile::remove(File("bridge.xml"));
    QProcess p;
    // The script names bridge.xml without a folder, so the working directory decides where it
    // goes.
    p.setWorkingDirectory(dir_.path().c_str());
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // The script calls the program by its bare name. Its folder goes in front, so the program
    // under test is found before an installed one.
    env.insert("PATH", bin + ":" + env.value("PATH"));
    p.setProcessEnvironment(env);
    p.start("/bin/sh", {"-c", run});
    ASSERT_TRUE(p.waitForFinished(kRunMs));
    const QString out = QString::fromUtf8(p.readAllStandardOutput());
    EXPECT_EQ(p.exitCode(), *fault ? 1 : 0) << out.toStdString();
    EXPECT_TRUE(out.contains(*fault ? "bridge failed: see bridge.xml" : "bridge passed"))
        << out.toStdString();
    EXPECT_EQ(SchemaProblems(File("bridge.xml")), QString());
    const JUnit j = ReadJUnit(File("bridge.xml"));
    EXPECT_EQ(j.elements.at("testcase"), 4);
    // The report must hold failures exactly when a fault was injected, in agreement with the
    // script's own exit code.
    EXPECT_EQ(j.failureTypes.isEmpty(), !*fault);
  }
}

TEST_F(CliEndToEnd, VirtualBridgesAreNumberedFromOneEverywhere) {
  const Outcome list = RunCli({"list", "--virtual-bridges", "2"});
  ASSERT_EQ(list.status, 0) << list.err.toStdString();
  for (const char *name :
       {"virtual:bridge1", "virtual:bridge2", "VB0001", "ttyVBRIDGE1", "ttyVBRIDGE2"}) {
    EXPECT_TRUE(list.out.contains(name)) << name << "\n" << list.out.toStdString();
  }
  // Names from 1 could still stand beside a stray 0, in a port or in a device name, so both forms
  // are ruled out.
  EXPECT_FALSE(list.out.contains("bridge0")) << list.out.toStdString();
  EXPECT_FALSE(list.out.contains("VBRIDGE0")) << list.out.toStdString();
}

TEST_F(CliEndToEnd, RawHidReportsInHexAndEachFailureWithItsReason) {
  struct Case {
    QStringList args;
    int status;
    const char *says;  // on standard output for 0, else on standard error
  };
  // Bytes may come as separate arguments or together in one. A short report is filled with zeros
  // to the full 9 bytes: 00 41 42 gets six more. Ten bytes do not fit, which is a usage error with
  // status 2, while a refusal or a silent device gives 1.
  const Case cases[] = {
      {{"write", "00", "41", "42"},
       0,
       "output report written (9 bytes): 00 41 42 00 00 00 00 00 00"},
      {{"send-feature", "00 05"}, 0, "feature report sent (9 bytes): 00 05 00 00 00 00 00 00 00"},
      {{"send-feature", "00 99"}, 1, "hid send-feature: feature report refused by HID device"},
      {{"get-feature"},
       1,
       "hid get-feature: feature report not given by HID device virtual:bridge1"},
      {{"read", "--timeout", "200"},
       1,
       "hid read: no input report from virtual:bridge1 within 200 ms"},
      {{"write", "00 01 02 03 04 05 06 07 08 09"}, 2, "10 bytes are more than the output report"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.args.join(' ').toStdString());
    const Outcome r = RunCli(QStringList{"hid"} + c.args + QStringList{"--virtual-bridge"});
    EXPECT_EQ(r.status, c.status) << r.err.toStdString();
    EXPECT_TRUE((c.status == 0 ? r.out : r.err).contains(c.says))
        << r.out.toStdString() << r.err.toStdString();
  }
  const Outcome missing =
      RunCli({"hid", "read", "--bridge", "/dev/hidraw-qa-missing", "--vendor-id", "FFFE"});
  // A bridge that is not found gives 3 here as well, the same status as for the test command.
  EXPECT_EQ(missing.status, 3);
  EXPECT_TRUE(missing.err.contains("/dev/hidraw-qa-missing")) << missing.err.toStdString();
}

}  // namespace
