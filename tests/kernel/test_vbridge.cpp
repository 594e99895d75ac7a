// halvoric-vbridge through the kernel's own interfaces (raw hidraw ioctls and
// reads, no HID layer of ours): identity, descriptor, the three report kinds,
// the serial line, unplug and the program's signals.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/hidraw.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "kernel/kernel_support.h"
#include "sim/uhid/vbridge.h"
#include "support/pty_pair.h"

using namespace std::chrono_literals;

namespace {

using kerneltest::OpenPcEnd;
using kerneltest::ReadPc;

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd &) = delete;
  Fd &operator=(const Fd &) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

using VBridgeKernel = kerneltest::BridgeTest;

TEST_F(VBridgeKernel, KernelSeesTheModelsIdentityAndDescriptor) {
  EXPECT_EQ(node_.bus, unsigned(BUS_USB));
  EXPECT_EQ(node_.vendor, sim::kVendorId);
  EXPECT_EQ(node_.product, sim::kProductId);
  EXPECT_EQ(node_.uniq, sim::kSerialNumber);

  std::ifstream in("/sys/class/hidraw/" + node_.sysName + "/device/report_descriptor",
                   std::ios::binary);
  std::vector<uint8_t> sysfs((std::istreambuf_iterator<char>(in)),
                             std::istreambuf_iterator<char>());
  auto model = sim::ReportDescriptor();
  EXPECT_EQ(sysfs, std::vector<uint8_t>(model.begin(), model.end()));

  Fd fd(::open(node_.devNode.c_str(), O_RDWR | O_CLOEXEC));
  ASSERT_GE(fd.get(), 0) << std::strerror(errno);
  hidraw_devinfo info{};
  ASSERT_EQ(ioctl(fd.get(), HIDIOCGRAWINFO, &info), 0);
  EXPECT_EQ(info.bustype, BUS_USB);
  EXPECT_EQ(static_cast<uint16_t>(info.vendor), sim::kVendorId);
}

TEST_F(VBridgeKernel, OutputReportsReachTheSerialLineAndSerialBytesComeBackAsInputReports) {
  Fd pc(OpenPcEnd(bridge_->PcPortPath()));
  ASSERT_GE(pc.get(), 0) << bridge_->PcPortPath() << ": " << std::strerror(errno);
  Fd hid(::open(node_.devNode.c_str(), O_RDWR | O_CLOEXEC));
  ASSERT_GE(hid.get(), 0);

  std::string sent;
  for (int i = 0; i < 140; ++i) sent.push_back(static_cast<char>((i * 53 + 7) & 0xFF));

  // USB -> serial: hidraw takes the report ID byte first (0: unnumbered).
  // 20 reports back to back: far more than the model takes at once, so they
  // wait in the output queue and must all leave in order. (20 fit in uhid's
  // 32-event queue even if the event thread does not run meanwhile.)
  for (size_t i = 0; i < sent.size(); i += 7) {
    uint8_t out[9] = {0, 7};
    std::memcpy(out + 2, sent.data() + i, 7);
    ASSERT_EQ(::write(hid.get(), out, sizeof out), 9);
  }
  EXPECT_EQ(ReadPc(pc.get(), sent.size(), 10s), sent);
  EXPECT_EQ(bridge_->Device().Counts().outputs, 20u);

  // Serial -> USB: the bytes come back as raw 8-byte reports (count, data).
  ASSERT_EQ(::write(pc.get(), sent.data(), sent.size()), ssize_t(sent.size()));
  std::string got;
  while (got.size() < sent.size()) {
    pollfd p{hid.get(), POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 5000), 1) << "after " << got.size() << " bytes";
    uint8_t r[64];
    ASSERT_EQ(::read(hid.get(), r, sizeof r), 8);
    ASSERT_GE(r[0], 1);
    ASSERT_LE(r[0], 7);
    got.append(reinterpret_cast<char *>(r + 1), r[0]);
  }
  EXPECT_EQ(got, sent);
}

