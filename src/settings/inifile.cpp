#include "settings/inifile.h"

#define SI_NO_CONVERSION
#define SI_IMPLEMENTATION  // Debian's header keeps the template bodies behind this
#include <SimpleIni.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string_view>

namespace settings {

namespace {

constexpr std::string_view kBom = "\xEF\xBB\xBF";

// ---- reading the file --------------------------------------------------

enum class ReadResult { Ok, Absent, Failed };

// Reads the whole file. Absent when there is no file; Failed (errno set) when
// something is there that cannot be read as a file: a directory, a device or
// pipe (which could block or never end), no permission.
ReadResult ReadAll(const std::string &path, std::string &out) {
  out.clear();
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return errno == ENOENT ? ReadResult::Absent : ReadResult::Failed;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    errno = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
    return ReadResult::Failed;
  }
  char buffer[8192];
  ReadResult result = ReadResult::Ok;
  int error = 0;
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) {
      out.append(buffer, static_cast<size_t>(n));
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      result = ReadResult::Failed;  // EISDIR for a directory, EIO, ...
      error = errno;
      break;
    }
  }
  ::close(fd);
  errno = error;
  return result;
}

// ---- the entries, as the reader finds them ------------------------------
//
// SimpleIni (CSimpleIniA: ASCII case-insensitive, multi-key, no multi-line
// values, no quotes) reads the text up to its first NUL byte. Blanks, tabs
// and line breaks (CR LF, LF or a lone CR) between items are skipped; a ';'
// or '#' starts a comment to the end of the line; '[' starts a section name
// that ends at ']' on the same line; any other text up to '=' on the line is
// a key (empty keys and lines without '=' are ignored). Duplicate sections
// are one section, and the first of duplicate keys is the one read.
//
// A '[' line without ']' is meant to be skipped, but SimpleIni then files
// the following entries under a name made of the rest of the text (and its
// name scan may run on across blank lines), so the reader hands SimpleIni a
// copy in which such lines start with ';' instead: they are skipped as
// comments. Scan() walks the text by the same rules, so the entry the writer
// edits is the one the reader reads.

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
bool IsBlank(char c) { return c == ' ' || c == '\t'; }
bool IsBreak(char c) { return c == '\r' || c == '\n'; }

char LowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool EqualsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (LowerAscii(a[i]) != LowerAscii(b[i])) return false;
  }
  return true;
}

std::string_view TrimRight(std::string_view s) {
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  return s;
}

struct Item {
  bool isSection = false;
  std::string_view name;  // section name or key, trimmed
  size_t valueBegin = 0;  // entries: first byte of the value
  size_t contentEnd = 0;  // first byte of the line break, or the end
  size_t next = 0;        // first byte after the line break
};

// Calls onBrokenSection(pos) for the '[' of every line that has no ']'
// after it; returns the sections and entries.
template <typename OnBrokenSection>
std::vector<Item> Scan(std::string_view data, size_t pos, size_t end,
                       OnBrokenSection onBrokenSection) {
  std::vector<Item> items;
  auto skipBreak = [&](size_t at) {
    if (at >= end) return end;
    return at + ((data[at] == '\r' && at + 1 < end && data[at + 1] == '\n') ? 2 : 1);
  };
  while (pos < end) {
    while (pos < end && IsSpace(data[pos])) ++pos;
    if (pos >= end) break;
    const char c = data[pos];
    if (c == ';' || c == '#') {
      while (pos < end && !IsBreak(data[pos])) ++pos;
      continue;
    }
    if (c == '[') {
      const size_t bracket = pos++;
      while (pos < end && IsBlank(data[pos])) ++pos;
      const size_t nameBegin = pos;
      while (pos < end && data[pos] != ']' && !IsBreak(data[pos])) ++pos;
      if (pos >= end || data[pos] != ']') {
        onBrokenSection(bracket);
        continue;
      }
      Item item;
      item.isSection = true;
      item.name = TrimRight(data.substr(nameBegin, pos - nameBegin));
      while (pos < end && !IsBreak(data[pos])) ++pos;
      item.contentEnd = pos;
      item.next = skipBreak(pos);
      items.push_back(item);
      continue;
    }
    const size_t keyBegin = pos;
    while (pos < end && data[pos] != '=' && !IsBreak(data[pos])) ++pos;
    if (pos >= end || data[pos] != '=') continue;
    if (pos == keyBegin) {
      while (pos < end && !IsBreak(data[pos])) ++pos;
      continue;
    }
    Item item;
    item.name = TrimRight(data.substr(keyBegin, pos - keyBegin));
    ++pos;
    while (pos < end && IsBlank(data[pos])) ++pos;
    item.valueBegin = pos;
    while (pos < end && !IsBreak(data[pos])) ++pos;
    item.contentEnd = pos;
    item.next = skipBreak(pos);
    items.push_back(item);
    pos = item.next;
  }
  return items;
}

