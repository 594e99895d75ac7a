#pragma once
// The read thread's report source for a HID device object: N and L from the
// device, ReadBulk as the read, and N again once a device that could not be
// opened at the start can be. The source holds the device, so the
// device lives at least as long as the thread that reads it.
#include "engine/hidreadthread.h"
#include "hid/jvhid.h"

namespace transfer {

ReportSource DeviceReportSource(const HidDevicePtr &device);

}  // namespace transfer
