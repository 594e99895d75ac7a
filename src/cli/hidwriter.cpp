/*
 * Passes output reports to a device through a bounded queue that one writer thread empties in
 * order. WriteReport() therefore returns without waiting for the device. mu_ guards the queue and
 * the flags but is released during the device write, and cv_ announces both new work and a
 * finished write.
 */
#include "cli/hidwriter.h"

#include <chrono>

namespace cli {

QueuedHidEndpoint::QueuedHidEndpoint(HidDevicePtr device)
    : device_(std::move(device)), thread_([this] { Run(); }) {}

QueuedHidEndpoint::~QueuedHidEndpoint() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
    queue_.clear();
  }
  cv_.notify_all();
  thread_.join();
}

void QueuedHidEndpoint::FlushInput() { device_->FlushQueue(); }

bool QueuedHidEndpoint::WriteReport(std::span<const uint8_t> report) {
  std::lock_guard lock(mu_);
  if (queue_.size() >= kMaxQueued) return false;
  queue_.emplace_back(report.begin(), report.end());
  cv_.notify_all();
  return true;
}

void QueuedHidEndpoint::Discard() {
  std::lock_guard lock(mu_);
  queue_.clear();
}

void QueuedHidEndpoint::WaitIdle() {
  std::unique_lock lock(mu_);
  cv_.wait_for(lock, std::chrono::seconds(1), [this] { return queue_.empty() && !writing_; });
}

size_t QueuedHidEndpoint::Pending() {
  std::lock_guard lock(mu_);
  return queue_.size() + (writing_ ? 1 : 0);
}

void QueuedHidEndpoint::Run() {
  std::unique_lock lock(mu_);
  for (;;) {
    cv_.wait(lock, [this] { return stop_ || !queue_.empty(); });
    if (stop_) return;
    std::vector<uint8_t> report = std::move(queue_.front());
    queue_.pop_front();
    // Set before the lock is released: the queue may be empty while this report is still going
    // out, and WaitIdle() and Pending() must count it.
    writing_ = true;
    lock.unlock();
    const bool ok = device_->WriteReport(report.data(), report.size(), kWriteWait);
    lock.lock();
    writing_ = false;
    lastFailed_ = !ok;
    cv_.notify_all();
  }
}

}  // namespace cli
