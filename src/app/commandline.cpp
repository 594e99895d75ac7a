/*
 * Turns the program's arguments into a checked CommandLine and then into the window's options.
 * ParseCommandLine prints nothing and starts nothing: its result carries a text to show, an error
 * with exit code 2, or the options. MakeWindowOptions then acts on those options, creating the
 * virtual bridge and registering the serial ports. Between them, DecodeArgument, EncodeArgument
 * and ShownArgument convert arguments between raw bytes, QString and text for messages.
 * MissingDisplay stands apart and judges only the values passed to it.
 */
#include "app/commandline.h"

#include <QCommandLineOption>
#include <QCommandLineParser>

#include "serial/comport.h"
#include "serial/portlist.h"
#include "sim/serial_line.h"
#include "sim/virtual_backend.h"

namespace app {

namespace {

// The usage line names the program as it was started, whether or not the
// application object exists yet (Qt writes a placeholder without one).
QString HelpText(const QCommandLineParser &parser, const QStringList &arguments) {
  // In "Usage: app [options]" the name lies between offset 7 and the " [options]" found at 10, and
  // those 3 characters are replaced. If the first line does not have this shape, the text is
  // returned unchanged.
  QString text = parser.helpText();
  const QLatin1String usage("Usage: ");
  const qsizetype options = text.indexOf(QLatin1String(" [options]"));
  if (!arguments.isEmpty() && text.startsWith(usage) && options > 0 &&
      options < text.indexOf(QLatin1Char('\n'))) {
    text.replace(usage.size(), options - usage.size(), arguments.first());
  }
  return text;
}

}  // namespace

// The checks run in a fixed order: syntax, help, version, stray arguments, then the paths. So
// --help still answers when a path on the same line is bad, but not when an option is unknown.
ParseResult ParseCommandLine(const QStringList &arguments, TerminalCheck whyNotATerminal) {
  // A replacement must, like the default, return an empty string for a path it accepts.
  if (whyNotATerminal == nullptr) whyNotATerminal = WhyNotATerminal;
  QCommandLineParser parser;
  parser.setApplicationDescription(
      QStringLiteral("Test tool for USB-to-RS232 bridges that enumerate as a vendor HID device."));
  // Not addHelpOption(): its --help-all would promise Qt's own options, which
  // the window takes from QApplication but helpText() never lists.
  const QCommandLineOption help(
      QStringList{QStringLiteral("h"), QStringLiteral("help"), QStringLiteral("?")},
      QStringLiteral("Displays help on commandline options."));
  parser.addOption(help);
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
  // parse() reports an error through its return value, where process() would print it and exit the
  // program.
  if (!parser.parse(arguments)) {
    result.exitCode = 2;
    result.error =
        QStringLiteral("halvoric: %1\n%2").arg(parser.errorText(), HelpText(parser, arguments));
    return result;
  }
  if (parser.isSet(help)) {
    result.output = HelpText(parser, arguments);
    return result;
  }
  if (parser.isSet(version)) {
    result.output = QString::fromLatin1(kVersionText) + QLatin1Char('\n');
    return result;
  }
  if (!parser.positionalArguments().isEmpty()) {
    result.exitCode = 2;
    result.error =
        QStringLiteral("halvoric: unexpected argument \"%1\"\n%2")
            .arg(ShownArgument(parser.positionalArguments().first()), HelpText(parser, arguments));
    return result;
  }
  // A serial line named on the command line must be a terminal.
  const auto refused = [&result](const char *option, const QString &path, const QString &why) {
    result.exitCode = 2;
    result.error = QStringLiteral("halvoric: --%1 \"%2\": %3\n")
                       .arg(QLatin1String(option), ShownArgument(path), why);
    return result;
  };
  // An empty path gets its own reason and never reaches the terminal check.
  const auto problem = [whyNotATerminal](const QString &path) {
    return path.isEmpty() ? QStringLiteral("the path is empty") : whyNotATerminal(path);
  };
  CommandLine line;
  line.virtualBridge = parser.isSet(virtualBridge) || parser.isSet(uart);
  const QStringList uarts = parser.values(uart);
  // The parser collects every occurrence of an option. A repeated one is refused here rather than
  // letting one path silently win.
  if (uarts.size() > 1) {
    result.exitCode = 2;
    result.error = QStringLiteral(
                       "halvoric: --virtual-bridge-uart given %1 times; the virtual "
                       "bridge has one serial end\n")
                       .arg(uarts.size());
    return result;
  }
  if (!uarts.isEmpty()) {
    if (const QString why = problem(uarts.first()); !why.isEmpty())
      return refused("virtual-bridge-uart", uarts.first(), why);
    line.virtualBridgeUart = uarts.first();
  }
  for (const QString &path : parser.values(serialPort)) {
    if (const QString why = problem(path); !why.isEmpty()) return refused("serial-port", path, why);
    // Repeats are dropped by exact text, so two spellings of one device both stay. The first
    // mention decides the order.
    if (!line.serialPorts.contains(path)) line.serialPorts.append(path);
  }
  // The options are filled in only here, after every check has passed.
  result.options = std::move(line);
  return result;
}

namespace {

// The length of the valid UTF-8 sequence at the start of `bytes`, 0 when
// it does not start with one (overlong forms, surrogates and code points
// past U+10FFFF are not valid).
size_t ValidSequence(std::string_view bytes) {
  const auto at = [&bytes](size_t i) { return static_cast<unsigned char>(bytes[i]); };
  // `bytes` must not be empty, since the first byte is read without a test. For E2 82 AC the lead
  // gives length 3 and code 2; the next bytes make it 0x82 and then 0x20AC, which is at least
  // 0x800, so the result is 3.
  const unsigned char lead = at(0);
  if (lead < 0x80) return 1;
  size_t length;
  char32_t code;
  char32_t least;
  // The lead ranges leave out C0 and C1, which could only begin overlong forms, and F5 upwards,
  // which would pass U+10FFFF. Continuation bytes, 80 to BF, cannot start a sequence either.
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2, code = lead & 0x1F, least = 0x80;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3, code = lead & 0x0F, least = 0x800;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4, code = lead & 0x07, least = 0x10000;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the input counts as invalid.
  if (bytes.size() < length) return 0;
  for (size_t i = 1; i < length; ++i) {
    if ((at(i) & 0xC0) != 0x80) return 0;
    code = (code << 6) | (at(i) & 0x3F);
  }
  // The lead byte alone does not rule these out: E0 80 80 decodes to 0, below its least value
  // 0x800, and ED A0 80 to the surrogate 0xD800.
  if (code < least || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return 0;
  return length;
}

// Added to a byte that is not part of valid UTF-8. Such a byte is at least 0x80, because a smaller
// one is a valid sequence by itself.
constexpr char16_t kKeptByteBase = 0xDC00;

bool IsKeptByte(QChar c) { return c.unicode() >= 0xDC80 && c.unicode() <= 0xDCFF; }

}  // namespace

QString DecodeArgument(std::string_view bytes) {
  QString text;
  // The number of bytes is enough room: a sequence of up to three bytes becomes one UTF-16 unit,
  // and one of four bytes becomes two.
  text.reserve(static_cast<qsizetype>(bytes.size()));
  while (!bytes.empty()) {
    const size_t n = ValidSequence(bytes);
    if (n == 0) {
      // Only the first byte is given up, and decoding tries again at the next. E2 82 41 becomes
      // U+DCE2, U+DC82 and "A".
      text.append(
          QChar(static_cast<char16_t>(kKeptByteBase + static_cast<unsigned char>(bytes[0]))));
      bytes.remove_prefix(1);
      continue;
    }
    text.append(QString::fromUtf8(bytes.data(), static_cast<qsizetype>(n)));
    bytes.remove_prefix(n);
  }
  return text;
}

QByteArray EncodeArgument(const QString &text) {
  QByteArray bytes;
  bytes.reserve(text.size());
  qsizetype from = 0;
  // Converts the run of ordinary text collected since `from`; an empty run adds nothing.
  const auto flush = [&](qsizetype to) {
    if (to > from) bytes.append(text.mid(from, to - from).toUtf8());
  };
  for (qsizetype i = 0; i < text.size(); ++i) {
    if (!IsKeptByte(text[i])) continue;
    flush(i);
    bytes.append(static_cast<char>(text[i].unicode() - kKeptByteBase));
    from = i + 1;
  }
  flush(text.size());
  return bytes;
}

QString ShownArgument(const QString &text) {
  // Kept bytes first, then the control characters as any outside text.
  QString shown;
  shown.reserve(text.size());
  for (const QChar c : text) {
    if (IsKeptByte(c)) {
      // Two hexadecimal digits, padded with a zero if needed: U+DCE9 is shown as \xe9.
      shown += QStringLiteral("\\x%1").arg(c.unicode() - kKeptByteBase, 2, 16, QLatin1Char('0'));
    } else {
      shown += c;
    }
  }
  return serial::PrintableText(shown);
}

QString MissingDisplay(const QStringList &arguments, const QString &qpaPlatform,
                       const QString &display, const QString &waylandDisplay) {
  // Qt's own option wins over the environment, as in QGuiApplication.
  QString platform = qpaPlatform;
  // The program's name is skipped, a final -platform without a value is ignored, and the last of
  // several wins.
  for (qsizetype i = 1; i + 1 < arguments.size(); ++i) {
    if (arguments[i] == QLatin1String("-platform") || arguments[i] == QLatin1String("--platform")) {
      platform = arguments[i + 1];
    }
  }
  // "xcb", "wayland" and their variants need a display server; the others
  // (offscreen, minimal, vnc, linuxfb, eglfs, ...) do not.
  const QString name = platform.section(QLatin1Char(':'), 0, 0).trimmed();
  // Only the part before the first colon counts, so "offscreen:" with parameters needs no server.
  // An empty name, with no platform chosen, is treated as needing one.
  const bool needsServer = name.isEmpty() || name.startsWith(QLatin1String("xcb")) ||
                           name.startsWith(QLatin1String("wayland"));
  // Either display variable is enough, whichever platform was named. An empty result means that
  // nothing is missing.
  if (!needsServer || !display.isEmpty() || !waylandDisplay.isEmpty()) return {};
  return QStringLiteral(
      "no display to open the window on: neither DISPLAY nor WAYLAND_DISPLAY is set. Start "
      "it from a desktop session (or over ssh -X), or set QT_QPA_PLATFORM=offscreen.");
}

std::optional<TMainForm::Options> MakeWindowOptions(const CommandLine &commandLine,
                                                    QString *error) {
  TMainForm::Options options;
  if (commandLine.virtualBridge) {
    sim::VirtualBridgeOptions bridgeOptions;
    bridgeOptions.ttyPath = EncodeArgument(commandLine.virtualBridgeUart).toStdString();
    std::string why;
    std::unique_ptr<sim::VirtualBridgeBackend> bridge =
        sim::VirtualBridgeBackend::Create(&why, bridgeOptions);
    // A failed bridge returns before any port has been registered, and `error` may be null if the
    // caller does not want the reason.
    if (!bridge) {
      if (error != nullptr) {
        // The bridge's reasons name it already ("virtual bridge: ...").
        QString reason = QString::fromStdString(why);
        const QLatin1String own("virtual bridge: ");
        if (reason.startsWith(own, Qt::CaseInsensitive)) reason.remove(0, own.size());
        *error = QStringLiteral("The virtual bridge could not be started: %1").arg(reason);
      }
      return std::nullopt;
    }
    const std::string pcEnd = bridge->PcPortPath();
    // Without a PC end there is no port to offer under the virtual name.
    if (!pcEnd.empty()) {
      TComPort::RegisterPort(QString::fromLatin1(sim::kVirtualPortName),
                             QString::fromStdString(pcEnd));
    }
    // The plain pointer is taken before the move. Moving a unique_ptr leaves the object where it
    // is, so the pointer stays good as long as the backend in `backends` lives.
    options.virtualBridge = bridge.get();
    options.backends.push_back(std::move(bridge));
  }
  // These ports are registered with or without a virtual bridge, each under its own path as the
  // name.
  for (const QString &path : commandLine.serialPorts) TComPort::RegisterPort(path, path);
  return options;
}

}  // namespace app
