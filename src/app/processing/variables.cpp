/*
 * Fills the placeholders of a template and supplies the values they stand for. One scanner splits
 * the text for both expanding and searching, so the two agree on what counts as a placeholder. A
 * single table holds the known names, the kinds of template each may appear in and the function
 * that computes its value from a VariableContext; listing, lookup and the hint text all read it.
 * Values are computed only when asked for, and the context keeps the output size and metadata
 * after their first use, so a template that names neither costs no reading.
 */
#include "app/processing/variables.h"

#include <sys/stat.h>

#include <ctime>

#include "app/config/preset.h"
#include "app/fsutil.h"
#include "app/processing/metadata.h"

namespace trellin::processing {

namespace {

// Calls `each(name, pad, has_pad, whole)` for every "{name}" or "{name:000}" of
// `tpl` (whole: the text with its braces) and `plain(text)` for the text
// between them, with "{{" and "}}" as single braces.
template <typename Each, typename Plain>
void scan(std::string_view tpl, Each each, Plain plain) {
  size_t i = 0;
  while (i < tpl.size()) {
    const char c = tpl[i];
    // Doubled braces are tested before placeholders, so "{{file}}" comes out as the text "{file}"
    // and is never looked up.
    if ((c == '{' || c == '}') && i + 1 < tpl.size() && tpl[i + 1] == c) {
      plain(tpl.substr(i, 1));
      i += 2;
      continue;
    }
    if (c == '{') {
      // Looks for either brace: meeting another "{" first means this one was never closed and is
      // plain text. "{a{file}" gives the text "{a", then the placeholder "file".
      const size_t close = tpl.find_first_of("{}", i + 1);
      if (close != std::string_view::npos && tpl[close] == '}') {
        const std::string_view inside = tpl.substr(i + 1, close - i - 1);
        const size_t colon = inside.find(':');
        each(inside.substr(0, colon), colon == std::string_view::npos ? std::string_view() : inside.substr(colon + 1),
             colon != std::string_view::npos, tpl.substr(i, close - i + 1));
        i = close + 1;
        continue;
      }
    }
    // The search starts after the current character, so a stray brace is passed on as text and the
    // loop still moves forward.
    const size_t next = tpl.find_first_of("{}", i + 1);
    const size_t end = next == std::string_view::npos ? tpl.size() : next;
    plain(tpl.substr(i, end - i));
    i = end;
  }
}

// A pad is valid with 1 to 32 zeros, which also bounds how far a number can be widened. "{n:}" has
// an empty pad and is therefore refused.
bool all_zeros(std::string_view pad) {
  if (pad.empty() || pad.size() > 32) return false;
  for (char c : pad) {
    if (c != '0') return false;
  }
  return true;
}

bool all_digits(std::string_view value) {
  if (value.empty()) return false;
  for (char c : value) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace

// Placeholders with a bad pad or a name `lookup` does not know stay in the result as typed. Values
// are appended without being scanned again, so braces inside a value have no effect.
std::string expand_variables(std::string_view tpl, const VariableLookup& lookup) {
  std::string out;
  out.reserve(tpl.size());
  scan(
      tpl,
      [&](std::string_view name, std::string_view pad, bool has_pad, std::string_view whole) {
        if (has_pad && !all_zeros(pad)) {
          out += whole;
          return;
        }
        std::optional<std::string> value = lookup(name);
        if (!value) {
          out += whole;
          return;
        }
        // The pad gives a minimum width and applies to plain digits only: with "000", "7" becomes
        // "007", while "1234" and "abc" stay as they are.
        if (has_pad && all_digits(*value) && value->size() < pad.size()) {
          out.append(pad.size() - value->size(), '0');
        }
        out += *value;
      },
      [&](std::string_view text) { out += text; });
  return out;
}

bool uses_variable(std::string_view tpl, std::initializer_list<std::string_view> names) {
  return uses_variable(tpl, std::vector<std::string_view>(names));
}

// Skips badly padded placeholders just as expand_variables does, since those remain text and need
// no value.
bool uses_variable(std::string_view tpl, const std::vector<std::string_view>& names) {
  bool found = false;
  scan(
      tpl,
      [&](std::string_view name, std::string_view pad, bool has_pad, std::string_view) {
        if (has_pad && !all_zeros(pad)) return;
        for (std::string_view n : names) found = found || n == name;
      },
      [](std::string_view) {});
  return found;
}

std::string today_iso() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char buf[16];
  std::strftime(buf, sizeof buf, "%Y-%m-%d", &local);
  return buf;
}

// The day is taken in local time, as in today_iso; the result is empty when the file's status
// cannot be read.
std::string modified_date(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return "";
  std::tm local{};
  localtime_r(&st.st_mtime, &local);
  char buf[16];
  std::strftime(buf, sizeof buf, "%Y-%m-%d", &local);
  return buf;
}

VariableContext::VariableContext(std::string source, const config::Preset& preset)
    : source(std::move(source)), preset(preset) {}

VariableContext::~VariableContext() = default;

std::string VariableContext::stem() const {
  const std::string name = fsutil::file_name(source);
  return name.substr(0, name.size() - fsutil::extension_of(name).size());
}

// The reader runs on the first call and its answer is kept for later ones; without a reader the
// size is 0 x 0.
std::pair<int, int> VariableContext::output_size() const {
  if (!size_) size_ = read_output_size ? read_output_size() : std::pair<int, int>{0, 0};
  return *size_;
}

// Metadata supplied by the caller wins and nothing is read. Otherwise the first call reads it, or
// makes an empty one without a reader, and later calls return that same object.
const SourceMetadata& VariableContext::metadata() const {
  if (known_metadata) return *known_metadata;
  if (!metadata_) {
    metadata_ = std::make_unique<SourceMetadata>(read_metadata ? read_metadata() : SourceMetadata());
  }
  return *metadata_;
}

namespace {

// The templates as bits of a mask, so that one table row can allow several of them.
constexpr unsigned TEXT = static_cast<unsigned>(Template::text);
constexpr unsigned NAME = static_cast<unsigned>(Template::name);
constexpr unsigned MARK = static_cast<unsigned>(Template::mark);
constexpr unsigned BOTH = TEXT | NAME;

}  // namespace

// The functions capture nothing and get the context as an argument, so one table, built on first
// use, serves every file. The order of the rows is the order of the names in variable_names and in
// the hint.
const std::vector<TemplateVariable>& template_variables() {
  using C = const VariableContext&;
  static const std::vector<TemplateVariable> variables = {
      {"file", BOTH | MARK, "var_file", [](C c) { return c.stem(); }},
      {"suffix", NAME, "var_suffix",
       [](C c) { return config::sanitize_suffix(c.preset.text_or(config::Field::suffix, "")); }},
      {"n", NAME | MARK, "var_n", [](C c) { return std::to_string(c.number); }, "var_n_padded"},
      {"date", BOTH, "var_date", [](C c) { return c.day ? *c.day : today_iso(); }},
      // The EXIF date, else the file's: a file copied without its EXIF still has a day.
      {"taken", BOTH, "var_taken",
       [](C c) {
         const std::string& taken = c.metadata().taken;
         return taken.empty() ? modified_date(c.source) : taken;
       }},
      {"author", TEXT, "var_author", [](C c) { return written_author(c.metadata(), meta_choice(c.preset)); }},
      {"copyright", TEXT, "var_copyright",
       [](C c) { return written_copyright(c.metadata(), meta_choice(c.preset)); }},
      {"width", BOTH, "var_width", [](C c) { return std::to_string(c.output_size().first); }},
      {"height", BOTH, "var_height", [](C c) { return std::to_string(c.output_size().second); }},
      {"preset", NAME | MARK, "var_preset", [](C c) { return c.preset.name(); }},
      {"format", NAME, "var_format", [](C c) { return c.format_key; }},
      // The camera's data (camera.h), empty when the photo does not say.
      {"make", BOTH, "var_make", [](C c) { return c.metadata().camera.make; }},
      {"model", BOTH, "var_model", [](C c) { return c.metadata().camera.model; }},
      {"lens", BOTH, "var_lens", [](C c) { return c.metadata().camera.lens; }},
      {"focal", BOTH, "var_focal", [](C c) { return c.metadata().camera.focal; }},
      {"aperture", BOTH, "var_aperture", [](C c) { return c.metadata().camera.aperture; }},
      {"shutter", BOTH, "var_shutter", [](C c) { return c.metadata().camera.shutter; }},
      {"iso", BOTH, "var_iso", [](C c) { return c.metadata().camera.iso; }},
  };
  return variables;
}

std::vector<std::string_view> variable_names(Template where) {
  std::vector<std::string_view> names;
  for (const TemplateVariable& v : template_variables()) {
    if (v.templates & static_cast<unsigned>(where)) names.push_back(v.name);
  }
  return names;
}

// A name that exists but is not allowed in `where` gives nothing, just like an unknown one:
// "suffix" has a value in a name template but none in a text template.
std::optional<std::string> variable_value(std::string_view name, const VariableContext& context, Template where) {
  for (const TemplateVariable& v : template_variables()) {
    if (v.name == name && (v.templates & static_cast<unsigned>(where))) return v.value(context);
  }
  return std::nullopt;
}

std::string variable_hint(Template where) {
  const std::vector<std::string_view> names = variable_names(where);
  constexpr std::size_t MOST_ON_A_LINE = 4;
  // Rounded up, so that no line exceeds four names. With 14 names there are 4 lines of 3, 3, 4 and
  // 4. With none there are no lines, and the divisions by `lines` below are not reached.
  const std::size_t lines = (names.size() + MOST_ON_A_LINE - 1) / MOST_ON_A_LINE;
  std::string hint;
  std::size_t next = 0;
  for (std::size_t line = 0; line < lines; ++line) {
    // The later lines take the ones left over.
    const std::size_t count = names.size() / lines + (line >= lines - names.size() % lines ? 1 : 0);
    if (line) hint += '\n';
    for (std::size_t i = 0; i < count; ++i, ++next) hint += (i ? " {" : "{") + std::string(names[next]) + "}";
  }
  return hint;
}

}  // namespace trellin::processing
