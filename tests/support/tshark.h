#pragma once
// Runs tshark (Wireshark's command-line reader) on a capture, so that the
// tests check the files as Wireshark reads them, not only by our reader.
#include <string>
#include <vector>

#include "support/testdata.h"  // Lines(), for tshark's output

namespace testsupport {

struct TsharkResult {
  int status = -1;
  std::string out;  // standard output
  std::string err;  // standard error, without tshark's warning about root
};

// tshark with `args` (e.g. {"-r", path, "-T", "fields", "-e", "frame.comment"}).
TsharkResult RunTshark(const std::vector<std::string> &args);
// capinfos (Wireshark's file summary) on one capture.
TsharkResult RunCapinfos(const std::string &path);

}  // namespace testsupport
