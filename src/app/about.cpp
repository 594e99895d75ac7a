/*
 * Lays out a fixed-size dialog by hand, a drawn picture on the left and a panel with the texts, a
 * link and a button on the right. A left click on the link goes from eventFilter to WebClick,
 * which checks the stored address with WebPageUrl and hands the result to the replaceable OpenUrl;
 * a refused address or a failed open ends in a message. Picture is static and draws in fixed
 * coordinates that it scales, so it serves other sizes without a dialog.
 */
#include "app/about.h"

#include <QDesktopServices>
#include <QEvent>
#include <QLabel>
#include <QLinearGradient>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPalette>
#include <QPixmap>
#include <QPushButton>

#include <algorithm>

#include "halvoric/version.h"
#include "widgets/fixedfont.h"
#include "widgets/messages.h"

namespace {

// There is no layout, so adjustSize gives the label the size of its text in the current font.
// After a later font change the caller must call it again. The parent owns the label.
QLabel *Label(QWidget *parent, const char *name, const QString &text, int x, int y) {
  auto *label = new QLabel(text, parent);
  label->setObjectName(QString::fromLatin1(name));
  label->move(x, y);
  label->adjustSize();
  label->setAttribute(Qt::WA_TranslucentBackground);
  return label;
}

}  // namespace

// The address is only trimmed here. WebClick decides whether it can be opened, so an unusable one
// still shows as the link's tool tip.
TAboutFrm::TAboutFrm(const QString &webPage, QWidget *parent)
    : QDialog(parent), webPage_(webPage.trimmed()) {
  setObjectName(QStringLiteral("AboutFrm"));
  setWindowTitle(QString::fromLatin1(kCaption));
  // A small title bar with only the close button; not resizable.
  setWindowFlags(Qt::Tool | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                 Qt::WindowCloseButtonHint);
  setFixedSize(kClientWidth, kClientHeight);
  // The box is laid out for a font 11 pixels high.
  QFont boxFont = font();
  // Pixels rather than points keep the text in step with the pixel coordinates below, whatever the
  // screen's DPI.
  boxFont.setPixelSize(11);
  setFont(boxFont);
  setAutoFillBackground(true);
  QPalette white = palette();
  white.setColor(QPalette::Window, Qt::white);
  setPalette(white);

  Image1 = new QLabel(this);
  Image1->setObjectName(QStringLiteral("Image1"));
  Image1->setGeometry(0, 0, 145, kClientHeight);
  Image1->setPixmap(Picture(145, kClientHeight));
  Image1->setScaledContents(true);

  Panel1 = new QWidget(this);
  Panel1->setObjectName(QStringLiteral("Panel1"));
  // The panel takes the rest of the width, 316 - 145 = 171 pixels. The positions of its children
  // count from its own left edge.
  Panel1->setGeometry(145, 0, kClientWidth - 145, kClientHeight);
  Panel1->setAutoFillBackground(true);
  Panel1->setPalette(white);

  Label1 = Label(Panel1, "Label1", QStringLiteral("Software Version " HALVORIC_VERSION), 38, 16);
  Label2 = Label(Panel1, "Label2", QStringLiteral("Veltrana"), 40, 44);
  Web = Label(Panel1, "Web", QStringLiteral("Veltrana 8/16 bits Micros Web Page"), 12, 96);
  QFont linkFont = Web->font();
  linkFont.setUnderline(true);
  Web->setFont(linkFont);
  QPalette blue = Web->palette();
  blue.setColor(QPalette::WindowText, Qt::blue);
  Web->setPalette(blue);
  Web->adjustSize();
  // Fonts wider than the one the box was drawn for would push the link past
  // the panel's edge: move it left, and make it smaller only if that is
  // not enough.
  const int room = Panel1->width() - 4;
  // The room is 171 - 4 = 167 pixels. Starting at 11, the font goes through 10 and 9 to 8 at the
  // smallest, and the loop stops there even if the text is still too wide.
  while (Web->width() > room && linkFont.pixelSize() > 8) {
    linkFont.setPixelSize(linkFont.pixelSize() - 1);
    Web->setFont(linkFont);
    Web->adjustSize();
  }
  if (Web->x() + Web->width() > Panel1->width() - 2) {
    // A link 165 wide at x = 12 would end at 177, past 169, so it moves to 171 - 2 - 165 = 4. The
    // lower limit of 2 keeps the start of the text visible when the link is wider than the panel.
    Web->move(std::max(2, Panel1->width() - 2 - Web->width()), Web->y());
  }
  Web->setCursor(Qt::PointingHandCursor);
  Web->setToolTip(webPage_);
  // QLabel has no clicked signal for plain text, so the dialog watches the label's mouse events
  // itself.
  Web->installEventFilter(this);

  OK = new QPushButton(QStringLiteral("OK"), Panel1);
  OK->setObjectName(QStringLiteral("OK"));
  OK->setGeometry(66, 124, 41, 25);
  OK->setDefault(true);
  OK->setAutoDefault(true);
  OK->setToolTip(QStringLiteral("Close this window"));
  connect(OK, &QPushButton::clicked, this, [this] { OKClick(OK); });

  OpenUrl = [](const QUrl &url) { return QDesktopServices::openUrl(url); };
}

