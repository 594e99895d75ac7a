#pragma once
// A private scratch folder for targets that go through real files: made
// once per process (on tmpfs when there is one, so the many writes stay in
// memory) and removed with its files at exit.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace fuzz {

inline const std::string &ScratchDir() {
  static const std::string dir = [] {
    const char *base = ::access("/dev/shm", W_OK) == 0 ? "/dev/shm" : std::getenv("TMPDIR");
    std::string templ = std::string(base != nullptr ? base : "/tmp") + "/halvoric-fuzz.XXXXXX";
    if (::mkdtemp(templ.data()) == nullptr) {
      std::perror("fuzz scratch folder");
      std::abort();
    }
    static std::string removeAtExit;
    removeAtExit = templ;
    std::atexit([] {
      std::error_code ignored;
      std::filesystem::remove_all(removeAtExit, ignored);
    });
    return templ;
  }();
  return dir;
}

// The path of `name` in the scratch folder.
inline std::string ScratchPath(const std::string &name) { return ScratchDir() + "/" + name; }

// Replaces `name` in the scratch folder with exactly `bytes`.
inline void PutFile(const std::string &name, const std::string &bytes) {
  std::ofstream out(ScratchPath(name), std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) {
    std::perror(name.c_str());
    std::abort();
  }
}

inline std::string GetFile(const std::string &name) {
  std::ifstream in(ScratchPath(name), std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The scratch folder as the working directory while it lives (for code that
// uses a relative file name); libFuzzer's own paths are relative to the
// folder it started in, so the old one comes back at once.
class InScratchDir {
 public:
  InScratchDir() : previous_(::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
    if (previous_ < 0 || ::chdir(ScratchDir().c_str()) != 0) std::abort();
  }
  ~InScratchDir() {
    if (::fchdir(previous_) != 0) std::abort();
    ::close(previous_);
  }
  InScratchDir(const InScratchDir &) = delete;
  InScratchDir &operator=(const InScratchDir &) = delete;

 private:
  int previous_;
};

}  // namespace fuzz
