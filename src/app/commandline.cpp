#include "app/commandline.h"

#include <QCommandLineOption>
#include <QCommandLineParser>
#include <QFileInfo>

#include "hid/hidraw_backend.h"
#include "serial/comport.h"
#include "sim/serial_line.h"
#include "sim/virtual_backend.h"

namespace app {

ParseResult ParseCommandLine(const QStringList &arguments) {
  QCommandLineParser parser;
  parser.setApplicationDescription(
      QStringLiteral("Test tool for USB-to-RS232 bridges that enumerate as a vendor HID device."));
  const QCommandLineOption help = parser.addHelpOption();
  const QCommandLineOption version = parser.addVersionOption();
  const QCommandLineOption virtualBridge(
      QStringLiteral("virtual-bridge"),
      QStringLiteral("Adds the built-in virtual bridge; its serial end is offered as the port %1.")
          .arg(QString::fromLatin1(sim::kVirtualPortName)));
  const QCommandLineOption uart(
      QStringLiteral("virtual-bridge-uart"),
      QStringLiteral("Puts the virtual bridge's serial end on an existing tty (implies "
                     "--virtual-bridge)."),
      QStringLiteral("path"));
  const QCommandLineOption serialPort(
      QStringLiteral("serial-port"),
      QStringLiteral("Lists a serial port the system does not enumerate (repeatable)."),
      QStringLiteral("path"));
  parser.addOption(virtualBridge);
  parser.addOption(uart);
  parser.addOption(serialPort);

  ParseResult result;
  if (!parser.parse(arguments)) {
    result.exitCode = 2;
    result.error = QStringLiteral("halvoric: %1\n%2").arg(parser.errorText(), parser.helpText());
    return result;
  }
  if (parser.isSet(help) || parser.isSet(QStringLiteral("help-all"))) {
    result.output = parser.helpText();
    return result;
  }
  if (parser.isSet(version)) {
    result.output = QString::fromLatin1(kVersionText) + QLatin1Char('\n');
    return result;
  }
  if (!parser.positionalArguments().isEmpty()) {
    result.exitCode = 2;
    result.error = QStringLiteral("halvoric: unexpected argument \"%1\"\n%2")
                       .arg(parser.positionalArguments().first(), parser.helpText());
    return result;
  }
  CommandLine line;
  line.virtualBridge = parser.isSet(virtualBridge) || parser.isSet(uart);
  const QStringList uarts = parser.values(uart);
  if (uarts.size() > 1) {
    result.exitCode = 2;
    result.error = QStringLiteral(
                       "halvoric: --virtual-bridge-uart given %1 times; the virtual "
                       "bridge has one serial end\n")
                       .arg(uarts.size());
    return result;
  }
  if (!uarts.isEmpty()) line.virtualBridgeUart = uarts.first();
  for (const QString &path : parser.values(serialPort)) {
    if (path.isEmpty() || !QFileInfo::exists(path)) {
      result.exitCode = 2;
      result.error =
          QStringLiteral("halvoric: --serial-port \"%1\": no such device or file\n").arg(path);
      return result;
    }
    if (!line.serialPorts.contains(path)) line.serialPorts.append(path);
  }
  result.options = std::move(line);
  return result;
}

std::optional<TMainForm::Options> MakeWindowOptions(const CommandLine &commandLine,
                                                    QString *error) {
  TMainForm::Options options;
  if (commandLine.systemDevices) options.backends.push_back(std::make_unique<hid::HidrawBackend>());
  if (commandLine.virtualBridge) {
    sim::VirtualBridgeOptions bridgeOptions;
    bridgeOptions.ttyPath = commandLine.virtualBridgeUart.toStdString();
    std::string why;
    std::unique_ptr<sim::VirtualBridgeBackend> bridge =
        sim::VirtualBridgeBackend::Create(&why, bridgeOptions);
    if (!bridge) {
      if (error != nullptr) {
        *error = QStringLiteral("The virtual bridge could not be started: %1")
                     .arg(QString::fromStdString(why));
      }
      return std::nullopt;
    }
    const std::string pcEnd = bridge->pcPortPath();
    if (!pcEnd.empty()) {
      TComPort::RegisterPort(QString::fromLatin1(sim::kVirtualPortName),
                             QString::fromStdString(pcEnd));
    }
    options.virtualBridge = bridge.get();
    options.backends.push_back(std::move(bridge));
  }
  for (const QString &path : commandLine.serialPorts) TComPort::RegisterPort(path, path);
  return options;
}

}  // namespace app
