// TComPort against pseudo-terminals: the slave end is the port, the master
// end is the far side of the line.
#include <gtest/gtest.h>
#include <QCoreApplication>
#include <QProcess>
#include <QSerialPortInfo>
#include <QSignalSpy>
#include <QSocketNotifier>
#include <QStringList>
#include <QTest>

#include <fcntl.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "serial/comport.h"
#include "serial/comport_platform.h"
#include "serial/port_holder.h"
#include "serial/portlist.h"
#include "serial/portmonitor.h"
#include "support/pty_pair.h"
#include "support/testdata.h"

using namespace std::chrono_literals;
using testsupport::PtyPair;

namespace {

// Byte i has the value i, so the string holds NUL, XON (0x11) and XOFF (0x13) too. It must be
// passed on with its size, never as a C string.
std::string AllByteValues() {
  std::string bytes(256, '\0');
  for (int i = 0; i < 256; ++i) bytes[static_cast<size_t>(i)] = static_cast<char>(i);
  return bytes;
}

// On Linux tcgetattr on the master end reports the settings of the slave, so this shows what the
// port has set without opening the slave a second time.
termios MasterTermios(const PtyPair &pty) {
  termios tio{};
  EXPECT_EQ(tcgetattr(pty.masterFd(), &tio), 0);
  return tio;
}

// Runs the event loop until `condition` holds or `timeout` passed.
bool WaitUntil(const std::function<bool()> &condition, std::chrono::milliseconds timeout = 2s) {
  // The condition is tested before the deadline, so one that already holds succeeds without a turn
  // of the event loop. qWait runs that loop between tests, which lets the port take in bytes and
  // raise its events.
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    QTest::qWait(2);
  }
  return true;
}

// Everything the master end has waiting, collected until `count` bytes came.
std::string DrainMaster(PtyPair &pty, size_t count) { return pty.readMaster(count, 2s); }

// Gives each test an open port on a fresh pty. The ASSERT in SetUp is fatal, so a port that does
// not open fails the test before its body runs.
class ComPortTest : public ::testing::Test {
 protected:
  void SetUp() override {
    port.SetPort(QString::fromStdString(pty.slavePath()));
    port.SetConnected(true);
    ASSERT_TRUE(port.Connected()) << port.LastError().toStdString();
  }

  // Waits (bounded) until the port holds `count` received bytes.
  bool WaitForInput(int count) {
    // The wait ends at `count` or more, and the second comparison then rejects a surplus. Waiting
    // for 1 when 2 bytes are there fails at once instead of passing.
    return WaitUntil([&] { return port.InputCount() >= count; }) && port.InputCount() == count;
  }

  // Declared before the port, so it is destroyed after it: the port closes while the pty still
  // exists.
  PtyPair pty;
  TComPort port;
};

}  // namespace

TEST(ComPortClosed, DefaultsBeforeOpening) {
  TComPort port;
  EXPECT_EQ(port.Port(), "COM1");
  EXPECT_FALSE(port.Connected());
  // The fixture sets no speed of its own, so this default is what the raw-mode test later finds on
  // the line as B9600.
  EXPECT_EQ(port.BaudRate(), br9600);
  EXPECT_EQ(port.FlowControl(), fcNone);
  EXPECT_EQ(port.Timeouts().ReadInterval, -1);
  EXPECT_EQ(port.Timeouts().WriteTotalMultiplier, 100);
  EXPECT_EQ(port.Timeouts().WriteTotalConstant, 1000);
  EXPECT_EQ(port.InputCount(), 0);
}

TEST(ComPortClosed, OperationsOnAClosedPortRaiseTheirErrors) {
  TComPort port;
  // The name only has to appear in the messages; nothing here opens the port, so the machine need
  // not have it.
  port.SetPort("ttyS77");
  char buf[4] = {};
  struct Case {
    const char *text;
    int code;
    std::function<void()> call;
  };
  // The operation, its code and the port, then the system's text for the code.
  const std::vector<Case> cases = {
      {"PurgeComm function failed (win error code: 9) on ttyS77: Bad file descriptor", 9,
       [&] { port.ClearBuffer(false, true); }},
      {"PurgeComm function failed (win error code: 9) on ttyS77: Bad file descriptor", 9,
       [&] { port.ClearBuffer(true, false); }},
      {"WriteFile function failed (win error code: 9) on ttyS77: Bad file descriptor", 9,
       [&] { port.Write("ab", 2); }},
      {"ReadFile function failed (win error code: 9) on ttyS77: Bad file descriptor", 9,
       [&] { port.Read(buf, 4); }},
      {"SetCommState function failed (win error code: 22) on ttyS77: Invalid argument", 22,
       [&] { port.SetBaudRate(brCustom); }},
  };
  // The first four cases need an open descriptor and report 9 (EBADF). The last fails on its
  // argument, so it reports 22 (EINVAL) although the port is closed as well.
  for (const Case &c : cases) {
    try {
      c.call();
      // Reached only when the call returned without throwing. It is not fatal, so the remaining
      // cases still run.
      ADD_FAILURE() << "no error for " << c.text;
    } catch (const EComPort &e) {
      EXPECT_STREQ(e.what(), c.text);
      EXPECT_EQ(e.Code(), c.code);
    }
  }
}

