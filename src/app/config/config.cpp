/*
 * Keeps the presets and window settings in memory, moves them to and from a JSON file, and manages
 * the image files that presets refer to by name. Config::load fills a store, falls back to
 * defaults where the file gives nothing usable, and leaves at least one preset in the list; save
 * writes the store back through settings_text. The image methods here change the folder on disk
 * and the record in memory together, but do not call save, so the caller must do that for the
 * change to last. Marks are handled by value: mark_at gives one, the code alters it, and set_mark
 * puts it back.
 */
#include "app/config/config.h"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <system_error>

#include <QString>

#include "app/app.h"
#include "app/config/marks.h"
#include "app/fsutil.h"

namespace fs = std::filesystem;

namespace trellin::config {

namespace {

// An empty HOME counts as unset. The account database is asked next, and the working directory is
// the last resort.
fs::path home_dir() {
  const char* home = std::getenv("HOME");
  if (home && *home) return home;
  if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) return pw->pw_dir;
  return fs::current_path();
}

// A missing member and one of another type both give an empty string, so one odd setting does not
// make load throw and lose the others.
std::string text_member(const Json& doc, const char* key) {
  auto it = doc.find(key);
  if (it == doc.end() || !it->is_string()) return "";
  return it->get<std::string>();
}

}  // namespace

Json parse_json_bounded(const std::string& text) {
  constexpr int MAX_DEPTH = 32;
  // The parser reports each value with its depth as it opens it: deeper input
  // stops there, before anything deep is built.
  return Json::parse(text, [](int depth, Json::parse_event_t event, Json&) {
    // The outermost value has depth 0, so depths 0 to 31 pass and a 33rd nested bracket throws.
    // Scalars are not tested, as they cannot nest further.
    if ((event == Json::parse_event_t::object_start || event == Json::parse_event_t::array_start) &&
        depth >= MAX_DEPTH) {
      throw std::runtime_error("nesting too deep");
    }
    // Returning false would silently drop the value from the result instead of refusing the input.
    return true;
  });
}

// A stored watermark name must be a plain file name inside the watermark folder.
bool is_plain_name(const std::string& name) {
  // No folder part, and no control character (a NUL would cut the name short).
  return !name.empty() && name != "." && name != ".." && name.find_first_of("/\\") == std::string::npos &&
         std::none_of(name.begin(), name.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; });
}


// create_directories accepts a folder that exists but throws when it cannot make one, so the path
// functions built on this can throw too.
std::string appdata_dir() {
  const char* appdata = std::getenv("APPDATA");
  fs::path base = (appdata && *appdata) ? fs::path(appdata) : home_dir() / ".config";
  fs::path dir = base / std::string(APPDATA_DIRNAME);
  fs::create_directories(dir);
  return dir.string();
}

std::string watermark_dir() {
  fs::path dir = fs::path(appdata_dir()) / "watermarks";
  fs::create_directories(dir);
  return dir.string();
}

std::string config_path() { return (fs::path(appdata_dir()) / "config.json").string(); }

// The two optional members are left out at their default values; load reads their absence as that
// same default.
std::string settings_text(const Config& c) {
  Json doc = Json::object();
  doc["language"] = c.language;
  doc["last_preset_id"] = c.last_preset_id;
  doc["window_geometry"] = c.window_geometry;
  doc["splitter_state"] = c.splitter_state;
  Json list = Json::array();
  for (const Preset& p : c.presets) list.push_back(p.json());
  doc["presets"] = std::move(list);
  if (!c.last_folders.empty()) {
    Json folders = Json::object();
    for (const auto& [purpose, folder] : c.last_folders) folders[purpose] = folder;
    doc["last_folders"] = std::move(folders);
  }
  if (c.include_subfolders) doc["include_subfolders"] = true;
  // The replace handler turns bytes that are not UTF-8, as a folder name may hold, into U+FFFD.
  // The default handler would throw, and nothing could be saved.
  return doc.dump(2, ' ', false, Json::error_handler_t::replace);
}

