#pragma once
// Reading a capture back: its pairs (a bridge's USB interface and the PC
// port's serial interface after it) as what the host did (feature
// commands, output reports, serial writes, with their times) and what came
// back (the data bytes of input reports, the bytes read from the port),
// with the transfers the run recorded. On that: `capture summary`,
// `capture export --hid-recorder`, and `replay`, which drives a bridge with
// a pair's host side and judges what comes back.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "cli/options.h"
#include "engine/capture.h"
#include "engine/engine.h"

namespace cli {

struct PairTrace {
  std::string pair;  // the USB interface's name: the run's label of the pair
  size_t usbInterface = 0;
  std::optional<size_t> serialInterface;
  std::string serialName;
  int baud = 0;  // of the serial interface; 0 unknown
  uint16_t vendorId = 0, productId = 0;
  capture::Bytes reportDescriptor;
  bool usesReportIds = false;

  struct Action {
    enum class Kind { Feature, Output, SerialWrite };
    uint64_t timeNs = 0;
    Kind kind = Kind::Output;
    capture::Bytes bytes;  // HID reports in the Windows layout (byte 0 the report ID)
  };
  std::vector<Action> host;

  // What came back, byte by byte with the time of its packet.
  struct Stream {
    capture::Bytes bytes;
    std::vector<uint64_t> timesNs;
  };
  Stream usbReceived;  // data bytes of input data reports
  Stream serialReceived;
  std::vector<std::pair<uint64_t, capture::Bytes>> inputReports;  // wire bytes
  size_t overflowNotices = 0, badReports = 0;

  struct Transfer {
    uint64_t index = 0;
    transfer::Direction direction = transfer::Direction::SerialToUsb;
    std::string verdict;  // "success", "mismatch", ...
    size_t size = 0, sent = 0, received = 0;
    std::optional<size_t> mismatchOffset;
    std::optional<uint8_t> mismatchReceived;  // the byte received there
    double startedS = 0;
    std::string comment;         // the verdict's packet comment
    uint64_t verdictTimeNs = 0;  // of the packet that carries it
  };
  std::vector<Transfer> transfers;  // in start order
};

// The pairs of a capture that has been read.
std::vector<PairTrace> TracesOf(const capture::File &file);

// Reads a capture file whole; the file with its error set when it cannot.
capture::File LoadCapture(const std::string &path);

// `capture summary`: the interfaces, transfers and verdicts.
std::string SummaryOf(const capture::File &file, const std::string &path);
// `capture export --hid-recorder`: the first bridge's input reports as
// hid-recorder writes them.
std::string HidRecorderText(const PairTrace &trace, const std::string &path);

int RunReplay(const Options &options);
int RunCapture(const Options &options);

}  // namespace cli
