#pragma once
// Location of the shared, read-only test data (../shared/testdata beside the
// project). The configure run checks the files the tests list, so a test
// never goes without its data.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace testsupport {

// The shared test data folder; empty when it does not exist.
std::filesystem::path TestDataDir();

// The whole file, as bytes ("" when it cannot be read).
std::string ReadFile(const std::filesystem::path &path);
// Replaces the file with exactly `bytes`.
void WriteFile(const std::filesystem::path &path, const std::string &bytes);
// The lines of a text, without their "\n".
std::vector<std::string> Lines(const std::string &text);
// Every "0xNN" of a text file, as bytes (the shared descriptors' format).
std::vector<uint8_t> ReadHexBytes(const std::filesystem::path &path);

// The names of a comma-separated list the build hands a test
// ("a,b,c" -> {"a", "b", "c"}).
std::vector<std::string> ListedCases(std::string_view list);

// A fresh, empty directory removed again when the object goes away.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir &) = delete;
  TempDir &operator=(const TempDir &) = delete;
  const std::filesystem::path &path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Changes the working directory for the lifetime of the object.
class ScopedCwd {
 public:
  explicit ScopedCwd(const std::filesystem::path &dir);
  ~ScopedCwd();
  ScopedCwd(const ScopedCwd &) = delete;
  ScopedCwd &operator=(const ScopedCwd &) = delete;

 private:
  std::filesystem::path previous_;
};

}  // namespace testsupport