// uhid has no back-pressure: the host's write() returns at once and the
// kernel keeps at most 32 events for the device, dropping the rest (it logs
// "Output queue is full"). What a 100-report burst keeps is measured here;
// what arrives is in order.
TEST_F(VBridgeKernel, AnOutputBurstBeyondUhidsQueueIsMeasured) {
  Fd pc(OpenPcEnd(bridge_->PcPortPath()));
  ASSERT_GE(pc.get(), 0);
  Fd hid(::open(node_.devNode.c_str(), O_RDWR | O_CLOEXEC));
  ASSERT_GE(hid.get(), 0);
  for (int i = 0; i < 100; ++i) {
    uint8_t out[9] = {0, 1, static_cast<uint8_t>(i)};
    ASSERT_EQ(::write(hid.get(), out, sizeof out), 9);
  }
  std::string got = ReadPc(pc.get(), 100, 3s);
  std::printf("[   INFO   ] uhid passed on %llu of 100 back-to-back output reports\n",
              static_cast<unsigned long long>(bridge_->Device().Counts().outputs));
  EXPECT_FALSE(got.empty());
  for (size_t i = 1; i < got.size(); ++i) EXPECT_LT(uint8_t(got[i - 1]), uint8_t(got[i]));
}

TEST_F(VBridgeKernel, FeatureReportsConfigureTheModelAndRefusalsFailTheIoctl) {
  Fd hid(::open(node_.devNode.c_str(), O_RDWR | O_CLOEXEC));
  ASSERT_GE(hid.get(), 0);
  uint8_t cmd[9] = {0, sim::kCmdBufferLimit, 0x28, 0, 0, 0, 0, 0, 0};
  cmd[2] = 77;
  EXPECT_EQ(ioctl(hid.get(), HIDIOCSFEATURE(9), cmd), 9) << std::strerror(errno);
  EXPECT_EQ(bridge_->Model().BufferLimit(), 77);
  uint8_t flow[9] = {0, sim::kCmdFlowOn};
  EXPECT_EQ(ioctl(hid.get(), HIDIOCSFEATURE(9), flow), 9);
  EXPECT_TRUE(bridge_->Model().HardwareFlow());

  // An unknown command and a refusing bridge stall the request.
  uint8_t unknown[9] = {0, 7};
  EXPECT_LT(ioctl(hid.get(), HIDIOCSFEATURE(9), unknown), 0);
  bridge_->Model().SetRefuseFeatureReports(true);
  cmd[2] = 5;
  EXPECT_LT(ioctl(hid.get(), HIDIOCSFEATURE(9), cmd), 0);
  EXPECT_EQ(bridge_->Model().BufferLimit(), 77);
  EXPECT_EQ(bridge_->Statistics().featuresRefused, 2u);

  // The bridge answers no get-feature request.
  uint8_t get[9] = {0};
  EXPECT_LT(ioctl(hid.get(), HIDIOCGFEATURE(9), get), 0);
  EXPECT_GE(bridge_->Device().Counts().getReports, 1u);
}

TEST_F(VBridgeKernel, UnplugRemovesTheNodeAndPlugInBringsAFreshBridge) {
  bridge_->Model().SetRefuseFeatureReports(false);
  Fd hid(::open(node_.devNode.c_str(), O_RDWR | O_CLOEXEC));
  ASSERT_GE(hid.get(), 0);
  std::string why;
  ASSERT_TRUE(bridge_->Unplug(&why)) << why;
  ASSERT_TRUE(kerneltest::WaitForHidrawGone(sim::kProduct, 5s));
  // The open handle now fails instead of blocking.
  uint8_t r[64];
  pollfd p{hid.get(), POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 2000), 1);
  EXPECT_LT(::read(hid.get(), r, sizeof r), 0);
  const uint8_t out[9] = {0, 1, 'x'};
  EXPECT_LT(::write(hid.get(), out, sizeof out), 0);

  ASSERT_TRUE(bridge_->PlugIn(&why)) << why;
  node_ = kerneltest::WaitForHidraw(sim::kProduct, 5s);
  ASSERT_FALSE(node_.devNode.empty());
  EXPECT_TRUE(bridge_->Model().Powered());
  EXPECT_EQ(bridge_->Model().BufferLimit(), sim::kPowerUpBufferLimit);
}

