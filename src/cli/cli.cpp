#include "cli/cli.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <utility>

#include "app/app.h"
#include "app/config/config.h"
#include "app/config/marks.h"
#include "app/fsutil.h"
#include "app/i18n/i18n.h"
#include "app/processing/batch.h"
#include "app/processing/metadata.h"
#include "app/processing/inputs.h"
#include "app/processing/processing.h"
#include "app/processing/mark_preset.h"
#include "app/processing/variables.h"
#include "cli/check_mark.h"
#include "app/processing/watch.h"
#include "cli/report.h"

namespace fs = std::filesystem;

namespace trellin::cli {

namespace {

const char* const USAGE_TEXT =
    "Usage: trellin-cli [options] INPUT...\n"
    "       trellin-cli [options] --from LIST [INPUT...]\n"
    "       trellin-cli --check-mark [--mark-key HEX | -p PRESET] [--report FILE] FILE...\n"
    "       trellin-cli [options] --watch DIR... -o DIR\n"
    "Stamps the watermark of a preset onto images, resizes and converts them.\n"
    "\n"
    "Each INPUT is an image file, or a folder (its supported files; with -r, those\n"
    "of its subfolders too, their outputs in the same subfolders of DIR).\n"
    "\n"
    "  -o, --out DIR       output folder (required; made, with its parents, when missing)\n"
    "  -r, --recursive     folders give the images of their subfolders at every depth\n"
    "                      (hidden ones left out, links to folders not followed)\n"
    "      --from LIST     read more inputs from the file LIST, one a line ('-': from\n"
    "                      standard input)\n"
    "  -0                  the lines of LIST end with NUL bytes (find -print0)\n"
    "      --watch         watch the INPUT folders (with -r, their subfolders too) until\n"
    "                      SIGINT or SIGTERM: first the images whose output is missing,\n"
    "                      then each image that arrives, once its writer is done; one\n"
    "                      line per file; a file written again after its output follows\n"
    "                      --conflict (abort and skip report it and leave the output)\n"
    "      --settle SECONDS\n"
    "                      with --watch: how long a file that was not closed must keep\n"
    "                      its size and time before it is read (default: 1)\n"
    "      --poll SECONDS  with --watch: how often to look where inotify cannot watch\n"
    "                      (default: 2)\n"
    "      --report FILE   write what became of each file and a summary to FILE as JSON;\n"
    "                      with --watch, add one JSON object a line to FILE as each ends\n"
    "  -p, --preset NAME   a stored preset, by name or id (default: the last used one)\n"
    "      --preset-file F\n"
    "                      a preset as a JSON object, instead of a stored one\n"
    "      --set FIELD=VALUE\n"
    "                      override one field; VALUE is JSON, or else text (repeatable)\n"
    "  -w, --watermark F   this watermark image instead of the preset's\n"
    "      --text TEXT     this text as the watermark (wm_kind=text, wm_text=TEXT);\n"
    "                      at most 2000 characters on at most 100 lines\n"
    "      --tile [GAP]    repeat the watermark over the whole picture, GAP percent of\n"
    "                      its size apart, 0 to 500 (default: the preset's gap)\n"
    "      --no-watermark  run without a watermark\n"
    "      --mark TEXT     hide an invisible mark with the code TEXT (up to 8 of A-Z,\n"
    "                      0-9, '-' and space; the variables said to stand in a\n"
    "                      mark's code are filled in per file): mark_enabled=true,\n"
    "                      mark_text=TEXT\n"
    "      --mark-key HEX  the mark's key, 32 hexadecimal digits (default: the\n"
    "                      preset's, made at random for each new preset)\n"
    "      --check-mark    look for the mark of the key in each FILE and print, one\n"
    "                      line a file, tab-separated: the path, found or none, the\n"
    "                      code and the score; exit 0 when every file had the mark,\n"
    "                      1 when one had none; --report FILE writes it as JSON\n"
    "      --meta strip|rights|keep\n"
    "                      metadata written: none, the author and copyright, or the\n"
    "                      source's without location, serial numbers and thumbnails\n"
    "      --author TEXT   the author written (default: the source's)\n"
    "      --copyright TEXT\n"
    "                      the copyright written (default: the source's)\n"
    "      --conflict overwrite|number|skip|abort\n"
    "                      when an output file exists (default: abort, writes nothing)\n"
    "  -j, --jobs N        files processed at once (default: the number of cores)\n"
    "      --memory-limit SIZE\n"
    "                      memory one file may hold, e.g. 4G or 800M (default: half the\n"
    "                      available memory, at most 1.5G; also TRELLIN_MEMORY_LIMIT)\n"
    "      --animation-limit PIXELS\n"
    "                      frames times canvas area an animation may have, e.g. 4G\n"
    "                      (default: 1 gigapixel; also TRELLIN_ANIMATION_LIMIT)\n"
    "      --preview FILE  write the preview of the first input as PNG and stop\n"
    "      --lang ja|en    language of the summary (default: the one chosen in the\n"
    "                      window when there is a settings file, else the locale's\n"
    "                      from LC_ALL, LC_MESSAGES or LANG: Japanese for ja*, else\n"
    "                      English)\n"
    "  -q, --quiet         nothing on standard output, no progress bar; the failures\n"
    "                      and the summary of a run with failures on standard error\n"
    "  -h, --help          this text\n"
    "      --version       the version\n"
    "\n"
    "A long option with a value takes it as the next word or after '=' (--out=DIR).\n"
    "Short options combine (-qr), and take their value as the next word or joined\n"
    "(-o DIR, -oDIR, -j2). '--' ends the options: the words after it are inputs.\n"
    "\n"
    "Exit status:\n"
    "  0   every file done (or skipped by --conflict skip)\n"
    "  1   some files failed, or a folder could not be read; the others are done\n"
    "  2   a usage or set-up error, such as an unknown option, a missing input or\n"
    "      preset, an unreadable watermark or an output folder that cannot be made\n"
    "  3   an output file exists and --conflict is abort (the default); no file is\n"
    "      written\n"
    "  Ended by SIGINT, SIGTERM or SIGHUP, it finishes the files under way, writes\n"
    "  the report (the rest cancelled) and ends by that signal (shells say 128 + N:\n"
    "  130, 143, 129); a second signal ends it at once, without temporary files.\n"
    "  With --watch, a stop signal ends it the same way once the files under way\n"
    "  are written, and it ends with 1 when a watched folder disappears.\n"
    "\n"
    "Example:\n"
    "  trellin-cli -qr -p \"Web 1200\" -o out/ photos/\n";

// The fields --set takes and what each takes, from the preset's field table.
std::string field_list() {
  std::size_t width = 0;
  for (const config::FieldSpec& f : config::preset_fields()) width = std::max(width, f.key.size());
  std::string text = "Fields (--set FIELD=VALUE):\n";
  for (const config::FieldSpec& f : config::preset_fields()) {
    if (!f.offered) continue;
    text += "  " + std::string(f.key) + std::string(width + 2 - f.key.size(), ' ') + config::takes_text(f) + "\n";
  }
  return text + "\n";
}

// The template variables of the registry, each with where it may stand and
// its English description.
std::string variable_list() {
  const i18n::Translator english("en");
  std::vector<std::pair<std::string, std::string>> rows;  // "{name}", description
  for (const processing::TemplateVariable& v : processing::template_variables()) {
    const bool text = v.templates & static_cast<unsigned>(processing::Template::text);
    const bool name = v.templates & static_cast<unsigned>(processing::Template::name);
    const bool mark = v.templates & static_cast<unsigned>(processing::Template::mark);
    const std::string where = (text && name ? "" : text ? " (text only)" : " (name only)") +
                              std::string(mark ? ", in a mark's code" : "");
    // Appended, not added up: the compiler's overlap warning mistakes "{" + name for a copy onto itself.
    const auto braced = [&](std::string_view suffix) { return std::string("{").append(v.name).append(suffix); };
    rows.emplace_back(braced("}"), english.tr(v.description_key) + where);
    if (!v.padded_key.empty()) rows.emplace_back(braced(":000}"), english.tr(v.padded_key) + where);
  }
  std::size_t width = 0;
  for (const auto& row : rows) width = std::max(width, row.first.size());
  std::string list = "Variables of a text (--text, wm_text) and of name_template:\n";
  for (const auto& [token, description] : rows) {
    list += "  " + token + std::string(width + 2 - token.size(), ' ') + description + "\n";
  }
  return list + "\n";
}

// The usage text with the output formats of the format table, the fields
// and the template variables.
std::string usage_text() {
  std::string text = USAGE_TEXT;
  const std::string formats = "Output formats (--set out_format=KEY): " + processing::output_format_keys() + "\n\n";
  text.insert(text.find("Exit status:"), formats + field_list() + variable_list());
  return text;
}

struct UsageError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// A field as --set takes it (its key and its value as JSON), for the options
// that stand for a field: the key and the value come from the field table.
std::pair<std::string, std::string> field_set(config::Field field, const config::Json& value) {
  return {std::string(config::key_of(field)), value.dump()};
}

// "a, b or c".
std::string one_of(const std::vector<std::string>& words) {
  std::string text;
  for (std::size_t i = 0; i < words.size(); ++i) {
    text += (i == 0 ? "" : i + 1 == words.size() ? " or " : ", ") + words[i];
  }
  return text;
}

// The report's path names an input or an output of the run.
struct ReportRefused : UsageError {
  using UsageError::UsageError;
};

struct Options {
  std::vector<std::string> inputs;
  bool recursive = false;
  std::optional<std::string> from;
  bool nul = false;
  std::optional<std::string> report;
  bool watch = false;
  std::optional<double> settle, poll;
  std::string out_dir;
  std::optional<std::string> preset;
  std::optional<std::string> preset_file;
  std::vector<std::pair<std::string, std::string>> sets;
  std::optional<std::string> watermark;
  std::optional<std::string> text;
  std::optional<std::string> mark_key;
  bool check_mark = false;
  std::uint64_t memory_limit = 0, animation_limit = 0;
  bool no_watermark = false;
  processing::Conflict conflict = processing::Conflict::Abort;
  int jobs = 0;
  std::optional<std::string> preview;
  std::optional<std::string> lang;
  bool quiet = false;
  bool help = false;
  bool version = false;
  // Not in the help: the shell completion's sources of preset names, output
  // format keys and input extensions.
  bool list_presets = false;
  bool list_formats = false;
  bool list_inputs = false;
  bool list_fields = false;  // the fields --set takes, each with its values when it has a list
};

// A gap for --tile: the next word when it reads as a number (a negative one
// too), so that "--tile -5" is a wrong gap rather than an unknown option.
bool looks_like_gap(const std::string& word) {
  if (word.empty()) return false;
  char* end = nullptr;
  std::strtod(word.c_str(), &end);
  if (*end == '\0') return true;
  const size_t digit = word[0] == '-' || word[0] == '+' ? 1 : 0;
  return digit == 1 && word.size() > 1 && (std::isdigit(static_cast<unsigned char>(word[1])) || word[1] == '.');
}

double parse_gap(const std::string& gap) {
  char* end = nullptr;
  const double g = std::strtod(gap.c_str(), &end);
  if (gap.empty() || *end != '\0' || !std::isfinite(g) || g < 0 || g > 500) {
    throw UsageError("invalid gap '" + gap + "': --tile takes a gap from 0 to 500 (percent of the watermark)");
  }
  return g;
}

// The words are read in the usual way of Unix tools: a long option takes its value
// after "=" or as the next word; short options combine in one word ("-qr"),
// and the first of them that takes a value takes the rest of the word
// ("-j2", "-qoDIR") or, when nothing is left, the next word; "--" ends the
// options.
Options parse(const std::vector<std::string>& args) {
  Options o;
  bool out_given = false;
  // The letters of the word args[i] still to be read as short options.
  std::string cluster;
  for (size_t i = 0; i < args.size(); i += cluster.empty() ? 1 : 0) {
    std::string a = args[i];
    std::optional<std::string> inline_value;
    if (!cluster.empty()) {
      a = std::string("-") + cluster[0];
      cluster.erase(0, 1);
      if (a == "--") throw UsageError("unknown option '-' in " + args[i]);
    } else if (a.rfind("--", 0) == 0 && a.find('=') != std::string::npos) {
      inline_value = a.substr(a.find('=') + 1);
      a = a.substr(0, a.find('='));
    } else if (a.size() > 2 && a[0] == '-' && a[1] != '-') {
      cluster = a.substr(2);
      a = a.substr(0, 2);
    }
    auto value = [&]() -> std::string {
      if (inline_value) return *inline_value;
      if (!cluster.empty()) return std::exchange(cluster, {});
      if (i + 1 >= args.size()) throw UsageError("option " + a + " needs a value");
      return args[++i];
    };
    // Options without a value take none after "=" either.
    auto no_value = [&] {
      if (inline_value) throw UsageError("option " + a + " takes no value");
    };
    if (a == "--") {
      no_value();
      for (++i; i < args.size(); ++i) o.inputs.push_back(args[i]);
    } else if (a == "-o" || a == "--out") {
      o.out_dir = value();
      out_given = true;
    } else if (a == "-r" || a == "--recursive") {
      no_value();
      o.recursive = true;
    } else if (a == "--from") {
      o.from = value();
    } else if (a == "-0") {
      o.nul = true;
    } else if (a == "--report") {
      o.report = value();
    } else if (a == "--watch") {
      no_value();
      o.watch = true;
    } else if (a == "--settle" || a == "--poll") {
      const std::string v = value();
      char* end = nullptr;
      const double seconds = std::strtod(v.c_str(), &end);
      const double least = a == "--settle" ? 0 : 0.1;
      if (v.empty() || *end != '\0' || !std::isfinite(seconds) || seconds < least || seconds > 3600) {
        throw UsageError(a + " takes seconds from " + (a == "--settle" ? "0" : "0.1") + " to 3600, not '" + v + "'");
      }
      (a == "--settle" ? o.settle : o.poll) = seconds;
    } else if (a == "-p" || a == "--preset") {
      o.preset = value();
    } else if (a == "--preset-file") {
      o.preset_file = value();
    } else if (a == "--set") {
      std::string kv = value();
      size_t eq = kv.find('=');
      if (eq == std::string::npos || eq == 0) throw UsageError("--set takes FIELD=VALUE, not '" + kv + "'");
      o.sets.push_back({kv.substr(0, eq), kv.substr(eq + 1)});
    } else if (a == "-w" || a == "--watermark") {
      o.watermark = value();
    } else if (a == "--text") {
      o.text = value();
      if (const std::string why = config::text_problem(*o.text); !why.empty()) throw UsageError("--text: " + why);
      o.sets.push_back(field_set(config::Field::wm_kind, "text"));
      o.sets.push_back(field_set(config::Field::wm_text, *o.text));
    } else if (a == "--mark") {
      const config::Json v = value();
      if (const std::string why = config::field_problem("mark_text", v); !why.empty()) throw UsageError("--mark: " + why);
      o.sets.push_back(field_set(config::Field::mark_enabled, true));
      o.sets.push_back(field_set(config::Field::mark_text, v));
    } else if (a == "--mark-key") {
      o.mark_key = value();
      if (!processing::mark::parse_key(*o.mark_key)) {
        throw UsageError("--mark-key takes 32 hexadecimal digits, not '" + *o.mark_key + "'");
      }
      o.sets.push_back(field_set(config::Field::mark_key, *o.mark_key));
    } else if (a == "--check-mark") {
      no_value();
      o.check_mark = true;
    } else if (a == "--tile") {
      o.sets.push_back(field_set(config::Field::wm_tile, true));
      // An optional gap: "--tile=GAP", or a number as the next word.
      std::optional<std::string> gap = inline_value;
      if (!gap && i + 1 < args.size() && looks_like_gap(args[i + 1])) gap = args[++i];
      if (gap) o.sets.push_back(field_set(config::Field::wm_tile_gap, parse_gap(*gap)));
    } else if (a == "--meta") {
      const std::string v = value();
      const std::vector<std::string>& modes = config::spec_of(config::Field::meta_mode).choices;
      if (std::find(modes.begin(), modes.end(), v) == modes.end()) {
        throw UsageError("--meta takes " + one_of(modes) + ", not '" + v + "'");
      }
      o.sets.push_back(field_set(config::Field::meta_mode, v));
    } else if (a == "--author" || a == "--copyright") {
      const config::Json v = value();
      const config::Field field = a == "--author" ? config::Field::meta_author : config::Field::meta_copyright;
      if (const std::string why = config::field_problem(config::spec_of(field), v); !why.empty()) {
        throw UsageError(a + ": " + why);
      }
      o.sets.push_back(field_set(field, v));
    } else if (a == "--no-watermark") {
      no_value();
      o.no_watermark = true;
    } else if (a == "--conflict") {
      std::string v = value();
      if (v == "overwrite") o.conflict = processing::Conflict::Overwrite;
      else if (v == "number") o.conflict = processing::Conflict::Number;
      else if (v == "skip") o.conflict = processing::Conflict::Skip;
      else if (v == "abort") o.conflict = processing::Conflict::Abort;
      else throw UsageError("--conflict takes overwrite, number, skip or abort, not '" + v + "'");
    } else if (a == "-j" || a == "--jobs") {
      std::string v = value();
      try {
        size_t used = 0;
        o.jobs = std::stoi(v, &used);
        if (used != v.size() || o.jobs < 1 || o.jobs > processing::MAX_JOBS) throw std::invalid_argument(v);
      } catch (const std::exception&) {
        throw UsageError("--jobs takes a whole number from 1 to " + std::to_string(processing::MAX_JOBS) + ", not '" +
                         v + "'");
      }
    } else if (a == "--memory-limit" || a == "--animation-limit") {
      const std::string v = value();
      const std::uint64_t amount = processing::parse_amount(v);
      if (!amount) throw UsageError(a + " takes an amount such as 2G or 800M, not '" + v + "'");
      (a == "--memory-limit" ? o.memory_limit : o.animation_limit) = amount;
    } else if (a == "--preview") {
      o.preview = value();
    } else if (a == "--lang") {
      std::string v = value();
      if (v != "ja" && v != "en") throw UsageError("--lang takes ja or en, not '" + v + "'");
      o.lang = v;
    } else if (a == "-q" || a == "--quiet") {
      no_value();
      o.quiet = true;
    } else if (a == "-h" || a == "--help") {
      no_value();
      o.help = true;
    } else if (a == "--version") {
      no_value();
      o.version = true;
    } else if (a == "--list-presets") {
      o.list_presets = true;
    } else if (a == "--list-formats") {
      o.list_formats = true;
    } else if (a == "--list-inputs") {
      o.list_inputs = true;
    } else if (a == "--list-fields") {
      o.list_fields = true;
    } else if (a.size() > 1 && a[0] == '-') {
      throw UsageError("unknown option " + a);
    } else {
      o.inputs.push_back(a);
    }
  }
  if (o.help || o.version || o.list_presets || o.list_formats || o.list_inputs || o.list_fields) return o;
  if (o.watermark && o.no_watermark) throw UsageError("--watermark and --no-watermark exclude each other");
  if (o.text && (o.watermark || o.no_watermark)) {
    throw UsageError("--text excludes --watermark and --no-watermark");
  }
  if (o.preset && o.preset_file) throw UsageError("--preset and --preset-file exclude each other");
  if (o.nul && !o.from) throw UsageError("-0 goes with --from");
  if (o.watch && (o.from || o.preview)) throw UsageError("--watch takes its folders as INPUTs, without --from or --preview");
  if (!o.watch && (o.settle || o.poll)) throw UsageError("--settle and --poll go with --watch");
  if (o.inputs.empty() && !o.from) throw UsageError("no input given");
  if (o.check_mark) {
    if (out_given || o.preview) throw UsageError("--check-mark writes no images: it takes no --out or --preview");
    return o;
  }
  if (!out_given && !o.preview) throw UsageError("the output folder (-o DIR) is required");
  return o;
}

// Thrown by a callback to stop reading the inputs.
struct StopInputs {};

// The path of an input as given: absolute, without "." and "..".
std::string input_path(const std::string& word) {
  std::error_code ec;
  return fs::absolute(word, ec).lexically_normal().string();
}

// Calls `each` for every image of the run, in order: the inputs of the
// command line, then those of the --from list (read as it goes, never held
// whole). A folder gives its images (processing::images_in_folder), never
// those of the output folder `out_dir` below it; a file of another type and
// a folder without images are named on `err`, a folder that cannot be read
// goes to `unread`; an input that does not exist stops the run. Returns the
// number of images.
std::size_t for_each_image(const Options& o, const std::string& out_dir, std::istream& in, std::ostream& err,
                           const std::function<void(const processing::Input&)>& each,
                           const std::function<void(const processing::FolderProblem&)>& unread) {
  std::size_t count = 0;
  const processing::FolderSearch search{o.recursive, out_dir, unread};
  auto take = [&](const std::string& word) {
    const std::string p = input_path(word);
    std::error_code ec;
    if (fs::is_directory(p, ec)) {
      bool readable = true;
      processing::FolderSearch here = search;
      here.problem = [&](const processing::FolderProblem& problem) {
        if (problem.path == p) readable = false;
        unread(problem);
      };
      const std::size_t found = processing::images_in_folder(p, here, [&](processing::Input input) {
        ++count;
        each(input);
      });
      if (found == 0 && readable) err << "trellin-cli: no image in the folder " << word << "\n";
    } else if (fs::is_regular_file(p, ec)) {
      if (processing::is_supported_input(p)) {
        ++count;
        each({p});
      } else {
        err << "trellin-cli: not an accepted image type, ignored: " << word << "\n";
      }
    } else {
      throw UsageError("input not found: " + word);
    }
  };
  for (const std::string& word : o.inputs) take(word);
  if (!o.from) return count;
  std::ifstream file;
  if (*o.from != "-") {
    file.open(*o.from, std::ios::binary);
    if (!file) throw UsageError(fsutil::with_reason("cannot read the list " + *o.from));
  }
  std::istream& list = *o.from == "-" ? in : file;
  std::string line;
  while (std::getline(list, line, o.nul ? '\0' : '\n')) {
    if (!line.empty()) take(line);
  }
  return count;
}

// Every field of a preset given on the command line must hold a value the
// field can take.
void check_fields(const config::Json& fields, const std::string& where) {
  for (auto it = fields.begin(); it != fields.end(); ++it) {
    const config::FieldSpec* f = config::find_field(it.key());
    if (!f) continue;  // not a field: left out of the record
    if (const std::string why = config::field_problem(*f, *it); !why.empty()) throw UsageError(where + why);
  }
}

// The image of a further mark: in a preset file, a path (relative to the
// file's folder) when there is a file there, else a stored image by name.
std::optional<std::string> mark_image_path(const Options& o, const config::Config& store, const config::Preset& mark) {
  const std::string name = mark.wm_file();
  if (name.empty()) return std::nullopt;
  if (o.preset_file) {
    std::error_code ec;
    const fs::path path = fs::path(*o.preset_file).parent_path() / name;  // an absolute name stays itself
    if (fs::is_regular_file(path, ec)) return path.string();
  }
  return store.watermark_path(mark);
}

config::Preset choose_preset(const Options& o, const config::Config& store, std::ostream& err) {
  if (o.preset_file) {
    config::Json doc;
    try {
      doc = config::parse_json_bounded(fsutil::read_file(*o.preset_file));
    } catch (const std::system_error& e) {
      throw UsageError("cannot read the preset file " + *o.preset_file + ": " + e.code().message());
    } catch (const std::exception&) {
      throw UsageError("the preset file " + *o.preset_file + " is not valid JSON in UTF-8");
    }
    if (!doc.is_object()) throw UsageError("the preset file must hold a JSON object");
    check_fields(doc, "the preset file " + *o.preset_file + ": ");
    return config::merge_preset(doc);
  }
  const config::Preset* chosen = nullptr;
  if (!o.preset) {
    chosen = store.get_preset(store.last_preset_id);
  } else if (!(chosen = store.get_preset(*o.preset))) {
    std::vector<const config::Preset*> named;
    for (const config::Preset& p : store.presets) {
      if (p.name() == *o.preset) named.push_back(&p);
    }
    if (named.size() > 1) {
      std::string ids;
      for (const config::Preset* p : named) ids += "\n  " + p->id();
      throw UsageError(std::to_string(named.size()) + " presets are named '" + *o.preset +
                       "'; choose one by its id:" + ids);
    }
    if (named.empty()) {
      std::string names;
      for (const config::Preset& p : store.presets) names += "\n  " + p.name() + "  (" + p.id() + ")";
      throw UsageError("no preset named '" + *o.preset + "'; the presets are:" + names);
    }
    chosen = named.front();
  }
  // A stored preset keeps the rule of the window (Preset::usable): a value a
  // field cannot take reads as its default. Each replaced value is named once.
  config::Preset used = *chosen;
  for (const config::ReplacedValue& r : config::unusable_fields(*chosen)) {
    if (r.spec->field == config::Field::wm_text) continue;  // a text too long is refused when it is drawn
    err << "trellin-cli: the preset '" << chosen->name() << "': " << r.why << "; the default " << r.used.dump()
        << " is used\n";
    used.set(r.spec->field, r.used);
  }
  return used;
}

void apply_sets(config::Preset& p, const std::vector<std::pair<std::string, std::string>>& sets) {
  for (const auto& [field, text] : sets) {
    const config::FieldSpec* f = config::find_field(field);
    if (!f) throw UsageError("unknown field '" + field + "' in --set");
    config::Json v;
    try {
      v = config::Json::parse(text);
    } catch (const std::exception&) {
      v = text;
    }
    if (const std::string why = config::field_problem(*f, v, text); !why.empty()) throw UsageError("--set " + why);
    p.set(f->field, v);
  }
  // The suffix becomes part of a file name: the characters no name may hold go.
  if (const config::Json* s = p.find(config::Field::suffix); s && s->is_string()) {
    p.set(config::Field::suffix, config::sanitize_suffix(s->get<std::string>()));
  }
}

// The language of the run's texts: --lang; else the one chosen in the window,
// when a settings file was read; else the locale's, from the first of LC_ALL,
// LC_MESSAGES and LANG that is set and not empty: Japanese when it starts
// with "ja", English otherwise ("C" and "POSIX" too, and when none is set).
std::string run_language(const Options& o, const config::Config& store) {
  if (o.lang) return *o.lang;
  if (store.from_settings_file) return store.language;
  for (const char* variable : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* locale = std::getenv(variable);
    if (locale && *locale) return std::string_view(locale).starts_with("ja") ? "ja" : "en";
  }
  return "en";
}

class ProgressBar {
 public:
  ProgressBar(std::ostream& err, bool on) : err_(err), on_(on), start_(std::chrono::steady_clock::now()) {}
  void update(int done, int total, const std::string& current) {
    if (!on_) return;
    std::lock_guard<std::mutex> lock(mu_);
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
    const int width = 24;
    const int filled = total ? done * width / total : width;
    std::ostringstream line;
    line << "\r[" << std::string(filled, '#') << std::string(width - filled, '-') << "] " << done << "/" << total;
    if (secs > 0.5 && done > 0) line << "  " << static_cast<int>(done / secs * 60 + 0.5) << "/min";
    std::string name = fsutil::file_name(current);
    if (name.size() > 40) name = name.substr(0, 37) + "...";
    line << "  " << name;
    std::string s = line.str();
    err_ << s << std::string(last_ > s.size() ? last_ - s.size() : 0, ' ') << std::flush;
    last_ = s.size();
  }
  void finish() {
    if (on_) err_ << "\r" << std::string(last_, ' ') << "\r" << std::flush;
  }

