// halvoric-cli against halvoric-vbridge's model behind /dev/uhid: the
// bridge found, listed, described and tested over a real hidraw node.
#include <gtest/gtest.h>

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>

#include "kernel/kernel_support.h"
#include "sim/uhid/vbridge.h"
#include "support/run_program.h"

namespace {

using namespace std::chrono_literals;

// Handed to RunProgram for each run; the test command's own --timeout below is 60000, half of
// this.
constexpr int kRunMs = 120000;

using Outcome = testsupport::ProgramRun;

Outcome RunCli(const QStringList &args) {
  return testsupport::RunProgram(HALVORIC_CLI_EXE, args, kRunMs);
}

using CliKernel = kerneltest::BridgeTest;

// Runs three commands in turn on the bridge that SetUp plugged in. A failed status from list or
// describe ends the case before the next command starts.
TEST_F(CliKernel, ListsDescribesAndTestsTheBridgeOverHidraw) {
  const Outcome list = RunCli({"list", "--json"});
  ASSERT_EQ(list.status, 0) << list.err.toStdString();
  bool listed = false;
  for (const QJsonValue &b : QJsonDocument::fromJson(list.out.toUtf8())["bridges"].toArray()) {
    const QJsonObject o = b.toObject();
    // The machine may have other hidraw devices, so the bridge is picked out by its node path.
    if (o["path"].toString().toStdString() != node_.devNode) continue;
    listed = true;
    EXPECT_TRUE(o["can_open"].toBool()) << o["why_not"].toString().toStdString();
    // 8 data bytes plus the report ID byte in front, which is 0 for this bridge.
    EXPECT_EQ(o["input_report_length"].toInt(), 9);
    EXPECT_EQ(o["usage_page"].toString(), "FF80");
  }
  // Without this flag a list that lacks the bridge would pass, as the checks in the loop would not
  // run.
  EXPECT_TRUE(listed) << list.out.toStdString();

  const QString node = QString::fromStdString(node_.devNode);
  const Outcome describe = RunCli({"describe", "--bridge", node});
  ASSERT_EQ(describe.status, 0) << describe.err.toStdString();
  EXPECT_TRUE(describe.out.contains("Usage Page (Vendor-defined 0xFF80)"))
      << describe.out.toStdString();
  EXPECT_TRUE(describe.out.contains("input 9, output 9, feature 9"));

  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  const QString json = dir.filePath("run.jsonl");
  const Outcome test = RunCli(
      {"test", "--bridge", node, "--port", QString::fromStdString(bridge_->PcPortPath()), "--speed",
       "19200", "--count", "1", "--size", "512", "--timeout", "60000", "--json", json});
  // Not fatal, so the JSON lines below are still checked and show which transfer went wrong.
  EXPECT_EQ(test.status, 0) << test.out.toStdString() << test.err.toStdString();
  EXPECT_TRUE(test.out.contains("2 success")) << test.out.toStdString();
  QFile f(json);
  ASSERT_TRUE(f.open(QIODevice::ReadOnly));
  int transfers = 0;
  for (const QByteArray &line : f.readAll().split('\n')) {
    const QJsonObject o = QJsonDocument::fromJson(line).object();
    // Other record types are passed over, and so is the empty piece after a final newline, which
    // parses to an object without a type.
    if (o["type"].toString() != "transfer") continue;
    ++transfers;
    EXPECT_EQ(o["verdict"].toString(), "success") << line.toStdString();
    EXPECT_EQ(o["received"].toInt(), 512);
  }
  EXPECT_EQ(transfers, 2);  // one each way
  // The bridge was told the speed.
  EXPECT_EQ(bridge_->Model().Baud(), 19200u);
}

}  // namespace
