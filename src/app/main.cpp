// The program's entry point: reads the command line, creates the main
// window and runs the message loop until the window closes.
#include <QApplication>
#include <QMessageBox>

#include <cstdio>
#include <cstdlib>
#include <exception>

#include "app/closesignals.h"
#include "app/commandline.h"
#include "app/mainform.h"
#include "halvoric/version.h"
#include "hid/hidraw/hidraw_backend.h"
#include "widgets/messages.h"

namespace {

// Qt must not see an exception leave an event handler; one that slipped
// past a handler's own guard is shown here instead.
class Application : public QApplication {
 public:
  using QApplication::QApplication;
  bool notify(QObject *receiver, QEvent *event) override {
    try {
      return QApplication::notify(receiver, event);
    } catch (const std::exception &error) {
      widgets::ShowError(activeWindow(), error);
    } catch (...) {
      widgets::ShowMessage(activeWindow(), QStringLiteral("Unknown error"),
                           widgets::MessageKind::Error);
    }
    return false;
  }
};

QtMessageHandler previousHandler = nullptr;

// While the application object is made, a platform that cannot start (a
// display that does not answer) is Qt's fatal error, which aborts: say it
// and end with an error status instead.
void StartupMessage(QtMsgType type, const QMessageLogContext &context, const QString &message) {
  if (type != QtFatalMsg) {
    if (previousHandler != nullptr) {
      previousHandler(type, context, message);
    } else {
      std::fprintf(stderr, "%s\n", message.toLocal8Bit().constData());
    }
    return;
  }
  std::fprintf(stderr, "halvoric: cannot open the window: %s\n", message.toLocal8Bit().constData());
  std::fflush(stderr);
  std::_Exit(1);
}

void Print(const QString &output, const QString &error) {
  std::fputs(output.toLocal8Bit().constData(), stdout);
  std::fputs(error.toLocal8Bit().constData(), stderr);
}

}  // namespace

int main(int argc, char **argv) {
  // Without a display, help, version and a wrong command line are still
  // answered; anything else ends with the reason.
  QStringList arguments;
  for (int i = 0; i < argc; ++i) arguments << app::DecodeArgument(argv[i]);
  const QString noDisplay =
      app::MissingDisplay(arguments, qEnvironmentVariable("QT_QPA_PLATFORM"),
                          qEnvironmentVariable("DISPLAY"), qEnvironmentVariable("WAYLAND_DISPLAY"));
  if (!noDisplay.isEmpty()) {
    const app::ParseResult parsed = app::ParseCommandLine(arguments);
    if (!parsed.options) {
      Print(parsed.output, parsed.error);
      return parsed.exitCode;
    }
    std::fprintf(stderr, "halvoric: %s\n", noDisplay.toLocal8Bit().constData());
    return 1;
  }

  previousHandler = qInstallMessageHandler(StartupMessage);
  Application application(argc, argv);
  qInstallMessageHandler(previousHandler);
  QApplication::setApplicationName(QStringLiteral("halvoric"));
  QApplication::setApplicationVersion(QString::fromLatin1(halvoric::kVersion));
  QApplication::setApplicationDisplayName(QString::fromLatin1(TMainForm::kCaption));
  QGuiApplication::setDesktopFileName(QStringLiteral("halvoric"));

  const app::ParseResult parsed = app::ParseCommandLine(QApplication::arguments());
  if (!parsed.options) {
    Print(parsed.output, parsed.error);
    return parsed.exitCode;
  }
  QString error;
  std::optional<TMainForm::Options> options = app::MakeWindowOptions(*parsed.options, &error);
  if (!options) {
    std::fprintf(stderr, "halvoric: %s\n", error.toLocal8Bit().constData());
    QMessageBox::critical(nullptr, QString::fromLatin1(TMainForm::kCaption), error);
    return 1;
  }
  // The system's HID devices come first, before the virtual bridge.
  if (parsed.options->systemDevices)
    options->backends.insert(options->backends.begin(), std::make_unique<hid::HidrawBackend>());
  TMainForm mainForm(std::move(*options));
  // Ctrl+C in the starting terminal and SIGTERM end the running tests and
  // close with the settings saved; a second one ends the tool at once.
  app::CloseOnSignals closeOnSignals(
      mainForm, [&mainForm] { mainForm.EndTestsAndClose(); },
      [](int signal) { std::_Exit(128 + signal); });
  mainForm.show();
  return QApplication::exec();
}