 private:
  std::ostream& err_;
  bool on_;
  std::chrono::steady_clock::time_point start_;
  std::mutex mu_;
  size_t last_ = 0;
};

// A file's failure or note as the tool says it, on its lines and in the
// report: in English whatever --lang is (scripts read these lines).
std::string said(const Problem& problem) { return i18n::Translator("en").text(problem); }

// What the run does with its planned jobs, for --report: each job's entry
// in job order, whatever order they finish in.
class JobEntries {
 public:
  JobEntries(Report& report, const std::vector<processing::Job>& jobs) : report_(report), jobs_(jobs) {}
  void done(const processing::JobDone& d) {
    waiting_[d.index] = {d.failure ? said(*d.failure) : std::string(), d.failure != nullptr, d.milliseconds};
    for (auto it = waiting_.find(next_); it != waiting_.end(); it = waiting_.find(next_)) {
      const processing::Job& job = jobs_[next_];
      report_.add(job.src, it->second.failed ? nullptr : &job.dst,
                  it->second.failed ? Report::Status::failed : Report::Status::done, it->second.message,
                  it->second.ms);
      waiting_.erase(it);
      ++next_;
    }
  }
  // The jobs that never ran.
  void cancel_rest() {
    for (; next_ < jobs_.size(); ++next_) report_.add(jobs_[next_].src, nullptr, Report::Status::cancelled, "", 0);
  }