TEST(ComPortClosed, AMissingPortFailsToOpenWithTheReason) {
  // A bare name and a full path; the reason must quote the name in the form the caller gave.
  for (const QString &name : {QString("ttyHalvoricMissing9"), QString("/dev/halvoric-missing")}) {
    TComPort port;
    port.SetPort(name);
    port.SetConnected(true);
    EXPECT_FALSE(port.Connected());
    EXPECT_TRUE(port.LastError().contains(name)) << port.LastError().toStdString();
    // A node that does not exist must not be taken for one the user lacks the rights to.
    EXPECT_FALSE(port.LastErrorIsPermission());
  }
}

TEST(ComPortClosed, APortTheSystemDeniesIsAPermissionError) {
  if (geteuid() == 0) GTEST_SKIP() << "root is never denied";
  PtyPair pty;
  // Mode 0 denies the node even to its owner, which is the user running the test. Root passes such
  // checks, hence the skip above.
  ASSERT_EQ(chmod(pty.slavePath().c_str(), 0), 0);
  TComPort port;
  port.SetPort(QString::fromStdString(pty.slavePath()));
  port.SetConnected(true);
  EXPECT_FALSE(port.Connected());
  EXPECT_TRUE(port.LastErrorIsPermission()) << port.LastError().toStdString();
  EXPECT_TRUE(port.LastError().contains(port.Port()));
}

TEST(ComPortClosed, CustomSpeedIsRefusedAndTheSpeedKept) {
  TComPort port;
  port.SetBaudRate(br57600);
  // The refusal must come before the stored speed is touched, or 57600 would be lost here.
  EXPECT_THROW(port.SetBaudRate(brCustom), EComPort);
  EXPECT_EQ(port.BaudRate(), br57600);
}

TEST(ComPortClosed, SpeedValues) {
  const std::vector<std::pair<TBaudRate, int>> table = {
      {brCustom, 0},    {br110, 110},       {br300, 300},       {br600, 600},
      {br1200, 1200},   {br2400, 2400},     {br4800, 4800},     {br9600, 9600},
      {br14400, 14400}, {br19200, 19200},   {br38400, 38400},   {br56000, 56000},
      {br57600, 57600}, {br115200, 115200}, {br128000, 128000}, {br256000, 256000}};
  // brCustom stands for no speed and gives 0; the other names give the number they carry.
  for (const auto &[rate, baud] : table) EXPECT_EQ(serial::BaudRateValue(rate), baud) << rate;
}

TEST(ComPortRegistry, RegisteredNamesAreListedAfterTheSystemPortsAndOpen) {
  PtyPair pty;
  // The placeholder entry shows that EnumComPorts appends to the list instead of replacing it. It
  // also counts in before.size(), which the size check below takes off again.
  QStringList before{"(None)"};
  TComPort::EnumComPorts(before);
  EXPECT_EQ(before.front(), "(None)");  // appends, keeps what was there

  TComPort::RegisterPort("HalvoricTest0", QString::fromStdString(pty.slavePath()));
  TComPort::RegisterPort("HalvoricTest1", "/dev/halvoric-missing");
  // Registering a name again neither adds a second entry nor moves it behind HalvoricTest1.
  TComPort::RegisterPort("HalvoricTest0", QString::fromStdString(pty.slavePath()));  // again
  QStringList listed;
  TComPort::EnumComPorts(listed);
  ASSERT_GE(listed.size(), 2);
  EXPECT_EQ(listed.mid(listed.size() - 2), (QStringList{"HalvoricTest0", "HalvoricTest1"}));
  // With three system ports `before` has four entries, so `listed` must have 4 - 1 + 2 = 5.
  EXPECT_EQ(listed.size(), before.size() - 1 + 2);

  TComPort port;
  port.SetPort("HalvoricTest0");
  port.SetConnected(true);
  ASSERT_TRUE(port.Connected()) << port.LastError().toStdString();
  // The port keeps the registered name; the pty path behind it is used only for opening.
  EXPECT_EQ(port.Port(), "HalvoricTest0");
  EXPECT_EQ(port.Write("reg", 3), 3);
  EXPECT_EQ(DrainMaster(pty, 3), "reg");
  port.SetConnected(false);

  TComPort::UnregisterPort("HalvoricTest0");
  TComPort::UnregisterPort("HalvoricTest1");
  QStringList after;
  TComPort::EnumComPorts(after);
  EXPECT_FALSE(after.contains("HalvoricTest0"));
  EXPECT_FALSE(after.contains("HalvoricTest1"));
  port.SetConnected(true);  // the name no longer leads to the pty
  EXPECT_FALSE(port.Connected());
}

