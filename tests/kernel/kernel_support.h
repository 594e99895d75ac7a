#pragma once
// Helpers for tests that run against the real kernel: finding the hidraw
// node of a uhid device through sysfs, waiting for conditions, and
// halvoric-vbridge's model plugged in behind /dev/uhid for a test.
#include <gtest/gtest.h>
#include <termios.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "sim/uhid/vbridge.h"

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

// Opens the PC end of the bridge's pty raw at the given speed; -1 on failure.
int OpenPcEnd(const std::string &path, speed_t speed = B9600);

// Reads from fd until `want` bytes arrived or `timeout` passed.
std::string ReadPc(int fd, size_t want, std::chrono::milliseconds timeout);

// For a fixture's SetUp: skips the test where /dev/uhid cannot be used,
// makes the bridge and waits for its hidraw node; a bridge that cannot be
// made or gets no node is a fatal failure (bridge or node stays empty).
void PlugInBridge(std::unique_ptr<sim::uhid::VirtualBridgeDevice> &bridge, HidrawNode &node);
// For its TearDown: removes the bridge and expects its node gone, when it
// got one.
void RemoveBridge(std::unique_ptr<sim::uhid::VirtualBridgeDevice> &bridge, const HidrawNode &node);

// A fixture with the bridge plugged in (PlugInBridge) and removed at the end.
class BridgeTest : public ::testing::Test {
 protected:
  void SetUp() override { PlugInBridge(bridge_, node_); }
  void TearDown() override { RemoveBridge(bridge_, node_); }
  // The bridge is there and has its node: what a derived SetUp checks
  // before it goes on.
  bool BridgeReady() const { return bridge_ && !node_.devNode.empty(); }

  std::unique_ptr<sim::uhid::VirtualBridgeDevice> bridge_;
  HidrawNode node_;  // as found at SetUp
};

}  // namespace kerneltest
