#pragma once
// Decides when a control "is entered": when it receives the focus from
// another control, as opposed to getting it back when its window is
// reactivated or a popup (a context menu) closes.
#include <QFocusEvent>

namespace widgets {

class EnterTracker {
 public:
  // Call from focusOutEvent.
  void FocusOut(const QFocusEvent &event) {
    const Qt::FocusReason reason = event.reason();
    returning_ = reason == Qt::ActiveWindowFocusReason || reason == Qt::PopupFocusReason;
  }
  // Call from focusInEvent; true when the control has been entered.
  bool FocusIn(const QFocusEvent &event) {
    const Qt::FocusReason reason = event.reason();
    const bool back =
        returning_ && (reason == Qt::ActiveWindowFocusReason || reason == Qt::PopupFocusReason);
    returning_ = false;
    return !back;
  }

 private:
  bool returning_ = false;
};

}  // namespace widgets
