#include "settings/inifile.h"

#define SI_NO_CONVERSION
#define SI_IMPLEMENTATION  // Debian's header keeps the template bodies behind this
#include <SimpleIni.h>

#include <algorithm>
#include <cstring>
#include <string_view>
#include <unordered_map>

#include "settings/inifile_io.h"

namespace settings {

namespace {

constexpr std::string_view kBom = "\xEF\xBB\xBF";

// ---- the entries, as the reader finds them ------------------------------
//
// The reader follows SimpleIni's rules (CSimpleIniA: ASCII case-insensitive,
// multi-key, no multi-line values, no quotes), in one pass over the text and
// without building a tree, so that a file of any size costs time in
// proportion to its size. The text is read up to its first NUL byte. Blanks,
// tabs and line breaks (CR LF, LF or a lone CR) between items are skipped; a
// ';' or '#' starts a comment to the end of the line; '[' starts a section
// name that ends at ']' on the same line; any other text up to '=' on the
// line is a key (empty keys and lines without '=' are ignored); a value runs
// to the end of its line without its surrounding blanks. Duplicate sections
// are one section, and the first of duplicate keys is the one read.
//
// A '[' line without ']' is skipped as a comment (SimpleIni itself would
// file the following entries under a name made of the rest of the text).
// Reader and writer share Scan(), so the entry the writer edits is the one
// the reader reads.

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

std::string Folded(std::string_view s) {
  std::string folded(s);
  for (char &c : folded) c = LowerAscii(c);
  return folded;
}

std::string_view TrimRight(std::string_view s) {
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  return s;
}

// The first line break at or after `pos`, or `end`.
size_t LineEnd(std::string_view data, size_t pos, size_t end) {
  const char *begin = data.data() + pos;
  const size_t length = end - pos;
  const void *lf = std::memchr(begin, '\n', length);
  const size_t lfAt =
      lf != nullptr ? static_cast<size_t>(static_cast<const char *>(lf) - begin) : length;
  const void *cr = std::memchr(begin, '\r', lfAt);
  const size_t at =
      cr != nullptr ? static_cast<size_t>(static_cast<const char *>(cr) - begin) : lfAt;
  return pos + at;
}

struct Item {
  bool isSection = false;
  std::string_view name;  // section name or key, trimmed
  size_t valueBegin = 0;  // entries: first byte of the value
  size_t contentEnd = 0;  // first byte of the line break, or the end
  size_t next = 0;        // first byte after the line break

  std::string_view Value(std::string_view data) const {
    return TrimRight(data.substr(valueBegin, contentEnd - valueBegin));
  }
};

// Calls onItem(item) for every section line and entry in text order, and
// onBrokenSection(pos) for the '[' of every line that has no ']' after it.
template <typename OnItem, typename OnBrokenSection>
void Scan(std::string_view data, size_t pos, size_t end, OnItem onItem,
          OnBrokenSection onBrokenSection) {
  auto skipBreak = [&](size_t at) {
    if (at >= end) return end;
    return at + ((data[at] == '\r' && at + 1 < end && data[at + 1] == '\n') ? 2 : 1);
  };
  while (pos < end) {
    while (pos < end && IsSpace(data[pos])) ++pos;
    if (pos >= end) break;
    const char c = data[pos];
    if (c == ';' || c == '#') {
      pos = LineEnd(data, pos, end);
      continue;
    }
    if (c == '[') {
      const size_t bracket = pos++;
      const size_t lineEnd = LineEnd(data, pos, end);
      while (pos < lineEnd && IsBlank(data[pos])) ++pos;
      const size_t nameBegin = pos;
      const void *close = std::memchr(data.data() + pos, ']', lineEnd - pos);
      if (close == nullptr) {
        onBrokenSection(bracket);
        pos = lineEnd;
        continue;
      }
      pos = static_cast<size_t>(static_cast<const char *>(close) - data.data());
      Item item;
      item.isSection = true;
      item.name = TrimRight(data.substr(nameBegin, pos - nameBegin));
      item.contentEnd = lineEnd;
      item.next = skipBreak(lineEnd);
      onItem(item);
      pos = lineEnd;
      continue;
    }
    const size_t keyBegin = pos;
    const size_t lineEnd = LineEnd(data, pos, end);
    const void *equals = std::memchr(data.data() + pos, '=', lineEnd - pos);
    if (equals == nullptr) {  // no '=' on the line: not an entry
      pos = lineEnd;
      continue;
    }
    pos = static_cast<size_t>(static_cast<const char *>(equals) - data.data());
    if (pos == keyBegin) {
      pos = lineEnd;
      continue;
    }
    Item item;
    item.name = TrimRight(data.substr(keyBegin, pos - keyBegin));
    ++pos;
    while (pos < lineEnd && IsBlank(data[pos])) ++pos;
    item.valueBegin = pos;
    item.contentEnd = lineEnd;
    item.next = skipBreak(lineEnd);
    onItem(item);
    pos = item.next;
  }
}

// The part of the text that is read: after a UTF-8 byte-order mark, up to
// the first NUL byte.
std::pair<size_t, size_t> Body(std::string_view data) {
  const size_t begin = data.substr(0, kBom.size()) == kBom ? kBom.size() : 0;
  const size_t nul = data.find('\0', begin);
  return {begin, nul == std::string_view::npos ? data.size() : nul};
}

// The line break the file uses: that of its first line, LF for a file
// without one.
std::string_view LineBreakOf(std::string_view data) {
  const size_t at = data.find_first_of("\r\n");
  if (at == std::string_view::npos) return "\n";
  if (data[at] == '\n') return "\n";
  return (at + 1 < data.size() && data[at + 1] == '\n') ? "\r\n" : "\r";
}

// The first value of every key of one section, from text fed piece by piece
// in file order. Every item lies within one line, so the text is scanned
// up to the last line break of what has come, and only an unfinished line
// is kept for the next piece: the file passes through a small buffer
// however large it is.
class SectionReader {
 public:
  explicit SectionReader(const std::string &section)
      : section_(section), inSection_(section.empty()) {}  // "" holds what comes first

