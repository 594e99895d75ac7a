#pragma once
// A page control that can have no active page: the tabs stay and the client
// area is empty. QTabWidget always has a current page while it has pages, so
// "no page" is kept here: the page area is hidden until the user (or the
// program) picks a page again; the tab bar still marks the last tab picked.
#include <QTabWidget>

namespace widgets {

class PageControl : public QTabWidget {
  Q_OBJECT
 public:
  explicit PageControl(QWidget *parent = nullptr);

  // Index of the active page, -1 when none is.
  int ActivePageIndex() const;
  // An index outside the pages leaves no page active.
  void SetActivePageIndex(int index);
  // The active page, nullptr when none is.
  QWidget *ActivePage() const;

 private:
  void SetNone(bool none);
  bool none_ = false;
};

}  // namespace widgets