Config Config::load() {
  Config c;
  try {
    fs::path path = config_path();
    std::string text = fsutil::read_file(path);
    Json doc = parse_json_bounded(text);  // throws on invalid JSON, invalid UTF-8 and deep nesting
    // A file without "presets" is still accepted and gets the default preset below. When the
    // member is there it must be an array of objects: a single number among them refuses the whole
    // file.
    auto presets = doc.is_object() ? doc.find("presets") : doc.end();
    bool shape_ok = doc.is_object() && (presets == doc.end() || presets->is_array());
    if (shape_ok && presets != doc.end()) {
      for (const Json& el : *presets) {
        if (!el.is_object()) shape_ok = false;
      }
    }
    if (shape_ok) {
      c.from_settings_file = true;
      // An absent language keeps the member's default, a value that is not text gives "ja", and an
      // empty text stays empty.
      if (doc.contains("language")) c.language = doc["language"].is_string() ? text_member(doc, "language") : "ja";
      c.last_preset_id = text_member(doc, "last_preset_id");
      c.window_geometry = text_member(doc, "window_geometry");
      c.splitter_state = text_member(doc, "splitter_state");
      if (auto folders = doc.find("last_folders"); folders != doc.end() && folders->is_object()) {
        for (auto it = folders->begin(); it != folders->end(); ++it) {
          if (it.value().is_string()) c.last_folders[it.key()] = it.value().get<std::string>();
        }
      }
      if (auto sub = doc.find("include_subfolders"); sub != doc.end() && sub->is_boolean()) {
        c.include_subfolders = sub->get<bool>();
      }
      if (presets != doc.end()) {
        for (const Json& el : *presets) {
          Preset p = merge_preset(el);
          // An id that is not text can neither be looked up nor name a file.
          if (!p.find(Field::id)->is_string()) p.set(Field::id, fresh_id());
          give_mark_key(p);
          c.presets.push_back(std::move(p));
        }
      }
    }
  } catch (const std::exception&) {
    // A missing, unreadable or malformed file is ignored whole.
  }
  // Runs for accepted and refused files alike. The list must not be empty when the next line calls
  // front(), which also replaces a last_preset_id that no preset has.
  if (c.presets.empty()) c.presets.push_back(default_preset("プリセット1"));
  if (!c.get_preset(c.last_preset_id)) c.last_preset_id = c.presets.front().id();
  return c;
}

void Config::save() const {
  fsutil::write_atomic(config_path(), settings_text(*this), ".tmp");
}

// Should two presets share an id, the first in the list wins. The id is compared by reference,
// without copying each string.
Preset* Config::get_preset(std::string_view preset_id) {
  for (Preset& p : presets) {
    const Json* id = p.find(Field::id);
    if (id && id->is_string() && id->get_ref<const std::string&>() == preset_id) return &p;
  }
  return nullptr;
}

// The other overload only reads, and its result becomes const again on return.
const Preset* Config::get_preset(std::string_view preset_id) const {
  return const_cast<Config*>(this)->get_preset(preset_id);
}

// add_preset does not test this limit itself, so its callers have to ask here first.
bool Config::can_add_preset() const { return presets.size() < static_cast<size_t>(MAX_PRESETS); }

Preset& Config::add_preset(const Preset* source, std::string_view name) {
  if (!source) {
    presets.push_back(default_preset(name.empty() ? std::string_view("プリセット") : name));
    return presets.back();
  }
  // The copy joins the list only at the end, so an exception while copying images leaves the list
  // as it was.
  Preset copy = *source;
  // Must precede the loop: mark_image_name names the first mark's file after this id, and with the
  // old one the copy would share the source's file.
  copy.set(Field::id, fresh_id());
  copy.set(Field::name, name.empty() ? source->name() + " (copy)" : std::string(name));
  // Every image mark gets its own copy of its image; a mark whose image is
  // gone keeps no name.
  const fs::path wm_dir = watermark_dir();
  for (int i = 0; i < mark_count(copy); ++i) {
    Preset mark = mark_at(copy, i);
    const std::string src_file = mark.wm_file();
    if (is_empty(mark.find(Field::wm_file))) continue;
    std::error_code ec;
    // The plain-name test keeps a stored name such as "../a.png" from reaching outside the folder.
    // With the error code, a file that cannot be examined counts as missing instead of throwing.
    if (is_plain_name(src_file) && fs::is_regular_file(wm_dir / src_file, ec)) {
      const std::string new_name = mark_image_name(copy, i, src_file);
      fsutil::write_via_temp(wm_dir / new_name,
                             [&](const fs::path& tmp) { fsutil::copy_file_with_times(wm_dir / src_file, tmp); });
      mark.set(Field::wm_file, new_name);
    } else {
      mark.set(Field::wm_file, "");
    }
    set_mark(copy, i, mark);
  }
  presets.push_back(std::move(copy));
  return presets.back();
}

void Config::delete_preset(std::string_view preset_id) {
  const Preset* p = get_preset(preset_id);
  if (!p) return;
  // The names of the images are in the record, so the files go before it does.
  _remove_wm_file(*p);
  // `preset_id` may be a view into the very record removed below, so its text is copied while that
  // record still exists.
  std::string id(preset_id);
  presets.remove_if([&](const Preset& r) {
    const Json* v = r.find(Field::id);
    return v && v->is_string() && v->get_ref<const std::string&>() == id;
  });
  if (presets.empty()) presets.push_back(default_preset("プリセット1"));
  if (last_preset_id == id) last_preset_id = presets.front().id();
}