TAboutFrm::~TAboutFrm() = default;

std::optional<QUrl> TAboutFrm::WebPageUrl(const QString &text) {
  const QUrl url(text.trimmed(), QUrl::StrictMode);
  if (!url.isValid() || url.isRelative() || url.host().isEmpty()) return std::nullopt;
  const QString scheme = url.scheme().toLower();
  if (scheme != QLatin1String("http") && scheme != QLatin1String("https")) return std::nullopt;
  return url;
}

void TAboutFrm::OKClick(QObject *) { close(); }

void TAboutFrm::WebClick(QObject *) {
  const std::optional<QUrl> url = WebPageUrl(webPage_);
  if (!url) {
    // Both texts go in with one arg call, so a "%2" inside the address stays as it is instead of
    // being replaced by the key.
    widgets::ShowMessage(this,
                         QStringLiteral("The web page address \"%1\" (key \"%2\" of the settings "
                                        "file) is not an http or https address; it is not opened.")
                             .arg(webPage_, QString::fromLatin1(kWebPageKey)),
                         widgets::MessageKind::Error);
    return;
  }
  // When no browser takes the address, say so and show it, so that it can be
  // copied from the message (its text can be selected).
  if (OpenUrl && !OpenUrl(*url)) {
    widgets::ShowMessage(this,
                         QStringLiteral("No web browser could open the web page.\n\n"
                                        "Its address, to copy into a browser: %1")
                             .arg(url->toString()),
                         widgets::MessageKind::Information);
  }
}

// A pressed widget keeps receiving the mouse until the release, so the position is tested:
// pressing on the link and letting go elsewhere opens nothing. Returning true ends the handling of
// a click; other events go on to QDialog.
bool TAboutFrm::eventFilter(QObject *watched, QEvent *event) {
  if (watched == Web && event->type() == QEvent::MouseButtonRelease) {
    auto *mouse = static_cast<QMouseEvent *>(event);
    if (mouse->button() == Qt::LeftButton && Web->rect().contains(mouse->position().toPoint())) {
      WebClick(Web);
      return true;
    }
  }
  return QDialog::eventFilter(watched, event);
}

