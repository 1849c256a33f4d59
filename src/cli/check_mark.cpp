/*
 * Runs the mark detector over each file in turn, prints one line for each and gathers the same
 * results for an optional JSON report. A file that cannot be read does not stop the others; its
 * reason goes to `err` and into its entry.
 */
#include "cli/check_mark.h"

#include <cstdio>
#include <new>
#include <nlohmann/json.hpp>

#include "app/fsutil.h"
#include "app/processing/processing.h"
#include "cli/cli.h"

namespace trellin::cli {

int check_marks(const std::vector<std::string>& files, const processing::mark::Key& key,
                const std::optional<std::string>& report, std::ostream& out, std::ostream& err) {
  nlohmann::ordered_json entries = nlohmann::ordered_json::array();
  int found = 0;
  for (const std::string& path : files) {
    // Kept outside the try, so a file that cannot be read still gets its line and entry.
    processing::mark::Detection d;
    std::string error;
    try {
      const processing::Luminance luma = processing::read_luminance(path, processing::mark::kDetectSide);
      d = processing::mark::detect(luma.values.data(), luma.width, luma.height, key);
    } catch (const std::bad_alloc&) {
      error = "not enough memory";
    } catch (const std::exception& e) {
      error = e.what();
    }
    if (!error.empty()) err << "trellin-cli: " << path << ": " << error << "\n";
    char score[32];
    std::snprintf(score, sizeof score, "%.1f", d.score);
    out << path << '\t' << (d.found ? "found" : "none") << '\t' << d.code << '\t' << score << '\n';
    found += d.found;
    // The score is parsed back from the printed text so that both outputs agree: 7.26 is 7.3 in
    // each.
    nlohmann::ordered_json entry = {{"path", path}, {"found", d.found}, {"code", d.code}, {"score", std::stod(score)}};
    if (!error.empty()) entry["error"] = error;
    entries.push_back(std::move(entry));
  }
  const int status = found == static_cast<int>(files.size()) ? OK : FAILED;
  if (report) {
    const nlohmann::ordered_json doc = {{"files", entries},
                                        {"summary", {{"found", found}, {"none", files.size() - found}, {"exit_status", status}}}};
    try {
      // Paths may hold bytes that are not UTF-8; `replace` puts U+FFFD there, where the default
      // handler would throw.
      fsutil::write_atomic(*report, doc.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n");
    } catch (const std::exception& e) {
      throw std::runtime_error("cannot write the report " + *report + " (" + e.what() + ")");
    }
  }
  return status;
}

}  // namespace trellin::cli
