#pragma once
// A flat check box whose click handler runs on every change of its checked
// state, whether the user clicks it or the program sets it, and never when
// the state is set to the value it already has.
#include <QCheckBox>

#include <functional>

class TdxfCheckBox : public QCheckBox {
  Q_OBJECT
 public:
  explicit TdxfCheckBox(QWidget *parent = nullptr);
  explicit TdxfCheckBox(const QString &text, QWidget *parent = nullptr);

  bool Checked() const { return isChecked(); }
  void SetChecked(bool checked) { setChecked(checked); }

  // Called with this box as sender after each change of the checked state.
  std::function<void(QObject *sender)> OnClick;
};
