// halvoric-cli's captures run as a program against its virtual bridges: a
// run's capture as tshark reads it (both wires, the bridge's commands, the
// verdicts), its summary and its hid-recorder export, and replay: a faulty
// run replayed with the same fault gives the same verdicts, and without it
// names the faulty byte as the first difference.
#include <gtest/gtest.h>

#include <QProcess>
#include <QString>

#include <algorithm>
#include <string>
#include <vector>

#include "cli/options.h"
#include "support/run_program.h"
#include "support/testdata.h"
#include "support/tshark.h"

namespace {

using testsupport::Lines;
using testsupport::RunTshark;

constexpr int kRunMs = 120000;

struct Outcome {
  int status = -1;
  std::string out;
  std::string err;
};

Outcome RunCli(const std::vector<std::string> &args) {
  QStringList list;
  for (const std::string &a : args) list << QString::fromStdString(a);
  const testsupport::ProgramRun run = testsupport::RunProgram(HALVORIC_CLI_EXE, list, kRunMs);
  return {run.status, run.out.toStdString(), run.err.toStdString()};
}

size_t Count(const std::vector<std::string> &lines, const std::string &what) {
  return static_cast<size_t>(std::count_if(lines.begin(), lines.end(), [&](const std::string &l) {
    return l.find(what) != std::string::npos;
  }));
}

// A duplex run with one corrupted byte, as Wireshark reads its capture.
TEST(CliCapture, DuplexRunOpensInWiresharkWithBothWiresAndVerdicts) {
  testsupport::TempDir dir;
  const std::string file = (dir.path() / "run.pcapng").string();
  const Outcome run =
      RunCli({"test", "--virtual-bridge", "--direction", "duplex", "--count", "2", "--speed",
              "57600", "--size", "100", "--virtual-fault", "corrupt@2", "--capture", file});
  ASSERT_EQ(run.status, cli::kExitFailed) << run.out << run.err;

  const auto info = testsupport::RunCapinfos(file);
  ASSERT_EQ(info.status, 0) << info.err;
  EXPECT_NE(info.out.find("Capture application: halvoric-cli"), std::string::npos) << info.out;
  EXPECT_NE(info.out.find("Name = vbridge1"), std::string::npos) << info.out;
  EXPECT_NE(info.out.find("Speed = 57600"), std::string::npos) << info.out;

  // Four verdicts, one a mismatch, each on a packet of the wire that closed it.
  const auto comments = RunTshark({"-r", file, "-Y", "frame.comment", "-T", "fields", "-e",
                                   "frame.interface_id", "-e", "frame.comment"});
  ASSERT_EQ(comments.status, 0) << comments.err;
  const auto verdicts = Lines(comments.out);
  ASSERT_EQ(verdicts.size(), 4u) << comments.out;
  EXPECT_EQ(Count(verdicts, "mismatch at byte 1 of 100: sent "), 1u) << comments.out;
  EXPECT_EQ(Count(verdicts, "0\ttransfer "), Count(verdicts, "serial-to-usb"));
  EXPECT_EQ(Count(verdicts, "1\ttransfer "), Count(verdicts, "usb-to-serial"));

  // The bridge's configuration: speed, flow and buffer limit as SET_REPORT(Feature).
  const auto features = RunTshark({"-r", file, "-Y", "usbhid.setup.ReportType == 3", "-T", "fields",
                                   "-e", "usb.data_fragment"});
  ASSERT_EQ(features.status, 0) << features.err;
  EXPECT_EQ(Lines(features.out),
            (std::vector<std::string>{"0500000000000000", "0a00000000000000", "0c28000000000000"}))
      << features.out;

  // Both wires carry the data both ways: 200 bytes written on each side.
  const auto serial =
      RunTshark({"-r", file, "-Y", "rtacser.eventtype == 0x01", "-T", "fields", "-e", "data.len"});
  size_t written = 0;
  for (const std::string &l : Lines(serial.out)) written += std::stoul(l);
  EXPECT_EQ(written, 200u);
  const auto usb = RunTshark({"-r", file, "-Y", "usb.endpoint_address == 0x81 && usbhid.data", "-T",
                              "fields", "-e", "usbhid.data"});
  size_t reported = 0;
  for (const std::string &l : Lines(usb.out)) reported += std::stoul(l.substr(0, 2), nullptr, 16);
  EXPECT_EQ(reported, 200u);
  // The device is bound by its descriptors, so its reports decode as HID.
  const auto bound = RunTshark(
      {"-r", file, "-Y", "usb.idVendor == 0x1209", "-T", "fields", "-e", "usb.idProduct"});
  EXPECT_EQ(Lines(bound.out).size(), 1u) << bound.out;

  // The summary lists the interfaces and the verdicts.
  const Outcome summary = RunCli({"capture", "summary", file});
  EXPECT_EQ(summary.status, 0) << summary.err;
  EXPECT_NE(summary.out.find("vbridge1: USB (usbmon header), 1209:"), std::string::npos)
      << summary.out;
  EXPECT_NE(summary.out.find("Transfers: 4 (1 mismatch, 3 success)"), std::string::npos)
      << summary.out;

  // hid-recorder's form: the descriptor, the name, the IDs, one E: line per
  // input report.
  const Outcome exported = RunCli({"capture", "export", "--hid-recorder", file});
  ASSERT_EQ(exported.status, 0) << exported.err;
  const auto lines = Lines(exported.out);
  ASSERT_GE(lines.size(), 4u);
  EXPECT_TRUE(lines[1].starts_with("R: 29 06 80 ff")) << lines[1];
  EXPECT_EQ(lines[2], "N: vbridge1");
  EXPECT_TRUE(lines[3].starts_with("I: 3 1209 ")) << lines[3];
  const auto reports = RunTshark({"-r", file, "-Y", "usb.endpoint_address == 0x81 && usbhid.data"});
  EXPECT_EQ(Count(lines, "E: "), Lines(reports.out).size());
  EXPECT_TRUE(lines[4].starts_with("E: 000000.000000 8 ")) << lines[4];
}

// A recorded failure is a regression test: replayed against the virtual
// bridge with the same fault, every verdict is as recorded; without it, the
// faulty transfer passes and its first byte is the first difference (the
// counter pattern goes on from transfer to transfer: the second starts at
// 40, corrupted to bf).
TEST(CliCapture, ReplayReproducesARecordedFailure) {
  testsupport::TempDir dir;
  const std::string file = (dir.path() / "faulty.pcapng").string();
  const Outcome run =
      RunCli({"test", "--virtual-bridge", "--direction", "usb-to-serial", "--count", "3", "--speed",
              "57600", "--size", "64", "--virtual-fault", "corrupt@2", "--capture", file});
  ASSERT_EQ(run.status, cli::kExitFailed) << run.out << run.err;

  for (const bool fast : {false, true}) {
    std::vector<std::string> args = {"replay", file, "--virtual-bridge", "--virtual-fault",
                                     "corrupt@2"};
    if (fast) args.emplace_back("--as-fast-as-possible");
    const Outcome same = RunCli(args);
    EXPECT_EQ(same.status, 0) << same.out << same.err;
    EXPECT_NE(same.out.find("recorded mismatch at byte 1 (received bf), replayed mismatch at "
                            "byte 1 (received bf)"),
              std::string::npos)
        << same.out;
    EXPECT_NE(same.out.find("Replay: 3 transfers, 3 verdicts as recorded, 0 differ"),
              std::string::npos)
        << same.out;

    args.erase(args.begin() + 3, args.begin() + 5);
    const Outcome fixed = RunCli(args);
    EXPECT_EQ(fixed.status, cli::kExitFailed) << fixed.out << fixed.err;
    EXPECT_NE(fixed.out.find("transfer 2 usb-to-serial: recorded mismatch at byte 1 (received bf), "
                             "replayed success  DIFFERS"),
              std::string::npos)
        << fixed.out;
    EXPECT_NE(fixed.out.find("First difference: transfer 2 usb-to-serial on serial ("),
              std::string::npos)
        << fixed.out;
    EXPECT_NE(fixed.out.find("received byte 1 (verdict "), std::string::npos) << fixed.out;
    EXPECT_NE(fixed.out.find(": recorded bf, replayed 40"), std::string::npos) << fixed.out;
  }

  // The replay is itself recorded when asked, and a damaged capture is
  // refused with the file's name and the place.
  const std::string again = (dir.path() / "again.pcapng").string();
  EXPECT_EQ(RunCli({"replay", file, "--virtual-bridge", "--virtual-fault", "corrupt@2", "--capture",
                    again})
                .status,
            0);
  const auto replayed =
      RunTshark({"-r", again, "-Y", "frame.comment", "-T", "fields", "-e", "frame.comment"});
  EXPECT_EQ(Lines(replayed.out).size(), 3u) << replayed.out;
  EXPECT_NE(
      replayed.out.find("transfer 2 usb-to-serial: replayed mismatch at byte 1 (received bf), "
                        "recorded mismatch at byte 1 (received bf)"),
      std::string::npos)
      << replayed.out;
  const Outcome missing =
      RunCli({"replay", (dir.path() / "none.pcapng").string(), "--virtual-bridge"});
  EXPECT_EQ(missing.status, cli::kExitUsage);
  EXPECT_NE(missing.err.find("cannot read the capture "), std::string::npos) << missing.err;
}

// The options' own errors.
TEST(CliCapture, OptionErrors) {
  const struct {
    std::vector<std::string> args;
    const char *error;
  } cases[] = {
      {{"test", "--virtual-bridge", "--capture-failures", "5"},
       "--capture-failures needs --capture"},
      {{"test", "--virtual-bridge", "--capture", "a", "--json", "a"},
       "--capture names the same file as --json"},
      {{"test", "--virtual-bridge", "--capture", "a", "--capture-failures", "0"},
       "1 to 3600 seconds"},
      {{"replay", "--virtual-bridge"}, "replay needs one capture FILE"},
      {{"replay", "a", "b"}, "replay needs one capture FILE, not 2"},
      {{"replay", "a", "--capture", "a"}, "would overwrite the capture being replayed"},
      {{"capture", "export", "a"}, "capture export needs the form to write: --hid-recorder"},
      {{"capture", "frob", "a"}, "use capture summary FILE"},
      {{"capture", "summary", "a", "--as-fast-as-possible"},
       "--as-fast-as-possible does not apply to capture"},
  };
  for (const auto &c : cases) {
    const cli::ParsedArguments p = cli::ParseArguments(c.args);
    EXPECT_EQ(p.kind, cli::ParsedArguments::Kind::UsageError) << c.error;
    EXPECT_NE(p.text.find(c.error), std::string::npos) << p.text;
  }
}

}  // namespace
