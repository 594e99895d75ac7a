// libFuzzer entry: the settings file's line-preserving writer. Fields: a
// file's text, then up to four writes of section, key and value. After each
// write that is accepted the value reads back as it was put (cut to the read
// limit), the file's entries are the old ones with that one set, and the
// file's bytes changed in one place on one line (or by one inserted run). A
// write refused as invalid leaves the file as it was. Writes of one section
// made as one batch give the same file as made one by one.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "fuzz_fields.h"
#include "fuzz_scratch.h"
#include "settings/inifile.h"

namespace {

std::string Lower(std::string s) {
  for (char &c : s) c = c >= 'A' && c <= 'Z' ? static_cast<char>(c | 0x20) : c;
  return s;
}

using Entry = std::tuple<std::string, std::string, std::string>;

// Entries with section and key in one case, in a fixed order: SimpleIni
// spells a merged section or a duplicate key as it first met it.
std::vector<Entry> Normalized(const std::vector<settings::IniEntry> &entries) {
  std::vector<Entry> out;
  for (const settings::IniEntry &e : entries)
    out.emplace_back(Lower(e.section), Lower(e.key), e.value);
  std::sort(out.begin(), out.end());
  return out;
}

bool HasBreakOrNul(std::string_view s) {
  return s.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

// The old and new file differ in one run of bytes, and the old bytes of that
// run are part of one line.
void CheckOneEdit(const std::string &before, const std::string &after) {
  size_t prefix = 0;
  const size_t shorter = std::min(before.size(), after.size());
  while (prefix < shorter && before[prefix] == after[prefix]) ++prefix;
  size_t suffix = 0;
  while (suffix < shorter - prefix &&
         before[before.size() - 1 - suffix] == after[after.size() - 1 - suffix])
    ++suffix;
  const std::string_view removed =
      std::string_view(before).substr(prefix, before.size() - suffix - prefix);
  FUZZ_CHECK(!HasBreakOrNul(removed));
}

struct Write {
  std::string section, key, value;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const std::vector<std::string> fields = fuzz::SplitFields(data, size, 13);
  const std::string &initial = fuzz::Field(fields, 0);
  std::vector<Write> writes;
  for (size_t i = 1; i < fields.size(); i += 3) {
    writes.push_back(
        {fuzz::Field(fields, i), fuzz::Field(fields, i + 1), fuzz::Field(fields, i + 2)});
  }

  fuzz::PutFile("write.ini", initial);
  const settings::IniFile ini(fuzz::ScratchPath("write.ini"));
  std::vector<settings::IniEntry> model = settings::IniFile::ParseText(initial);
  bool allAccepted = true;
  for (const Write &w : writes) {
    const std::string before = fuzz::GetFile("write.ini");
    try {
      ini.WriteString(w.section, w.key, w.value);
    } catch (const std::invalid_argument &) {
      FUZZ_CHECK(fuzz::GetFile("write.ini") == before);
      allAccepted = false;
      continue;
    }
    const std::string after = fuzz::GetFile("write.ini");
    CheckOneEdit(before, after);

    auto same = [&w](const settings::IniEntry &e) {
      return Lower(e.section) == Lower(w.section) && Lower(e.key) == Lower(w.key);
    };
    if (auto it = std::find_if(model.begin(), model.end(), same); it != model.end()) {
      it->value = w.value;
    } else {
      model.push_back({w.section, w.key, w.value});
    }
    std::string expected = w.value.substr(0, settings::MaxValueLength);
    FUZZ_CHECK(ini.ReadString(w.section, w.key, "\x01-absent") == expected);
    FUZZ_CHECK(Normalized(settings::IniFile::ParseText(after)) == Normalized(model));
  }

  if (allAccepted && writes.size() > 1 &&
      std::all_of(writes.begin(), writes.end(),
                  [&writes](const Write &w) { return w.section == writes[0].section; })) {
    fuzz::PutFile("batch.ini", initial);
    std::vector<std::pair<std::string, std::string>> batch;
    for (const Write &w : writes) batch.emplace_back(w.key, w.value);
    settings::IniFile(fuzz::ScratchPath("batch.ini")).WriteStrings(writes[0].section, batch);
    FUZZ_CHECK(fuzz::GetFile("batch.ini") == fuzz::GetFile("write.ini"));
  }
  return 0;
}