 private:
  struct Entry {
    std::string message;
    bool failed = false;
    double ms = 0;
  };
  Report& report_;
  const std::vector<processing::Job>& jobs_;
  std::map<std::size_t, Entry> waiting_;
  std::size_t next_ = 0;
};

// --check-mark: the key of --mark-key, else of the preset (-p, --preset-file
// or the last used one); the inputs as a batch takes them.
int execute_check(const Options& o, std::istream& in, std::ostream& out, std::ostream& err) {
  processing::setup();
  config::Config store = config::Config::load();
  std::optional<processing::mark::Key> key;
  if (o.mark_key) {
    key = processing::mark::parse_key(*o.mark_key);
  } else if (!o.preset_file && !store.from_settings_file) {
    throw UsageError("there is no settings file, so no preset's key: give the key with --mark-key");
  } else {
    const config::Preset preset = choose_preset(o, store, err);
    if (const config::Json* k = preset.find(config::Field::mark_key); k && k->is_string()) {
      key = processing::mark::parse_key(k->get<std::string>());
    }
    if (!key) throw UsageError("the preset '" + preset.name() + "' has no mark key; give one with --mark-key");
  }
  std::vector<std::string> files;
  for_each_image(o, "", in, err, [&](const processing::Input& input) { files.push_back(input.path); },
                 [&](const processing::FolderProblem& problem) {
                   err << "trellin-cli: cannot read the folder " << problem.path << " (" << problem.reason << ")\n";
                 });
  if (files.empty()) throw UsageError("no supported image among the inputs");
  return check_marks(files, *key, o.report, out, err);
}

// Watches the folders of `o` until a stop signal or a folder disappears;
// each file ends as one line on `out` (the failures on `err` when quiet) and
// in the report of --report.
int watch(const Options& o, const config::Preset& preset, const processing::Marks& marks, const std::string& out_dir,
          const i18n::Translator& tr, std::ostream& out, std::ostream& err) {
  processing::WatchOptions w;
  for (const std::string& word : o.inputs) w.folders.push_back(input_path(word));
  w.out_dir = out_dir;
  w.recursive = o.recursive;
  w.settle_seconds = o.settle.value_or(w.settle_seconds);
  w.poll_seconds = o.poll.value_or(w.poll_seconds);
  w.conflict = o.conflict;
  w.threads = o.jobs > 0 ? o.jobs : processing::default_job_count();
  if (const Problem why = processing::watch_problem(w, preset); !why.empty()) throw UsageError(said(why));
  ReportLines report(o.report);
  int counts[3] = {0, 0, 0};  // done, failed, skipped
  std::mutex telling;
  processing::Watcher watcher(w, preset, marks, [&](const processing::WatchEvent& e) {
    using Kind = processing::WatchEvent::Kind;
    std::lock_guard<std::mutex> lock(telling);
    if (e.kind == Kind::said) {
      err << "trellin-cli: " << said(e.problem) << "\n" << std::flush;
      return;
    }
    const Report::Status status = e.kind == Kind::done     ? Report::Status::done
                                  : e.kind == Kind::failed ? Report::Status::failed
                                                           : Report::Status::skipped;
    ++counts[static_cast<int>(status)];
    report.add(e.source, e.output.empty() ? nullptr : &e.output, status, said(e.problem), e.milliseconds);
    if (e.kind == Kind::done) {
      if (!o.quiet) out << e.source << " -> " << e.output << "\n" << std::flush;
    } else {
      (o.quiet ? err : out) << (o.quiet ? "trellin-cli: " : "") << e.source << ": " << said(e.problem) << "\n"
                            << std::flush;
    }
  });
  // A stop signal wakes the watch from its sleep.
  fsutil::wake_on_stop(watcher.wake_fd());
  struct Unhook {
    ~Unhook() { fsutil::wake_on_stop(-1); }
  } unhook;
  if (!o.quiet) {
    out << "Watching " << w.folders.size() << (w.folders.size() == 1 ? " folder" : " folders") << " into " << out_dir
        << " (Ctrl+C stops)\n"
        << std::flush;
  }
  processing::WatchEnd end;
  try {
    end = watcher.run(&fsutil::stop_requested());
  } catch (const std::runtime_error& e) {
    throw UsageError(e.what());
  }
  const std::string summary = tr.tr("done_msg", {{"ok", counts[0]}, {"ng", counts[1]}, {"skip", counts[2]}});
  if (!o.quiet) out << summary << "\n";
  if (!end.stopped) {
    err << "trellin-cli: " << said(end.problem) << "; the watch has ended\n";
    return FAILED;
  }
  return fsutil::stop_signal() ? 128 + fsutil::stop_signal() : OK;
}

int execute(const Options& o, std::istream& in, std::ostream& out, std::ostream& err, bool tty) {
  processing::setup();
  // The limits of this run only: a caller in the same process keeps its own.
  struct RestoreLimits {
    processing::Limits saved = processing::limits();
    ~RestoreLimits() { processing::set_limits(saved); }
  } restore_limits;
  if (o.memory_limit || o.animation_limit) {
    processing::Limits l = processing::limits();
    if (o.memory_limit) l.memory = o.memory_limit;
    if (o.animation_limit) l.animation_pixels = o.animation_limit;
    processing::set_limits(l);
  }
  config::Config store = config::Config::load();
  i18n::Translator tr(run_language(o, store));

  // The inputs of the command line are checked first; those of a list as it is read.
  for (const std::string& word : o.inputs) {
    std::error_code ec;
    if (!fs::exists(input_path(word), ec)) throw UsageError("input not found: " + word);
  }

  config::Preset preset = choose_preset(o, store, err);
  apply_sets(preset, o.sets);
  // The mark's key must be one the user can give again to check it.
  if (processing::mark_on(preset)) {
    if (!o.mark_key && !o.preset_file && !store.from_settings_file) {
      throw UsageError("the invisible mark needs a key that is kept: give one with --mark-key (without a settings "
                       "file, the preset's key would be new on each run)");
    }
    const config::Json* key = preset.find(config::Field::mark_key);
    if (!key || !key->is_string() || !processing::mark::parse_key(key->get<std::string>())) {
      throw UsageError("the preset has no mark key (32 hexadecimal digits): give one with --mark-key");
    }
  }
  const std::string fmt = preset.text_or(config::Field::out_format, "");
  if (!processing::is_output_key(fmt)) {
    throw UsageError("unknown format: " + fmt + " (one of " + processing::output_format_keys() + ")");
  }

  std::error_code ec;
  if (!o.preview && fs::exists(o.out_dir, ec) && !fs::is_directory(o.out_dir, ec)) {
    throw UsageError("the output folder is not a folder: " + o.out_dir);
  }
  const std::string out_dir = o.preview ? "" : fs::absolute(o.out_dir, ec).lexically_normal().string();

  // The watermark is made once, before any work: a watermark image that
  // cannot be decoded, or a text that cannot be drawn, stops the run here
  // rather than leaving every output without it.
  std::optional<std::string> wm_path;
  if (o.watermark || o.no_watermark) preset.set(config::Field::wm_kind, "image");
  const config::WatermarkStyle style = preset.wm_style();
  if (o.watermark) {
    wm_path = *o.watermark;
  } else if (!o.no_watermark && !style.text) {
    wm_path = mark_image_path(o, store, preset);
  }
  processing::Image wm;
  if (!o.no_watermark) {
    if (style.text) {
      const auto& fonts = processing::font_families();
      if (!std::binary_search(fonts.begin(), fonts.end(), style.font)) {
        err << "trellin-cli: the font '" << style.font << "' is not installed; '" << config::DEFAULT_WM_FONT
            << "' is used\n";
      }
    }
    try {
      wm = processing::load_watermark(preset, wm_path);
    } catch (const std::bad_alloc&) {
      throw UsageError(style.text ? "not enough memory for the watermark text" : "not enough memory for the watermark image");
    } catch (const std::exception& e) {
      if (style.text) throw UsageError(std::string("the watermark text cannot be used: ") + e.what());
      throw UsageError("cannot read the watermark image " + wm_path.value_or("") + " (" + e.what() + ")");
    }
    if (wm.empty() && config::mark_count(preset) == 1) {
      err << (style.text ? "trellin-cli: the watermark text is blank, so there is no watermark; running without one\n"
                         : "trellin-cli: the preset has no watermark; running without one\n");
    }
  }
  // The preset's further marks: each stored image, or in a preset file an
  // image path (relative to the file's folder). A mark whose image is
  // missing fails the files, naming it.
  processing::Marks marks = processing::first_mark(preset, wm.empty() ? nullptr : &wm);
  if (!o.no_watermark && config::mark_count(preset) > 1) {
    const processing::Marks all = processing::load_marks(preset, [&](const config::Preset& mark, int index) {
      if (index == 0) return std::optional<std::string>();  // made above
      return mark_image_path(o, store, mark);
    });
    const processing::Mark first = marks.front();
    marks = all;
    marks.front() = first;
  }

  if (o.watch) return watch(o, preset, marks, out_dir, tr, out, err);

  if (o.preview) {
    std::optional<std::string> first;
    try {
      for_each_image(
          o, "", in, err,
          [&](const processing::Input& input) {
            first = input.path;
            throw StopInputs{};
          },
          [](const processing::FolderProblem&) {});
    } catch (const StopInputs&) {
    }
    if (!first) throw UsageError("no supported image among the inputs");
    processing::Image img = processing::render_preview(*first, preset, marks);
    const processing::OutputFormat& shown = processing::output_format_for(*first, fmt);
    if (!shown.alpha) img = processing::flatten_white(img);
    processing::save_png(img, *o.preview);
    return OK;
  }

  // The report never replaces a file of the run: an input or an output.
  std::optional<fs::path> report_path;
  if (o.report) report_path = fs::absolute(*o.report, ec).lexically_normal();
  auto refuse_report_over = [&](const std::string& path, const char* what) {
    if (report_path && fsutil::same_file(*report_path, path)) {
      throw ReportRefused("the report " + *o.report + " would replace " + what + " " + path);
    }
  };
  for (const std::string& word : o.inputs) refuse_report_over(input_path(word), "the input");

  // Planned as the inputs come: a list of any length is never held.
  Report report(o.report);
  processing::Planner planner(out_dir, preset, [&](const std::string&) {
    return processing::ConflictAnswer{o.conflict, true};
  });
  JobEntries entries(report, planner.jobs());
  int skipped = 0;
  bool aborted = false;
  // Folders that could not be searched: each is a failure of the run.
  int unread_folders = 0;
  auto unread = [&](const processing::FolderProblem& problem) {
    ++unread_folders;
    err << "trellin-cli: cannot read the folder " << problem.path << " (" << problem.reason << ")\n";
    report.add(problem.path, nullptr, Report::Status::failed, "cannot read the folder (" + problem.reason + ")", 0);
  };
  // After SIGINT, SIGTERM or SIGHUP nothing more starts; the report says so.
  const std::atomic<bool>& stopping = fsutil::stop_requested();
  auto stop_reason = [] { return "stopped by " + fsutil::signal_name(fsutil::stop_signal()); };
  try {
    try {
      const std::size_t images = for_each_image(o, out_dir, in, err, [&](const processing::Input& input) {
        if (stopping) throw StopInputs{};
        refuse_report_over(input.path, "the input");
        switch (planner.add(input)) {
          case processing::Planner::Step::planned:
            refuse_report_over(planner.jobs().back().dst, "the output");
            break;
          case processing::Planner::Step::skipped:
            ++skipped;
            report.add(input.path, nullptr, Report::Status::skipped,
                       "the output file exists: " + (fs::path(out_dir) / planner.last_name()).string(), 0);
            break;
          case processing::Planner::Step::aborted:
            aborted = true;
            report.add(input.path, nullptr, Report::Status::failed,
                       "the output file exists: " + (fs::path(out_dir) / planner.last_name()).string(), 0);
            throw StopInputs{};
        }
      }, unread);
      if (images == 0 && !unread_folders) throw UsageError("no supported image among the inputs");
    } catch (const StopInputs&) {
    }
    if (stopping) {
      entries.cancel_rest();
      report.finish(128 + fsutil::stop_signal(), stop_reason());
      return 128 + fsutil::stop_signal();
    }
    if (aborted) {
      err << "trellin-cli: the output file exists: " << (fs::path(out_dir) / planner.last_name()).string()
          << "\n(choose --conflict overwrite, number or skip)\n";
      entries.cancel_rest();
      report.finish(ABORTED, "the output file exists");
      return ABORTED;
    }
    const std::vector<processing::Job>& jobs = planner.finish();
    if (!jobs.empty() && !fs::is_directory(out_dir, ec)) {
      fs::create_directories(out_dir, ec);
      if (ec) throw UsageError("cannot create the output folder " + o.out_dir + " (" + ec.message() + ")");
    }

    // Kept formats are known file by file: each output says what it could not carry.
    const processing::OutputFormat* chosen = processing::find_output_format(fmt);
    if (processing::meta_choice(preset).mode != processing::MetaMode::strip && chosen && !chosen->metadata) {
      err << "trellin-cli: " << chosen->label << " files cannot carry metadata; the outputs have none\n";
    }
    ProgressBar bar(err, tty && !o.quiet);
    const int threads = o.jobs > 0 ? o.jobs : processing::default_job_count();
    processing::BatchResult result = processing::run_jobs(
        jobs, preset, marks,
        [&](int done, int total, const std::string& cur) { bar.update(done, total, cur); }, threads, &stopping,
        [&](const processing::JobDone& d) { entries.done(d); });
    bar.finish();
    entries.cancel_rest();

    // Quiet, standard output stays empty: the failures go to standard error,
    // and the summary after them when there are any.
    const std::string summary =
        tr.tr("done_msg", {{"ok", result.ok}, {"ng", result.failures.size()}, {"skip", skipped}});
    const std::string said_lead = o.quiet ? "trellin-cli: " : "";
    if (!o.quiet) out << summary << "\n";
    for (size_t i = 0; i < result.failures.size() && i < 20; ++i) {
      (o.quiet ? err : out) << said_lead << result.failures[i].name << ": " << said(result.failures[i].problem) << "\n";
    }
    for (size_t i = 0; i < result.notes.size() && i < 20; ++i) {
      err << "trellin-cli: " << result.notes[i].name << ": " << said(result.notes[i].problem) << "\n";
    }
    const bool failed = !result.failures.empty() || unread_folders;
    if (unread_folders) (o.quiet ? err : out) << said_lead << tr.tr("folders_unread", {{"n", unread_folders}}) << "\n";
    if (o.quiet && failed) err << said_lead << summary << "\n";
    if (stopping) {
      report.finish(128 + fsutil::stop_signal(), stop_reason());
      return 128 + fsutil::stop_signal();
    }
    const int status = failed ? FAILED : OK;
    report.finish(status);
    return status;
  } catch (const StopInputs&) {
    throw;
  } catch (const ReportRefused&) {
    throw;  // the report is not put in place: its path is a file of the run
  } catch (const UsageError& e) {
    entries.cancel_rest();
    report.finish(USAGE, e.what());
    throw;
  } catch (const std::bad_alloc&) {
    entries.cancel_rest();
    report.finish(USAGE, "not enough memory for this run");
    throw;
  }
}

}  // namespace

int run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err, bool tty) {
  return run(args, std::cin, out, err, tty);
}

