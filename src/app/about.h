#pragma once
// TAboutFrm: the About box. Modal, white, with a picture of the bridge, the
// version, the maker and a link that opens the maker's web page in the
// desktop's browser. The address comes from the settings file; only http
// and https addresses are opened, so that a setting can never make the
// tool start a program.
#include <QDialog>
#include <QString>
#include <QUrl>

#include <functional>
#include <optional>

class QLabel;
class QPushButton;

class TAboutFrm : public QDialog {
  Q_OBJECT

 public:
  static constexpr int kClientWidth = 316;
  static constexpr int kClientHeight = 160;
  static constexpr const char *kCaption = "About USB To RS232 Bridge Demonstration Application";
  // The settings key of the web page's address, and its value when absent.
  static constexpr const char *kWebPageKey = "WebPage";
  static constexpr const char *kDefaultWebPage = "https://www.veltrana.example/";

  explicit TAboutFrm(const QString &webPage, QWidget *parent = nullptr);
  ~TAboutFrm() override;

  QLabel *Image1;
  QWidget *Panel1;
  QLabel *Label1;
  QLabel *Label2;
  QLabel *Web;
  QPushButton *OK;

  // The address as read from the settings.
  const QString &WebPage() const { return webPage_; }

  // The address as a URL to open: an absolute http or https URL with a
  // host; nullopt for anything else.
  static std::optional<QUrl> WebPageUrl(const QString &text);

  // How an address is handed to the desktop (QDesktopServices::openUrl);
  // tests replace it. False (no browser took it) shows the address in a
  // message to copy.
  std::function<bool(const QUrl &url)> OpenUrl;

  void OKClick(QObject *sender);
  void WebClick(QObject *sender);

  // The picture of the left side, drawn (also the program's window icon).
  static QPixmap Picture(int width, int height);

 protected:
  bool eventFilter(QObject *watched, QEvent *event) override;

 private:
  QString webPage_;
};
