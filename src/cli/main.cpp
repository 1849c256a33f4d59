// trellin-cli: the batch of the program, for scripts, servers and scheduled jobs.
#include <unistd.h>

#include <iostream>
#include <string>
#include <vector>

#include "app/fsutil.h"
#include "cli/cli.h"

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  // A run ended by Ctrl+C or a kill leaves none of its temporary files.
  trellin::fsutil::remove_temporaries_on_signals();
  return trellin::cli::run(args, std::cout, std::cerr, isatty(STDERR_FILENO) != 0);
}
