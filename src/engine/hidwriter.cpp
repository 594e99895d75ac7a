/*
 * Forwards each call to the device, which holds the queue itself.
 */
#include "engine/hidwriter.h"

#include <chrono>

#include "engine/endpoints.h"

namespace transfer {

// Does not wait for queued reports; call WaitIdle first if they must go out.
QueuedHidEndpoint::~QueuedHidEndpoint() { Discard(); }

void QueuedHidEndpoint::FlushInput() { device_->FlushQueue(); }

std::size_t QueuedHidEndpoint::EarlyDataBytes() { return EarlyDataBytesOf(*device_); }

bool QueuedHidEndpoint::WriteReport(std::span<const uint8_t> report) {
  return device_->QueueReport(report.data(), report.size());
}

void QueuedHidEndpoint::Discard() { device_->DiscardQueuedReports(); }

// Gives no result; Pending() tells whether reports remain.
void QueuedHidEndpoint::WaitIdle() { device_->WaitQueuedReports(std::chrono::seconds(1)); }

size_t QueuedHidEndpoint::Pending() { return device_->QueuedReports(); }

}  // namespace transfer
