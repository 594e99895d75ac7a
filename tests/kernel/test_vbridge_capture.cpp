// halvoric-vbridge --capture: what the host sends through the kernel (an
// output report, a feature report taken and one refused) and what the
// bridge gives back (an input report) are in the capture, after the
// bridge's made-up enumeration, as the capture reader reads them.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/hidraw.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "engine/capture.h"
#include "kernel/kernel_support.h"
#include "sim/bridge_model.h"
#include "support/testdata.h"

using namespace std::chrono_literals;

namespace {

// Runs the real program as a child with its standard output on a pipe, drives its hidraw node, and
// reads the capture only after SIGTERM has ended the program.
TEST(VBridgeCapture, RecordsWhatTheHostSendsAndTheBridgeGivesBack) {
  std::string why;
  if (!kerneltest::UhidAvailable(&why)) GTEST_SKIP() << "no uhid here: " << why;
  testsupport::TempDir dir;
  const std::string path = (dir.path() / "vbridge.pcapng").string();
  const std::string exe = HALVORIC_VBRIDGE_EXE;
  int pipefd[2];
  ASSERT_EQ(pipe2(pipefd, O_CLOEXEC), 0);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The copy at descriptor 1 loses the close-on-exec flag, so the program keeps it while both
    // original pipe ends close at exec.
    dup2(pipefd[1], 1);
    execl(exe.c_str(), exe.c_str(), "--capture", path.c_str(), static_cast<char *>(nullptr));
    // Reached only when execl failed; _exit keeps the forked copy from running the test program's
    // exit handlers.
    _exit(127);
  }
  ::close(pipefd[1]);
  std::string text;
  // An empty read ends the wait, so a program that died early fails the check below instead of
  // hanging the test.
  while (text.find("Ctrl-C") == std::string::npos) {
    const std::string more = kerneltest::ReadPc(pipefd[0], 1, 10s);
    if (more.empty()) break;
    text += more;
  }
  const size_t at = text.find("PC end of the serial line: ");
  ASSERT_NE(at, std::string::npos) << text;
  // 27 is the length of the searched text including its last space; the path runs from there to
  // the end of the line.
  const std::string pcEnd = text.substr(at + 27, text.find('\n', at) - at - 27);
  const kerneltest::HidrawNode node = kerneltest::WaitForHidraw(sim::kProduct, 5s);
  ASSERT_FALSE(node.devNode.empty());

  const int fd = ::open(node.devNode.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  uint8_t feature[9] = {0, 2, 0, 0, 0, 0, 0, 0, 0};  // speed 9600, the PC end's
  EXPECT_GE(::ioctl(fd, HIDIOCSFEATURE(sizeof feature), feature), 0);
  uint8_t refused[9] = {0, 7, 0, 0, 0, 0, 0, 0, 0};  // no such command
  EXPECT_LT(::ioctl(fd, HIDIOCSFEATURE(sizeof refused), refused), 0);
  // Report ID 0, then the 8-byte report: count 2, the two characters, padding.
  const uint8_t output[9] = {0, 2, 'h', 'i', 0, 0, 0, 0, 0};
  EXPECT_EQ(::write(fd, output, sizeof output), static_cast<ssize_t>(sizeof output));
  // A byte on the bridge's serial line comes back as an input report.
  const int pc = kerneltest::OpenPcEnd(pcEnd);
  ASSERT_GE(pc, 0);
  EXPECT_EQ(kerneltest::ReadPc(pc, 2, 5s), "hi");
  EXPECT_EQ(::write(pc, "k", 1), 1);
  uint8_t input[64] = {};
  // The node was opened in blocking mode, so this waits for the input report.
  EXPECT_GT(::read(fd, input, sizeof input), 0);
  ::close(pc);
  ::close(fd);
  kill(pid, SIGTERM);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  ::close(pipefd[0]);

  std::ifstream in(path, std::ios::binary);
  const capture::Bytes bytes((std::istreambuf_iterator<char>(in)),
                             std::istreambuf_iterator<char>());
  const capture::File file = capture::ReadFile(bytes);
  ASSERT_EQ(file.error, "");
  EXPECT_NE(file.userAppl.find("halvoric-vbridge"), std::string::npos);
  ASSERT_EQ(file.interfaces.size(), 1u);
  EXPECT_EQ(file.interfaces[0].linkType, capture::kLinkUsbLinuxMmapped);
  // 13 packets at least: the six that the loop below skips and seven for the four exchanges above.
  ASSERT_GE(file.packets.size(), 6u + 2 + 2 + 2 + 1);
  bool sawOutput = false, sawInput = false;
  std::vector<int32_t> featureStatus;
  for (size_t k = 6; k < file.packets.size(); ++k) {
    std::span<const uint8_t> data;
    const auto h = capture::DecodeUsbmon(file.packets[k].data, &data);
    ASSERT_TRUE(h);
    if (h->transfer == capture::Transfer::Interrupt && h->type == capture::UrbType::Submit) {
      // The captured data lacks the leading report ID, so the count is byte 0 and the length 8,
      // not 9.
      sawOutput = sawOutput || (data.size() == 8 && data[0] == 2 && data[1] == 'h');
    }
    // Input data travels with the completion; endpoint 0x81 tells it from the completion of the
    // output report.
    if (h->transfer == capture::Transfer::Interrupt && h->type == capture::UrbType::Complete &&
        h->endpoint == 0x81) {
      sawInput = sawInput || (data.size() == 8 && data[0] == 1 && data[1] == 'k');
    }
    if (h->transfer == capture::Transfer::Control && h->type == capture::UrbType::Complete)
      featureStatus.push_back(h->status);
  }
  EXPECT_TRUE(sawOutput);
  EXPECT_TRUE(sawInput);
  // The order matters: the accepted feature report completes with 0, then the refused one as a
  // stall.
  EXPECT_EQ(featureStatus, (std::vector<int32_t>{0, -EPIPE}));
  ASSERT_EQ(file.statistics.size(), 1u);
}

}  // namespace
