// The settings store: presets, their watermark images and the settings file.
#pragma once

#include <list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/config/preset.h"

namespace trellin::config {

// The application-data folder ("trellin" under APPDATA, or under ~/.config
// when APPDATA is unset or empty). Created on every call.
std::string appdata_dir();
// The watermark image store inside it. Created on every call.
std::string watermark_dir();
// The settings file "config.json" (the folder is created, never the file).
std::string config_path();

// The settings file's text for a store: two-blank indentation, members in a
// fixed order, non-ASCII written as itself, no line break at the end.
class Config;
std::string settings_text(const Config& config);

// Parses JSON whose nesting is at most 32 levels deep (a settings file or a
// backup manifest needs 3); deeper input throws like invalid JSON.
Json parse_json_bounded(const std::string& text);

// A stored watermark name must be a plain file name inside the watermark
// folder: no folder part, no control character.
bool is_plain_name(const std::string& name);

// The stored image names of every mark of `preset` (plain names only), each once.
std::vector<std::string> mark_image_names(const Preset& preset);

class Config {
 public:
  std::string language = "ja";
  std::string last_preset_id;
  std::string window_geometry;
  std::string splitter_state;
  // A list, so that the records handed out stay where they are while others
  // are added or removed.
  std::list<Preset> presets;
  // The folders last used by the window, by purpose ("files", "output",
  // "watermark", "backup"). Stored after the five members above, and only
  // when there is one; other members of the stored object are dropped.
  std::map<std::string, std::string> last_folders;
  // Whether folders added in the window give the images of their subfolders
  // too. Stored last, and only when true.
  bool include_subfolders = false;
  // Whether load() took these values from a settings file: false when there
  // was none, or when it was ignored whole (unreadable, not JSON, of another
  // shape) and the defaults stand. Never stored.
  bool from_settings_file = false;

  Config() = default;

  // Reads the settings file; never fails because of it.
  static Config load();
  // Writes the whole store to the settings file, replacing it atomically.
  void save() const;

  Preset* get_preset(std::string_view preset_id);
  const Preset* get_preset(std::string_view preset_id) const;
  bool can_add_preset() const;
  // Appends a copy of `source` (each image mark with its own copy of its image) or,
  // without a source, a default record. Returns the stored record.
  Preset& add_preset(const Preset* source = nullptr, std::string_view name = {});
  // Removes the preset and the images of all its marks.
  void delete_preset(std::string_view preset_id);
  // Stores a copy of the image at `source_path` as the preset's (first)
  // watermark and returns the stored file's path. Throws "preset not found".
  std::string set_watermark_image(std::string_view preset_id, const std::string& source_path);
  // The same for mark `index` (config/marks.h) of the preset; throws "mark
  // not found" for an index it does not have. The old copy is removed.
  std::string set_mark_image(std::string_view preset_id, int index, const std::string& source_path);
  void clear_watermark_image(std::string_view preset_id);
  // The same for mark `index`: its image removed, the mark kept without one.
  void clear_mark_image(std::string_view preset_id, int index);
  // Removes mark `index` of the preset with its image (erase_mark).
  void remove_mark(std::string_view preset_id, int index);
  // The stored image of a mark (a preset, or one of marks_of), when it is there.
  std::optional<std::string> watermark_path(const Preset& preset) const;

  // The backup archive: every preset with its watermark image in one ZIP file.
  void export_presets(const std::string& path) const;
  // Replaces every preset (and image) by those of an archive and saves the
  // settings file; throws "invalid backup file" for an archive it refuses.
  // Any failure, the save included, changes nothing: the old presets and
  // their images stay whole.
  void import_presets(const std::string& path);

  // Removes the stored images of every mark of `preset`.
  static void _remove_wm_file(const Preset& preset);

 private:
  // The stored name of a new image of mark `index`, with the extension of
  // `source_path` lower-cased (".png" when it has none).
  static std::string mark_image_name(const Preset& preset, int index, const std::string& source_path);
  static void remove_image_file(const std::string& name);
};

}  // namespace trellin::config
