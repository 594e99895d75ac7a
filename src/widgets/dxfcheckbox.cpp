#include "widgets/dxfcheckbox.h"

TdxfCheckBox::TdxfCheckBox(QWidget *parent) : TdxfCheckBox(QString(), parent) {}

TdxfCheckBox::TdxfCheckBox(const QString &text, QWidget *parent) : QCheckBox(text, parent) {
  // toggled, not clicked: a change made by the program must run the handler
  // just as a click does, and setting the current value must not.
  connect(this, &QCheckBox::toggled, this, [this](bool) {
    if (OnClick) {
      OnClick(this);
    }
  });
}