TEST(ComPortRegistry, ARegisteredPathOfASystemPortIsListedOnceUnderTheSystemName) {
  PtyPair listedPty, otherPty;
  testsupport::TempDir dir;
  const std::filesystem::path link = dir.path() / "bridge-link";
  std::filesystem::create_symlink(listedPty.slavePath(), link);
  const QString listedPath = QString::fromStdString(listedPty.slavePath());
  const QString linkPath = QString::fromStdString(link.string());
  // A system list the tests control: a pty stands in for a listed port.
  const std::vector<serial::PortEntry> system = {{"ttyS0", "/dev/ttyS0"},
                                                 {"ttyHalvoricFake", listedPath}};
  struct Case {
    serial::PortEntry registered;
    bool listed;
  };
  // An entry is dropped when either its name or the node it leads to is already in the system
  // list. Spelling does not matter: dots in the path, a missing /dev/ and a symbolic link all
  // count as the same node.
  const std::vector<Case> cases = {
      {{"/dev/ttyS0", "/dev/ttyS0"}, false},  // --serial-port /dev/ttyS0
      {{"/dev/../dev/./ttyS0", "/dev/../dev/./ttyS0"}, false},
      {{"Serial0", "ttyS0"}, false},                // opens /dev/ttyS0
      {{"ttyS0", "/dev/halvoric-missing"}, false},  // the system's name is taken
      {{listedPath, listedPath}, false},
      {{linkPath, linkPath}, false},  // a link to a listed port
      {{"ttyVBRIDGE0", QString::fromStdString(otherPty.slavePath())}, true},
      {{"/dev/ttyS1", "/dev/ttyS1"}, true},
      {{"/dev/halvoric-missing", "/dev/halvoric-missing"}, true},
      {{"NoPath", ""}, true},
  };
  std::vector<serial::PortEntry> registered;
  // The system ports come first in their own order, then the accepted registered ones in the order
  // of registration. Four cases are accepted, so the merged list ends with six names.
  QStringList expected{"ttyS0", "ttyHalvoricFake"};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.registered.name.toStdString());
    // Alone (one more name or none), and all together below, order kept.
    EXPECT_EQ(serial::MergePortLists(system, {c.registered}).size(),
              static_cast<qsizetype>(system.size()) + (c.listed ? 1 : 0));
    registered.push_back(c.registered);
    if (c.listed) expected.append(c.registered.name);
  }
  EXPECT_EQ(serial::MergePortLists(system, registered), expected);

  // Without system ports every registered name is listed, whatever it opens.
  const std::vector<serial::PortEntry> twice = {{"a", linkPath}, {"b", listedPath}};
  // Both entries lead to the same pty, yet both stay: duplicates are dropped against the system
  // list, not among the registered names.
  EXPECT_EQ(serial::MergePortLists({}, twice), (QStringList{"a", "b"}));
}

TEST(ComPortRegistry, TheSystemsOwnPortRegisteredByPathIsNotListedTwice) {
  const QList<QSerialPortInfo> infos = QSerialPortInfo::availablePorts();
  if (infos.isEmpty()) GTEST_SKIP() << "the system lists no serial port";
  const QString path = infos.front().systemLocation();
  QStringList before;
  TComPort::EnumComPorts(before);
  // The name registered here is the path, which differs from the system's short name, so only the
  // comparison of nodes can find the duplicate.
  TComPort::RegisterPort(path, path);
  QStringList listed;
  TComPort::EnumComPorts(listed);
  // Registrations belong to the whole process, not to a port object, so this one is taken back
  // before the next test can see it.
  TComPort::UnregisterPort(path);
  EXPECT_EQ(listed, before);
  EXPECT_TRUE(listed.contains(infos.front().portName()));
  EXPECT_FALSE(listed.contains(path));
}

TEST_F(ComPortTest, OpensRawEightNoneOneAndReopensAfterClosing) {
  EXPECT_TRUE(port.LastError().isEmpty());
  const termios tio = MasterTermios(pty);
  EXPECT_EQ(tio.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
  // No parity and one stop bit, which with CS8 makes 8N1.
  EXPECT_EQ(tio.c_cflag & (PARENB | CSTOPB), 0u);
  // With these off the line neither gathers input into lines, nor echoes it, nor turns bytes such
  // as 0x03 into signals.
  EXPECT_EQ(tio.c_lflag & (ICANON | ECHO | ISIG), 0u);
  // Output processing could turn a newline into two bytes, which would spoil binary data.
  EXPECT_EQ(tio.c_oflag & OPOST, 0u);
  EXPECT_EQ(cfgetospeed(&tio), static_cast<speed_t>(B9600));

  // Each round closes first, so a lock or exclusive mode left behind by closing would make the
  // next opening fail.
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    port.SetConnected(false);
    EXPECT_FALSE(port.Connected());
    port.SetConnected(true);
    ASSERT_TRUE(port.Connected()) << port.LastError().toStdString();
    EXPECT_EQ(port.Write("hi", 2), 2);
    EXPECT_EQ(DrainMaster(pty, 2), "hi");
  }
}

TEST_F(ComPortTest, APortInUseFailsCleanlyAndTheHolderKeepsWorking) {
  TComPort second;
  // Both objects live in the same process, so the refusal has to come from a lock on the device
  // and not from file permissions.
  second.SetPort(port.Port());
  second.SetConnected(true);
  EXPECT_FALSE(second.Connected());
  EXPECT_TRUE(second.LastError().contains(port.Port())) << second.LastError().toStdString();
  EXPECT_TRUE(second.LastError().contains("Permission error while locking the device"))
      << second.LastError().toStdString();
  // The text above speaks of a permission error, but the cause is a port in use. The flag is kept
  // for access the system denies, as the chmod test has it.
  EXPECT_FALSE(second.LastErrorIsPermission());
  EXPECT_THROW(second.Write("x", 1), EComPort);

  EXPECT_EQ(port.Write("ok", 2), 2);
  EXPECT_EQ(DrainMaster(pty, 2), "ok");

  port.SetConnected(false);  // released: the other one can have it now
  second.SetConnected(true);
  EXPECT_TRUE(second.Connected()) << second.LastError().toStdString();
  // A successful opening clears the reason left by the failed one.
  EXPECT_TRUE(second.LastError().isEmpty());
}

