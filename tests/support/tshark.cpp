/*
 * Runs a command-line program through the shell and hands back its exit status, standard output
 * and standard error. Output comes through a pipe and errors through a file in a temporary folder,
 * which keeps the two apart.
 */
#include "support/tshark.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "support/testdata.h"

namespace testsupport {
namespace {

std::string Quote(const std::string &arg) {
  std::string q = "'";
  // Nothing can be escaped inside single quotes, so a quote closes them, adds \' and reopens them:
  // it's becomes 'it'\''s'.
  for (char c : arg) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

TsharkResult Run(const char *program, const std::vector<std::string> &args) {
  TempDir dir;
  const std::string errPath = (dir.path() / "stderr").string();
  // A fresh configuration folder: the user's own preferences and plugins
  // must not change what the tests see.
  std::string command = "env HOME=" + Quote(dir.path().string()) +
                        " XDG_CONFIG_HOME=" + Quote(dir.path().string()) + " " + program;
  for (const std::string &a : args) command += " " + Quote(a);
  command += " 2>" + Quote(errPath);
  TsharkResult r;
  std::FILE *p = ::popen(command.c_str(), "r");
  if (p == nullptr) return r;
  char buffer[4096];
  for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, p)) > 0;) r.out.append(buffer, n);
  // Waiting for the shell here means the error file is complete before it is read. A shell ended
  // by a signal gives -1, as does a failed popen.
  const int status = ::pclose(p);
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  std::ifstream err(errPath);
  for (std::string line; std::getline(err, line);) {
    if (line.find("This could be dangerous") == std::string::npos) r.err += line + "\n";
  }
  return r;
}

}  // namespace

TsharkResult RunTshark(const std::vector<std::string> &args) { return Run("tshark", args); }

TsharkResult RunCapinfos(const std::string &path) { return Run("capinfos", {path}); }

}  // namespace testsupport
