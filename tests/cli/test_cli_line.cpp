// halvoric-cli against lines that do not carry what it sends: a line held
// by flow control or a stalled bridge ends its transfer in a time-out when
// the window's page would end it, bytes that come late are told for their
// own transfer and complete no other, and a serial line that hangs up (or
// a bridge unplugged) ends what it cut short and the run goes on, or ends
// with status 3.
#include <gtest/gtest.h>

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>

#include <chrono>
#include <optional>
#include <vector>

#include "engine/engine.h"
#include "support/run_program.h"
#include "support/testdata.h"

namespace {

// Long enough for a machine whose every core is busy; a run ends at its
// verdicts long before.
constexpr int kRunMs = 120000;
// A held transfer's verdict may come this much after its time-out on a
// machine whose every core is busy; the blocking pump this replaces ended
// such transfers tens of seconds late (or passed them).
constexpr double kLateVerdictMs = 2000;

using Outcome = testsupport::ProgramRun;

Outcome RunCli(const QStringList &args) {
  return testsupport::RunProgram(HALVORIC_CLI_EXE, args, kRunMs);
}

std::vector<QJsonObject> OfType(const QString &path, const char *type) {
  QFile f(path);
  EXPECT_TRUE(f.open(QIODevice::ReadOnly)) << path.toStdString();
  std::vector<QJsonObject> out;
  for (const QByteArray &line : f.readAll().split('\n')) {
    const QJsonObject o = QJsonDocument::fromJson(line).object();
    if (o["type"].toString() == type) out.push_back(o);
  }
  return out;
}

std::string Shown(const Outcome &r) { return (r.out + r.err).toStdString(); }

class CliLine : public ::testing::Test {
 protected:
  QString File(const char *name) const {
    return QString::fromStdString((dir_.path() / name).string());
  }
  testsupport::TempDir dir_;
};

// The page's time-out for a send at one speed: its tick limit in 40 ms ticks.
double PageTimeOutMs(size_t bytes, int baud) {
  transfer::TimeOutSettings t;
  t.minimumTicks = 1;
  t.pcBaud = baud;
  t.bridgeBaud = baud;
  return transfer::TimeOutTicks(bytes, t) * 40.0;
}

TEST_F(CliLine, AHeldLineEndsInATimeOutWhenThePageWouldEndIt) {
  struct Case {
    const char *name;
    QStringList line;                 // the line's settings and what holds it
    std::optional<double> timeoutMs;  // empty: auto
  };
  const Case cases[] = {
      // The bridge holds the PC back by RTS/CTS while its USB side stalls.
      {"rts-cts", {"--pc-flow", "rts-cts", "--bridge-flow", "on"}, std::nullopt},
      {"rts-cts, time-out given", {"--pc-flow", "rts-cts", "--bridge-flow", "on"}, 1500.0},
      // The same bridge with XON/XOFF on the PC's side.
      {"xon-xoff", {"--pc-flow", "xon-xoff", "--bridge-flow", "on"}, std::nullopt},
      // No flow control: the stalled bridge loses what does not fit.
      {"stalled bridge", {"--pc-flow", "none", "--bridge-flow", "off"}, std::nullopt},
  };
  constexpr size_t kSize = 16 * 1024;  // 2.8 s on the wire at 57600
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const QString json = File("held.jsonl");
    QStringList args = {"test",
                        "--virtual-bridge",
                        "--direction",
                        "serial-to-usb",
                        "--speed",
                        "57600",
                        "--size",
                        "16K",
                        "--json",
                        json,
                        "--virtual-fault",
                        "stall:60000"};
    args << c.line;
    if (c.timeoutMs) args << "--timeout" << QString::number(*c.timeoutMs);
    const Outcome r = RunCli(args);
    EXPECT_EQ(r.status, 1) << Shown(r);
    const auto transfers = OfType(json, "transfer");
    ASSERT_EQ(transfers.size(), 1u) << Shown(r);
    const QJsonObject &t = transfers[0];
    EXPECT_EQ(t["verdict"].toString(), "time-out") << Shown(r);
    const double limit = c.timeoutMs.value_or(PageTimeOutMs(kSize, 57600));
    EXPECT_GE(t["elapsed_ms"].toDouble(), limit) << Shown(r);
    EXPECT_LT(t["elapsed_ms"].toDouble(), limit + kLateVerdictMs) << Shown(r);
    // Only what the port took counts as sent.
    EXPECT_LE(t["sent"].toInt(), static_cast<int>(kSize));
  }
}