TEST_F(ComPortTest, ANewNameWhileOpenMovesToThatPort) {
  PtyPair other;
  // Setting another name on an open port closes the old one and opens the new one in the same
  // call, with no SetConnected in between.
  port.SetPort(QString::fromStdString(other.slavePath()));
  ASSERT_TRUE(port.Connected()) << port.LastError().toStdString();
  EXPECT_EQ(port.Write("B", 1), 1);
  EXPECT_EQ(other.readMaster(1, 2s), "B");

  // The first pty is free again.
  TComPort first;
  // A port still held would refuse this second object, so opening it proves the old pty was
  // released.
  first.SetPort(QString::fromStdString(pty.slavePath()));
  first.SetConnected(true);
  EXPECT_TRUE(first.Connected()) << first.LastError().toStdString();

  // A name that does not open leaves the port closed, with the reason.
  port.SetPort("/dev/halvoric-missing");
  EXPECT_FALSE(port.Connected());
  EXPECT_FALSE(port.LastError().isEmpty());
}

TEST_F(ComPortTest, BytesOfEveryValueCrossBothWays) {
  const std::string all = AllByteValues();
  port.Timeouts().WriteTotalConstant = 1000;
  // The 256 bytes include XOFF, which passes as data because the port starts without flow control.
  EXPECT_EQ(port.Write(all.data(), static_cast<int>(all.size())), 256);
  EXPECT_EQ(DrainMaster(pty, 256), all);

  pty.writeMaster(all);
  ASSERT_TRUE(WaitForInput(256));
  std::string got(300, '\0');
  // The buffer is larger than what is waiting; Read returns 256 and does not wait for the other
  // 44.
  EXPECT_EQ(port.Read(got.data(), 300), 256);
  got.resize(256);
  EXPECT_EQ(got, all);
  EXPECT_EQ(port.InputCount(), 0);
}

TEST_F(ComPortTest, ReadReturnsAtOnceWithWhatIsWaiting) {
  char buf[8] = {};
  EXPECT_EQ(port.Read(buf, 8), 0);  // nothing waiting: no block
  pty.writeMaster("abcdef");
  ASSERT_TRUE(WaitForInput(6));
  // Takes four of the six bytes. The other two stay queued, and the next call returns them
  // although it asks for eight.
  EXPECT_EQ(port.Read(buf, 4), 4);
  EXPECT_EQ(std::string(buf, 4), "abcd");
  EXPECT_EQ(port.InputCount(), 2);
  EXPECT_EQ(port.Read(buf, 8), 2);
  EXPECT_EQ(std::string(buf, 2), "ef");
}

TEST_F(ComPortTest, RxCharReportsTheBytesWaitingAndRepeatsWhileUnread) {
  std::vector<int> counts;
  port.OnRxChar = [&](TComPort *sender, int count) {
    EXPECT_EQ(sender, &port);
    counts.push_back(count);
  };
  pty.writeMaster("abc");
  // The bytes may come in several pieces, so the test waits for the last count to reach 3 and does
  // not assume a single call.
  ASSERT_TRUE(WaitUntil([&] { return !counts.empty() && counts.back() == 3; }));
  // Not read: more bytes raise it again with the whole amount waiting.
  pty.writeMaster("defg");
  ASSERT_TRUE(WaitUntil([&] { return counts.back() == 7; }));
  // Each call must report more than the one before, for example 3 and then 7. A repeat with the
  // same amount would mean the port raises the event without new bytes.
  for (size_t i = 1; i < counts.size(); ++i) EXPECT_GT(counts[i], counts[i - 1]);

  std::string got(7, '\0');
  EXPECT_EQ(port.Read(got.data(), 7), 7);
  EXPECT_EQ(got, "abcdefg");

  // A handler that reads what it is told about, and then removes itself.
  std::string seen;
  port.OnRxChar = [&](TComPort *sender, int count) {
    std::string chunk(static_cast<size_t>(count), '\0');
    EXPECT_EQ(sender->Read(chunk.data(), count), count);
    seen += chunk;
    // This has to be the handler's last step: clearing the function may destroy the lambda, and
    // with it the captures, while it still runs.
    if (seen.size() >= 5) sender->OnRxChar = nullptr;
  };
  pty.writeMaster("12345");
  ASSERT_TRUE(WaitUntil([&] { return seen.size() >= 5; }));
  EXPECT_EQ(seen, "12345");
  EXPECT_FALSE(port.OnRxChar);
}

TEST_F(ComPortTest, RxCharIsDeliveredInsideProcessEvents) {
  int calls = 0;
  port.OnRxChar = [&](TComPort *, int) { ++calls; };
  pty.writeMaster("z");
  const auto until = std::chrono::steady_clock::now() + 2s;
  // Runs the event loop directly and without sleeping, to show that plain processEvents calls are
  // enough for delivery.
  while (calls == 0 && std::chrono::steady_clock::now() < until) {
    QCoreApplication::processEvents();
  }
  // One byte makes one call, although it is never read.
  EXPECT_EQ(calls, 1);
}

