// libFuzzer entry: the settings file's reader on any file text. Fields: the
// text, a section, a key, a default, and optionally two bytes that pick a
// split point. Every entry the reader lists is one line's trimmed key and
// value; a lookup gives the first entry of that section and key (any case),
// cut to the read limit, or the default, wherever the file's read pieces end.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_fields.h"
#include "fuzz_scratch.h"
#include "settings/inifile.h"
#include "settings/inifile_io.h"

namespace {

bool EqualsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c | 0x20) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

bool Trimmed(const std::string &s) {
  return s.empty() || (!IsSpace(s.front()) && !IsSpace(s.back()));
}

bool OneLine(const std::string &s) { return s.find_first_of("\r\n") == std::string::npos; }

// The reader takes a file in pieces of 256 KiB, far more than a fuzz
// input. The same text behind a long comment line is read with a piece
// boundary `split` bytes into it (after a byte-order mark, which stays in
// front, since only one at the start counts).
using settings::io::kPieceBytes;
constexpr std::string_view kBom = "\xEF\xBB\xBF";

std::string SplitAcrossPieces(const std::string &text, size_t split) {
  const size_t bom = std::string_view(text).substr(0, kBom.size()) == kBom ? kBom.size() : 0;
  const size_t rest = text.size() - bom;
  split = rest == 0 ? 0 : split % (rest + 1);
  if (bom + split + 2 > kPieceBytes) return text;    // a text too long to put behind a comment
  const size_t comment = kPieceBytes - bom - split;  // ";" and filler, then "\n"
  std::string padded = text.substr(0, bom);
  padded += ';';
  padded.append(comment - 2, '-');
  padded += '\n';
  padded.append(text, bom);
  return padded;
}

std::string Cut(std::string s) {
  if (s.size() > settings::MaxValueLength) s.resize(settings::MaxValueLength);
  return s;
}

// What a lookup must give, from the listed entries.
std::string Expected(const std::vector<settings::IniEntry> &entries, const std::string &section,
                     const std::string &key, const std::string &defaultValue) {
  for (const settings::IniEntry &e : entries) {
    if (EqualsNoCase(e.section, section) && EqualsNoCase(e.key, key)) return Cut(e.value);
  }
  return Cut(defaultValue);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const std::vector<std::string> fields = fuzz::SplitFields(data, size, 5);
  const std::string &text = fuzz::Field(fields, 0);

  const std::vector<settings::IniEntry> entries = settings::IniFile::ParseText(text);
  for (const settings::IniEntry &e : entries) {
    FUZZ_CHECK(!e.key.empty());
    FUZZ_CHECK(OneLine(e.section) && OneLine(e.key) && OneLine(e.value));
    FUZZ_CHECK(Trimmed(e.section) && Trimmed(e.key) && Trimmed(e.value));
    FUZZ_CHECK(e.key.find('=') == std::string::npos);
  }

  fuzz::PutFile("read.ini", text);
  const settings::IniFile ini(fuzz::ScratchPath("read.ini"));
  const std::string &section = fuzz::Field(fields, 1);
  const std::string &key = fuzz::Field(fields, 2);
  const std::string &defaultValue = fuzz::Field(fields, 3);
  FUZZ_CHECK(ini.ReadString(section, key, defaultValue) ==
             Expected(entries, section, key, defaultValue));
  // A listed key, spelled in upper case (the one the text's length picks):
  // the first entry of that key is the one a lookup finds.
  if (!entries.empty()) {
    const settings::IniEntry &listed = entries[text.size() % entries.size()];
    std::string upper = listed.key;
    for (char &c : upper) c = c >= 'a' && c <= 'z' ? static_cast<char>(c & ~0x20) : c;
    FUZZ_CHECK(ini.ReadString(listed.section, upper, defaultValue) ==
               Expected(entries, listed.section, upper, defaultValue));
  }

  // The split read costs a quarter megabyte of file: only for an input that
  // asks for it.
  const std::string &splitField = fuzz::Field(fields, 4);
  if (splitField.size() >= 2) {
    const size_t split = static_cast<unsigned char>(splitField[0]) |
                         static_cast<size_t>(static_cast<unsigned char>(splitField[1])) << 8;
    fuzz::PutFile("pieces.ini", SplitAcrossPieces(text, split));
    FUZZ_CHECK(
        settings::IniFile(fuzz::ScratchPath("pieces.ini")).ReadString(section, key, defaultValue) ==
        Expected(entries, section, key, defaultValue));
  }
  return 0;
}