// The part of the text SimpleIni reads: after a UTF-8 byte-order mark, up to
// the first NUL byte.
std::pair<size_t, size_t> Body(std::string_view data) {
  const size_t begin = data.substr(0, kBom.size()) == kBom ? kBom.size() : 0;
  const size_t nul = data.find('\0', begin);
  return {begin, nul == std::string_view::npos ? data.size() : nul};
}

// Loads `data` into `ini` with broken section lines turned into comments.
bool LoadForReading(std::string data, CSimpleIniA &ini) {
  const auto [begin, end] = Body(data);
  Scan(data, begin, end, [&data](size_t bracket) { data[bracket] = ';'; });
  return ini.LoadData(data.data(), data.size()) >= 0;
}

// The line break the file uses: that of its first line, LF for a file
// without one.
std::string_view LineBreakOf(std::string_view data) {
  const size_t at = data.find_first_of("\r\n");
  if (at == std::string_view::npos) return "\n";
  if (data[at] == '\n') return "\n";
  return (at + 1 < data.size() && data[at + 1] == '\n') ? "\r\n" : "\r";
}

// The file's new text with `key` of `section` set to `value`: the first such
// entry gets the value in place; else the key goes after the last entry of
// the section's first block; else the section is added at the end. All other
// bytes stay as they were.
std::string Patched(std::string data, const std::string &section, const std::string &key,
                    const std::string &value) {
  const std::string_view view(data);
  const auto [begin, end] = Body(view);
  const std::string_view body = view.substr(begin, end - begin);
  const std::string eol(LineBreakOf(body));
  const std::vector<Item> items = Scan(view, begin, end, [](size_t) {});

  std::string_view current;      // entries before any section belong to ""
  int block = 0;                 // 1 while in the first block of `section`, 2 after it
  const Item *anchor = nullptr;  // where a new key goes: that block's last item
  for (const Item &item : items) {
    if (item.isSection) {
      current = item.name;
      const bool match = EqualsNoCase(current, section);
      if (block == 0 && match) {
        block = 1;
        anchor = &item;
      } else if (block == 1) {
        block = 2;
      }
    } else if (EqualsNoCase(current, section)) {
      if (EqualsNoCase(item.name, key)) {
        data.replace(item.valueBegin, item.contentEnd - item.valueBegin, value);
        return data;
      }
      if (block == 1) anchor = &item;
    }
  }

  const std::string entry = key + "=" + value;
  if (anchor != nullptr) {
    if (anchor->next > anchor->contentEnd) {
      data.insert(anchor->next, entry + eol);
    } else {  // the last line, without a line break: keep it that way
      data.insert(anchor->contentEnd, eol + entry);
    }
    return data;
  }

  // A new section at the end, after a blank line when the file has text.
  std::string text;
  const bool finalBreak = !body.empty() && IsBreak(body.back());
  if (!body.empty()) {
    if (!finalBreak) text += eol;
    std::string_view rest = body;
    if (finalBreak)
      rest.remove_suffix(rest.size() >= 2 && rest.substr(rest.size() - 2) == "\r\n" ? 2 : 1);
    if (!rest.empty() && !IsBreak(rest.back())) text += eol;
  }
  text += "[" + section + "]" + eol + entry;
  if (body.empty() || finalBreak) text += eol;
  data.insert(end, text);
  return data;
}

void CheckName(const std::string &text, const char *what, std::string_view forbidden) {
  const bool bad = text.empty() || IsBlank(text.front()) || IsBlank(text.back()) ||
                   text.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos ||
                   text.find_first_of(forbidden) != std::string::npos;
  if (bad)
    throw std::invalid_argument(std::string("settings file: invalid ") + what + " \"" + text +
                                "\"");
}

void CheckValue(const std::string &text) {
  if (text.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
    throw std::invalid_argument("settings file: a value cannot hold a line break or a NUL byte");
  }
}

// ---- replacing the file ------------------------------------------------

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

