#pragma once
// The program's command line and what it makes of it: the HID backends the
// main window's controller gets and the serial ports registered by name.
#include <QByteArray>
#include <QString>
#include <QStringList>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/mainform.h"
#include "halvoric/version.h"

namespace app {

inline constexpr char kVersionText[] = "halvoric " HALVORIC_VERSION;

struct CommandLine {
  bool virtualBridge = false;  // --virtual-bridge (also set by --virtual-bridge-uart)
  QString virtualBridgeUart;   // --virtual-bridge-uart PATH: the bridge's serial end
  QStringList serialPorts;     // --serial-port PATH, repeatable
  bool systemDevices = true;   // the system's backend (always on the command line; the
                               // program adds it, see main.cpp)
};

struct ParseResult {
  // What to run with; empty when the program ends at once (help, version or
  // an error) with exitCode and output (for stdout) or error (for stderr).
  std::optional<CommandLine> options;
  int exitCode = 0;
  QString output;
  QString error;
};

// A command-line argument's bytes as text: UTF-8, with each byte that is
// no part of valid UTF-8 kept as the lone surrogate U+DC80..U+DCFF, so a
// path in any encoding reaches the system byte for byte
// (EncodeArgument gives the bytes back).
QString DecodeArgument(std::string_view bytes);
// The bytes an argument decoded by DecodeArgument came from.
QByteArray EncodeArgument(const QString &text);
// An argument for a message: kept bytes and control characters as \xNN,
// so a name shows as it is and cannot carry terminal escape sequences.
QString ShownArgument(const QString &text);

// arguments[0] is the program's name. A --serial-port or
// --virtual-bridge-uart path that is empty or no terminal ends the program
// with status 2 and a message naming the path and the reason.
// `whyNotATerminal` answers for each path (WhyNotATerminal unless a caller
// must keep the paths from being opened).
using TerminalCheck = QString (*)(const QString &path);
ParseResult ParseCommandLine(const QStringList &arguments, TerminalCheck whyNotATerminal = nullptr);

// Why `path` cannot be a serial line, or empty when it is a terminal (or
// when it cannot be told, as for a port this user may not open: opening the
// port says why later). Per platform: commandline_posix.cpp.
QString WhyNotATerminal(const QString &path);

// Why no window can be shown, or empty when one can be tried: no platform
// that works without a display is chosen (QT_QPA_PLATFORM or "-platform")
// and neither DISPLAY nor WAYLAND_DISPLAY is set. Asked before the
// application object exists, which would otherwise abort the program.
QString MissingDisplay(const QStringList &arguments, const QString &qpaPlatform,
                       const QString &display, const QString &waylandDisplay);

// The main window's options for a command line: the hidraw backend, the
// virtual bridge (its PC end registered as sim::kVirtualPortName) and the
// named serial ports registered with TComPort under their paths. Empty with
// *error when the virtual bridge cannot be made.
std::optional<TMainForm::Options> MakeWindowOptions(const CommandLine &commandLine, QString *error);

}  // namespace app
