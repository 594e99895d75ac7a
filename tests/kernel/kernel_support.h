#pragma once
// Helpers for tests that run against the real kernel: finding the hidraw
// node of a uhid device through sysfs, and waiting for conditions.
#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace kerneltest {

// A hidraw node and what sysfs says about its HID device.
struct HidrawNode {
  std::string devNode;  // /dev/hidrawN
  std::string sysName;  // hidrawN
  unsigned bus = 0;
  unsigned vendor = 0;
  unsigned product = 0;
  std::string name;  // HID_NAME
  std::string uniq;  // HID_UNIQ
};

// Every hidraw node the kernel has now.
std::vector<HidrawNode> ListHidraw();

// The node whose HID_NAME is name, once it exists (empty devNode when it did
// not appear within timeout).
HidrawNode WaitForHidraw(const std::string &name, std::chrono::milliseconds timeout);

// Waits until no hidraw node has HID_NAME name any more.
bool WaitForHidrawGone(const std::string &name, std::chrono::milliseconds timeout);

// Polls cond every few milliseconds until it holds or timeout passes.
bool WaitUntil(const std::function<bool()> &cond, std::chrono::milliseconds timeout);

// True when /dev/uhid can be opened for writing (a kernel with uhid, as root).
bool UhidAvailable(std::string *why);

}  // namespace kerneltest
