#include "sim/serial_line.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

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

void MakeRaw(termios &tio) {
  cfmakeraw(&tio);
  tio.c_cflag |= CLOCAL | CREAD;
  tio.c_cflag &= ~(CSTOPB | PARENB | CRTSCTS);
  tio.c_cc[VMIN] = 0;
  tio.c_cc[VTIME] = 0;
}

}  // namespace

std::unique_ptr<SerialLine> SerialLine::CreatePty(std::string *error) {
  auto line = std::make_unique<SerialLine>(Key{});
  line->fd_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (line->fd_ < 0) {
    if (error) *error = SysError("cannot create a pseudo-terminal (posix_openpt)", errno);
    return nullptr;
  }
  char name[128] = {};
  if (::grantpt(line->fd_) != 0 || ::unlockpt(line->fd_) != 0 ||
      ::ptsname_r(line->fd_, name, sizeof name) != 0) {
    if (error) *error = SysError("cannot set up the pseudo-terminal", errno);
    return nullptr;
  }
  line->pcPath_ = name;
  line->slaveKeep_ = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (line->slaveKeep_ < 0) {
    if (error) *error = SysError(std::string("cannot open the pseudo-terminal ") + name, errno);
    return nullptr;
  }
  // The PC end starts raw at the bridge's power-up speed; without this the
  // line discipline would echo the bridge's own bytes back to it.
  termios tio{};
  if (::tcgetattr(line->slaveKeep_, &tio) == 0) {
    MakeRaw(tio);
    cfsetispeed(&tio, B9600);
    cfsetospeed(&tio, B9600);
    ::tcsetattr(line->slaveKeep_, TCSANOW, &tio);
  }
  line->pty_ = true;
  line->description_ = std::string("pty master of ") + name;
  return line;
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
  if (slaveKeep_ >= 0) ::close(slaveKeep_);
  if (fd_ >= 0) ::close(fd_);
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
