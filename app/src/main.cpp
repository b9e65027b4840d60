// Entry point: reads the command line, then hands over to start-up.
#include "app/src/run.h"

#include <CLI/CLI.hpp>

#include <cstdlib>

namespace kestrova2 {

struct Args {
  bool debug = false;
};

int main(int argc, char** argv) {
  Args args;
  CLI::App cli("Brisklane Trader 2 — Combined Trading + L2", "kestrova2");
  cli.add_flag("-d,--debug", args.debug, "Enable debug logging to stderr")->disable_flag_override();
  // A malformed command line shows what went wrong and then how the command is used.
  cli.failure_message(CLI::FailureMessage::help);
  try {
    cli.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return cli.exit(e);  // help on standard output, exit code 0
  } catch (const CLI::ParseError& e) {
    (void)cli.exit(e);  // message and usage on standard error
    return 2;
  }
  // Set before anything else reads the environment.
  if (args.debug) setenv("KESTROVA_DEBUG", "1", 1);
  return run();
}

}  // namespace kestrova2

int main(int argc, char** argv) { return kestrova2::main(argc, argv); }
