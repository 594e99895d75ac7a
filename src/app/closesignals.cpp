#include "app/closesignals.h"

#include <QSocketNotifier>
#include <QWidget>

#include <cstdlib>
#include <string>
#include <utility>

#include "app/closesignals_platform.h"

namespace app {

CloseOnSignals::CloseOnSignals(QWidget &window, std::function<void()> onRequest,
                               std::function<void(int signal)> onRepeat)
    : window_(window),
      onRequest_(std::move(onRequest)),
      onRepeat_(std::move(onRepeat)),
      requests_(std::make_unique<platform::SignalRequests>()) {
  if (!requests_->Active()) return;
  notifier_ = std::make_unique<QSocketNotifier>(requests_->Descriptor(), QSocketNotifier::Read);
  connect(notifier_.get(), &QSocketNotifier::activated, this, [this] { Drain(); });
}

CloseOnSignals::~CloseOnSignals() {
  notifier_.reset();  // before its descriptor closes
  requests_.reset();
}

bool CloseOnSignals::active() const { return requests_->Active(); }

void CloseOnSignals::Drain() {
  // One byte per request: the signal's number.
  for (const char byte : requests_->Take()) {
    if (requested_) {
      // The first request has not ended the tool (its close was refused or
      // is still going on): this one ends it at once.
      const int signal = static_cast<unsigned char>(byte);
      if (onRepeat_) {
        onRepeat_(signal);
      } else {
        std::_Exit(128 + signal);
      }
      continue;
    }
    requested_ = true;
    if (onRequest_) {
      onRequest_();
    } else {
      window_.close();
    }
  }
}

}  // namespace app
