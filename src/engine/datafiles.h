#pragma once
// Files a user names for data in and results out, opened so that nothing
// waits on another process (a FIFO without its other end), nothing is read
// without a bound, and nothing is written through a link or over a device
// node. Every call returns "" or why it failed, in the system's words ("No
// space left on device") or as what the name is ("it is a FIFO, not a
// regular file"); callers add the option and the file's name.
#include <cstddef>
#include <optional>
#include <string>

namespace transfer {

// Reads the whole of a regular file or a character device (a terminal as
// /dev/stdin), at most `limit` bytes: more is refused, not cut (and
// *tooLarge set, where given).
std::optional<std::string> ReadBoundedFile(const std::string &path, size_t limit, std::string *why,
                                           bool *tooLarge = nullptr);

// Whether a result may be written to path: its folder exists and takes new
// files, and the name is free, a regular file that may be written, or a
// character device (written in place, never replaced). A link, a directory,
// a FIFO or a socket is refused.
std::string CheckWriteTarget(const std::string &path);

// Whether two names reach one file: the same inode, or the same absolute
// path where neither exists yet.
bool SameFile(const std::string &a, const std::string &b);

// A file written record by record, each handed to the system at once (no
// user-space buffer). The first failure is kept and ends further writing; a
// regular file is cut back to its last whole record then.
class StreamFile {
 public:
  StreamFile() = default;
  ~StreamFile();
  StreamFile(const StreamFile &) = delete;
  StreamFile &operator=(const StreamFile &) = delete;

  // Creates path or empties the regular file of that name (a character
  // device is written as it is). Refuses what CheckWriteTarget refuses.
  std::string Open(const std::string &path);
  bool IsOpen() const { return fd_ >= 0; }
  void Write(const std::string &text);
  // Closes the file; the first failure of the writes or of the close.
  std::string Close();
  const std::string &Failure() const { return failure_; }

 private:
  int fd_ = -1;
  bool device_ = false;
  size_t whole_ = 0;  // bytes of whole records written
  std::string failure_;
};

// Writes text as the whole new content of path: into a temporary file beside
// it, flushed to the disk, then renamed over it, so that path holds the old
// content or the new one and never a part. A character device is written in
// place instead. On failure the old file stays and the temporary goes.
std::string ReplaceFile(const std::string &path, const std::string &text);

}  // namespace transfer