// Bytes of a timed-out transfer that arrive after its verdict are told as
// late for it, and the next transfer, with other bytes (pattern) or the
// same (file), is judged on its own bytes only.
TEST_F(CliLine, LateBytesAreToldForTheirTransferAndCompleteNoOther) {
  const QString file = File("data.bin");
  {
    QFile f(file);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(QByteArray(4096, 'x') + "end");
  }
  const QStringList kinds[] = {{"--pattern", "random:5", "--size", "4099"}, {"--file", file}};
  for (const QStringList &data : kinds) {
    SCOPED_TRACE(data.join(' ').toStdString());
    const QString json = File("late.jsonl");
    // The bridge holds back what the first transfer sent until after its
    // automatic time-out (4 s, the page's 100 ticks), then delivers it while
    // the next transfer waits for a quiet line (the send's wire time, 0.7 s).
    const Outcome r = RunCli(QStringList{"test", "--virtual-bridge", "--direction", "serial-to-usb",
                                         "--speed", "57600", "--count", "2", "--virtual-fault",
                                         "stall:4400@1", "--json", json} +
                             data);
    const auto transfers = OfType(json, "transfer");
    ASSERT_EQ(transfers.size(), 2u) << Shown(r);
    EXPECT_EQ(transfers[0]["verdict"].toString(), "time-out") << Shown(r);
    EXPECT_EQ(transfers[0]["received"].toInt(), 0) << Shown(r);
    const auto late = OfType(json, "late");
    ASSERT_EQ(late.size(), 1u) << Shown(r);
    EXPECT_EQ(late[0]["transfer"].toInt(), 1);
    EXPECT_GT(late[0]["bytes"].toInt(), 0);
    EXPECT_TRUE(r.out.contains("LATE #1 vbridge1 serial-to-usb: ")) << Shown(r);
    // The second passes on its own bytes: none of the first's reached it.
    EXPECT_EQ(transfers[1]["verdict"].toString(), "success") << Shown(r);
    EXPECT_EQ(transfers[1]["received"].toInt(), 4099) << Shown(r);
  }
}

// The serial line hangs up, or the bridge is unplugged, at the second of
// three transfers: that transfer ends failed at once, and the run goes on
// once the line is back; a line that stays away longer than
// --reconnect-timeout ends the run with status 3. Neither waits for
// anything that will not come.
TEST_F(CliLine, ALostLineEndsWhatItCutShortAndTheRunGoesOnOrEndsWithStatusThree) {
  struct Case {
    const char *fault;  // with the time it stays away: ms
    const char *says;
  };
  const Case cases[] = {{"unplug", "hung up"}, {"unplug-bridge", "was unplugged"}};
  for (const Case &c : cases) {
    for (const char *direction : {"usb-to-serial", "serial-to-usb"}) {
      SCOPED_TRACE(std::string(c.fault) + " " + direction);
      const QString json = File("hangup.jsonl");
      const Outcome back =
          RunCli({"test", "--virtual-bridge", "--direction", direction, "--count", "3",
                  "--interval", "100", "--timeout", "60000", "--virtual-fault",
                  QString(c.fault) + ":400@2", "--reconnect-timeout", "30000", "--json", json});
      EXPECT_EQ(back.status, 1) << Shown(back);
      EXPECT_TRUE(back.err.contains(c.says)) << Shown(back);
      const auto transfers = OfType(json, "transfer");
      ASSERT_EQ(transfers.size(), 3u) << Shown(back);
      EXPECT_EQ(transfers[0]["verdict"].toString(), "success");
      EXPECT_NE(transfers[1]["verdict"].toString(), "success");
      EXPECT_LT(transfers[1]["elapsed_ms"].toDouble(), 60000);  // not its time-out
      EXPECT_EQ(transfers[2]["verdict"].toString(), "success") << Shown(back);

      const Outcome gone =
          RunCli({"test", "--virtual-bridge", "--direction", direction, "--count", "3", "--timeout",
                  "60000", "--virtual-fault", QString(c.fault) + ":60000@2", "--reconnect-timeout",
                  "300", "--json", json});
      EXPECT_EQ(gone.status, 3) << Shown(gone);
      EXPECT_TRUE(gone.err.contains("did not come back within 300 ms")) << Shown(gone);
      EXPECT_TRUE(gone.out.contains("2 transfers")) << Shown(gone);
    }
  }
}

}  // namespace
