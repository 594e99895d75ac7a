#pragma once
// The bridge's report descriptor for people: every item decoded, the report
// lengths and capabilities of each collection, and the raw bytes, as
// halvoric-cli describe prints them, under a line that names the device.
#include <QDialog>
#include <QString>

class QPlainTextEdit;
class TJvHidDevice;

class TDescriptorDialog : public QDialog {
  Q_OBJECT
 public:
  TDescriptorDialog(const TJvHidDevice &device, QWidget *parent);

  // The whole text shown: a line naming the device (path, product, serial
  // number), then the decoded descriptor, or why it could not be read.
  static QString DescriptorText(const TJvHidDevice &device);

  QPlainTextEdit *Text() const { return text_; }

 private:
  QPlainTextEdit *text_;
};
