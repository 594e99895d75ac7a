#pragma once
// The settings file: an INI text file read by SimpleIni's rules and written
// by editing only the entries concerned, so a hand-edited file keeps its
// comments, blank lines, other sections, duplicate keys, line ends,
// byte-order mark and missing final newline. The file is opened for every
// operation and closed again; the name is used as given, so a relative name
// resolves against the working directory at each access.
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

// A write of the settings file refused by the file system. what() is
// "Unable to write to <file name>", to be shown to the user as is; Reason()
// tells which step failed and what the system said ("rename: Read-only file
// system").
class EFormStorageError : public std::runtime_error {
 public:
  EFormStorageError(const std::string &message, std::string reason)
      : std::runtime_error(message), reason_(std::move(reason)) {}
  const std::string &Reason() const { return reason_; }

 private:
  std::string reason_;
};

namespace settings {

// Longest value text ReadString returns (a 2048-byte buffer with its NUL).
inline constexpr size_t MaxValueLength = 2047;

// The first value of each key of one section, as read in one pass; keys
// are found without regard to ASCII case. Values are whole, never cut.
class IniSection {
 public:
  // Keeps the first value of a key.
  void Add(std::string_view key, std::string value);
  // Null when the section has no such key.
  const std::string *Find(std::string_view key) const;

 private:
  std::unordered_map<std::string, std::string> values_;  // folded key -> value
};

// One entry as the reader sees it.
struct IniEntry {
  std::string section;
  std::string key;
  std::string value;
};

class IniFile {
 public:
  explicit IniFile(std::string fileName) : fileName_(std::move(fileName)) {}

  const std::string &FileName() const { return fileName_; }

  // The value of the first entry `key` in `section` (both without regard to
  // ASCII case), cut to MaxValueLength characters; `defaultValue` (cut the
  // same way) when the file, the section or the key is absent, or the file
  // cannot be read.
  std::string ReadString(const std::string &section, const std::string &key,
                         const std::string &defaultValue) const;

  // Every key of `section` with its whole value, from one read of the file
  // (empty when the file or the section is absent or cannot be read). Time
  // in proportion to the file's size.
  IniSection ReadSection(const std::string &section) const;

  // Replaces the value of the first entry `key` in place, or appends the key
  // at the end of the section's first block, or appends the section at the
  // end of the file; creates the file when absent. The new file replaces the
  // old one by rename, so a refused write leaves the old file as it was.
  // Throws EFormStorageError ("Unable to write to <file name>") when the file
  // system refuses, std::invalid_argument for a section, key or value that
  // cannot be one line of an INI file.
  void WriteString(const std::string &section, const std::string &key,
                   const std::string &value) const;

  // Several writes as one operation: each entry as WriteString would set it,
  // in order, then one replace of the file (all or nothing); one pass over
  // the file whatever the number of entries.
  void WriteStrings(const std::string &section,
                    const std::vector<std::pair<std::string, std::string>> &entries) const;

  // Every entry of a file's text as SimpleIni reads them, in file order
  // (duplicates included; the first of a key is the one ReadString gives).
  // The reference the reader is held to; not used for reading the file.
  static std::vector<IniEntry> ParseText(const std::string &data);

 private:
  std::string fileName_;
};

}  // namespace settings