int run(const std::vector<std::string>& args, std::istream& in, std::ostream& out, std::ostream& err, bool tty) {
  try {
    Options o = parse(args);
    if (o.help) {
      out << usage_text();
      return OK;
    }
    if (o.version) {
      out << "trellin-cli " << APP_VERSION << "\n";
      return OK;
    }
    if (o.list_presets) {
      for (const config::Preset& p : config::Config::load().presets) out << p.name() << "\n";
      return OK;
    }
    if (o.list_formats) {
      for (const processing::OutputFormat& f : processing::output_formats()) out << f.key << "\n";
      out << processing::KEEP_FORMAT << "\n";
      return OK;
    }
    if (o.list_fields) {
      // One field a line; a field with a list of values, or a flag, adds them after a tab.
      for (const config::FieldSpec& f : config::preset_fields()) {
        if (!f.offered) continue;
        out << f.key;
        if (f.kind == config::FieldKind::flag) out << "\ttrue false";
        for (std::size_t i = 0; i < f.choices.size(); ++i) out << (i ? ' ' : '\t') << f.choices[i];
        out << "\n";
      }
      return OK;
    }
    if (o.list_inputs) {
      for (const processing::InputFormat& f : processing::input_formats()) {
        for (std::string_view ext : f.extensions) out << ext.substr(1) << "\n";
      }
      return OK;
    }
    if (o.check_mark) return execute_check(o, in, out, err);
    return execute(o, in, out, err, tty);
  } catch (const UsageError& e) {
    err << "trellin-cli: " << e.what() << "\n";
    if (args.empty()) err << usage_text();
    return USAGE;
  } catch (const std::bad_alloc&) {
    err << "trellin-cli: not enough memory for this run\n";
    return USAGE;
  } catch (const std::exception& e) {
    err << "trellin-cli: " << e.what() << "\n";
    return USAGE;
  }
}

}  // namespace trellin::cli
