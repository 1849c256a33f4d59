#include "app/processing/naming.h"

#include <algorithm>
#include <filesystem>
#include <optional>
#include <stdexcept>

#include "app/fsutil.h"
#include "app/processing/metadata.h"
#include "app/processing/processing.h"
#include "app/processing/variables.h"

namespace fs = std::filesystem;

namespace trellin::processing {

namespace {

// Splits a bare name into stem and extension: the extension starts at the last
// dot, unless only dots stand before it.
std::pair<std::string, std::string> split_name(const std::string& name) {
  std::string ext = fsutil::extension_of(name);
  return {name.substr(0, name.size() - ext.size()), ext};
}

// Stands for {file} while the rest of a name is cleaned: a control
// character, which neither the cleaned template nor a cleaned value holds.
constexpr char FILE_MARK = '\x1f';

std::string without_controls(std::string_view text) {
  std::string out;
  for (char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (u >= 0x20 && u != 0x7F) out.push_back(c);
  }
  return out;
}

}  // namespace

std::string build_output_name(const std::string& src_path, const std::string& suffix,
                              const std::string& fmt) {
  const std::string_view ext = output_format(fmt).extension;
  std::string base = fsutil::file_name(src_path);
  return split_name(base).first + suffix + std::string(ext);
}

std::string numbered_variant(const std::string& out_dir, const std::string& filename,
                             const std::set<std::string>& taken, unsigned long long* from) {
  auto [stem, ext] = split_name(filename);
  for (unsigned long long n = from ? std::max(*from, 1ull) : 1;; ++n) {
    std::string candidate = stem + "_" + std::to_string(n) + ext;
    if (taken.count(candidate)) continue;
    std::error_code ec;
    if (!out_dir.empty() && fs::exists(fs::symlink_status(fs::path(out_dir) / candidate, ec))) continue;
    if (from) *from = n;
    return candidate;
  }
}

std::string name_template_of(const config::Preset& s) {
  return s.text_or(config::Field::name_template, config::DEFAULT_NAME_TEMPLATE);
}

OutputNamer::OutputNamer(const config::Preset& s)
    : preset_(s),
      template_(without_controls(name_template_of(s))),
      suffix_(config::sanitize_suffix(s.text_or(config::Field::suffix, ""))),
      date_(today_iso()) {
  plain_ = template_ == config::DEFAULT_NAME_TEMPLATE;
}

std::string OutputNamer::name(const std::string& src, const OutputFormat& format, std::size_t n) const {
  if (plain_) return build_output_name(src, suffix_, std::string(format.key));
  const std::string stem = split_name(fsutil::file_name(src)).first;
  // A stem of digits needs no cleaning, and is padded like {n}.
  const bool digits = !stem.empty() && stem.find_first_not_of("0123456789") == std::string::npos;
  VariableContext context(src, preset_);
  context.number = n;
  context.format_key = std::string(format.key);
  context.day = date_;
  context.read_output_size = [&] {
    try {
      return output_size(src, preset_);
    } catch (const std::exception&) {
      return std::pair<int, int>{0, 0};  // the file fails when it is processed
    }
  };
  context.read_metadata = [&] { return read_metadata_by_content(src); };
  const std::string filled = expand_variables(template_, [&](std::string_view var) -> std::optional<std::string> {
    if (var == "file") return digits ? stem : std::string(1, FILE_MARK);
    std::optional<std::string> value = variable_value(var, context, Template::name);
    if (!value) return std::nullopt;
    return config::sanitize_suffix(*value);
  });
  // Every piece but the source's own name is cleaned.
  std::string out;
  std::size_t from = 0;
  for (std::size_t mark; (mark = filled.find(FILE_MARK, from)) != std::string::npos; from = mark + 1) {
    out += config::sanitize_suffix(filled.substr(from, mark - from)) + stem;
  }
  out += config::sanitize_suffix(filled.substr(from));
  // A name of dots only ("", ".", "..") is no name: the source's is used.
  if (out.find_first_not_of('.') == std::string::npos) out = stem;
  return out + std::string(format.extension);
}

}  // namespace trellin::processing