  // False once the text has ended (a NUL byte).
  bool Feed(std::string_view piece) {
    if (ended_) return false;
    if (first_) {
      first_ = false;
      if (piece.substr(0, kBom.size()) == kBom) piece.remove_prefix(kBom.size());
    }
    if (const size_t nul = piece.find('\0'); nul != std::string_view::npos) {
      piece = piece.substr(0, nul);
      ended_ = true;
    }
    if (carry_.empty()) {
      const size_t cut = AfterLastBreak(piece, 0);
      ScanText(piece.substr(0, cut));
      carry_.assign(piece.substr(cut));
    } else {
      const size_t old = carry_.size();
      carry_.append(piece);
      const size_t cut = AfterLastBreak(carry_, old);
      if (cut > 0) {
        ScanText(std::string_view(carry_).substr(0, cut));
        carry_.erase(0, cut);
      }
    }
    if (ended_) Finish();
    return !ended_;
  }

  // The rest of the text, at its end.
  void Finish() {
    ScanText(carry_);
    carry_.clear();
  }

  IniSection Take() { return std::move(result_); }

 private:
  // The position after the last line break at or after `from`; 0 if none.
  static size_t AfterLastBreak(std::string_view text, size_t from) {
    for (size_t i = text.size(); i > from; --i) {
      if (IsBreak(text[i - 1])) return i;
    }
    return 0;
  }

  void ScanText(std::string_view text) {
    Scan(
        text, 0, text.size(),
        [&](const Item &item) {
          if (item.isSection) {
            inSection_ = EqualsNoCase(item.name, section_);
          } else if (inSection_) {
            result_.Add(item.name, std::string(item.Value(text)));
          }
        },
        [](size_t) {});
  }

