// trellin-cli --check-mark: looks for the invisible mark of a key in image
// files and says, one line a file, tab-separated: the path, "found" or
// "none", the code read back (empty for none) and the detector's score. A
// file that cannot be read is "none", with its reason on standard error.
// --report FILE writes the same as JSON, put in place whole.
#pragma once

#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "app/processing/invisible_mark.h"

namespace trellin::cli {

// Checks `files` in order; returns OK when every file had a mark, FAILED
// otherwise. Throws std::runtime_error when the report cannot be written.
int check_marks(const std::vector<std::string>& files, const processing::mark::Key& key,
                const std::optional<std::string>& report, std::ostream& out, std::ostream& err);

}  // namespace trellin::cli
