// libFuzzer entry: the command line of halvoric. Each field is one argument
// after the program's name. Every command line ends in exactly one outcome:
// options to run with (no text, status 0), text for stdout (help or
// version, status 0) or an error for stderr (status 2, naming the program).
// A line of words without dashes is accepted only when empty. "@tty" in an
// argument stands for a pseudo terminal the target holds open, so that port
// paths can also be accepted; no other device is opened.
#include <QString>
#include <QStringList>
#include <QtGlobal>

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "app/commandline.h"
#include "fuzz_fields.h"

namespace {

// The path of a pseudo terminal's far end; the near end stays open for the
// process's life, so the path remains a terminal.
const QString &TerminalPath() {
  static const QString path = [] {
    const int near = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    const char *far =
        near >= 0 && ::grantpt(near) == 0 && ::unlockpt(near) == 0 ? ::ptsname(near) : nullptr;
    if (far == nullptr) {
      std::perror("fuzz_commandline: pseudo terminal");
      std::abort();
    }
    return QString::fromLocal8Bit(far);
  }();
  return path;
}

// The terminal check with nothing opened but the target's own terminal:
// the real check opens a character device to ask it, and a path the fuzzer
// names could be any device of the machine (opening a watchdog arms it).
// Other character devices are answered as the check answers a device that
// is no tty; everything else goes through the real check, which only
// stats it.
QString ConfinedTerminalCheck(const QString &path) {
  if (path == TerminalPath()) return app::WhyNotATerminal(path);
  struct stat st {};
  if (::stat(app::EncodeArgument(path).constData(), &st) == 0 && S_ISCHR(st.st_mode)) {
    return QStringLiteral("not a terminal (a device that is no tty)");
  }
  return app::WhyNotATerminal(path);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  // Qt's warnings about odd paths ("Broken filename passed to function")
  // would only fill the log.
  [[maybe_unused]] static const QtMessageHandler previous =
      qInstallMessageHandler([](QtMsgType, const QMessageLogContext &, const QString &) {});
  const std::vector<std::string> fields = fuzz::SplitFields(data, size, 16);
  QStringList arguments{QStringLiteral("halvoric")};
  bool anyDash = false;
  for (const std::string &field : fields) {
    if (size == 0) break;
    arguments.append(QString::fromUtf8(field.data(), static_cast<qsizetype>(field.size()))
                         .replace(QStringLiteral("@tty"), TerminalPath()));
    anyDash = anyDash || arguments.back().startsWith(QLatin1Char('-'));
  }

  const app::ParseResult result = app::ParseCommandLine(arguments, ConfinedTerminalCheck);
  if (result.options) {
    FUZZ_CHECK(result.exitCode == 0 && result.output.isEmpty() && result.error.isEmpty());
    FUZZ_CHECK(result.options->virtualBridgeUart.isEmpty() || result.options->virtualBridge);
    QStringList ports = result.options->serialPorts;
    FUZZ_CHECK(ports.removeDuplicates() == 0);
  } else if (result.exitCode == 0) {
    FUZZ_CHECK(!result.output.isEmpty() && result.error.isEmpty());
    FUZZ_CHECK(result.output.startsWith(QStringLiteral("Usage: halvoric ")) ||
               result.output == QString::fromLatin1(app::kVersionText) + QLatin1Char('\n'));
  } else {
    FUZZ_CHECK(result.exitCode == 2 && result.output.isEmpty());
    FUZZ_CHECK(result.error.startsWith(QStringLiteral("halvoric: ")));
    FUZZ_CHECK(result.error.endsWith(QLatin1Char('\n')));
  }
  if (!anyDash) {
    FUZZ_CHECK(result.options.has_value() == (arguments.size() == 1));
    if (arguments.size() > 1) FUZZ_CHECK(result.error.contains(app::ShownArgument(arguments[1])));
  }

  // The display check reads only its arguments.
  const QString platform = arguments.size() > 1 ? arguments[1] : QString();
  const QString none = app::MissingDisplay(arguments, platform, QString(), QString());
  FUZZ_CHECK(app::MissingDisplay(arguments, platform, QStringLiteral(":0"), QString()).isEmpty());
  FUZZ_CHECK(none.isEmpty() || none.startsWith(QStringLiteral("no display")));
  return 0;
}