  const std::string &section_;
  bool inSection_;
  bool first_ = true;
  bool ended_ = false;
  std::string carry_;
  IniSection result_;
};

// One edit of the text: `length` bytes at `pos` replaced by `text`.
struct Edit {
  size_t pos;
  size_t length;
  std::string text;
  int order;  // at the same position: replacements (0) before insertions (1)
};

// The file's new text with every key of `entries` in `section` set, in one
// pass: the first entry of a key gets its value in place; new keys go, in
// order, after the last entry of the section's first block; without the
// section, it is added at the end. All other bytes stay as they were. A key
// given twice takes its last value (as writes one after the other would).
std::string Patched(const std::string &data, const std::string &section,
                    const std::vector<std::pair<std::string, std::string>> &entries) {
  // The keys in order of first mention, each with its last value.
  struct Wanted {
    std::string key;
    std::string value;
    bool found = false;
  };
  std::vector<Wanted> wanted;
  std::unordered_map<std::string, size_t> index;  // folded key -> position in `wanted`
  for (const auto &[key, value] : entries) {
    const auto [at, fresh] = index.try_emplace(Folded(key), wanted.size());
    if (fresh) {
      wanted.push_back({key, value, false});
    } else {
      wanted[at->second].value = value;
    }
  }

  const std::string_view view(data);
  const auto [begin, end] = Body(view);
  const std::string_view body = view.substr(begin, end - begin);
  const std::string eol(LineBreakOf(body));

  std::vector<Edit> edits;
  bool inSection = false;  // (no writes to the "" section: CheckName refuses it)
  int block = 0;           // 1 while in the first block of `section`, 2 after it
  bool haveAnchor = false;
  Item anchor;  // where new keys go: that block's last item
  Scan(
      view, begin, end,
      [&](const Item &item) {
        if (item.isSection) {
          inSection = EqualsNoCase(item.name, section);
          if (block == 0 && inSection) {
            block = 1;
            anchor = item;
            haveAnchor = true;
          } else if (block == 1) {
            block = 2;
          }
          return;
        }
        if (!inSection) return;
        if (block == 1) anchor = item;
        if (const auto at = index.find(Folded(item.name)); at != index.end()) {
          Wanted &w = wanted[at->second];
          if (!w.found) {
            w.found = true;
            edits.push_back({item.valueBegin, item.contentEnd - item.valueBegin, w.value, 0});
          }
        }
      },
      [](size_t) {});

  std::vector<std::string> added;
  for (const Wanted &w : wanted) {
    if (!w.found) added.push_back(w.key + "=" + w.value);
  }
  if (!added.empty() && haveAnchor) {
    std::string text;
    if (anchor.next > anchor.contentEnd) {
      // New lines end as the line they follow does: the file's own break
      // could be a lone CR that would join an LF after it into one CR LF.
      const std::string_view after =
          view.substr(anchor.contentEnd, anchor.next - anchor.contentEnd);
      for (const std::string &entry : added) text += entry + std::string(after);
      edits.push_back({anchor.next, 0, std::move(text), 1});
    } else {  // the last line, without a line break: keep it that way
      for (const std::string &entry : added) text += eol + entry;
      edits.push_back({anchor.contentEnd, 0, std::move(text), 1});
    }
  } else if (!added.empty()) {
    // A new section at the end, after a blank line when the file has text.
    std::string text;
    const bool finalBreak = !body.empty() && IsBreak(body.back());
    // After a final break the new lines end as that one does (as above).
    std::string_view newEol = eol;
    if (!body.empty()) {
      if (!finalBreak) text += eol;
      std::string_view rest = body;
      if (finalBreak) {
        const size_t breakLength =
            rest.size() >= 2 && rest.substr(rest.size() - 2) == "\r\n" ? 2 : 1;
        newEol = rest.substr(rest.size() - breakLength);
        rest.remove_suffix(breakLength);
      }
      if (!rest.empty() && !IsBreak(rest.back())) text += newEol;
    }
    text += "[" + section + "]";
    for (const std::string &entry : added) text += std::string(newEol) + entry;
    if (body.empty() || finalBreak) text += newEol;
    edits.push_back({end, 0, std::move(text), 1});
  }

  std::sort(edits.begin(), edits.end(), [](const Edit &a, const Edit &b) {
    return a.pos != b.pos ? a.pos < b.pos : a.order < b.order;
  });
  size_t size = data.size();
  for (const Edit &edit : edits) size += edit.text.size() - edit.length;
  std::string out;
  out.reserve(size);
  size_t copied = 0;
  for (const Edit &edit : edits) {
    out.append(view.substr(copied, edit.pos - copied));
    out += edit.text;
    copied = edit.pos + edit.length;
  }
  out.append(view.substr(copied));
  return out;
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
  // The reader trims the blanks around a value, so they would not read back.
  if (!text.empty() && (IsBlank(text.front()) || IsBlank(text.back()))) {
    throw std::invalid_argument("settings file: a value cannot start or end with a blank");
  }
}

}  // namespace

// ---- IniSection ------------------------------------------------------------

void IniSection::Add(std::string_view key, std::string value) {
  values_.try_emplace(Folded(key), std::move(value));
}

const std::string *IniSection::Find(std::string_view key) const {
  const auto it = values_.find(Folded(key));
  return it != values_.end() ? &it->second : nullptr;
}

// ---- IniFile ---------------------------------------------------------------

IniSection IniFile::ReadSection(const std::string &section) const {
  SectionReader reader(section);
  std::string why;
  const io::ReadResult result = io::ReadFileInChunks(
      fileName_, [&reader](std::string_view piece) { return reader.Feed(piece); }, why);
  if (result != io::ReadResult::Ok) return {};
  reader.Finish();
  return reader.Take();
}

std::string IniFile::ReadString(const std::string &section, const std::string &key,
                                const std::string &defaultValue) const {
  const IniSection values = ReadSection(section);
  const std::string *value = values.Find(key);
  std::string result = value != nullptr ? *value : defaultValue;
  if (result.size() > MaxValueLength) result.resize(MaxValueLength);
  return result;
}

std::vector<IniEntry> IniFile::ParseText(const std::string &text) {
  // SimpleIni itself, on a copy whose broken section lines are comments.
  std::string data = text;
  const auto [begin, end] = Body(data);
  Scan(
      data, begin, end, [](const Item &) {}, [&data](size_t bracket) { data[bracket] = ';'; });
  CSimpleIniA ini(/*a_bIsUtf8=*/false, /*a_bMultiKey=*/true, /*a_bMultiLine=*/false);
  if (ini.LoadData(data.data(), data.size()) < 0) return {};
  std::vector<std::pair<int, IniEntry>> ordered;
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
  std::string why;
  if (io::ReadWholeFile(fileName_, data, why) == io::ReadResult::Failed) {
    // Never replace a file whose content could not be read.
    throw EFormStorageError("Unable to write to " + fileName_, "read: " + why);
  }
  io::ReplaceWholeFile(fileName_, Patched(data, section, entries));
}

}  // namespace settings
