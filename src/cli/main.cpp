// halvoric-cli: the headless runner (list, test, sweep, describe).
#include <QCoreApplication>

#include <cstdio>
#include <string>
#include <vector>

#include "cli/app.h"
#include "cli/options.h"
#include "cli/terminal.h"

// Parses the command line before Qt is set up, so help, version and usage errors end here with
// nothing else started. Help goes to stdout, errors to stderr. A Run result creates the
// QCoreApplication, which has to exist before RunCommand() uses Qt.
int main(int argc, char **argv) {
  cli::HoldTerminationSignals();
  cli::IgnoreWriteSignals();
  std::vector<std::string> args(argv + 1, argv + argc);
  const cli::ParsedArguments parsed = cli::ParseArguments(args);
  switch (parsed.kind) {
    case cli::ParsedArguments::Kind::Help:
    case cli::ParsedArguments::Kind::Version:
      std::fputs(parsed.text.c_str(), stdout);
      return cli::kExitPassed;
    case cli::ParsedArguments::Kind::UsageError:
      std::fputs(parsed.text.c_str(), stderr);
      return cli::kExitUsage;
    case cli::ParsedArguments::Kind::Run:
      break;
  }
  QCoreApplication app(argc, argv);
  return cli::RunCommand(parsed.options);
}
