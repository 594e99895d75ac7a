#include "widgets/pagecontrol.h"

#include <QStackedWidget>
#include <QTabBar>

namespace widgets {

PageControl::PageControl(QWidget *parent) : QTabWidget(parent) {
  // Picking a tab, also the one that was current before "no page", makes a
  // page active again.
  connect(tabBar(), &QTabBar::tabBarClicked, this, [this](int index) {
    if (index >= 0) SetNone(false);
  });
  connect(this, &QTabWidget::currentChanged, this, [this](int) { SetNone(false); });
}

int PageControl::ActivePageIndex() const { return none_ ? -1 : currentIndex(); }

QWidget *PageControl::ActivePage() const { return none_ ? nullptr : currentWidget(); }

void PageControl::SetActivePageIndex(int index) {
  if (index >= 0 && index < count()) {
    setCurrentIndex(index);
    SetNone(false);
  } else {
    SetNone(true);
  }
}

void PageControl::SetNone(bool none) {
  if (none_ == none) return;
  none_ = none;
  if (auto *stack = findChild<QStackedWidget *>(QString(), Qt::FindDirectChildrenOnly)) {
    stack->setVisible(!none);
  }
}

}  // namespace widgets
