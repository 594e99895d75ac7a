// The hidraw backend: its plain helpers, and that it starts, lists and shuts
// down cleanly on a machine with or without hidraw devices.
#include <gtest/gtest.h>
#include <QSignalSpy>
#include <QTest>

#include <cerrno>
#include <filesystem>
#include <fstream>

#include "hid/hidraw/hidraw_backend.h"
#include "support/testdata.h"

namespace {

using namespace std::chrono_literals;

// Tests the hidraw backend from its small helpers up to the whole object. The helpers get plain
// strings and made-up times, so they need no device and no waiting. The sysfs tests build a small
// directory tree in a temporary directory and pass it as the root in place of /sys. The last tests
// run the backend itself, with a short rescan interval or with its default options on the real
// machine.
TEST(HidrawHelpers, NodeNameAndSysfsPath) {
  struct Case {
    const char *path;
    std::optional<std::string> node;
  };
  for (const Case &c : {Case{"/dev/hidraw0", "hidraw0"}, Case{"/dev/hidraw12", "hidraw12"},
                        Case{"/dev/hidraw", std::nullopt}, Case{"/dev/hidraw1a", std::nullopt},
                        Case{"/dev/hidraw/../sda", std::nullopt}, Case{"hidraw3", std::nullopt},
                        Case{"/dev/usb/hiddev0", std::nullopt}, Case{"", std::nullopt}}) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(hid::HidrawNodeName(c.path), c.node);
  }
  EXPECT_EQ(hid::SysfsDescriptorPath("/dev/hidraw3", "/sys"),
            "/sys/class/hidraw/hidraw3/device/report_descriptor");
  EXPECT_EQ(hid::SysfsDescriptorPath("/tmp/x", "/sys"), std::nullopt);
}

TEST(HidrawHelpers, WideToUtf8) {
  EXPECT_EQ(hid::WideToUtf8(nullptr), "");
  EXPECT_EQ(hid::WideToUtf8(L"USB Receiver"), "USB Receiver");
  EXPECT_EQ(hid::WideToUtf8(L"\u00e9\u20ac"), "\xc3\xa9\xe2\x82\xac");
  // One wchar_t holds the whole code point, which needs the 32-bit wchar_t of Linux.
  const wchar_t astral[] = {static_cast<wchar_t>(0x1F600), 0};
  EXPECT_EQ(hid::WideToUtf8(astral), "\xf0\x9f\x98\x80");
  // A lone surrogate and a value above 0x10FFFF are no characters. Each becomes U+FFFD, the bytes
  // EF BF BD, so two bad values give two replacements.
  const wchar_t bad[] = {static_cast<wchar_t>(0xD800), static_cast<wchar_t>(0x110000), 0};
  EXPECT_EQ(hid::WideToUtf8(bad), "\xef\xbf\xbd\xef\xbf\xbd");
}

TEST(HidrawHelpers, ArrivalMemoryKeepsRecentAddsOnly) {
  // The window is 3 seconds, and the caller passes the time in. An add at t0 still counts at t0 +
  // 2s and no longer at t0 + 4s.
  hid::ArrivalMemory m(3000ms);
  const auto t0 = hid::ArrivalMemory::Clock::now();
  EXPECT_FALSE(m.RecentlyAdded("/dev/hidraw1", t0));
  m.Note("add", "/dev/hidraw1", t0);
  // Only "add" is remembered, so hidraw2 does not count as new even at the moment of its event.
  m.Note("change", "/dev/hidraw2", t0);
  EXPECT_TRUE(m.RecentlyAdded("/dev/hidraw1", t0 + 2s));
  EXPECT_FALSE(m.RecentlyAdded("/dev/hidraw1", t0 + 4s));
  EXPECT_FALSE(m.RecentlyAdded("/dev/hidraw2", t0));
  // A remove forgets the node at once, although the 3 seconds since its add are not over.
  m.Note("remove", "/dev/hidraw1", t0 + 1s);
  EXPECT_FALSE(m.RecentlyAdded("/dev/hidraw1", t0 + 1s));
}

TEST(HidrawHelpers, ArrivalMemoryTakesNodesNewInARescanAsJustAdded) {
  // A rescan may list a node before its udev event came and before udev set
  // its permissions: an EACCES open of it must be retried as after an "add".
  hid::ArrivalMemory m(3000ms);
  const auto t0 = hid::ArrivalMemory::Clock::now();
  // Takes the list before the rescan and the list after it. hidraw4 is only in the second, so it
  // counts as added at t0; hidraw0 is in both and does not.
  m.NoteListed({"/dev/hidraw0"}, {"/dev/hidraw0", "/dev/hidraw4"}, t0);
  EXPECT_TRUE(m.RecentlyAdded("/dev/hidraw4", t0 + 1s));
  EXPECT_FALSE(m.RecentlyAdded("/dev/hidraw0", t0 + 1s));
  EXPECT_FALSE(m.RecentlyAdded("/dev/hidraw4", t0 + 4s));
}

