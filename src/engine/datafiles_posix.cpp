#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <system_error>

#include "engine/datafiles.h"

namespace transfer {
namespace {

std::string Reason(int err) { return std::error_code(err, std::generic_category()).message(); }

// What a name is when it is not a regular file, in the report log's words.
std::string NotRegular(mode_t mode) {
  const char *kind = S_ISLNK(mode)                    ? "a symbolic link"
                     : S_ISFIFO(mode)                 ? "a FIFO"
                     : S_ISDIR(mode)                  ? "a directory"
                     : S_ISCHR(mode) || S_ISBLK(mode) ? "a device"
                     : S_ISSOCK(mode)                 ? "a socket"
                                                      : nullptr;
  return kind == nullptr ? "not a regular file"
                         : std::string("it is ") + kind + ", not a regular file";
}

std::string SizeText(size_t bytes) {
  constexpr size_t kMiB = 1024 * 1024;
  if (bytes % kMiB == 0) return std::to_string(bytes / kMiB) + " MiB";
  return std::to_string(bytes) + " bytes";
}

std::string Folder(const std::string &path) {
  const std::string dir = std::filesystem::path(path).parent_path().string();
  return dir.empty() ? "." : dir;
}

// A descriptor closed when it goes.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd &) = delete;
  Fd &operator=(const Fd &) = delete;
  int get() const { return fd_; }
  // Closes now; the close's failure.
  int Close() {
    const int r = ::close(fd_);
    fd_ = -1;
    return r == 0 ? 0 : errno;
  }

 private:
  int fd_;
};

// From here on the descriptor waits as any reader or writer would: only the
// open itself must not wait.
void Blocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) (void)::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
}

int WriteAll(int fd, const std::string &text) {
  const char *p = text.data();
  size_t left = text.size();
  while (left > 0) {
    const ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  return 0;
}

// Opens an existing character device or a regular file for writing without
// following a link or waiting; classifies what it refuses.
int OpenForWriting(const std::string &path, int extra, std::string *why, bool *isDevice) {
  const int fd =
      ::open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | extra, 0666);
  if (fd < 0) {
    const int err = errno;
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISCHR(st.st_mode)) {
      *why = NotRegular(st.st_mode);
    } else {
      *why = Reason(err);
    }
    return -1;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    *why = Reason(errno);
    ::close(fd);
    return -1;
  }
  if (!S_ISREG(st.st_mode) && !S_ISCHR(st.st_mode)) {
    *why = NotRegular(st.st_mode);
    ::close(fd);
    return -1;
  }
  *isDevice = S_ISCHR(st.st_mode);
  Blocking(fd);
  return fd;
}

}  // namespace

std::optional<std::string> ReadBoundedFile(const std::string &path, size_t limit, std::string *why,
                                           bool *tooLarge) {
  if (tooLarge) *tooLarge = false;
  Fd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (fd.get() < 0) {
    *why = Reason(errno);
    return std::nullopt;
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) {
    *why = Reason(errno);
    return std::nullopt;
  }
  if (!S_ISREG(st.st_mode) && !S_ISCHR(st.st_mode)) {
    *why = NotRegular(st.st_mode);
    return std::nullopt;
  }
  const std::string tooLargeText = "it is larger than the limit of " + SizeText(limit);
  if (S_ISREG(st.st_mode) && static_cast<uint64_t>(st.st_size) > limit) {
    *why = tooLargeText;
    if (tooLarge) *tooLarge = true;
    return std::nullopt;
  }
  Blocking(fd.get());
  std::string data;
  constexpr size_t kPiece = 64 * 1024;
  for (;;) {
    const size_t at = data.size();
    // One byte past the limit tells a file of exactly the limit from a longer one.
    const size_t want = std::min(kPiece, limit + 1 - at);
    data.resize(at + want);
    const ssize_t n = ::read(fd.get(), data.data() + at, want);
    if (n < 0) {
      if (errno == EINTR) {
        data.resize(at);
        continue;
      }
      *why = Reason(errno);
      return std::nullopt;
    }
    data.resize(at + static_cast<size_t>(n));
    if (n == 0) break;
    if (data.size() > limit) {
      *why = tooLargeText;
      if (tooLarge) *tooLarge = true;
      return std::nullopt;
    }
  }
  return data;
}

