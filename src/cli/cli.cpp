#include "cli/cli.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "app/app.h"
#include "app/config/config.h"
#include "app/fsutil.h"
#include "app/i18n/i18n.h"
#include "app/processing/batch.h"
#include "app/processing/processing.h"

namespace fs = std::filesystem;

namespace trellin::cli {

namespace {

const char* const USAGE_TEXT =
    "Usage: trellin-cli [options] INPUT...\n"
    "Stamps the watermark of a preset onto images, resizes and converts them.\n"
    "\n"
    "Each INPUT is an image file, or a folder (its supported files, not recursive).\n"
    "\n"
    "  -o, --out DIR       output folder (required, must exist)\n"
    "  -p, --preset NAME   a stored preset, by name or id (default: the last used one)\n"
    "      --preset-file F\n"
    "                      a preset as a JSON object, instead of a stored one\n"
    "      --set FIELD=VALUE\n"
    "                      override one field; VALUE is JSON, or else text (repeatable)\n"
    "  -w, --watermark F   this watermark image instead of the preset's\n"
    "      --text TEXT     this text as the watermark (wm_kind=text, wm_text=TEXT)\n"
    "      --tile [GAP]    repeat the watermark over the whole picture, GAP percent of\n"
    "                      its size apart (default: the preset's gap)\n"
    "      --no-watermark  run without a watermark\n"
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
    "      --lang ja|en    language of the summary (default: the stored language)\n"
    "  -q, --quiet         no progress bar\n"
    "  -h, --help          this text\n"
    "      --version       the version\n"
    "\n"
    "Exit status: 0 all files done, 1 some failed, 2 usage or set-up error, 3 aborted on a clash.\n";

// The usage text with the output formats of the format table.
std::string usage_text() {
  std::string text = USAGE_TEXT;
  const std::string formats = "Output formats (--set out_format=KEY): " + processing::output_format_keys() + "\n\n";
  text.insert(text.find("Exit status:"), formats);
  return text;
}

struct UsageError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct Options {
  std::vector<std::string> inputs;
  std::string out_dir;
  std::optional<std::string> preset;
  std::optional<std::string> preset_file;
  std::vector<std::pair<std::string, std::string>> sets;
  std::optional<std::string> watermark;
  std::optional<std::string> text;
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
};

Options parse(const std::vector<std::string>& args) {
  Options o;
  bool out_given = false;
  for (size_t i = 0; i < args.size(); ++i) {
    std::string a = args[i];
    std::optional<std::string> inline_value;
    if (a.rfind("--", 0) == 0 && a.find('=') != std::string::npos) {
      inline_value = a.substr(a.find('=') + 1);
      a = a.substr(0, a.find('='));
    }
    auto value = [&]() -> std::string {
      if (inline_value) return *inline_value;
      if (i + 1 >= args.size()) throw UsageError("option " + a + " needs a value");
      return args[++i];
    };
    if (a == "--") {
      for (++i; i < args.size(); ++i) o.inputs.push_back(args[i]);
    } else if (a == "-o" || a == "--out") {
      o.out_dir = value();
      out_given = true;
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
      o.sets.push_back({"wm_kind", "\"text\""});
      o.sets.push_back({"wm_text", config::Json(*o.text).dump()});
    } else if (a == "--tile" || a.rfind("--tile=", 0) == 0) {
      o.sets.push_back({"wm_tile", "true"});
      // An optional gap: "--tile=GAP", or a number as the next word.
      std::string gap;
      if (a.size() > 6) {
        gap = a.substr(7);
      } else if (i + 1 < args.size() && !args[i + 1].empty() &&
                 args[i + 1].find_first_not_of("0123456789.") == std::string::npos) {
        gap = args[++i];
      }
      if (!gap.empty()) {
        char* end = nullptr;
        const double g = std::strtod(gap.c_str(), &end);
        if (*end != '\0' || g < 0 || g > 500) throw UsageError("--tile takes a gap from 0 to 500, not '" + gap + "'");
        o.sets.push_back({"wm_tile_gap", config::Json(g).dump()});
      }
    } else if (a == "--no-watermark") {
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
        if (used != v.size() || o.jobs < 1) throw std::invalid_argument(v);
      } catch (const std::exception&) {
        throw UsageError("--jobs takes a whole number of at least 1, not '" + v + "'");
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
      o.quiet = true;
    } else if (a == "-h" || a == "--help") {
      o.help = true;
    } else if (a == "--version") {
      o.version = true;
    } else if (a == "--list-presets") {
      o.list_presets = true;
    } else if (a == "--list-formats") {
      o.list_formats = true;
    } else if (a == "--list-inputs") {
      o.list_inputs = true;
    } else if (a.size() > 1 && a[0] == '-') {
      throw UsageError("unknown option " + a);
    } else {
      o.inputs.push_back(a);
    }
  }
  if (o.help || o.version || o.list_presets || o.list_formats || o.list_inputs) return o;
  if (o.watermark && o.no_watermark) throw UsageError("--watermark and --no-watermark exclude each other");
  if (o.text && (o.watermark || o.no_watermark)) {
    throw UsageError("--text excludes --watermark and --no-watermark");
  }
  if (o.preset && o.preset_file) throw UsageError("--preset and --preset-file exclude each other");
  if (o.inputs.empty()) throw UsageError("no input given");
  if (!out_given && !o.preview) throw UsageError("the output folder (-o DIR) is required");
  return o;
}

// Inputs as a drop on the file list takes them: supported files, and the
// supported files directly inside a folder in code-point order of their names.
std::vector<std::string> collect_inputs(const std::vector<std::string>& inputs, std::ostream& err) {
  std::vector<std::string> out;
  for (const std::string& in : inputs) {
    std::error_code ec;
    fs::path p = fs::absolute(in, ec).lexically_normal();
    if (fs::is_directory(p, ec)) {
      std::vector<std::string> names;
      for (const auto& e : fs::directory_iterator(p, ec)) {
        std::error_code ec2;
        if (e.is_regular_file(ec2) && processing::is_supported_input(e.path().filename().string())) {
          names.push_back(e.path().filename().string());
        }
      }
      std::sort(names.begin(), names.end());
      for (const auto& n : names) out.push_back((p / n).string());
    } else if (fs::is_regular_file(p, ec)) {
      if (processing::is_supported_input(p.string())) {
        out.push_back(p.string());
      } else {
        err << "trellin-cli: not an accepted image type, ignored: " << in << "\n";
      }
    } else {
      throw UsageError("input not found: " + in);
    }
  }
  return out;
}

config::Preset choose_preset(const Options& o, const config::Config& store) {
  if (o.preset_file) {
    config::Json doc;
    try {
      doc = config::Json::parse(fsutil::read_file(*o.preset_file));
    } catch (const std::exception& e) {
      throw UsageError("cannot read the preset file " + *o.preset_file + ": " + e.what());
    }
    if (!doc.is_object()) throw UsageError("the preset file must hold a JSON object");
    return config::merge_preset(doc);
  }
  if (!o.preset) return *store.get_preset(store.last_preset_id);
  if (const config::Preset* p = store.get_preset(*o.preset)) return *p;
  for (const config::Preset& p : store.presets) {
    if (p.name() == *o.preset) return p;
  }
  std::string names;
  for (const config::Preset& p : store.presets) names += "\n  " + p.name() + "  (" + p.id() + ")";
  throw UsageError("no preset named '" + *o.preset + "'; the presets are:" + names);
}

void apply_sets(config::Preset& p, const std::vector<std::pair<std::string, std::string>>& sets) {
  for (const auto& [field, text] : sets) {
    if (!config::is_preset_field(field)) throw UsageError("unknown field '" + field + "' in --set");
    config::Json v;
    try {
      v = config::Json::parse(text);
    } catch (const std::exception&) {
      v = text;
    }
    p.set(field, v);
  }
  // The suffix becomes part of a file name: the characters no name may hold go.
  if (const config::Json* s = p.find("suffix"); s && s->is_string()) {
    p.set("suffix", config::sanitize_suffix(s->get<std::string>()));
  }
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

int execute(const Options& o, std::ostream& out, std::ostream& err, bool tty) {
  processing::setup();
  if (o.memory_limit || o.animation_limit) {
    processing::Limits l = processing::limits();
    if (o.memory_limit) l.memory = o.memory_limit;
    if (o.animation_limit) l.animation_pixels = o.animation_limit;
    processing::set_limits(l);
  }
  config::Config store = config::Config::load();
  i18n::Translator tr(o.lang.value_or(store.language));

  std::vector<std::string> sources = collect_inputs(o.inputs, err);
  if (sources.empty()) throw UsageError("no supported image among the inputs");

  config::Preset preset = choose_preset(o, store);
  apply_sets(preset, o.sets);
  const std::string fmt = preset.text_or("out_format", "");
  const processing::OutputFormat* out_format = processing::find_output_format(fmt);
  if (!out_format) throw UsageError("unknown format: " + fmt + " (one of " + processing::output_format_keys() + ")");

  std::error_code ec;
  if (!o.preview && !fs::is_directory(o.out_dir, ec)) {
    throw UsageError("the output folder does not exist: " + o.out_dir);
  }
  const std::string out_dir = o.preview ? "" : fs::absolute(o.out_dir, ec).lexically_normal().string();

  // The watermark is made once, before any work: a watermark image that
  // cannot be decoded stops the run here rather than leaving every output
  // without it.
  std::optional<std::string> wm_path;
  if (o.watermark || o.no_watermark) preset.set("wm_kind", "image");
  if (o.watermark) {
    wm_path = *o.watermark;
  } else if (!o.no_watermark && !preset.wm_style().text) {
    wm_path = store.watermark_path(preset);
  }
  processing::Image wm;
  if (!o.no_watermark) {
    try {
      wm = processing::load_watermark(preset, wm_path);
    } catch (const std::exception& e) {
      throw UsageError("cannot read the watermark image " + wm_path.value_or("") + " (" + e.what() + ")");
    }
    if (wm.empty()) err << "trellin-cli: the preset has no watermark; running without one\n";
  }

  if (o.preview) {
    processing::Image img = processing::render_preview(sources.front(), preset, wm.empty() ? nullptr : &wm);
    if (!out_format->alpha) img = processing::flatten_white(img);
    processing::save_png(img, *o.preview);
    return OK;
  }


  processing::Plan plan = processing::plan_jobs(
      sources, out_dir, preset.text_or("suffix", ""), fmt,
      [&](const std::string&) { return processing::ConflictAnswer{o.conflict, true}; });
  if (plan.aborted) {
    err << "trellin-cli: the output file exists: " << (fs::path(out_dir) / plan.abort_name).string()
        << "\n(choose --conflict overwrite, number or skip)\n";
    return ABORTED;
  }

  ProgressBar bar(err, tty && !o.quiet);
  const int threads = o.jobs > 0 ? o.jobs : processing::default_job_count();
  processing::BatchResult result = processing::run_jobs(
      plan.jobs, preset, wm.empty() ? nullptr : &wm,
      [&](int done, int total, const std::string& cur) { bar.update(done, total, cur); }, threads);
  bar.finish();

  out << tr.tr("done_msg", {{"ok", result.ok}, {"ng", result.failures.size()}, {"skip", plan.skipped}}) << "\n";
  for (size_t i = 0; i < result.failures.size() && i < 20; ++i) {
    out << result.failures[i].name << ": " << result.failures[i].message << "\n";
  }
  return result.failures.empty() ? OK : FAILED;
}

}  // namespace

int run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err, bool tty) {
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
      return OK;
    }
    if (o.list_inputs) {
      for (const processing::InputFormat& f : processing::input_formats()) {
        for (std::string_view ext : f.extensions) out << ext.substr(1) << "\n";
      }
      return OK;
    }
    return execute(o, out, err, tty);
  } catch (const UsageError& e) {
    err << "trellin-cli: " << e.what() << "\n";
    if (args.empty()) err << usage_text();
    return USAGE;
  } catch (const std::exception& e) {
    err << "trellin-cli: " << e.what() << "\n";
    return USAGE;
  }
}

}  // namespace trellin::cli
