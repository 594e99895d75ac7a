/*
 * File helpers and scope guards for tests. The readers build on ReadFile, so an unreadable file
 * gives them empty text and no error. The guards throw when set up fails, but their destructors
 * use error codes and go on quietly.
 */
#include "support/testdata.h"

#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>

namespace testsupport {

std::filesystem::path TestDataDir() {
  std::filesystem::path dir = HALVORIC_TESTDATA;
  // The environment variable overrides the path built in.
  if (const char *env = std::getenv("HALVORIC_TESTDATA")) dir = env;
  std::error_code ec;
  return std::filesystem::is_directory(dir, ec) ? dir : std::filesystem::path{};
}

std::string ReadFile(const std::filesystem::path &path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void WriteFile(const std::filesystem::path &path, const std::string &bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

std::vector<std::string> Lines(const std::string &text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  // A final "\n" adds no empty line, but blank lines within the text are kept: "a\n\nb\n" gives
  // "a", "", "b".
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::vector<uint8_t> ReadHexBytes(const std::filesystem::path &path) {
  std::vector<uint8_t> bytes;
  const std::string text = ReadFile(path);
  // Takes at most two digits, so "0x123" yields 0x12 and the 3 is skipped.
  static const std::regex hex("0x([0-9A-Fa-f]{1,2})");
  for (auto it = std::sregex_iterator(text.begin(), text.end(), hex); it != std::sregex_iterator();
       ++it) {
    bytes.push_back(static_cast<uint8_t>(std::stoul((*it)[1].str(), nullptr, 16)));
  }
  return bytes;
}

std::vector<std::string> ListedCases(std::string_view list) {
  std::vector<std::string> names;
  while (!list.empty()) {
    const size_t comma = list.find(',');
    names.emplace_back(list.substr(0, comma));
    // "a,,b" gives "a", "", "b", but "a," gives only "a", as the loop ends once nothing follows
    // the comma.
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
  }
  return names;
}

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "halvoric-test-XXXXXX").string();
  // mkdtemp replaces the X's in place, so tmpl holds the real path afterwards.
  if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // Restore write access first, so tests that made the folder read-only still clean up.
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::add, ec);
  for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
       it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    // Runs before the iterator advances, so a folder is opened up before the walk descends into
    // it.
    std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ec);
  }
  std::filesystem::remove_all(path_, ec);
}

// The old directory is saved before the change. The working directory belongs to the whole
// process, so other threads see the change too.
ScopedCwd::ScopedCwd(const std::filesystem::path &dir)
    : previous_(std::filesystem::current_path()) {
  std::filesystem::current_path(dir);
}

ScopedCwd::~ScopedCwd() {
  std::error_code ec;
  std::filesystem::current_path(previous_, ec);
}

}  // namespace testsupport
