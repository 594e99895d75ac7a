#include "sim/serial_line.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace sim {
namespace {

std::string SysError(const std::string &what, int err) { return what + ": " + std::strerror(err); }

struct BaudCode {
  unsigned baud;
  speed_t code;
};
constexpr BaudCode kBaudCodes[] = {
    {50, B50},       {75, B75},         {110, B110},       {134, B134},       {150, B150},
    {200, B200},     {300, B300},       {600, B600},       {1200, B1200},     {1800, B1800},
    {2400, B2400},   {4800, B4800},     {9600, B9600},     {19200, B19200},   {38400, B38400},
    {57600, B57600}, {115200, B115200}, {230400, B230400}, {460800, B460800}, {921600, B921600},
};

speed_t CodeForBaud(unsigned baud) {
  for (const auto &c : kBaudCodes) {
    if (c.baud == baud) return c.code;
  }
  return B0;
}

unsigned BaudForCode(speed_t code) {
  for (const auto &c : kBaudCodes) {
    if (c.code == code) return c.baud;
  }
  return 0;
}

// Data bytes one packet-mode read takes at most.
constexpr size_t kMaxPacketData = 512;

void MakeRaw(termios &tio) {
  cfmakeraw(&tio);
  tio.c_cflag |= CLOCAL | CREAD;
  tio.c_cflag &= ~(CSTOPB | PARENB | CRTSCTS);
  tio.c_cc[VMIN] = 0;
  tio.c_cc[VTIME] = 0;
}

}  // namespace

namespace {

// A new pty pair: the master in *master, the slave held open in *slave, its
// path in *path; the slave raw at the bridge's power-up speed (without this
// the line discipline would echo the bridge's own bytes back to it). The
// master is in packet mode, so that it learns of the PC end's purges.
bool OpenPtyPair(int *master, int *slave, std::string *path, std::string *error) {
  *master = ::posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (*master < 0) {
    if (error) *error = SysError("cannot create a pseudo-terminal (posix_openpt)", errno);
    return false;
  }
  const int on = 1;
  if (::ioctl(*master, TIOCPKT, &on) != 0) {
    if (error) *error = SysError("cannot set the pseudo-terminal to packet mode", errno);
    return false;
  }
  char name[128] = {};
  if (::grantpt(*master) != 0 || ::unlockpt(*master) != 0 ||
      ::ptsname_r(*master, name, sizeof name) != 0) {
    if (error) *error = SysError("cannot set up the pseudo-terminal", errno);
    return false;
  }
  *path = name;
  *slave = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (*slave < 0) {
    if (error) *error = SysError(std::string("cannot open the pseudo-terminal ") + name, errno);
    return false;
  }
  termios tio{};
  if (::tcgetattr(*slave, &tio) == 0) {
    MakeRaw(tio);
    cfsetispeed(&tio, B9600);
    cfsetospeed(&tio, B9600);
    ::tcsetattr(*slave, TCSANOW, &tio);
  }
  return true;
}

}  // namespace

std::unique_ptr<SerialLine> SerialLine::CreatePty(std::string *error) {
  auto line = std::make_unique<SerialLine>(Key{});
  if (!OpenPtyPair(&line->fd_, &line->slaveKeep_, &line->pcPath_, error)) return nullptr;
  line->pty_ = true;
  line->packet_ = true;
  line->description_ = "pty master of " + line->pcPath_;
  return line;
}

bool SerialLine::Unplug(std::string *error) {
  if (!pty_) {
    if (error) *error = "the serial line " + description_ + " is not a pty of the virtual bridge";
    return false;
  }
  if (!PluggedIn()) return true;
  // A connected socket pair stands in for the line: never readable, and
  // it takes (and loses) what is written.
  int pair[2] = {-1, -1};
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, pair) != 0) {
    if (error) *error = SysError("cannot unplug the serial line", errno);
    return false;
  }
  // Replacing the descriptor closes the master: the PC end hangs up.
  if (::dup3(pair[0], fd_, O_CLOEXEC) < 0) {
    if (error) *error = SysError("cannot unplug the serial line", errno);
    ::close(pair[0]);
    ::close(pair[1]);
    return false;
  }
  ::close(pair[0]);
  unplugPeer_ = pair[1];
  packet_ = false;
  if (slaveKeep_ >= 0) ::close(slaveKeep_);
  slaveKeep_ = -1;
  pcPath_.clear();
  description_ = "unplugged pty line";
  return true;
}