TEST_F(ComPortTest, PurgingTheReceiveQueueDropsEverythingUnread) {
  pty.writeMaster("old-in-qt");
  ASSERT_TRUE(WaitForInput(9));
  pty.writeMaster("old-in-kernel");  // not yet taken in by the event loop
  // Unread bytes sit in two places: the first text has been taken into the port's buffer, the
  // second has not, as no event loop has run since it was written. The purge must empty both, or
  // the next byte read would not be N.
  port.ClearBuffer(true, false);
  EXPECT_EQ(port.InputCount(), 0);
  pty.writeMaster("N");
  ASSERT_TRUE(WaitForInput(1));
  char c = 0;
  EXPECT_EQ(port.Read(&c, 1), 1);
  EXPECT_EQ(c, 'N');
}

TEST_F(ComPortTest, PurgingTheTransmitQueueLeavesTheReceiveQueue) {
  pty.writeMaster("keep");
  ASSERT_TRUE(WaitForInput(4));
  // The first argument chooses the receive queue and the second the transmit queue; here the four
  // received bytes must survive.
  port.ClearBuffer(false, true);
  EXPECT_EQ(port.InputCount(), 4);
  EXPECT_EQ(port.Write("after", 5), 5);
  EXPECT_EQ(DrainMaster(pty, 5), "after");
  port.ClearBuffer(true, true);
  EXPECT_EQ(port.InputCount(), 0);
}

TEST_F(ComPortTest, SpeedChangesWhileOpenReachTheLine) {
  port.SetBaudRate(br57600);
  EXPECT_EQ(port.BaudRate(), br57600);
  termios tio = MasterTermios(pty);
  EXPECT_EQ(cfgetospeed(&tio), static_cast<speed_t>(B57600));
  // Input and output speed are set together.
  EXPECT_EQ(cfgetispeed(&tio), static_cast<speed_t>(B57600));

  port.SetBaudRate(br4800);
  tio = MasterTermios(pty);
  EXPECT_EQ(cfgetospeed(&tio), static_cast<speed_t>(B4800));

  // Speeds without a code of their own go through the kernel's BOTHER.
  for (TBaudRate rate : {br14400, br56000, br128000, br256000}) {
    port.SetBaudRate(rate);
    tio = MasterTermios(pty);
    // The four speeds read back as the same value, so this shows that the line left the fixed
    // codes, not which number it was given.
    EXPECT_EQ(cfgetospeed(&tio), static_cast<speed_t>(CBAUDEX)) << rate;
  }
  // Back to a speed with a fixed code, so that the refused call below has a known value to
  // preserve.
  port.SetBaudRate(br4800);
  EXPECT_THROW(port.SetBaudRate(brCustom), EComPort);
  EXPECT_EQ(port.BaudRate(), br4800);

  // A speed set while closed is used at the next opening.
  port.SetConnected(false);
  port.SetBaudRate(br19200);
  port.SetConnected(true);
  ASSERT_TRUE(port.Connected());
  tio = MasterTermios(pty);
  EXPECT_EQ(cfgetospeed(&tio), static_cast<speed_t>(B19200));
}

TEST_F(ComPortTest, EachFlowControlRowSetsItsLineFlags) {
  struct Row {
    TFlowControl fc;
    bool rtscts, ixon, ixoff;
  };
  // The order leads from hardware to software, to none, to software and back to hardware, so flags
  // left over from the row before would show up in the next check.
  const std::vector<Row> rows = {{fcHardware, true, false, false},
                                 {fcSoftware, false, true, true},
                                 {fcNone, false, false, false},
                                 {fcSoftware, false, true, true},
                                 {fcHardware, true, false, false}};
  auto check = [&](const Row &row) {
    const termios tio = MasterTermios(pty);
    EXPECT_EQ((tio.c_cflag & CRTSCTS) != 0, row.rtscts);
    EXPECT_EQ((tio.c_iflag & IXON) != 0, row.ixon);
    EXPECT_EQ((tio.c_iflag & IXOFF) != 0, row.ixoff);
    // With IXANY any received byte would restart paused output, not just XON.
    EXPECT_EQ(tio.c_iflag & IXANY, 0u);
    EXPECT_EQ(tio.c_cc[VSTART], 0x11);
    EXPECT_EQ(tio.c_cc[VSTOP], 0x13);
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.fc);
    // Applied at once while open.
    port.SetFlowControl(row.fc);
    EXPECT_EQ(port.FlowControl(), row.fc);
    check(row);
    // Kept over a speed change.
    port.SetBaudRate(port.BaudRate() == br9600 ? br38400 : br9600);
    // The speed alternates between 9600 and 38400, so each row makes a real change. Writing the
    // new speed must not drop the flow control flags.
    check(row);
    // Applied at opening when set while closed.
    port.SetConnected(false);
    // Goes through fcNone first, so that the row's own value is a change made while closed and not
    // just the one kept from before.
    port.SetFlowControl(fcNone);
    port.SetFlowControl(row.fc);
    port.SetConnected(true);
    ASSERT_TRUE(port.Connected()) << port.LastError().toStdString();
    check(row);
  }
  // fcCustom leaves the line as it is.
  port.SetFlowControl(fcCustom);
  // The last row is hardware flow control, so RTS/CTS must still be on and XON/XOFF off.
  check(rows.back());
}

