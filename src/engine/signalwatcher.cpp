/*
 * Carries signal numbers from a descriptor to Qt receivers. The notifier and Caught both go
 * through Drain, so a number is taken once, whichever gets there first, and Caught may itself emit
 * Terminated.
 */
#include "engine/signalwatcher.h"

#include <QPointer>
#include <QSocketNotifier>

#include <string>

#include "engine/signalwatcher_platform.h"

namespace transfer {

SignalWatcher::SignalWatcher(QObject *parent)
    : QObject(parent), requests_(std::make_unique<platform::SignalRequests>()) {
  if (!requests_->Active()) return;
  notifier_ = std::make_unique<QSocketNotifier>(requests_->Descriptor(), QSocketNotifier::Read);
  connect(notifier_.get(), &QSocketNotifier::activated, this, [this] { Drain(); });
}

SignalWatcher::~SignalWatcher() {
  notifier_.reset();  // before its descriptor closes
  requests_.reset();
}

bool SignalWatcher::Active() const { return requests_->Active(); }

int SignalWatcher::Caught() {
  if (requests_->Active()) Drain();
  return caught_;
}

void SignalWatcher::Drain() {
  // One byte per signal: its number. A receiver may end the watcher.
  const QPointer<SignalWatcher> self(this);
  // The loop holds its own string, so the receiver that destroys the watcher does not pull the
  // bytes away.
  for (const char byte : requests_->Take()) {
    // Only the first number is kept, though each one is emitted.
    if (caught_ == 0) caught_ = static_cast<unsigned char>(byte);
    emit Terminated(static_cast<unsigned char>(byte));
    if (!self) return;
  }
}

}  // namespace transfer