std::string CheckWriteTarget(const std::string &path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) {
    if (!S_ISREG(st.st_mode) && !S_ISCHR(st.st_mode)) return NotRegular(st.st_mode);
    if (::access(path.c_str(), W_OK) != 0) return Reason(errno);
    if (S_ISCHR(st.st_mode)) return {};
  } else if (errno != ENOENT) {
    return Reason(errno);
  }
  const std::string dir = Folder(path);
  struct stat ds {};
  if (::stat(dir.c_str(), &ds) != 0) {
    return errno == ENOENT ? "the folder " + dir + " does not exist"
                           : "the folder " + dir + ": " + Reason(errno);
  }
  if (!S_ISDIR(ds.st_mode)) return dir + " is not a folder";
  // The folder must take a new file: the replacement is made beside the target.
  if (::access(dir.c_str(), W_OK | X_OK) != 0) {
    return "no file can be made in the folder " + dir + ": " + Reason(errno);
  }
  return {};
}

bool SameFile(const std::string &a, const std::string &b) {
  struct stat sa {
  }, sb{};
  const bool hasA = ::stat(a.c_str(), &sa) == 0;
  const bool hasB = ::stat(b.c_str(), &sb) == 0;
  if (hasA && hasB) return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
  if (hasA || hasB) return false;
  std::error_code ea, eb;
  const auto ca = std::filesystem::weakly_canonical(std::filesystem::absolute(a, ea), ea);
  const auto cb = std::filesystem::weakly_canonical(std::filesystem::absolute(b, eb), eb);
  return !ea && !eb ? ca == cb : a == b;
}

StreamFile::~StreamFile() { (void)Close(); }

std::string StreamFile::Open(const std::string &path) {
  (void)Close();
  failure_.clear();
  // Not O_TRUNC: nothing is emptied before it is known to be a regular file.
  std::string why;
  bool device = false;
  const int fd = OpenForWriting(path, O_CREAT, &why, &device);
  if (fd < 0) return why;
  if (!device && ::ftruncate(fd, 0) != 0) {
    why = Reason(errno);
    ::close(fd);
    return why;
  }
  fd_ = fd;
  device_ = device;
  whole_ = 0;
  return {};
}

void StreamFile::Write(const std::string &text) {
  if (fd_ < 0 || !failure_.empty()) return;
  if (const int err = WriteAll(fd_, text); err != 0) {
    failure_ = Reason(err);
    // A record cut short is taken back: the file ends at a whole record.
    if (!device_) (void)::ftruncate(fd_, static_cast<off_t>(whole_));
    return;
  }
  whole_ += text.size();
}

std::string StreamFile::Close() {
  if (fd_ >= 0) {
    // The data on the disk before the run says it is written; a device has
    // nothing to flush (EINVAL).
    if (::fsync(fd_) != 0 && errno != EINVAL && errno != EROFS && failure_.empty()) {
      failure_ = Reason(errno);
    }
    if (::close(fd_) != 0 && failure_.empty()) failure_ = Reason(errno);
    fd_ = -1;
  }
  return failure_;
}

std::string ReplaceFile(const std::string &path, const std::string &text) {
  struct stat st {};
  const bool exists = ::lstat(path.c_str(), &st) == 0;
  if (!exists && errno != ENOENT) return Reason(errno);
  if (exists && S_ISCHR(st.st_mode)) {
    std::string why;
    bool device = false;
    Fd fd(OpenForWriting(path, 0, &why, &device));
    if (fd.get() < 0) return why;
    if (const int err = WriteAll(fd.get(), text); err != 0) return Reason(err);
    const int err = fd.Close();
    return err == 0 ? std::string() : Reason(err);
  }
  if (exists && !S_ISREG(st.st_mode)) return NotRegular(st.st_mode);

  // A name of its own in the target's folder, so that the rename stays on
  // one file system; made with O_EXCL, so that no planted file is reused.
  static std::atomic<unsigned> counter{0};
  const std::filesystem::path target(path);
  std::string temp;
  int created = -1;
  for (int attempt = 0; attempt < 100 && created < 0; ++attempt) {
    temp = (target.parent_path() /
            ("." + target.filename().string() + ".tmp-" + std::to_string(::getpid()) + "-" +
             std::to_string(counter.fetch_add(1))))
               .string();
    created = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (created < 0 && errno != EEXIST) return Reason(errno);
  }
  if (created < 0) return Reason(EEXIST);
  Fd fd(created);
  auto fail = [&](int err) {
    ::unlink(temp.c_str());
    return Reason(err);
  };
  // The replacement keeps the permissions of the file it replaces.
  if (exists && ::fchmod(fd.get(), st.st_mode & 07777) != 0) return fail(errno);
  if (const int err = WriteAll(fd.get(), text); err != 0) return fail(err);
  if (::fsync(fd.get()) != 0) return fail(errno);
  if (const int err = fd.Close(); err != 0) return fail(err);
  if (::rename(temp.c_str(), path.c_str()) != 0) return fail(errno);
  return {};
}

}  // namespace transfer
