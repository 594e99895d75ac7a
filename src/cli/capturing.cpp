#include "cli/capturing.h"

#include <cstdio>

namespace cli {
namespace {

std::string HexByte(uint8_t b) {
  char text[4];
  std::snprintf(text, sizeof text, "%02x", b);
  return text;
}

}  // namespace

capture::UsbDeviceFacts FactsOf(const TJvHidDevice &device) {
  capture::UsbDeviceFacts f;
  f.vendorId = device.VendorID();
  f.productId = device.ProductID();
  f.release = device.VersionNumber();
  f.reportDescriptor = device.ReportDescriptor();
  f.usesReportIds = device.UsesReportIds();
  f.inputReportLength = device.Caps().InputReportByteLength;
  f.outputReportLength = device.Caps().OutputReportByteLength;
  f.intervalMs = 1;
  return f;
}

std::string VerdictComment(const TransferRecord &r, bool withPair) {
  std::string text = "transfer " + std::to_string(r.index) + (withPair ? " " + r.pair : "") + " " +
                     DirectionName(r.direction) + ": ";
  const std::string of = " of " + std::to_string(r.size);
  switch (r.outcome) {
    case transfer::Outcome::Success:
      return text + "success, " + std::to_string(r.received) + " bytes";
    case transfer::Outcome::Mismatch:
      if (!r.mismatch) return text + "mismatch, " + std::to_string(r.received) + of + " received";
      text += "mismatch at byte " + std::to_string(r.mismatch->offset + 1) + of + ": sent ";
      text += r.mismatch->expected ? HexByte(*r.mismatch->expected) : std::string("nothing");
      return text + ", received " + HexByte(r.mismatch->received);
    case transfer::Outcome::BadReport:
      return text + "bad report, count " +
             (r.badReport.size() > 1 ? std::to_string(r.badReport[1]) : std::string("missing")) +
             ", after " + std::to_string(r.received) + of + " bytes";
    case transfer::Outcome::TimeOut:
      return text + "time-out, " + std::to_string(r.received) + of + " bytes received";
    case transfer::Outcome::Stopped:
      return text + "stopped, " + std::to_string(r.received) + of + " bytes received";
  }
  return text;
}

}  // namespace cli
