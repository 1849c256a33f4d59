// The output names of a batch: the preset's name template ("{file}{suffix}"
// by default, today's names) filled in for each source, cleaned as the suffix
// is, with the extension of the output format.
//
// The variables are those of the registry (variables.h) that may stand in a
// name; {date} is the day the batch was planned, and {width} and {height} are
// read from the source's header only when the template asks for them. The
// source's name ({file}) is kept whole ("\" and all); every other value and
// the template's own text are cleaned as config::sanitize_suffix cleans a
// suffix; a name that comes out empty is the source's name.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "app/config/preset.h"
#include "app/processing/formats.h"

namespace trellin::processing {

// The template of a preset: its name_template when that is text, else the default.
std::string name_template_of(const config::Preset& s);

class OutputNamer {
 public:
  // Reads the preset's template, suffix and name and today's date once.
  explicit OutputNamer(const config::Preset& s);

  // The output name of `src`, the n-th source of the batch (from 1), written
  // as `format`: a bare file name.
  std::string name(const std::string& src, const OutputFormat& format, std::size_t n) const;

 private:
  config::Preset preset_;
  std::string template_;
  std::string suffix_;  // cleaned
  std::string date_;
  bool plain_ = false;  // the default template: the source's name and the suffix
};

}  // namespace trellin::processing
