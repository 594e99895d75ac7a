// Whether a path named on the command line is a terminal, on a POSIX
// system: stat, then open and isatty for a character device.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "app/commandline.h"

namespace app {

QString WhyNotATerminal(const QString &path) {
  const QByteArray name = EncodeArgument(path);
  struct stat st {};
  if (::stat(name.constData(), &st) != 0) return QString::fromLocal8Bit(std::strerror(errno));
  if (S_ISREG(st.st_mode)) return QStringLiteral("not a terminal (a regular file)");
  if (S_ISDIR(st.st_mode)) return QStringLiteral("not a terminal (a directory)");
  if (S_ISFIFO(st.st_mode)) return QStringLiteral("not a terminal (a FIFO)");
  if (S_ISSOCK(st.st_mode)) return QStringLiteral("not a terminal (a socket)");
  if (!S_ISCHR(st.st_mode)) return QStringLiteral("not a terminal (a block device)");
  // A character device is a terminal only if it says so; without the right
  // to open it, the port's own opening reports why later.
  const int fd = ::open(name.constData(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return {};
  const bool terminal = ::isatty(fd) == 1;
  ::close(fd);
  return terminal ? QString() : QStringLiteral("not a terminal (a device that is no tty)");
}

}  // namespace app