bool SerialLine::PlugIn(std::string *error) {
  if (!pty_) {
    if (error) *error = "the serial line " + description_ + " is not a pty of the virtual bridge";
    return false;
  }
  if (PluggedIn()) return true;
  int master = -1, slave = -1;
  std::string path;
  if (!OpenPtyPair(&master, &slave, &path, error) || ::dup3(master, fd_, O_CLOEXEC) < 0) {
    if (error && master >= 0 && slave >= 0)
      *error = SysError("cannot plug the serial line in", errno);
    if (master >= 0) ::close(master);
    if (slave >= 0) ::close(slave);
    return false;
  }
  ::close(master);
  ::close(unplugPeer_);
  unplugPeer_ = -1;
  packet_ = true;
  slaveKeep_ = slave;
  pcPath_ = path;
  description_ = "pty master of " + path;
  return true;
}

std::unique_ptr<SerialLine> SerialLine::OpenTty(const std::string &path, std::string *error) {
  auto line = std::make_unique<SerialLine>(Key{});
  line->description_ = path;
  line->fd_ = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (line->fd_ < 0) {
    if (error) *error = SysError("cannot open the serial line " + path, errno);
    return nullptr;
  }
  termios tio{};
  if (!::isatty(line->fd_) || ::tcgetattr(line->fd_, &tio) != 0) {
    if (error) *error = SysError(path + " is not a serial line", errno ? errno : ENOTTY);
    return nullptr;
  }
  MakeRaw(tio);
  cfsetispeed(&tio, B9600);
  cfsetospeed(&tio, B9600);
  if (::tcsetattr(line->fd_, TCSANOW, &tio) != 0) {
    if (error) *error = SysError("cannot set up the serial line " + path, errno);
    return nullptr;
  }
  ::tcflush(line->fd_, TCIOFLUSH);
  return line;
}

SerialLine::~SerialLine() {
  if (unplugPeer_ >= 0) ::close(unplugPeer_);
  if (slaveKeep_ >= 0) ::close(slaveKeep_);
  if (fd_ >= 0) ::close(fd_);
}

ssize_t SerialLine::ReadFromPc(uint8_t *buf, size_t len, bool *pcPurged) {
  if (!packet_) return len == 0 ? 0 : ::read(fd_, buf, len);
  // In packet mode each read gives one status byte first: 0 before data,
  // or alone, the PC end's flushes and flow changes since the last read.
  uint8_t packet[1 + kMaxPacketData];
  for (;;) {
    const ssize_t n = ::read(fd_, packet, 1 + std::min(len, kMaxPacketData));
    if (n <= 0) return n;
    if (packet[0] == TIOCPKT_DATA) {
      std::copy_n(packet + 1, n - 1, buf);
      return n - 1;
    }
    if (packet[0] & TIOCPKT_FLUSHWRITE) *pcPurged = true;
  }
}

unsigned SerialLine::PcBaud() const {
  if (!pty_) return 0;
  termios tio{};
  // On Linux the termios calls on a pty master act on its slave: this is the
  // setting the PC program made.
  if (::tcgetattr(fd_, &tio) != 0) return 0;
  return BaudForCode(cfgetospeed(&tio));
}

bool SerialLine::PcHardwareFlow() const {
  if (!pty_) return false;
  termios tio{};
  if (::tcgetattr(fd_, &tio) != 0) return false;
  return (tio.c_cflag & CRTSCTS) != 0;
}

bool SerialLine::Configure(unsigned baud, bool hardwareFlow, std::string *error) {
  if (pty_) return true;
  termios tio{};
  if (::tcgetattr(fd_, &tio) != 0) {
    if (error) *error = SysError("cannot read the settings of " + description_, errno);
    return false;
  }
  const speed_t code = CodeForBaud(baud);
  if (code == B0) {
    if (error) *error = "unsupported speed " + std::to_string(baud) + " for " + description_;
    return false;
  }
  cfsetispeed(&tio, code);
  cfsetospeed(&tio, code);
  if (hardwareFlow) {
    tio.c_cflag |= CRTSCTS;
  } else {
    tio.c_cflag &= ~CRTSCTS;
  }
  if (::tcsetattr(fd_, TCSANOW, &tio) != 0) {
    if (error) *error = SysError("cannot set the speed of " + description_, errno);
    return false;
  }
  return true;
}

}  // namespace sim