TEST_F(ComPortTest, XoffFromTheFarEndPausesOutputUntilXon) {
  port.SetFlowControl(fcSoftware);
  port.Timeouts().WriteTotalMultiplier = 0;
  // A short limit that does not grow with the length lets each write on the paused line give up
  // quickly.
  port.Timeouts().WriteTotalConstant = 20;

  pty.writeMaster("\x13");  // XOFF
  // The line discipline takes the XOFF in shortly; until then probe bytes
  // still go out (and are collected by the far end).
  std::string leaked;
  const auto until = std::chrono::steady_clock::now() + 2s;
  // The first write that returns 0 ends the loop and means the line is paused. Every accepted byte
  // is noted, since the far end will find it ahead of the later data.
  while (port.Write("p", 1) == 1 && std::chrono::steady_clock::now() < until) {
    leaked += 'p';
  }
  // Tells a pause from a loop that merely ran out of time.
  ASSERT_LT(std::chrono::steady_clock::now(), until) << "output never paused";

  // Paused: a write returns fewer bytes than asked (here none).
  EXPECT_EQ(port.Write("0123456789", 10), 0);

  pty.writeMaster("\x11");  // XON
  // The XON also needs a moment to take effect, so this write gets a longer limit than the probes.
  port.Timeouts().WriteTotalConstant = 1000;
  EXPECT_EQ(port.Write("ABCDEFGHIJ", 10), 10);
  // Nothing of the paused write went out, nothing was held back for later.
  EXPECT_EQ(DrainMaster(pty, leaked.size() + 10), leaked + "ABCDEFGHIJ");

  // The control bytes were taken by the line, not delivered as data.
  pty.writeMaster("d");
  // The count must be exactly 1: an XOFF or XON delivered as data would raise it and fail the
  // wait.
  ASSERT_TRUE(WaitForInput(1));
  char c = 0;
  EXPECT_EQ(port.Read(&c, 1), 1);
  EXPECT_EQ(c, 'd');
}

TEST_F(ComPortTest, WithoutSoftwareFlowTheControlBytesAreData) {
  port.SetFlowControl(fcNone);
  pty.writeMaster("\x13\x11");
  // Both bytes must arrive as input, and the XOFF among them must not hold back the write that
  // follows.
  ASSERT_TRUE(WaitForInput(2));
  EXPECT_EQ(port.Write("go", 2), 2);
  EXPECT_EQ(DrainMaster(pty, 2), "go");
}

TEST_F(ComPortTest, APartialWriteWhileTheLineIsHeldResumesAtTheFirstUnsentByte) {
  // The far end does not read: the line fills up and holds the rest.
  std::string data(1 << 16, '\0');
  // The term i / 251 breaks the 256-byte period that i * 7 alone would have: byte 0 is 0 and byte
  // 256 is 1. A block lost or repeated at such a distance therefore changes the data.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>((i * 7 + i / 251) & 0xFF);
  port.Timeouts().WriteTotalMultiplier = 0;
  port.Timeouts().WriteTotalConstant = 50;
  const int first = port.Write(data.data(), static_cast<int>(data.size()));
  // Both bounds are needed: some bytes must go out and some must stay, or there would be nothing
  // to resume.
  ASSERT_GT(first, 0);
  ASSERT_LT(first, static_cast<int>(data.size()));

  // Resume at the first unwritten byte while the far end reads.
  std::string received;
  int sent = first;
  const auto until = std::chrono::steady_clock::now() + 10s;
  // Goes on after the last byte is sent until the far end has all of them too; the deadline bounds
  // both.
  while ((sent < static_cast<int>(data.size()) || received.size() < data.size()) &&
         std::chrono::steady_clock::now() < until) {
    // Reading first makes room on the line for the write below.
    received += pty.readMaster(data.size() - received.size(), 5ms);
    if (sent < static_cast<int>(data.size())) {
      // Only the bytes reported as written move the position. A write that returns 0 is tried
      // again from the same byte.
      sent += port.Write(data.data() + sent, static_cast<int>(data.size()) - sent);
    }
  }
  EXPECT_EQ(sent, static_cast<int>(data.size()));
  ASSERT_EQ(received.size(), data.size());
  // Compared inside EXPECT_TRUE so that a failure does not print two 64 KiB strings.
  EXPECT_TRUE(received == data) << "bytes lost, repeated or reordered";
}

TEST(ComPortLine, AHungUpLineClosesThePortAndSaysWhy) {
  int master = -1, slave = -1;
  char name[256] = {};
  termios tio{};
  // Raw mode lets the three bytes through without a line end.
  cfmakeraw(&tio);
  ASSERT_EQ(openpty(&master, &slave, name, &tio, nullptr), 0);
  TComPort port;
  port.SetPort(name);
  port.SetConnected(true);
  ASSERT_TRUE(port.Connected()) << port.LastError().toStdString();
  std::string seen;
  port.OnRxChar = [&](TComPort *sender, int count) {
    std::string chunk(static_cast<size_t>(count), '\0');
    // Cut to what Read returned, so that no filler bytes get into the text.
    chunk.resize(static_cast<size_t>(sender->Read(chunk.data(), count)));
    seen += chunk;
  };
  int lost = 0;
  port.OnLineLost = [&](TComPort *sender) {
    ++lost;
    // The port is already closed when the handler runs, so a handler may rely on that state.
    EXPECT_FALSE(sender->Connected());
  };
  ASSERT_EQ(::write(master, "bye", 3), 3);
  ASSERT_TRUE(WaitUntil([&] { return seen.size() >= 3; }));
  ::close(slave);
  ::close(master);
  // The bytes sent before the hang-up are read first; then the port closes
  // once, instead of waking the event loop without end.
  ASSERT_TRUE(WaitUntil([&] { return lost > 0; }));
  EXPECT_EQ(seen, "bye");
  EXPECT_FALSE(port.Connected());
  EXPECT_EQ(port.LastError().toStdString(),
            std::string(name) + ": hung up (unplugged, or its far end closed)");
  // Gives the event loop time to show a second notification, which would be an error.
  QTest::qWait(20);
  EXPECT_EQ(lost, 1);
  EXPECT_THROW(port.Write("x", 1), EComPort);
}

