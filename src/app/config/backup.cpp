// The backup archive: a ZIP file with "presets.json" and "watermarks/<name>".
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <stdexcept>

#include "app/app.h"
#include "app/config/config.h"
#include "app/config/marks.h"
#include "app/fsutil.h"

namespace fs = std::filesystem;

namespace trellin::config {

namespace {

constexpr zip_uint64_t MAX_MANIFEST = 16ull << 20;
// What the members of one archive may hold together, uncompressed.
constexpr zip_uint64_t MAX_ARCHIVE_DATA = 256ull << 20;

[[noreturn]] void invalid() { throw std::runtime_error("invalid backup file"); }

std::string zip_error_text(int code) {
  zip_error_t e;
  zip_error_init_with_code(&e, code);
  std::string text = zip_error_strerror(&e);
  zip_error_fini(&e);
  return text;
}

struct Archive {
  zip_t* z = nullptr;
  ~Archive() {
    if (z) zip_discard(z);
  }
};

// Reads a whole member, refusing one that claims more than `limit` bytes.
// Returns false when there is no such member.
bool read_member(zip_t* z, const std::string& name, zip_uint64_t limit, std::string& out) {
  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_stat(z, name.c_str(), ZIP_FL_ENC_UTF_8, &st) != 0) return false;
  if (!(st.valid & ZIP_STAT_SIZE) || st.size > limit) invalid();
  zip_file_t* f = zip_fopen(z, name.c_str(), ZIP_FL_ENC_UTF_8);
  if (!f) throw std::runtime_error(zip_strerror(z));
  out.assign(st.size, '\0');
  zip_int64_t got = st.size ? zip_fread(f, out.data(), st.size) : 0;
  // Reading on to the end makes libzip compare the member's CRC: a damaged
  // member fails here rather than being installed.
  char extra = 0;
  const zip_int64_t more = got < 0 ? 0 : zip_fread(f, &extra, 1);
  std::string err = got < 0 || more < 0 ? zip_file_strerror(f) : "";
  zip_fclose(f);
  if (got < 0 || more < 0) throw std::runtime_error("damaged backup file (" + err + ")");
  if (static_cast<zip_uint64_t>(got) != st.size || more != 0) throw std::runtime_error("damaged backup file");
  return true;
}

// Streams a member of `size` bytes to the new file `dst`, reading on to its
// end so that libzip compares its CRC. Throws on any failure.
void extract_member(zip_t* z, const std::string& name, zip_uint64_t size, const fs::path& dst) {
  zip_file_t* f = zip_fopen(z, name.c_str(), ZIP_FL_ENC_UTF_8);
  if (!f) throw std::runtime_error(zip_strerror(z));
  struct Closer {
    zip_file_t* f;
    ~Closer() { zip_fclose(f); }
  } closer{f};
  const int fd = ::open(dst.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) throw std::runtime_error(fsutil::with_reason("cannot write " + dst.string()));
  struct Fd {
    int fd;
    ~Fd() { ::close(fd); }
  } guard{fd};
  std::vector<char> buf(1 << 16);
  zip_uint64_t total = 0;
  for (;;) {
    const zip_int64_t got = zip_fread(f, buf.data(), buf.size());
    if (got < 0) throw std::runtime_error(std::string("damaged backup file (") + zip_file_strerror(f) + ")");
    if (got == 0) break;
    total += static_cast<zip_uint64_t>(got);
    if (total > size) throw std::runtime_error("damaged backup file");
    for (zip_int64_t off = 0; off < got;) {
      const ssize_t n = ::write(fd, buf.data() + off, static_cast<size_t>(got - off));
      if (n < 0) {
        if (errno == EINTR) continue;
        throw std::runtime_error(fsutil::with_reason("cannot write " + dst.string()));
      }
      off += n;
    }
  }
  if (total != size) throw std::runtime_error("damaged backup file");
  if (::fsync(fd) != 0) throw std::runtime_error(fsutil::with_reason("cannot write " + dst.string()));
}

// The last path component of a stored name: after the last "/" or "\", without a drive letter.
std::string plain_component(const std::string& name) {
  std::string last = fsutil::last_component(name);
  if (last.size() >= 2 && last[1] == ':' && std::isalpha(static_cast<unsigned char>(last[0]))) last = last.substr(2);
  if (last == "." || last == "..") return "";
  return last;
}

// Names the image of mark `index` of `p`.
void set_image_name(Preset& p, int index, const std::string& name) {
  Preset mark = mark_at(p, index);
  mark.set(Field::wm_file, name);
  set_mark(p, index, mark);
}

}  // namespace

