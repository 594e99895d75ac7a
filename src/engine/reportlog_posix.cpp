#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "engine/reportlog.h"

namespace transfer {

namespace {

std::string Reason(int err) { return std::error_code(err, std::generic_category()).message(); }

// What an existing name is, when it is not a regular file.
std::string Kind(mode_t mode) {
  if (S_ISLNK(mode)) return "a symbolic link";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
  if (S_ISSOCK(mode)) return "a socket";
  return "not a regular file";
}

std::string NotRegular(mode_t mode) {
  const std::string kind = Kind(mode);
  return kind == "not a regular file" ? kind : "it is " + kind + ", not a regular file";
}

}  // namespace

ReportLogFile::~ReportLogFile() { Close(); }

std::string ReportLogFile::Create(const std::string &path) {
  Close();
  // O_NOFOLLOW: a link of that name would have its target emptied and
  // filled. O_NONBLOCK: opening a FIFO or a device must not wait. Not
  // O_TRUNC: nothing is emptied before it is known to be a regular file.
  const int fd = ::open(path.c_str(),
                        O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0644);
  if (fd < 0) {
    const int err = errno;
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
      // A directory says so itself; the other kinds get a plain reason
      // instead of "Too many levels of symbolic links" or "No such device".
      return S_ISDIR(st.st_mode) ? Reason(err) : NotRegular(st.st_mode);
    }
    return Reason(err);
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    ::close(fd);
    return Reason(err);
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return NotRegular(st.st_mode);
  }
  if (::ftruncate(fd, 0) != 0) {
    const int err = errno;
    ::close(fd);
    return Reason(err);
  }
  fd_ = fd;
  return {};
}

std::string ReportLogFile::Write(const std::string &text) {
  if (fd_ < 0) return Reason(EBADF);
  const char *p = text.data();
  size_t left = text.size();
  while (left > 0) {
    const ssize_t n = ::write(fd_, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Reason(errno);
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  return {};
}

void ReportLogFile::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

// Windows' time-critical priority is the top of the normal class, not a
// real-time class: the nearest here is the lowest nice value.
void RaiseThreadPriority() {
  const auto tid = static_cast<id_t>(::syscall(SYS_gettid));
  (void)::setpriority(PRIO_PROCESS, tid, -20);
}

}  // namespace transfer