// Writes `content` to a new file beside the target and renames it over the
// target, so that the old file stays whole whatever fails on the way. Only a
// regular file (or a link to one) is ever replaced.
void ReplaceFile(const std::string &fileName, const std::string &content) {
  std::string target = fileName;
  struct stat st {};
  bool exists = false;
  if (::lstat(fileName.c_str(), &st) == 0) {
    if (S_ISLNK(st.st_mode)) {  // replace the file the link points to, keep the link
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
    UniqueFd probe(::open(target.c_str(), O_WRONLY | O_CLOEXEC));
    if (probe.get() < 0) Refused(fileName, "open");
  } else if (errno != ENOENT) {
    Refused(fileName, "stat");
  }

  const size_t slash = target.rfind('/');
  const std::string dir =
      slash == std::string::npos ? std::string("./") : target.substr(0, slash + 1);
  const std::string base = slash == std::string::npos ? target : target.substr(slash + 1);
  std::string temp = dir + "." + base + ".XXXXXX";
  UniqueFd fd(::mkstemp(temp.data()));
  if (fd.get() < 0) Refused(fileName, "create temporary file");
  TempFileGuard guard(temp);
  const mode_t mode = exists ? (st.st_mode & 07777) : (0666 & ~CurrentUmask());
  if (::fchmod(fd.get(), mode) != 0) Refused(fileName, "chmod");
  if (!WriteAll(fd.get(), content)) Refused(fileName, "write");
  if (::fsync(fd.get()) != 0) Refused(fileName, "fsync");
  if (::close(fd.release()) != 0) Refused(fileName, "close");
  if (::rename(temp.c_str(), target.c_str()) != 0) Refused(fileName, "rename");
  guard.Keep();
}

}  // namespace

std::string IniFile::ReadString(const std::string &section, const std::string &key,
                                const std::string &defaultValue) const {
  std::string data;
  std::string result = defaultValue;
  if (ReadAll(fileName_, data) == ReadResult::Ok) {
    CSimpleIniA ini(/*a_bIsUtf8=*/false, /*a_bMultiKey=*/true, /*a_bMultiLine=*/false);
    if (LoadForReading(std::move(data), ini)) {
      if (const char *value = ini.GetValue(section.c_str(), key.c_str(), nullptr)) result = value;
    }
  }
  if (result.size() > MaxValueLength) result.resize(MaxValueLength);
  return result;
}

std::vector<IniEntry> IniFile::ParseText(const std::string &data) {
  CSimpleIniA ini(/*a_bIsUtf8=*/false, /*a_bMultiKey=*/true, /*a_bMultiLine=*/false);
  std::vector<std::pair<int, IniEntry>> ordered;
  if (!LoadForReading(data, ini)) return {};
  CSimpleIniA::TNamesDepend sections;
  ini.GetAllSections(sections);
  for (const auto &section : sections) {
    CSimpleIniA::TNamesDepend keys;
    ini.GetAllKeys(section.pItem, keys);
    for (const auto &key : keys) {
      CSimpleIniA::TNamesDepend values;
      ini.GetAllValues(section.pItem, key.pItem, values);
      for (const auto &value : values) {
        ordered.push_back({value.nOrder, IniEntry{section.pItem, key.pItem, value.pItem}});
      }
    }
  }
  std::sort(ordered.begin(), ordered.end(),
            [](const auto &a, const auto &b) { return a.first < b.first; });
  std::vector<IniEntry> entries;
  entries.reserve(ordered.size());
  for (auto &[order, entry] : ordered) entries.push_back(std::move(entry));
  return entries;
}

void IniFile::WriteString(const std::string &section, const std::string &key,
                          const std::string &value) const {
  WriteStrings(section, {{key, value}});
}

void IniFile::WriteStrings(const std::string &section,
                           const std::vector<std::pair<std::string, std::string>> &entries) const {
  CheckName(section, "section", "]");
  for (const auto &[key, value] : entries) {
    CheckName(key, "key", "=");
    if (key.front() == '[' || key.front() == ';' || key.front() == '#') {
      throw std::invalid_argument("settings file: invalid key \"" + key + "\"");
    }
    CheckValue(value);
  }
  std::string data;
  if (ReadAll(fileName_, data) == ReadResult::Failed) {
    // Never replace a file whose content could not be read.
    Refused(fileName_, "read");
  }
  for (const auto &[key, value] : entries) data = Patched(std::move(data), section, key, value);
  ReplaceFile(fileName_, data);
}

}  // namespace settings
