/*
 * Scans sysfs for hidraw nodes and builds the waits on that scan: both waits by name go through
 * WaitUntil, which calls ListHidraw afresh on each turn. PlugInBridge chains the uhid check, the
 * bridge's creation and the wait for its node, and RemoveBridge later uses the node it filled in.
 * The pty helpers fit together too: OpenPcEnd returns a non-blocking descriptor, and ReadPc does
 * its waiting in poll. Nothing is remembered between calls.
 */
#include "kernel/kernel_support.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

namespace kerneltest {

namespace fs = std::filesystem;

std::vector<HidrawNode> ListHidraw() {
  std::vector<HidrawNode> out;
  std::error_code ec;
  // With ec given, a missing directory yields an empty list instead of an exception.
  for (const auto &entry : fs::directory_iterator("/sys/class/hidraw", ec)) {
    HidrawNode node;
    node.sysName = entry.path().filename().string();
    node.devNode = "/dev/" + node.sysName;
    std::ifstream uevent(entry.path() / "device" / "uevent");
    std::string line;
    while (std::getline(uevent, line)) {
      if (line.rfind("HID_ID=", 0) == 0) {
        // Skips the 7 characters of "HID_ID=" and reads hex: 0003:00001209:00000B72 gives bus 3,
        // vendor 0x1209, product 0x0B72.
        std::sscanf(line.c_str() + 7, "%x:%x:%x", &node.bus, &node.vendor, &node.product);
      } else if (line.rfind("HID_NAME=", 0) == 0) {
        node.name = line.substr(9);
      } else if (line.rfind("HID_UNIQ=", 0) == 0) {
        node.uniq = line.substr(9);
      }
    }
    // A node whose uevent cannot be read is still listed, with an empty name and zero IDs.
    out.push_back(node);
  }
  return out;
}

bool WaitUntil(const std::function<bool()> &cond, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Tested before the clock, so cond runs at least once even with a zero timeout.
    if (cond()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

HidrawNode WaitForHidraw(const std::string &name, std::chrono::milliseconds timeout) {
  HidrawNode found;
  WaitUntil(
      [&] {
        for (const auto &n : ListHidraw()) {
          // The node file appears shortly after the sysfs entry (devtmpfs).
          if (n.name == name && access(n.devNode.c_str(), F_OK) == 0) {
            found = n;
            return true;
          }
        }
        return false;
      },
      timeout);
  return found;
}

bool WaitForHidrawGone(const std::string &name, std::chrono::milliseconds timeout) {
  return WaitUntil(
      [&] {
        for (const auto &n : ListHidraw())
          if (n.name == name) return false;
        return true;
      },
      timeout);
}

bool UhidAvailable(std::string *why) {
  int fd = ::open("/dev/uhid", O_RDWR | O_CLOEXEC);
  if (fd < 0) {
    if (why) *why = std::string("/dev/uhid: ") + std::strerror(errno);
    return false;
  }
  ::close(fd);
  return true;
}

int OpenPcEnd(const std::string &path, speed_t speed) {
  int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return -1;
  termios tio{};
  tcgetattr(fd, &tio);
  cfmakeraw(&tio);
  cfsetspeed(&tio, speed);
  tcsetattr(fd, TCSANOW, &tio);
  return fd;
}

std::string ReadPc(int fd, size_t want, std::chrono::milliseconds timeout) {
  std::string got;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (got.size() < want) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // The deadline covers the whole call, so bytes that trickle in do not extend it.
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char buf[512];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    // A read takes up to 512 bytes, so the result can be longer than want.
    if (n > 0) got.append(buf, static_cast<size_t>(n));
  }
  return got;
}

void PlugInBridge(std::unique_ptr<sim::uhid::VirtualBridgeDevice> &bridge, HidrawNode &node) {
  std::string why;
  // The skip returns from this function only; a derived SetUp must check BridgeReady itself.
  if (!UhidAvailable(&why)) GTEST_SKIP() << "no uhid here: " << why;
  bridge = sim::uhid::VirtualBridgeDevice::Create({}, &why);
  ASSERT_TRUE(bridge) << why;
  node = WaitForHidraw(sim::kProduct, std::chrono::seconds(5));
  ASSERT_FALSE(node.devNode.empty()) << "the bridge got no hidraw node";
}

void RemoveBridge(std::unique_ptr<sim::uhid::VirtualBridgeDevice> &bridge, const HidrawNode &node) {
  // Comes before the wait, as the node is expected to vanish only once the bridge is destroyed.
  bridge.reset();
  if (!node.devNode.empty()) {
    EXPECT_TRUE(WaitForHidrawGone(sim::kProduct, std::chrono::seconds(5)));
  }
}

}  // namespace kerneltest
