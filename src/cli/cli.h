// The command-line tool, callable in-process for the tests.
#pragma once

#include <istream>
#include <ostream>
#include <string>
#include <vector>

namespace trellin::cli {

enum Exit { OK = 0, FAILED = 1, USAGE = 2, ABORTED = 3 };

// Runs the tool with `args` (without the program name). `tty`: stderr is a
// terminal. `in` is read by "--from -" (standard input in the first form).
int run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err, bool tty);
int run(const std::vector<std::string>& args, std::istream& in, std::ostream& out, std::ostream& err, bool tty);

}  // namespace trellin::cli
