// The guest has what the other kernel tests need: /dev/uhid makes a HID
// device, the kernel gives it a hidraw node that reads and writes, and
// unplugging removes it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <thread>

#include "kernel/kernel_support.h"
#include "sim/uhid/uhid_device.h"

using namespace std::chrono_literals;

namespace {

// Vendor page 0xFF80, one collection, 8-byte input and output reports, no IDs.
const std::vector<uint8_t> kDescriptor = {0x06, 0x80, 0xFF, 0x09, 0x01, 0xA1, 0x01, 0x15, 0x00,
                                          0x26, 0xFF, 0x00, 0x75, 0x08, 0x95, 0x08, 0x09, 0x02,
                                          0x81, 0x02, 0x95, 0x08, 0x09, 0x03, 0x91, 0x02, 0xC0};

struct Recorder : sim::uhid::Handler {
  std::vector<std::vector<uint8_t>> outputs;
  void Output(const uint8_t *d, size_t n) override { outputs.emplace_back(d, d + n); }
  int SetFeature(uint8_t, const uint8_t *, size_t) override { return 0; }
};

TEST(KernelSmoke, UhidDeviceGetsAHidrawNodeThatCarriesReports) {
  std::string why;
  if (!kerneltest::UhidAvailable(&why)) {
    GTEST_SKIP() << "no uhid here: " << why;
  }

  sim::uhid::Identity id;
  id.name = "halvoric smoke";
  id.vendor = 0x1209;
  id.product = 0x0001;
  id.descriptor = kDescriptor;
  sim::uhid::Error err;
  auto dev = sim::uhid::UhidDevice::Create(id, &err);
  ASSERT_TRUE(dev) << err.message;

  auto node = kerneltest::WaitForHidraw(id.name, 5s);
  ASSERT_FALSE(node.devNode.empty()) << "no hidraw node appeared";
  EXPECT_EQ(node.vendor, 0x1209u);
  EXPECT_EQ(node.bus, unsigned(BUS_USB));

  int fd = ::open(node.devNode.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0) << node.devNode << ": " << std::strerror(errno);

  Recorder rec;
  // Opening the node reaches the device as UHID_OPEN.
  while (dev->Counts().opens == 0 && dev->Dispatch(rec, 2000) > 0) {
  }
  EXPECT_EQ(dev->Counts().opens, 1u);

  const uint8_t report[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  ASSERT_FALSE(dev->SendInput(report, sizeof report));
  pollfd pfd{fd, POLLIN, 0};
  ASSERT_EQ(::poll(&pfd, 1, 2000), 1);
  uint8_t buf[64];
  ASSERT_EQ(::read(fd, buf, sizeof buf), 8);
  EXPECT_EQ(0, std::memcmp(buf, report, 8));

  const uint8_t out[9] = {0, 9, 8, 7, 6, 5, 4, 3, 2};
  std::thread writer([&] { EXPECT_EQ(::write(fd, out, sizeof out), 9); });
  while (rec.outputs.empty() && dev->Dispatch(rec, 2000) > 0) {
  }
  writer.join();
  ASSERT_EQ(rec.outputs.size(), 1u);
  EXPECT_EQ(rec.outputs[0], std::vector<uint8_t>(out, out + 9));

  ::close(fd);
  ASSERT_FALSE(dev->Unplug());
  EXPECT_TRUE(kerneltest::WaitForHidrawGone(id.name, 5s));
}

}  // namespace

// hidraw keeps a fixed number of input reports per open handle and drops the
// newest when that queue is full: a burst of 100 with nobody reading leaves
// the first ones, in order, and loses the rest.
TEST(KernelSmoke, HidrawQueueKeepsTheOldestReportsOfABurst) {
  std::string why;
  if (!kerneltest::UhidAvailable(&why)) {
    GTEST_SKIP() << "no uhid here: " << why;
  }
  sim::uhid::Identity id;
  id.name = "halvoric burst";
  id.vendor = 0x1209;
  id.product = 0x0002;
  id.descriptor = kDescriptor;
  sim::uhid::Error err;
  auto dev = sim::uhid::UhidDevice::Create(id, &err);
  ASSERT_TRUE(dev) << err.message;
  auto node = kerneltest::WaitForHidraw(id.name, 5s);
  ASSERT_FALSE(node.devNode.empty());
  int fd = ::open(node.devNode.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(fd, 0);

  constexpr int kBurst = 100;
  for (int i = 0; i < kBurst; ++i) {
    uint8_t r[8] = {static_cast<uint8_t>(i), 0xB0};
    ASSERT_FALSE(dev->SendInput(r, sizeof r));
  }
  std::vector<int> got;
  uint8_t buf[64];
  while (::read(fd, buf, sizeof buf) == 8) got.push_back(buf[0]);
  ::close(fd);
  std::printf("[   INFO   ] hidraw kept %zu of a burst of %d input reports\n", got.size(), kBurst);
  ASSERT_FALSE(got.empty());
  EXPECT_LT(got.size(), size_t(kBurst));
  for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], int(i)) << "position " << i;
}
