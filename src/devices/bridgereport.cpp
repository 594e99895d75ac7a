/*
 * Runs the report card on an open bridge and port behind a modal progress dialog and saves the
 * result as an HTML page. The port's speed and flow control are noted first and set again after
 * the run, whether it finished or was cancelled. The PC side is read before and after the run, and
 * both readings go into the card. A finished card then gets its identity and verdict before it is
 * rendered and written, and the result names a page only once the whole file has been written.
 */
#include "devices/bridgereport.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QProgressDialog>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QSysInfo>

#include <cstdio>

#include "card/render.h"
#include "halvoric/version.h"
#include "serial/comport.h"

namespace devices {
namespace {

QString Hex4(unsigned v) {
  // Pads to four digits, so 0x4D8 gives "04D8".
  return QStringLiteral("%1").arg(v & 0xFFFF, 4, 16, QLatin1Char('0')).toUpper();
}

}  // namespace

QString DefaultReportFolder() {
  QString folder = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
  if (folder.isEmpty()) folder = QDir::homePath();
  return folder;
}

BridgeReportResult RunBridgeReport(QWidget *parent, const HidDevicePtr &device, TComPort &port,
                                   const BridgeReportOptions &options) {
  BridgeReportResult result;
  const QString portPath = TComPort::DevicePathOf(port.Port());
  const TBaudRate baud = port.BaudRate();
  const TFlowControl flow = port.FlowControl();

  card::Settings settings;
  settings.speeds = options.speeds;
  settings.berBits = options.berBits;
  // A stallUsb hook marks the bridge as virtual, here and for id.virtualBridge below; no polling
  // interval is looked up for one.
  if (!options.hooks.stallUsb) {
    std::string why;
    if (const auto ms = card::PollingIntervalMs(device->DevicePath(), &why)) {
      settings.pollingIntervalMs = *ms;
      settings.pollingIntervalSource = "the endpoint descriptor in sysfs";
    } else {
      settings.pollingIntervalSource = "the protocol's 1 ms frame (" + why + ")";
    }
  }
  // Has to be read before the characterizer runs, as AddPcSide below takes it together with a
  // second reading made afterwards.
  settings.pcBefore = card::ReadPcSide(portPath.toStdString());
  const card::LimitSet &limits = options.limits;

  QProgressDialog dialog(QStringLiteral("Bridge report..."), QStringLiteral("Cancel"), 0, 1000,
                         parent);
  dialog.setObjectName(QStringLiteral("BridgeReportProgress"));
  dialog.setWindowTitle(QStringLiteral("Bridge report"));
  dialog.setWindowModality(Qt::WindowModal);
  dialog.setMinimumDuration(0);
  // With auto-close or auto-reset on, the dialog would reset or hide itself as soon as the value
  // reached 1000, even with the run still going.
  dialog.setAutoClose(false);
  dialog.setAutoReset(false);
  dialog.setValue(0);

  card::Characterizer characterizer(device, &port, options.hooks, settings, limits);
  card::Card c = characterizer.Run(
      [&](const card::Progress &p) {
        // The share of the run is scaled to the dialog's 0 to 1000 range: 0.25 becomes 250.
        dialog.setValue(static_cast<int>(p.share * 1000));
        QString text = QStringLiteral("TD%1 %2: about %3 s left")
                           .arg(p.td)
                           .arg(QString::fromStdString(p.title))
                           .arg(static_cast<long>(p.secondsLeft));
        if (!p.notice.empty()) text += "\n" + QString::fromStdString(p.notice);
        dialog.setLabelText(text);
        if (options.onProgress) options.onProgress(dialog);
      },
      [&] { return dialog.wasCanceled(); });
  dialog.setValue(1000);

  // The page's own settings come back: the transfer page's flow control,
  // the speed the page shows (the caller sends the bridge its speed again).
  try {
    // Done ahead of the cancel check so that both outcomes put the port back.
    port.SetBaudRate(baud);
    port.SetFlowControl(flow);
  } catch (const EComPort &) {
    // The caller's SpeedChange reports a port that refuses its speed.
  }
  result.cancelled = c.cancelled;
  // A cancelled run returns before anything is written, with page empty and outcome still at its
  // default, Error.
  if (c.cancelled) {
    result.problem = QStringLiteral("The bridge report was cancelled.");
    return result;
  }
  card::AddPcSide(c, settings.pcBefore, card::ReadPcSide(portPath.toStdString()), limits);
  card::Identity &id = c.identity;
  id.bridgePath = device->DevicePath();
  id.vendorProduct = (Hex4(device->VendorID()) + ":" + Hex4(device->ProductID())).toStdString();
  id.manufacturer = device->VendorName();
  id.product = device->ProductName();
  id.serialNumber = device->SerialNumber();
  // The high byte is printed in decimal and the low byte as two hex digits: 0x0112 gives "1.12".
  id.release = std::to_string(device->VersionNumber() >> 8) + "." +
               Hex4(device->VersionNumber() & 0xFF).right(2).toStdString();
  id.port = portPath.toStdString();
  id.station = QSysInfo::machineHostName().toStdString();
  id.tool = "halvoric " HALVORIC_VERSION;
  id.date = QDateTime::currentDateTimeUtc().toString(Qt::ISODate).toStdString();
  id.virtualBridge = static_cast<bool>(options.hooks.stallUsb);
  result.outcome = c.Verdict();

  QString serial = QString::fromStdString(id.serialNumber);
  // The serial number comes from the device and becomes part of a file name, so a slash in it must
  // not act as a folder separator: "AB/12" becomes "AB_12".
  serial.replace(QRegularExpression(QStringLiteral("[^A-Za-z0-9_-]")), QStringLiteral("_"));
  const QString name =
      QStringLiteral("bridge-report-%1-%2.html")
          .arg(serial.isEmpty() ? QStringLiteral("bridge") : serial)
          .arg(QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMdd-HHmmss")));
  const QString path = QDir(options.folder).filePath(name);
  QFile file(path);
  const std::string html = card::CardHtml(c, limits);
  // Qt buffers writes, so a full disk may show only at the flush; a short write counts as a
  // failure too. The outcome is already set by then, so callers have to look at page or problem to
  // learn whether a file was written.
  if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) ||
      file.write(html.data(), static_cast<qint64>(html.size())) !=
          static_cast<qint64>(html.size()) ||
      !file.flush()) {
    result.problem =
        QStringLiteral("Cannot write the bridge report %1: %2").arg(path, file.errorString());
    return result;
  }
  result.page = path;
  return result;
}

}  // namespace devices