namespace {

// Polls because a holder counts as started once its shell runs, before the shell has opened the
// node. The qualified name is needed: without it the function would call itself.
bool HeldBy(const std::string &path, qint64 pid) {
  return WaitUntil([&] { return testsupport::HeldBy(path, pid); }, 5s);
}

}  // namespace

TEST(ComPortExclusive, AnOpenPortIsOursAloneAndOtherHoldersAreNamed) {
  PtyPair pty;
  const QString path = QString::fromStdString(pty.slavePath());
  {
    // Nobody else: no notice; the terminal is in exclusive use while open.
    TComPort port;
    port.SetPort(path);
    port.SetConnected(true);
    ASSERT_TRUE(port.Connected()) << port.LastError().toStdString();
    EXPECT_EQ(port.OpenNotice(), "");
    // O_NONBLOCK keeps the opening from waiting for a carrier, and O_NOCTTY keeps the terminal
    // from becoming the test's controlling one.
    const int other = ::open(pty.slavePath().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (geteuid() == 0) {
      // Root passes the exclusive mode; it can still read the mode back.
      ASSERT_GE(other, 0);
      int exclusive = 0;
      ASSERT_EQ(::ioctl(other, TIOCGEXCL, &exclusive), 0);
      EXPECT_EQ(exclusive, 1);
      ::close(other);
    } else {
      EXPECT_LT(other, 0);
      EXPECT_EQ(errno, EBUSY);
    }
    // Must come before the holders start: without root rights they could not open a terminal in
    // exclusive use.
    port.SetConnected(false);
  }

  // One and then two other programs: opened all the same, and named.
  testsupport::PortHolder first(pty.slavePath());
  // The shell replaces itself with sleep through exec, so the pid of the started process is also
  // that of the sleep named in the notice.
  ASSERT_TRUE(HeldBy(pty.slavePath(), first.pid()));
  TComPort port;
  port.SetPort(path);
  port.SetConnected(true);
  ASSERT_TRUE(port.Connected()) << port.LastError().toStdString();
  EXPECT_EQ(port.OpenNotice(), QString("%1 is also open by sleep (pid %2); it may take bytes "
                                       "meant for this test")
                                   .arg(path)
                                   .arg(first.pid()));
  // Closed again for the same reason, so that the second holder can open the node.
  port.SetConnected(false);

  testsupport::PortHolder second(pty.slavePath());
  ASSERT_TRUE(HeldBy(pty.slavePath(), second.pid()));
  port.SetConnected(true);
  ASSERT_TRUE(port.Connected());
  // The notice names the holders in ascending order of pid, which need not be the order they were
  // started in.
  const qint64 low = std::min(first.pid(), second.pid());
  const qint64 high = std::max(first.pid(), second.pid());
  EXPECT_TRUE(port.OpenNotice().contains(
      QString("also open by sleep (pid %1) and sleep (pid %2);").arg(low).arg(high)))
      << port.OpenNotice().toStdString();
}

TEST(PortList, DetailsSayWhatEachPortIsAndWhetherItCanBeOpened) {
  // One pty for each state: nobody has it open, another program has it, or this program has it.
  PtyPair free, held, ours;
  const std::vector<std::pair<QString, const PtyPair *>> names = {
      {"ttyLISTFREE0", &free}, {"ttyLISTHELD0", &held}, {"ttyLISTOURS0", &ours}};
  for (const auto &[name, pty] : names)
    TComPort::RegisterPort(name, QString::fromStdString(pty->slavePath()));
  testsupport::PortHolder holder(held.slavePath());
  ASSERT_TRUE(HeldBy(held.slavePath(), holder.pid()));
  TComPort port;
  port.SetPort("ttyLISTOURS0");
  port.SetConnected(true);
  ASSERT_TRUE(port.Connected());

  std::map<QString, serial::PortDetails> found;
  // The map entry builds its key before its value, so the name is copied before the move can empty
  // it.
  for (serial::PortDetails &d : serial::DescribePorts(serial::PortProbe::Open))
    found.emplace(d.name, std::move(d));
  for (const auto &[name, pty] : names) {
    SCOPED_TRACE(name.toStdString());
    // Fatal on purpose: operator[] below would otherwise create an empty entry for a missing name.
    ASSERT_EQ(found.count(name), 1u);
    const serial::PortDetails &d = found[name];
    const QString path = QString::fromStdString(pty->slavePath());
    EXPECT_EQ(d.devicePath, path);
    // A registered name is described by the node it stands for.
    EXPECT_EQ(serial::PortLabel(d), name + " - " + path);
    EXPECT_TRUE(d.probed);
  }
  EXPECT_TRUE(found["ttyLISTFREE0"].canOpen) << found["ttyLISTFREE0"].whyNot.toStdString();
  EXPECT_TRUE(found["ttyLISTFREE0"].holders.isEmpty());
  EXPECT_TRUE(found["ttyLISTHELD0"].canOpen) << "a holder without exclusive use lets it open";
  EXPECT_EQ(found["ttyLISTHELD0"].holders,
            QStringList{QString("sleep (pid %1)").arg(holder.pid())});
  EXPECT_FALSE(found["ttyLISTOURS0"].canOpen);
  // The port opened above is recognized as the program's own and is not reported as some other
  // holder's.
  EXPECT_EQ(found["ttyLISTOURS0"].whyNot, "open in this program");

  serial::PortDetails usb;
  usb.name = "ttyUSB0";
  usb.description = "FT232R USB UART";
  usb.manufacturer = "FTDI";
  usb.serialNumber = "A1B2C3";
  // The description comes first, then maker and serial number in brackets. Without a description
  // those two take its place with no brackets, and with none of them the label is the bare name.
  EXPECT_EQ(serial::PortLabel(usb), "ttyUSB0 - FT232R USB UART (FTDI, serial A1B2C3)");
  usb.description.clear();
  EXPECT_EQ(serial::PortLabel(usb), "ttyUSB0 - FTDI, serial A1B2C3");
  serial::PortDetails plain;
  plain.name = "ttyS0";
  EXPECT_EQ(serial::PortLabel(plain), "ttyS0");
  for (const auto &[name, pty] : names) TComPort::UnregisterPort(name);
}

TEST(PortMonitor, RegisteredPortsComingAndGoingAreReportedOncePerChange) {
  // Only the registry's notifications: no system events, no rescan timer.
  serial::PortMonitorOptions options;
  // With system events and the timer off, a port of the machine that comes or goes cannot disturb
  // the counts below.
  options.monitor = false;
  options.rescanMs = 0;
  options.settleMs = 10;
  serial::PortMonitor monitor(options);
  // Set up before the first registration, so the counts start from zero.
  QSignalSpy changed(&monitor, &serial::PortMonitor::Changed);
  auto listed = [&](const QString &name) {
    return std::ranges::any_of(monitor.Ports(), [&](const auto &p) { return p.name == name; });
  };
  PtyPair first, second;
  TComPort::RegisterPort("ttyMON0", QString::fromStdString(first.slavePath()));
  ASSERT_TRUE(WaitUntil([&] { return changed.count() == 1; }));
  EXPECT_TRUE(listed("ttyMON0"));

  // The same name on another node is a change; the same again is none.
  TComPort::RegisterPort("ttyMON0", QString::fromStdString(second.slavePath()));
  ASSERT_TRUE(WaitUntil([&] { return changed.count() == 2; }));
  TComPort::RegisterPort("ttyMON0", QString::fromStdString(second.slavePath()));
  // An explicit look at an unchanged list must not raise the signal either.
  monitor.Rescan();
  // Three times the settle time of 10 ms, so a wrong notification would have arrived by now.
  QTest::qWait(30);
  EXPECT_EQ(changed.count(), 2);

  TComPort::UnregisterPort("ttyMON0");
  ASSERT_TRUE(WaitUntil([&] { return changed.count() == 3; }));
  EXPECT_FALSE(listed("ttyMON0"));
}

// A look at the ports costs time with every tty there is; on an emulated or
// busy machine it took longer than the 2 s period, and the UI thread did
// little but look (transfers timed out for lack of ticks). The periodic
// rescan backs off to ten times the last look's cost and comes back to its
// period once looks are cheap again.
TEST(PortMonitor, APeriodicRescanWaitsTenTimesAsLongAsTheLastLookTook) {
  using std::chrono::milliseconds;
  // The monitor takes its time from this clock, and listing the ports moves it on by `cost`. A
  // look therefore seems to take exactly that long without any real waiting.
  std::chrono::steady_clock::time_point clock{};
  milliseconds cost{5};
  serial::PortMonitorOptions options;
  options.monitor = false;
  options.listPorts = [&] {
    clock += cost;
    return std::vector<serial::PortDetails>{};
  };
  // Both functions refer to the locals above, which are declared before the monitor and so outlive
  // it.
  options.now = [&] { return clock; };
  serial::PortMonitor monitor(options);
  // Ten times the 5 ms cost would be 50 ms; the period of 2000 ms is the lower limit.
  EXPECT_EQ(monitor.RescanInterval(), milliseconds(2000));

  struct Case {
    int costMs;
    int intervalMs;
  };
  // 150 ms gives 1500, raised to 2000; 500 gives 5000; 3000 gives 30000. The cheap look at the end
  // gives 200, so the interval falls from 30 s straight back to the period.
  for (const Case c : {Case{150, 2000}, Case{500, 5000}, Case{3000, 30000}, Case{20, 2000}}) {
    SCOPED_TRACE(c.costMs);
    // Set before the rescan, because the listing function reads it during the look.
    cost = milliseconds(c.costMs);
    monitor.Rescan();
    EXPECT_EQ(monitor.RescanInterval(), milliseconds(c.intervalMs));
  }
}
