#include "serial/portlist.h"

#include <QSerialPortInfo>

#include <cstring>
#include <map>

#include "serial/comport.h"
#include "serial/comport_platform.h"

namespace serial {

std::vector<PortDetails> DescribePorts(PortProbe probe) {
  // The system's list once (it reads sysfs for every tty there is): the
  // names in TComPort::EnumComPorts' order come from it and the registry.
  std::map<QString, QSerialPortInfo> system;
  std::vector<PortEntry> listed;
  for (const QSerialPortInfo &info : QSerialPortInfo::availablePorts()) {
    listed.push_back({info.portName(), info.systemLocation()});
    system.emplace(info.portName(), info);
  }
  const QStringList names = MergePortLists(listed, TComPort::RegisteredPorts());

  std::vector<PortDetails> ports;
  for (const QString &name : names) {
    PortDetails port;
    port.name = name;
    port.devicePath = TComPort::DevicePathOf(name);
    const auto found = system.find(name);
    const bool registered =
        found == system.end() || port.devicePath != found->second.systemLocation();
    if (!registered) {
      const QSerialPortInfo &info = found->second;
      port.devicePath = info.systemLocation();
      port.description = info.description();
      port.manufacturer = info.manufacturer();
      port.serialNumber = info.serialNumber();
      port.hasUsbIds = info.hasVendorIdentifier() && info.hasProductIdentifier();
      if (port.hasUsbIds) {
        port.vendorId = info.vendorIdentifier();
        port.productId = info.productIdentifier();
      }
      // Without a udev daemon the system's list has no USB strings: sysfs
      // has them.
      if (port.serialNumber.isEmpty() && port.manufacturer.isEmpty()) {
        const platform::UsbStrings usb = platform::UsbStringsOf(name.toStdString());
        if (usb.found) {
          if (port.description.isEmpty()) port.description = QString::fromStdString(usb.product);
          port.manufacturer = QString::fromStdString(usb.manufacturer);
          port.serialNumber = QString::fromStdString(usb.serialNumber);
          port.hasUsbIds = true;
          port.vendorId = static_cast<uint16_t>(usb.vendorId);
          port.productId = static_cast<uint16_t>(usb.productId);
        }
      }
    } else if (port.devicePath != name) {
      port.description = port.devicePath;
    }
    if (probe == PortProbe::Open) {
      port.probed = true;
      const std::string path = port.devicePath.toLocal8Bit().toStdString();
      for (const platform::Holder &h : platform::ProcessesHolding(path).holders)
        port.holders.append(HolderText(h.name, h.pid));
      if (TComPort::OpenHere(port.devicePath)) {
        port.whyNot = QStringLiteral("open in this program");
      } else if (const int error = platform::ProbeOpen(path)) {
        port.whyNot = QString::fromLocal8Bit(std::strerror(error));
      } else {
        port.canOpen = true;
      }
    }
    ports.push_back(std::move(port));
  }
  return ports;
}

QString PrintableText(const QString &text) {
  QString shown;
  shown.reserve(text.size());
  for (const QChar c : text) {
    const char16_t u = c.unicode();
    if (u < 0x20 || u == 0x7F || (u >= 0x80 && u < 0xA0)) {
      shown += QStringLiteral("\\x%1").arg(static_cast<unsigned>(u), 2, 16, QLatin1Char('0'));
    } else {
      shown += c;
    }
  }
  return shown;
}

QString HolderText(const std::string &name, long pid) {
  // One arg() call: a name holding "%2" must not take the pid's place.
  return QStringLiteral("%1 (pid %2)")
      .arg(PrintableText(QString::fromStdString(name)), QString::number(pid));
}

QString PortDescription(const PortDetails &port) {
  QStringList extra;
  if (!port.manufacturer.isEmpty() && port.manufacturer != port.description)
    extra.append(PrintableText(port.manufacturer));
  if (!port.serialNumber.isEmpty())
    extra.append(QStringLiteral("serial ") + PrintableText(port.serialNumber));
  QString text = PrintableText(port.description);
  if (!extra.isEmpty()) {
    const QString inner = extra.join(QStringLiteral(", "));
    text = text.isEmpty() ? inner : QStringLiteral("%1 (%2)").arg(text, inner);
  }
  return text;
}

QString PortLabel(const PortDetails &port) {
  const QString description = PortDescription(port);
  const QString name = PrintableText(port.name);
  return description.isEmpty() ? name : QStringLiteral("%1 - %2").arg(name, description);
}

}  // namespace serial
