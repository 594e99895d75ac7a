#include "app/closesignals.h"

#include <QWidget>

#include <cstdlib>
#include <utility>

namespace app {

CloseOnSignals::CloseOnSignals(QWidget &window, std::function<void()> onRequest,
                               std::function<void(int signal)> onRepeat)
    : window_(window), onRequest_(std::move(onRequest)), onRepeat_(std::move(onRepeat)) {
  connect(&watcher_, &transfer::SignalWatcher::Terminated, this,
          [this](int signal) { Request(signal); });
}

void CloseOnSignals::Request(int signal) {
  if (requested_) {
    // The first request has not ended the tool (its close was refused or is
    // still going on): this one ends it at once.
    if (onRepeat_) {
      onRepeat_(signal);
    } else {
      std::_Exit(128 + signal);
    }
    return;
  }
  requested_ = true;
  if (onRequest_) {
    onRequest_();
  } else {
    window_.close();
  }
}

}  // namespace app
