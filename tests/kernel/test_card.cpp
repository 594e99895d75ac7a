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
  EXPECT_EQ(p.exitCode(), 0) << out.toStdString() << p.readAllStandardError().toStdString();
  QFile f(json);
  ASSERT_TRUE(f.open(QIODevice::ReadOnly));
  const QJsonObject card = QJsonDocument::fromJson(f.readAll()).object();
  EXPECT_EQ(card["outcome"].toString(), "PASS") << out.toStdString();
  EXPECT_EQ(card["identity"].toObject()["bridge"].toString().toStdString(), node_.devNode);
  EXPECT_FALSE(card["identity"].toObject()["virtual"].toBool());
  const QJsonArray tds = card["tds"].toArray();
  ASSERT_EQ(tds.size(), 8);
  int ratios = 0;
  for (const QJsonValue &m : tds[2].toObject()["measurements"].toArray()) {
    if (m["measurement"].toString() != "throughput_ratio") continue;
    ++ratios;
    EXPECT_NEAR(m["value"].toDouble(), 100, 2) << m["case"].toString().toStdString();
  }
  EXPECT_EQ(ratios, 4);  // two speeds, both ways
  // Without the model's hooks TD4 and TD7 say why they measured nothing.
  EXPECT_TRUE(tds[3].toObject()["measurements"].toArray().isEmpty());
  EXPECT_FALSE(tds[3].toObject()["warnings"].toArray().isEmpty());
  EXPECT_FALSE(tds[6].toObject()["warnings"].toArray().isEmpty());
  EXPECT_TRUE(QFile::exists(html));
  // The bridge is left at its power-up speed.
  EXPECT_EQ(bridge_->Model().Baud(), 9600u);
}

}  // namespace
