// The settings store: presets, their watermark images and the settings file.
#pragma once

#include <list>
#include <map>
#include <optional>
#include <string>
#include <string_view>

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
  // Appends a copy of `source` (with its own copy of the watermark image) or,
  // without a source, a default record. Returns the stored record.
  Preset& add_preset(const Preset* source = nullptr, std::string_view name = {});
  void delete_preset(std::string_view preset_id);
  // Stores a copy of the image at `source_path` as the preset's watermark and
  // returns the stored file's path. Throws "preset not found".
  std::string set_watermark_image(std::string_view preset_id, const std::string& source_path);
  void clear_watermark_image(std::string_view preset_id);
  std::optional<std::string> watermark_path(const Preset& preset) const;

  // The backup archive: every preset with its watermark image in one ZIP file.
  void export_presets(const std::string& path) const;
  // Replaces every preset (and image) by those of an archive and saves the
  // settings file; throws "invalid backup file" for an archive it refuses.
  // Any failure, the save included, changes nothing: the old presets and
  // their images stay whole.
  void import_presets(const std::string& path);

  static void _remove_wm_file(const Preset& preset);
};

}  // namespace trellin::config
