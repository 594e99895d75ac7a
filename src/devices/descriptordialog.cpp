/*
 * Shows a device's report descriptor as read-only text that can be copied. The constructor builds
 * the text once through the static DescriptorText, which needs no dialog and so can be used alone.
 * The dialog keeps no reference to the device, so it does not follow later changes.
 */
#include "devices/descriptordialog.h"

#include <QApplication>
#include <QClipboard>
#include <QDialogButtonBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include <string>

#include "hid/descriptor_text.h"
#include "hid/jvhid.h"
#include "widgets/fixedfont.h"

QString TDescriptorDialog::DescriptorText(const TJvHidDevice &device) {
  std::string text = "Bridge " + device.DevicePath() + " (\"" + device.ProductName() +
                     "\", serial " + device.SerialNumber() + ")\n";
  const std::vector<uint8_t> &bytes = device.ReportDescriptor();
  // An empty descriptor stands for a failed read, so the reason takes the place of the decoded
  // items while the line naming the device stays.
  if (bytes.empty()) {
    text += "The report descriptor could not be read: " + device.ReportDescriptorError() + "\n";
  } else {
    text += hid::DescribeReportDescriptor(bytes);
  }
  return QString::fromStdString(text);
}

TDescriptorDialog::TDescriptorDialog(const TJvHidDevice &device, QWidget *parent)
    : QDialog(parent), text_(new QPlainTextEdit(this)) {
  setObjectName(QStringLiteral("DescriptorDialog"));
  setWindowTitle(QStringLiteral("Report descriptor of the bridge"));
  text_->setObjectName(QStringLiteral("DescriptorText"));
  text_->setReadOnly(true);
  // Long lines scroll sideways instead of wrapping, which keeps the columns aligned in the fixed
  // font.
  text_->setLineWrapMode(QPlainTextEdit::NoWrap);
  text_->setFont(widgets::FixedFont(12));
  text_->setAccessibleName(QStringLiteral("Report descriptor"));
  text_->setPlainText(DescriptorText(device));
  auto *buttons = new QDialogButtonBox(QDialogButtonBox::Close, this);
  // The action role leaves the dialog open after a click. The whole text is copied, whatever is
  // selected.
  QPushButton *copy = buttons->addButton(QStringLiteral("&Copy"), QDialogButtonBox::ActionRole);
  connect(copy, &QPushButton::clicked, this,
          [this] { QApplication::clipboard()->setText(text_->toPlainText()); });
  // Close has the reject role in Qt, so its click arrives as rejected.
  connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
  auto *layout = new QVBoxLayout(this);
  layout->addWidget(text_, 1);
  layout->addWidget(buttons);
  resize(720, 520);
}