void Config::export_presets(const std::string& path) const {
  Json manifest = Json::object();
  manifest["app"] = "trellin";
  manifest["version"] = std::string(APP_VERSION);
  Json list = Json::array();
  for (const Preset& p : presets) list.push_back(p.json());
  manifest["presets"] = std::move(list);
  const std::string text = manifest.dump(2, ' ', false, Json::error_handler_t::replace);

  // The buffers must live until the archive is closed.
  std::vector<std::pair<std::string, std::pair<std::string, time_t>>> images;
  std::set<std::string> carried;
  for (const Preset& p : presets) {
    for (const Preset& mark : marks_of(p)) {
      if (carried.count(mark.wm_file())) continue;
      if (auto wm = watermark_path(mark)) {
        struct stat st {};
        ::stat(wm->c_str(), &st);
        images.push_back({"watermarks/" + mark.wm_file(), {fsutil::read_file(*wm), st.st_mtime}});
        carried.insert(mark.wm_file());
      }
    }
  }

  // Written beside the target and renamed into place: a failed export leaves
  // no broken archive, and an existing one stays as it was.
  const fs::path target = path;
  fsutil::write_via_temp(target, [&](const fs::path& tmp) {
    int code = 0;
    Archive a;
    a.z = zip_open(tmp.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
    if (!a.z) throw std::runtime_error(zip_error_text(code) + ": " + tmp.string());
    auto add = [&](const std::string& name, const std::string& data, time_t mtime) {
      zip_source_t* src = zip_source_buffer(a.z, data.data(), data.size(), 0);
      if (!src) throw std::runtime_error(zip_strerror(a.z));
      zip_int64_t idx = zip_file_add(a.z, name.c_str(), src, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE);
      if (idx < 0) {
        zip_source_free(src);
        throw std::runtime_error(zip_strerror(a.z));
      }
      if (zip_set_file_compression(a.z, static_cast<zip_uint64_t>(idx), ZIP_CM_DEFLATE, 0) != 0 ||
          zip_file_set_mtime(a.z, static_cast<zip_uint64_t>(idx), mtime, 0) != 0) {
        throw std::runtime_error(zip_strerror(a.z));
      }
    };
    add("presets.json", text, std::time(nullptr));
    for (const auto& [name, data] : images) add(name, data.first, data.second);
    if (zip_close(a.z) != 0) throw std::runtime_error(zip_strerror(a.z));
    a.z = nullptr;
  });
  fsutil::sync_dir(target.parent_path());
}

void Config::import_presets(const std::string& path) {
  // Phase 1: read and examine the manifest and the directory; nothing changes.
  int code = 0;
  Archive a;
  a.z = zip_open(path.c_str(), ZIP_RDONLY, &code);
  if (!a.z) throw std::runtime_error(zip_error_text(code));

  // Members that share their compressed data (a zip bomb's trick) add up to
  // more than the archive holds.
  {
    std::error_code ec;
    const zip_uint64_t archive_size = fs::file_size(path, ec);
    zip_uint64_t compressed = 0;
    const zip_int64_t n = zip_get_num_entries(a.z, 0);
    for (zip_int64_t i = 0; i < n; ++i) {
      zip_stat_t st;
      if (zip_stat_index(a.z, static_cast<zip_uint64_t>(i), 0, &st) == 0 && (st.valid & ZIP_STAT_COMP_SIZE)) {
        compressed += st.comp_size;
      }
    }
    if (ec || compressed > archive_size) invalid();
  }

  std::string text;
  if (!read_member(a.z, "presets.json", MAX_MANIFEST, text)) invalid();
  Json manifest;
  try {
    manifest = parse_json_bounded(text);  // invalid UTF-8 and deep nesting fail here too
  } catch (const std::exception&) {
    invalid();
  }
  if (!manifest.is_object()) invalid();
  auto app = manifest.find("app");
  if (app == manifest.end() || !app->is_string() || app->get<std::string>() != "trellin") invalid();
  auto list = manifest.find("presets");
  if (list == manifest.end() || !list->is_array() || list->empty()) invalid();

  std::list<Preset> restored;
  for (size_t i = 0; i < list->size() && i < static_cast<size_t>(MAX_PRESETS); ++i) {
    const Json& el = (*list)[i];
    if (!el.is_object()) invalid();
    // Every field of a record is a text, a number, a truth value or null,
    // but the further marks: an array of objects with such fields.
    for (auto it = el.begin(); it != el.end(); ++it) {
      const FieldSpec* f = find_field(it.key());
      if (!f) continue;
      if (f->field == Field::wm_layers) {
        if (!it->is_array()) invalid();
        for (const Json& mark : *it) {
          if (!mark.is_object()) invalid();
          for (auto m = mark.begin(); m != mark.end(); ++m) {
            if (m->is_array() || m->is_object()) invalid();
          }
        }
      } else if (it->is_array() || it->is_object()) {
        invalid();
      }
    }
    Preset p = merge_preset(el);
    const Json& id = *p.find(Field::id);
    // An id must be a text that can name a file.
    if (is_empty(id) || !id.is_string() || sanitize_suffix(id.get<std::string>()) != id.get<std::string>()) {
      p.set(Field::id, fresh_id());
    }
    give_mark_key(p);
    for (int m = 0; m < mark_count(p); ++m) {
      Preset mark = mark_at(p, m);
      if (is_empty(mark.find(Field::wm_file))) continue;
      const Json& wm = *mark.find(Field::wm_file);
      std::string name = wm.is_string() ? plain_component(wm.get<std::string>()) : std::string();
      if (!is_plain_name(name)) name.clear();  // control characters: refused like other unsafe names
      set_image_name(p, m, name);
    }
    if (is_empty(p.find(Field::name))) p.set(Field::name, "preset");
    if (const Json* s = p.find(Field::suffix); s && s->is_string()) p.set(Field::suffix, sanitize_suffix(s->get<std::string>()));
    restored.push_back(std::move(p));
  }

  // The images to restore, with their sizes; what they claim together stays
  // within one budget, checked before anything is read.
  std::map<std::string, zip_uint64_t> images;  // file name -> size, shared by records naming the same file
  zip_uint64_t claimed = text.size();
  std::set<std::string> absent;
  for (Preset& p : restored) {
    for (const std::string& name : mark_image_names(p)) {
      if (images.count(name) || absent.count(name)) continue;
      zip_stat_t st;
      zip_stat_init(&st);
      if (zip_stat(a.z, ("watermarks/" + name).c_str(), ZIP_FL_ENC_UTF_8, &st) != 0) {
        absent.insert(name);
        continue;
      }
      if (!(st.valid & ZIP_STAT_SIZE)) invalid();
      claimed += st.size;
      if (claimed > MAX_ARCHIVE_DATA) invalid();
      images[name] = st.size;
    }
  }
  // A mark whose image the archive does not hold keeps no name.
  for (Preset& p : restored) {
    for (int m = 0; m < mark_count(p); ++m) {
      if (absent.count(mark_at(p, m).wm_file())) set_image_name(p, m, "");
    }
  }

  // Phase 2: each image streams from the archive to a temporary name beside
  // its place (its CRC checked at its end), so that a failure loses nothing;
  // then they take their places, any file they replace kept aside.
  const fs::path dir = watermark_dir();
  struct Move {
    fs::path tmp, dst, kept;
    bool placed = false;
  };
  std::vector<Move> moves;
  auto roll_back = [&] {
    std::error_code ec;
    for (auto it = moves.rbegin(); it != moves.rend(); ++it) {
      if (it->placed) fs::remove(it->dst, ec);
      if (!it->kept.empty()) fs::rename(it->kept, it->dst, ec);
      fs::remove(it->tmp, ec);
    }
  };
  try {
    for (const auto& [name, size] : images) {
      moves.push_back({fsutil::temp_sibling(dir / name), dir / name, {}, false});
      extract_member(a.z, "watermarks/" + name, size, moves.back().tmp);
    }
    zip_discard(a.z);
    a.z = nullptr;
    for (Move& m : moves) {
      std::error_code ec;
      const fs::file_status st = fs::symlink_status(m.dst, ec);
      if (fs::exists(st) && !fs::is_regular_file(st)) {
        throw std::runtime_error("cannot write " + m.dst.string() + ": something else has that name");
      }
      if (fs::exists(st)) {
        fs::path kept = fsutil::temp_sibling(m.dst);
        fs::rename(m.dst, kept);
        m.kept = kept;
      }
      fs::rename(m.tmp, m.dst);
      m.placed = true;
    }
  } catch (...) {
    roll_back();
    throw;
  }
  fsutil::sync_dir(dir);

  // Phase 3: the new list goes to the settings file. Only once it is safely
  // there are the images the old list needed and the new one does not removed;
  // a failed save puts everything back as it was.
  std::list<Preset> old = std::move(presets);
  const std::string old_last = last_preset_id;
  presets = std::move(restored);
  last_preset_id = presets.front().id();
  try {
    save();
  } catch (...) {
    presets = std::move(old);
    last_preset_id = old_last;
    roll_back();
    fsutil::sync_dir(dir);
    throw;
  }
  for (Move& m : moves) {
    std::error_code ec;
    if (!m.kept.empty()) fs::remove(m.kept, ec);
  }
  std::set<std::string> kept;
  for (const Preset& q : presets) {
    for (std::string& name : mark_image_names(q)) kept.insert(std::move(name));
  }
  for (const Preset& p : old) {
    for (const std::string& name : mark_image_names(p)) {
      if (!images.count(name) && !kept.count(name)) remove_image_file(name);
    }
  }
}

}  // namespace trellin::config
