#pragma once
// How the settings file meets the file system: read whole, or replaced
// whole by a new file. The file's rules (entries, edits) live in
// inifile.cpp; the system calls of one platform live in inifile_posix.cpp.
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace settings::io {

enum class ReadResult {
  Ok,      // `out` holds the file's bytes
  Absent,  // no file of that name
  Failed,  // something that is no readable regular file; `why` says what
};

// Reads the whole file `path`. Only a regular file (or a link to one) is
// read; a directory, device or pipe is refused without blocking.
ReadResult ReadWholeFile(const std::string &path, std::string &out, std::string &why);

// The size of the pieces ReadFileInChunks hands on (the last may be shorter).
inline constexpr size_t kPieceBytes = 256 * 1024;

// Reads the file as ReadWholeFile does, handing it to `chunk` piece by
// piece in order (pieces of kPieceBytes, so a file of any size is read in
// the same small buffer), and `chunk` returns false to stop early.
ReadResult ReadFileInChunks(const std::string &path,
                            const std::function<bool(std::string_view piece)> &chunk,
                            std::string &why);

// Replaces the file `fileName` (through a symbolic link: the file it points
// to, the link stays) by one holding `content`, written beside it and
// renamed over it, so the old file stays whole whatever fails. The new file
// keeps the old one's mode, owner and group (as far as the system lets this
// process set them) and extended attributes (ACLs included); a new file
// gets 0666 less the umask. The temporary file is removed on every failure;
// temporary files that an interrupted save left (this user's, of the same
// name pattern, older than this process) are removed at the next save. A
// link in a sticky world-writable folder is followed only when it belongs to
// the folder's owner or to this user, as the kernel's protected_symlinks
// rule has it; otherwise the write is refused and names the link.
// Throws EFormStorageError ("Unable to write to <fileName>", the step and the
// system's reason).
void ReplaceWholeFile(const std::string &fileName, const std::string &content);

}  // namespace settings::io