// For a preset with id "a1", index 0 and "Photo.JPG" give "a1.jpg". Giving the first mark another
// image with the same extension therefore yields the same name again.
std::string Config::mark_image_name(const Preset& preset, int index, const std::string& source_path) {
  std::string ext = fsutil::extension_of(fsutil::last_component(source_path));
  // Every letter lower-cased, not ASCII only ("x.ÄBC" is stored as ".äbc").
  ext = QString::fromStdString(ext).toLower().toStdString();
  if (ext.empty()) ext = ".png";
  // The first mark's image is named by the preset's id, as it always was;
  // the others each by an id of their own, which stays theirs when the
  // marks change places.
  return (index == 0 ? preset.id() : fresh_id()) + ext;
}

std::string Config::set_watermark_image(std::string_view preset_id, const std::string& source_path) {
  return set_mark_image(preset_id, 0, source_path);
}

std::string Config::set_mark_image(std::string_view preset_id, int index, const std::string& source_path) {
  Preset* p = get_preset(preset_id);
  // Both checks come before anything is written, so an unknown preset or index leaves disk and
  // record untouched.
  if (!p) throw std::runtime_error("preset not found");
  if (index < 0 || index >= mark_count(*p)) throw std::runtime_error("mark not found");
  Preset mark = mark_at(*p, index);
  const std::string new_name = mark_image_name(*p, index, source_path);
  const fs::path wm_dir = watermark_dir();
  const fs::path dest = wm_dir / new_name;

  // Copy under a temporary name first and rename it into place, so that the
  // old image survives a failed copy and registering the stored file itself
  // cannot destroy it.
  fsutil::write_via_temp(dest, [&](const fs::path& tmp) { fsutil::copy_file_with_times(source_path, tmp); });
  fsutil::sync_dir(wm_dir);
  // The first mark keeps its name when a PNG replaces a PNG; deleting by the old name would then
  // delete the image just stored.
  if (mark.wm_file() != new_name) remove_image_file(mark.wm_file());
  mark.set(Field::wm_file, new_name);
  set_mark(*p, index, mark);
  return dest.string();
}

// An unknown id is ignored here, whereas set_mark_image throws for it.
void Config::clear_watermark_image(std::string_view preset_id) {
  Preset* p = get_preset(preset_id);
  if (!p) return;
  remove_image_file(p->wm_file());
  p->set(Field::wm_file, "");
}

void Config::clear_mark_image(std::string_view preset_id, int index) {
  Preset* p = get_preset(preset_id);
  if (!p || index < 0 || index >= mark_count(*p)) return;
  Preset mark = mark_at(*p, index);
  remove_image_file(mark.wm_file());
  mark.set(Field::wm_file, "");
  set_mark(*p, index, mark);
}

void Config::remove_mark(std::string_view preset_id, int index) {
  Preset* p = get_preset(preset_id);
  if (!p || index < 0 || index >= mark_count(*p)) return;
  // The name is read before erase_mark, since afterwards `index` no longer stands for this mark.
  remove_image_file(mark_at(*p, index).wm_file());
  erase_mark(*p, index);
}

// A mark without an image has an empty name, which is_plain_name refuses, so it gives nullopt just
// as a missing file does.
std::optional<std::string> Config::watermark_path(const Preset& preset) const {
  std::string name = preset.wm_file();
  if (!is_plain_name(name)) return std::nullopt;
  fs::path path = fs::path(watermark_dir()) / name;
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) return std::nullopt;
  return path.string();
}

// Names of "a.png", "" and "a.png" give just "a.png": marks without an image are passed over and a
// shared file is listed once.
std::vector<std::string> mark_image_names(const Preset& preset) {
  std::vector<std::string> names;
  for (const Preset& mark : marks_of(preset)) {
    std::string name = mark.wm_file();
    if (is_plain_name(name) && std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
  }
  return names;
}

// Callers pass the stored name unchecked, even an empty one, which the first test turns away. A
// folder of that name is left alone.
void Config::remove_image_file(const std::string& name) {
  if (!is_plain_name(name)) return;
  try {
    fs::path path = fs::path(watermark_dir()) / name;
    std::error_code ec;
    if (fs::is_regular_file(path, ec)) fs::remove(path, ec);
  } catch (const std::exception&) {
    // Errors while testing or deleting are ignored.
  }
}

// Only the files go; the record keeps its names, and delete_preset drops it right afterwards.
void Config::_remove_wm_file(const Preset& preset) {
  for (const std::string& name : mark_image_names(preset)) remove_image_file(name);
}

}  // namespace trellin::config