// Like a USB host, the kernel takes input reports only while the device is
// open; bytes that arrive before are held by the bridge (up to its buffer
// limit) and come once a handle is open.
TEST_F(VBridgeKernel, SerialBytesWaitInTheBridgeUntilTheHostOpensTheDevice) {
  Fd pc(OpenPcEnd(bridge_->PcPortPath()));
  ASSERT_GE(pc.get(), 0);
  ASSERT_EQ(::write(pc.get(), "early", 5), 5);
  ASSERT_TRUE(
      kerneltest::WaitUntil([&] { return bridge_->Model().ReceiveBufferBytes() == 5; }, 3s));
  EXPECT_EQ(bridge_->Statistics().inputsSent, 0u);

  Fd hid(::open(node_.devNode.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_GE(hid.get(), 0);
  std::string got;
  while (got.size() < 5) {
    pollfd p{hid.get(), POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 3000), 1) << "after " << got.size() << " bytes";
    uint8_t r[64];
    ASSERT_EQ(::read(hid.get(), r, sizeof r), 8);
    got.append(reinterpret_cast<char *>(r + 1), r[0]);
  }
  EXPECT_EQ(got, "early");
}

// --uart: the bridge's serial end is a tty it is given (here the slave of a
// pty pair the test holds; its master plays the far end of the cable).
TEST(VBridgeUart, AGivenTtyCarriesTheSerialLine) {
  std::string why;
  if (!kerneltest::UhidAvailable(&why)) {
    GTEST_SKIP() << "no uhid here: " << why;
  }
  testsupport::PtyPair cable;
  sim::uhid::VirtualBridgeOptions options;
  options.uartPath = cable.slavePath();
  auto bridge = sim::uhid::VirtualBridgeDevice::Create(options, &why);
  ASSERT_TRUE(bridge) << why;
  EXPECT_TRUE(bridge->PcPortPath().empty());
  auto node = kerneltest::WaitForHidraw(sim::kProduct, 5s);
  ASSERT_FALSE(node.devNode.empty());
  Fd hid(::open(node.devNode.c_str(), O_RDWR | O_CLOEXEC));
  ASSERT_GE(hid.get(), 0);

  const uint8_t out[9] = {0, 4, 'u', 'a', 'r', 't'};
  ASSERT_EQ(::write(hid.get(), out, sizeof out), 9);
  EXPECT_EQ(cable.readMaster(4, 3s), "uart");

  cable.writeMaster("back");
  std::string got;
  while (got.size() < 4) {
    pollfd p{hid.get(), POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 3000), 1) << "after " << got.size() << " bytes";
    uint8_t r[64];
    ASSERT_EQ(::read(hid.get(), r, sizeof r), 8);
    got.append(reinterpret_cast<char *>(r + 1), r[0]);
  }
  EXPECT_EQ(got, "back");
  bridge.reset();
  EXPECT_TRUE(kerneltest::WaitForHidrawGone(sim::kProduct, 5s));
}

// The program itself: prints the PC end, follows SIGUSR1/SIGUSR2, ends on SIGTERM.
TEST(VBridgeProgram, RunsUntilTerminatedAndFollowsThePlugSignals) {
  std::string why;
  if (!kerneltest::UhidAvailable(&why)) {
    GTEST_SKIP() << "no uhid here: " << why;
  }
  const std::string exe = HALVORIC_VBRIDGE_EXE;
  int pipefd[2];
  ASSERT_EQ(pipe2(pipefd, O_CLOEXEC), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    dup2(pipefd[1], 1);
    execl(exe.c_str(), exe.c_str(), static_cast<char *>(nullptr));
    _exit(127);
  }
  ::close(pipefd[1]);
  Fd out(pipefd[0]);
  std::string text = ReadPc(out.get(), 1, 10s);
  while (text.find("Ctrl-C") == std::string::npos) {
    std::string more = ReadPc(out.get(), 1, 10s);
    if (more.empty()) break;
    text += more;
  }
  EXPECT_NE(text.find("PC end of the serial line: /dev/pts/"), std::string::npos) << text;
  EXPECT_FALSE(kerneltest::WaitForHidraw(sim::kProduct, 5s).devNode.empty());
  kill(pid, SIGUSR1);
  EXPECT_TRUE(kerneltest::WaitForHidrawGone(sim::kProduct, 5s));
  kill(pid, SIGUSR2);
  EXPECT_FALSE(kerneltest::WaitForHidraw(sim::kProduct, 5s).devNode.empty());
  kill(pid, SIGTERM);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_TRUE(kerneltest::WaitForHidrawGone(sim::kProduct, 5s));
}

}  // namespace
