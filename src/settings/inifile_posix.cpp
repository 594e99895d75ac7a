// The settings file on a POSIX system: open, read, mkstemp, fchown, fchmod,
// extended attributes, fsync and rename.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string_view>
#include <vector>

#include "settings/inifile.h"
#include "settings/inifile_io.h"

namespace settings::io {

namespace {

class UniqueFd {
 public:
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  UniqueFd(const UniqueFd &) = delete;
  UniqueFd &operator=(const UniqueFd &) = delete;
  int get() const { return fd_; }
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_;
};

// Removes the temporary file unless it was renamed into place.
class TempFileGuard {
 public:
  explicit TempFileGuard(std::string path) : path_(std::move(path)) {}
  ~TempFileGuard() {
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  TempFileGuard(const TempFileGuard &) = delete;
  TempFileGuard &operator=(const TempFileGuard &) = delete;
  void Keep() { path_.clear(); }

 private:
  std::string path_;
};

// The process's file-creation mask, read without changing it (umask() would
// change it for every thread for a moment).
mode_t CurrentUmask() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("Umask:", 0) == 0) {
      return static_cast<mode_t>(std::strtol(line.c_str() + 6, nullptr, 8));
    }
  }
  return 022;
}

[[noreturn]] void Refused(const std::string &fileName, const std::string &step) {
  throw EFormStorageError("Unable to write to " + fileName, step + ": " + std::strerror(errno));
}

bool WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Owner and group of the old file: both where allowed (root, or the owner
// itself), else the group alone (a member of that group may set it), else
// the new file keeps this process's.
void KeepOwnership(int fd, const struct stat &old) {
  if (::fchown(fd, old.st_uid, old.st_gid) == 0) return;
  (void)::fchown(fd, static_cast<uid_t>(-1), old.st_gid);
}

// Every extended attribute of the old file that this process may set on the
// new one (user.*, ACLs, a security label where permitted); the others are
// left out quietly, as cp -a does.
void KeepAttributes(int from, int to) {
  std::vector<char> names(1024);
  ssize_t length;
  for (;;) {
    length = ::flistxattr(from, names.data(), names.size());
    if (length >= 0) break;
    if (errno != ERANGE) return;  // none, or not supported here
    names.resize(names.size() * 4);
  }
  std::vector<char> value;
  for (ssize_t at = 0; at < length;) {
    const char *name = names.data() + at;
    at += static_cast<ssize_t>(std::strlen(name)) + 1;
    const ssize_t size = ::fgetxattr(from, name, nullptr, 0);
    if (size < 0) continue;
    value.resize(static_cast<size_t>(size));
    const ssize_t got = ::fgetxattr(from, name, value.data(), value.size());
    if (got < 0) continue;
    (void)::fsetxattr(to, name, value.data(), static_cast<size_t>(got), 0);
  }
}

// The folder part of `path` with its slash ("./" for a bare name).
std::string FolderOf(const std::string &path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string("./") : path.substr(0, slash + 1);
}

// The rule the kernel's protected_symlinks applies: a link in a sticky
// world-writable folder (/tmp, a shared working folder) is followed only
// when it belongs to the folder's owner or to this user. Otherwise anyone
// who may create files there could point the settings file at a file of
// this user's and have it rewritten.
void RefuseForeignLinkInSharedFolder(const std::string &fileName, const struct stat &link) {
  const std::string folder = FolderOf(fileName);
  struct stat dir {};
  if (::stat(folder.c_str(), &dir) != 0) Refused(fileName, "stat folder");
  const bool shared = (dir.st_mode & S_ISVTX) != 0 && (dir.st_mode & S_IWOTH) != 0;
  if (!shared || link.st_uid == dir.st_uid || link.st_uid == ::geteuid()) return;
  throw EFormStorageError("Unable to write to " + fileName,
                          "not following the symbolic link " + fileName + ": it belongs to user " +
                              std::to_string(link.st_uid) +
                              ", neither this user nor the owner of the sticky world-writable "
                              "folder " +
                              folder);
}

// When this process started: temporary files older than that are left by
// a writer that was killed (a running writer's file is younger).
const std::chrono::system_clock::time_point kProcessStart = std::chrono::system_clock::now();

// True for the names ReplaceWholeFile gives its temporary files: "." +
// base + "." + six characters of mkstemp's alphabet.
bool IsTemporaryName(std::string_view name, std::string_view base) {
  if (name.size() != base.size() + 8 || name[0] != '.' || name.substr(1, base.size()) != base ||
      name[base.size() + 1] != '.') {
    return false;
  }
  for (const char c : name.substr(base.size() + 2)) {
    const bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!alnum) return false;
  }
  return true;
}

// Removes what an interrupted save left beside the file: this user's
// regular files of the temporary name pattern, last written before this
// process started. Failures are ignored (another save may be removing them).
void RemoveStaleTemporaries(const std::string &folder, const std::string &base) {
  std::unique_ptr<DIR, int (*)(DIR *)> dir(::opendir(folder.c_str()), ::closedir);
  if (!dir) return;
  const auto start = std::chrono::system_clock::to_time_t(kProcessStart);
  while (const dirent *entry = ::readdir(dir.get())) {
    if (!IsTemporaryName(entry->d_name, base)) continue;
    struct stat st {};
    if (::fstatat(::dirfd(dir.get()), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || st.st_mtime >= start) continue;
    (void)::unlinkat(::dirfd(dir.get()), entry->d_name, 0);
  }
}

}  // namespace