// A stylised bridge: a USB plug on the left, a 9-pin serial connector on
// the right, bytes travelling between them over a blue gradient.
QPixmap TAboutFrm::Picture(int width, int height) {
  // All coordinates below belong to a 145 by 160 space that p.scale maps to the requested size.
  // The axes scale separately, so 290 by 160 stretches the drawing sideways.
  constexpr qreal kW = 145, kH = 160;
  // A QPixmap needs the GUI application object to exist, so Picture must not be called before it.
  QPixmap pixmap(width, height);
  pixmap.fill(Qt::white);
  QPainter p(&pixmap);
  p.setRenderHint(QPainter::Antialiasing);
  p.scale(width / kW, height / kH);

  QLinearGradient sky(0, 0, 0, kH);
  sky.setColorAt(0, QColor(0x1d, 0x4e, 0x89));
  sky.setColorAt(1, QColor(0x5f, 0xa8, 0xd3));
  p.fillRect(QRectF(0, 0, kW, kH), sky);

  // The bridge's body.
  p.setPen(QPen(QColor(0x20, 0x20, 0x20), 1.5));
  p.setBrush(QColor(0xee, 0xee, 0xee));
  p.drawRoundedRect(QRectF(38, 58, 69, 44), 6, 6);

  // USB plug (left) with its trident.
  p.setBrush(QColor(0xb0, 0xb0, 0xb0));
  // The plug ends at x = 38, where the body begins, and the serial shell starts at 107, the body's
  // right edge (38 + 69). Moving one part means moving its neighbours.
  p.drawRect(QRectF(12, 70, 26, 20));
  p.setPen(QPen(QColor(0x1d, 0x4e, 0x89), 2));
  p.drawLine(QPointF(50, 80), QPointF(70, 80));
  p.drawLine(QPointF(58, 80), QPointF(64, 72));
  p.drawLine(QPointF(58, 80), QPointF(64, 88));
  p.setBrush(QColor(0x1d, 0x4e, 0x89));
  p.drawEllipse(QPointF(48, 80), 2.5, 2.5);
  p.drawRect(QRectF(63, 70, 4, 4));
  p.drawEllipse(QPointF(65, 89), 2, 2);

  // Serial connector (right): a trapezoid with 5 + 4 pins.
  p.setPen(QPen(QColor(0x20, 0x20, 0x20), 1.5));
  p.setBrush(QColor(0x9a, 0xa5, 0xb1));
  QPainterPath shell;
  shell.moveTo(107, 66);
  shell.lineTo(135, 69);
  shell.lineTo(133, 91);
  shell.lineTo(107, 94);
  shell.closeSubpath();
  p.drawPath(shell);
  p.setBrush(QColor(0xf5, 0xd0, 0x40));
  p.setPen(Qt::NoPen);
  for (int i = 0; i < 5; ++i) p.drawEllipse(QPointF(111 + i * 5, 75), 1.6, 1.6);
  // The upper pins sit at x = 111, 116 and so on to 131; these start 2.5 further right, which puts
  // each one midway between two upper pins.
  for (int i = 0; i < 4; ++i) p.drawEllipse(QPointF(113.5 + i * 5, 85), 1.6, 1.6);

  // Bytes on the way, above and below the bridge.
  QFont mono = widgets::FixedFont(11);
  mono.setBold(true);
  p.setFont(mono);
  p.setPen(QColor(0xff, 0xff, 0xff));
  p.drawText(QRectF(0, 18, kW, 16), Qt::AlignCenter, QStringLiteral("55 AA 0D 0A"));
  p.setPen(QColor(0x9f, 0xf0, 0x9f));
  p.drawText(QRectF(0, 122, kW, 16), Qt::AlignCenter, QStringLiteral("USB \u2194 RS232"));
  p.setPen(QPen(QColor(0xff, 0xff, 0xff), 1.5));
  // The upper arrow has its head at x = 117 and points to the serial side; the lower one has it at
  // x = 28 and points to the USB side.
  p.drawLine(QPointF(28, 44), QPointF(117, 44));
  p.drawLine(QPointF(117, 44), QPointF(111, 40));
  p.drawLine(QPointF(117, 44), QPointF(111, 48));
  p.drawLine(QPointF(28, 114), QPointF(117, 114));
  p.drawLine(QPointF(28, 114), QPointF(34, 110));
  p.drawLine(QPointF(28, 114), QPointF(34, 118));
  return pixmap;
}
