// halvoric-cli characterize against halvoric-vbridge's model behind
// /dev/uhid: the report card of a bridge reached through a real hidraw
// node, as a real bridge is (no model hooks: the buffer depth and the
// replug are not measured, and the card says so).
#include <gtest/gtest.h>

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>

#include "kernel/kernel_support.h"
#include "sim/uhid/vbridge.h"

namespace {

constexpr int kRunMs = 240000;

using CardKernel = kerneltest::BridgeTest;

TEST_F(CardKernel, CharacterizesTheBridgeOverHidraw) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  const QString json = dir.filePath("card.json");
  const QString html = dir.filePath("card.html");
  QProcess p;
  p.start(HALVORIC_CLI_EXE, {"characterize", "--bridge", QString::fromStdString(node_.devNode),
                             "--port", QString::fromStdString(bridge_->PcPortPath()), "--speeds",
                             "19200,57600", "--ber-bits", "20000", "--json", json, "--html", html});
  ASSERT_TRUE(p.waitForStarted(kRunMs));
  if (!p.waitForFinished(kRunMs)) {
    p.kill();
    p.waitForFinished(kRunMs);
    FAIL() << "characterize did not end";
  }
  const QString out = QString::fromUtf8(p.readAllStandardOutput());
  QFile f(json);
  ASSERT_TRUE(f.open(QIODevice::ReadOnly)) << out.toStdString();
  const QJsonObject card = QJsonDocument::fromJson(f.readAll()).object();
  // The guest's emulated CPU may not keep up with the faster speeds, which
  // the card then reports as a failure of its own; what it must do is
  // measure everything and say so in its exit status.
  const QString outcome = card["outcome"].toString();
  EXPECT_TRUE(outcome == "PASS" || outcome == "MARGINAL" || outcome == "FAIL") << out.toStdString();
  EXPECT_EQ(p.exitCode(), outcome == "FAIL" ? 1 : 0) << out.toStdString();
  EXPECT_EQ(card["identity"].toObject()["bridge"].toString().toStdString(), node_.devNode);
  EXPECT_FALSE(card["identity"].toObject()["virtual"].toBool());
  const QJsonArray tds = card["tds"].toArray();
  ASSERT_EQ(tds.size(), 8);
  for (const QJsonValue &td : tds) {
    for (const QJsonValue &m : td.toObject()["measurements"].toArray()) {
      EXPECT_NE(m["outcome"].toString(), "ERROR") << m["measurement"].toString().toStdString();
    }
  }
  int ratios = 0;
  for (const QJsonValue &m : tds[2].toObject()["measurements"].toArray()) {
    if (m["measurement"].toString() != "throughput_ratio") continue;
    ++ratios;
    EXPECT_GT(m["value"].toDouble(), 0) << m["case"].toString().toStdString();
    // Nothing moves faster than the line.
    EXPECT_LT(m["value"].toDouble(), 102) << m["case"].toString().toStdString();
  }
  EXPECT_EQ(ratios, 4);                                        // two speeds, both ways
  EXPECT_EQ(tds[0].toObject()["verdict"].toString(), "PASS");  // the descriptor over hidraw
  EXPECT_EQ(tds[1].toObject()["verdict"].toString(), "PASS");  // the commands as feature reports
  // Without the model's hooks TD4 and TD7 say why they measured nothing.
  EXPECT_TRUE(tds[3].toObject()["measurements"].toArray().isEmpty());
  EXPECT_FALSE(tds[3].toObject()["warnings"].toArray().isEmpty());
  EXPECT_FALSE(tds[6].toObject()["warnings"].toArray().isEmpty());
  EXPECT_TRUE(QFile::exists(html));
  // The bridge is left at its power-up speed.
  EXPECT_EQ(bridge_->Model().Baud(), 9600u);
}

}  // namespace