namespace {

// Opens `path` for reading when it is a regular file; -1 with `result` set
// otherwise. `size` is the file's size when it was opened.
int OpenRegular(const std::string &path, ReadResult &result, std::string &why, off_t &size) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    result = errno == ENOENT ? ReadResult::Absent : ReadResult::Failed;
    if (result == ReadResult::Failed) why = std::strerror(errno);
    return -1;
  }
  struct stat st {};
  const bool statted = ::fstat(fd, &st) == 0;
  if (!statted || !S_ISREG(st.st_mode)) {
    why = std::strerror(!statted ? errno : S_ISDIR(st.st_mode) ? EISDIR : EINVAL);
    ::close(fd);
    result = ReadResult::Failed;
    return -1;
  }
  size = st.st_size;
  result = ReadResult::Ok;
  return fd;
}

// One read(): the count, 0 at the end of the file, -1 with errno on an
// error.
ssize_t ReadSome(int fd, char *buffer, size_t length) {
  for (;;) {
    const ssize_t n = ::read(fd, buffer, length);
    if (n >= 0 || errno != EINTR) return n;
  }
}

}  // namespace

ReadResult ReadWholeFile(const std::string &path, std::string &out, std::string &why) {
  out.clear();
  ReadResult result;
  off_t size = 0;
  UniqueFd fd(OpenRegular(path, result, why, size));
  if (fd.get() < 0) return result;
  // Straight into the string; a file that grew meanwhile is read on.
  out.resize(static_cast<size_t>(size) + 1);
  size_t used = 0;
  for (;;) {
    if (used == out.size()) out.resize(out.size() * 2);
    const ssize_t n = ReadSome(fd.get(), out.data() + used, out.size() - used);
    if (n < 0) {
      why = std::strerror(errno);
      out.clear();
      return ReadResult::Failed;
    }
    if (n == 0) break;
    used += static_cast<size_t>(n);
  }
  out.resize(used);
  return ReadResult::Ok;
}

ReadResult ReadFileInChunks(const std::string &path,
                            const std::function<bool(std::string_view piece)> &chunk,
                            std::string &why) {
  ReadResult result;
  off_t size = 0;
  UniqueFd fd(OpenRegular(path, result, why, size));
  if (fd.get() < 0) return result;
  // Not zero-filled: read() overwrites what it returns, and filling 256 KiB
  // on every read of a small file cost more than the read itself.
  const std::unique_ptr<char[]> buffer(new char[kPieceBytes]);
  for (;;) {
    const ssize_t n = ReadSome(fd.get(), buffer.get(), kPieceBytes);
    if (n < 0) {
      why = std::strerror(errno);
      return ReadResult::Failed;
    }
    if (n == 0 || !chunk(std::string_view(buffer.get(), static_cast<size_t>(n)))) break;
  }
  return ReadResult::Ok;
}

void ReplaceWholeFile(const std::string &fileName, const std::string &content) {
  std::string target = fileName;
  struct stat st {};
  bool exists = false;
  if (::lstat(fileName.c_str(), &st) == 0) {
    if (S_ISLNK(st.st_mode)) {  // replace the file the link points to, keep the link
      RefuseForeignLinkInSharedFolder(fileName, st);
      char resolved[PATH_MAX];
      if (::realpath(fileName.c_str(), resolved) == nullptr) Refused(fileName, "resolve link");
      target = resolved;
      if (::stat(target.c_str(), &st) != 0) Refused(fileName, "stat");
    }
    if (!S_ISREG(st.st_mode)) {
      errno = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
      Refused(fileName, "not a regular file");
    }
    exists = true;
    // The file itself must accept writes: a read-only file is refused even
    // where its directory would let it be replaced.
    UniqueFd probe(::open(target.c_str(), O_WRONLY | O_CLOEXEC | O_NONBLOCK));
    if (probe.get() < 0) Refused(fileName, "open");
  } else if (errno != ENOENT) {
    Refused(fileName, "stat");
  }

  const size_t slash = target.rfind('/');
  const std::string dir = FolderOf(target);
  const std::string base = slash == std::string::npos ? target : target.substr(slash + 1);
  RemoveStaleTemporaries(dir, base);
  std::string temp = dir + "." + base + ".XXXXXX";
  UniqueFd fd(::mkstemp(temp.data()));
  if (fd.get() < 0) Refused(fileName, "create temporary file");
  TempFileGuard guard(temp);
  if (exists) {
    // Ownership first: a change of owner clears set-id bits of the mode.
    KeepOwnership(fd.get(), st);
    if (::fchmod(fd.get(), st.st_mode & 07777) != 0) Refused(fileName, "chmod");
    UniqueFd from(::open(target.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (from.get() >= 0) KeepAttributes(from.get(), fd.get());
  } else if (::fchmod(fd.get(), 0666 & ~CurrentUmask()) != 0) {
    Refused(fileName, "chmod");
  }
  if (!WriteAll(fd.get(), content)) Refused(fileName, "write");
  if (::fsync(fd.get()) != 0) Refused(fileName, "fsync");
  if (::close(fd.release()) != 0) Refused(fileName, "close");
  if (::rename(temp.c_str(), target.c_str()) != 0) Refused(fileName, "rename");
  guard.Keep();
}

}  // namespace settings::io
