// The program's entry point: reads the command line, creates the main
// window and runs the message loop until the window closes.
#include <QApplication>
#include <QMessageBox>

#include <cstdio>
#include <exception>

#include "app/commandline.h"
#include "app/mainform.h"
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

}  // namespace

int main(int argc, char **argv) {
  Application application(argc, argv);
  QApplication::setApplicationName(QStringLiteral("halvoric"));
  QApplication::setApplicationVersion(QStringLiteral("1.0.0"));
  QApplication::setApplicationDisplayName(QString::fromLatin1(TMainForm::kCaption));
  QGuiApplication::setDesktopFileName(QStringLiteral("halvoric"));

  const app::ParseResult parsed = app::ParseCommandLine(QApplication::arguments());
  if (!parsed.options) {
    std::fputs(parsed.output.toLocal8Bit().constData(), stdout);
    std::fputs(parsed.error.toLocal8Bit().constData(), stderr);
    return parsed.exitCode;
  }
  QString error;
  std::optional<TMainForm::Options> options = app::MakeWindowOptions(*parsed.options, &error);
  if (!options) {
    std::fprintf(stderr, "halvoric: %s\n", error.toLocal8Bit().constData());
    QMessageBox::critical(nullptr, QString::fromLatin1(TMainForm::kCaption), error);
    return 1;
  }
  TMainForm mainForm(std::move(*options));
  mainForm.show();
  return QApplication::exec();
}