// Options for tests that must not depend on the machine: sysRoot can point to a test's own tree.
// The rescan test starts from these and sets its own interval.
hid::HidrawBackend::Options Quiet(std::string sysRoot = "/sys") {
  hid::HidrawBackend::Options o;
  o.sysRoot = std::move(sysRoot);
  o.rescanMs = 0;
  return o;
}

TEST(HidrawBackend, ReadsTheDescriptorFromSysfs) {
  testsupport::TempDir sys;
  const auto dir = sys.path() / "class/hidraw/hidraw7/device";
  // The same layout that SysfsDescriptorPath builds below its root.
  std::filesystem::create_directories(dir);
  const std::vector<uint8_t> bytes = {0x06, 0x80, 0xFF, 0x09, 0x01, 0xA1, 0x01, 0xC0};
  // The stream is a temporary, closed at the end of the statement, so the bytes are in the file
  // before the backend reads it.
  std::ofstream(dir / "report_descriptor", std::ios::binary)
      .write(reinterpret_cast<const char *>(bytes.data()),
             static_cast<std::streamsize>(bytes.size()));
  hid::HidrawBackend backend(Quiet(sys.path().string()));
  hid::Status why;
  EXPECT_EQ(backend.reportDescriptor("/dev/hidraw7", &why), bytes);
  // An empty result is the sign of failure, and the status then names the node. hidraw8 has no
  // directory in the tree.
  EXPECT_TRUE(backend.reportDescriptor("/dev/hidraw8", &why).empty());
  EXPECT_FALSE(why.ok);
  EXPECT_NE(why.message.find("hidraw8"), std::string::npos) << why.message;
}

TEST(HidrawBackend, TheInstanceIsTheKernelsNameOfTheDeviceBehindTheNode) {
  testsupport::TempDir sys;
  const auto node = sys.path() / "class/hidraw/hidraw2";
  std::filesystem::create_directories(node);
  // The link points into a devices directory that the tree does not have, so the name, the last
  // part of the target, has to be found without the target existing.
  std::filesystem::create_directory_symlink(
      "../../../devices/virtual/misc/uhid/0003:1209:0B71.0004", node / "device");
  EXPECT_EQ(hid::HidrawInstance("/dev/hidraw2", sys.path().string()), "0003:1209:0B71.0004");
  EXPECT_EQ(hid::HidrawInstance("/dev/hidraw3", sys.path().string()), "") << "no such node";
  EXPECT_EQ(hid::HidrawInstance("/tmp/x", sys.path().string()), "");
}

// Between two looks a device may leave and come back, and the controller
// enumerates on its own: every rescan lets it compare, even when this
// backend's own last look saw no change.
TEST(HidrawBackend, EveryRescanAnnouncesALook) {
  hid::HidrawBackend::Options options = Quiet();
  // With the monitor off and no device changing, the signals counted below have to come from the
  // rescans.
  options.monitor = false;
  options.rescanMs = 20;
  hid::HidrawBackend backend(options);
  QSignalSpy looks(&backend, &hid::Backend::devicesChanged);
  // qWaitFor runs the event loop while it waits. Three rescans take about 60 ms; the 10 seconds
  // only leave room for a slow machine.
  EXPECT_TRUE(QTest::qWaitFor([&] { return looks.count() >= 3; }, 10000)) << looks.count();
}

TEST(HidrawBackend, StartsListsAndShutsDownCleanly) {
  auto backend = std::make_unique<hid::HidrawBackend>();
  EXPECT_EQ(backend->name(), "hidraw");
  EXPECT_FALSE(backend->monitorState().empty());
  // The list may be empty on a machine without hidraw devices, and the loop then checks nothing.
  for (const hid::DeviceInfo &i : backend->enumerate()) {
    EXPECT_TRUE(hid::HidrawNodeName(i.path).has_value()) << i.path;
  }
  hid::Status why;
  // A well-formed name with a number no machine is likely to reach, so the error is that of a
  // missing node.
  EXPECT_FALSE(backend->open("/dev/hidraw98765", &why));
  EXPECT_EQ(why.error, ENOENT);
  EXPECT_FALSE(why.message.empty());
  // This file exists, so EINVAL shows that the path is refused for its form and not because
  // nothing is there.
  EXPECT_FALSE(backend->open("/etc/passwd", &why));
  EXPECT_EQ(why.error, EINVAL);
  // Destroys the backend inside the test, so a hang or crash during shutdown belongs to this test.
  backend.reset();
}

}  // namespace
