// trellin-cli: the batch of the program, for scripts, servers and scheduled jobs.
#include <unistd.h>

#include <iostream>
#include <string>
#include <vector>

#include "app/fsutil.h"
#include "cli/cli.h"

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  // Ctrl+C or a kill stops the run: the files under way are finished, the
  // report says what became of the rest, and the process ends by the signal.
  // A second one ends it at once, leaving none of its temporary files.
  trellin::fsutil::stop_on_signals();
  const int status = trellin::cli::run(args, std::cout, std::cerr, isatty(STDERR_FILENO) != 0);
  if (const int sig = trellin::fsutil::stop_signal()) {
    std::cout.flush();
    trellin::fsutil::end_by_signal(sig);
  }
  return status;
}
