/*
 * Maps a mark's index to its place in the record: mark 0 is the flat fields, mark i is entry i - 1
 * of wm_layers. mark_at builds a standalone copy, while set_mark and erase_mark put a changed mark
 * or list back into the record. Both rebuild the array through layer_list, so a write also tidies
 * what was stored: entries past the limit are dropped and an entry that is no object becomes {}.
 */
#include "app/config/marks.h"

#include <stdexcept>

namespace trellin::config {

namespace {

const Json* layers_of(const Preset& p) {
  const Json* v = p.find(Field::wm_layers);
  return v && v->is_array() ? v : nullptr;
}

// The wm_layers object of a mark given as a preset: every mark field, in
// table order.
Json layer_object(const Preset& mark) {
  Json obj = Json::object();
  for (const FieldSpec& spec : preset_fields()) {
    if (!is_mark_field(spec)) continue;
    const Json* v = mark.find(spec.key);
    obj[std::string(layer_key(spec))] = v ? *v : spec.fallback;
  }
  return obj;
}

// The further marks of `p` as a list of objects (at most MAX_MARKS - 1).
Json layer_list(const Preset& p) {
  Json list = Json::array();
  if (const Json* v = layers_of(p)) {
    for (size_t i = 0; i < v->size() && i < static_cast<size_t>(MAX_MARKS - 1); ++i) {
      list.push_back((*v)[i].is_object() ? (*v)[i] : Json::object());
    }
  }
  return list;
}

}  // namespace

int mark_count(const Preset& p) {
  const Json* v = layers_of(p);
  // With 3 layers this gives 4; with 20 it gives 1 + min(20, 7) = 8.
  return 1 + (v ? static_cast<int>(std::min<size_t>(v->size(), MAX_MARKS - 1)) : 0);
}

Preset mark_at(const Preset& p, int index) {
  if (index < 0 || index >= mark_count(p)) throw std::out_of_range("no such mark");
  Preset mark = p;
  mark.set(Field::wm_layers, Json::array());
  if (index == 0) return mark;
  // The range check above guarantees that layers_of is not null here and that entry index - 1
  // exists.
  const Json& obj = (*layers_of(p))[static_cast<size_t>(index - 1)];
  for (const FieldSpec& spec : preset_fields()) {
    if (!is_mark_field(spec)) continue;
    const Json* v = obj.is_object() && obj.contains(std::string(layer_key(spec)))
                        ? &obj.at(std::string(layer_key(spec)))
                        : nullptr;
    // A text field takes over any string, even one field_problem objects to; a number stored there
    // still becomes the default.
    const bool usable = v && (field_problem(spec, *v).empty() || (spec.kind == FieldKind::text && v->is_string()));
    mark.set(spec.field, usable ? *v : spec.fallback);
  }
  return mark;
}

std::vector<Preset> marks_of(const Preset& p) {
  std::vector<Preset> out;
  const int n = mark_count(p);
  out.reserve(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) out.push_back(mark_at(p, i));
  return out;
}

void set_mark(Preset& p, int index, const Preset& mark) {
  const int n = mark_count(p);
  // With n = 8, index 8 would pass as an append, so the last test refuses it.
  if (index < 0 || index > n || index >= MAX_MARKS) throw std::out_of_range("no such mark");
  Json list = layer_list(p);
  if (index == 0) {
    for (const FieldSpec& spec : preset_fields()) {
      if (!is_mark_field(spec)) continue;
      const Json* v = mark.find(spec.key);
      p.set(spec.field, v ? *v : spec.fallback);
    }
  } else if (index == n) {
    list.push_back(layer_object(mark));
  } else {
    list[static_cast<size_t>(index - 1)] = layer_object(mark);
  }
  p.set(Field::wm_layers, std::move(list));
}

void erase_mark(Preset& p, int index) {
  const int n = mark_count(p);
  if (index < 0 || index >= n) throw std::out_of_range("no such mark");
  if (n == 1) {
    set_mark(p, 0, new_mark(false));
    return;
  }
  // n is at least 2 here, so mark 1 exists. Its old place, entry 0, is dropped below, which is why
  // index 0 and index 1 both erase entry 0.
  if (index == 0) set_mark(p, 0, mark_at(p, 1));
  Json list = layer_list(p);
  list.erase(list.begin() + (index == 0 ? 0 : index - 1));
  p.set(Field::wm_layers, std::move(list));
}

void swap_marks(Preset& p, int a, int b) {
  if (a == b) return;
  // Both marks are copied before the first write, which overwrites mark a; a bad index also throws
  // here, while p is still unchanged.
  const Preset ma = mark_at(p, a), mb = mark_at(p, b);
  set_mark(p, a, mb);
  set_mark(p, b, ma);
}

Preset new_mark(bool text) {
  Preset mark;
  for (const FieldSpec& spec : preset_fields()) {
    if (is_mark_field(spec)) mark.set(spec.field, spec.fallback);
  }
  mark.set(Field::wm_kind, text ? "text" : "image");
  return mark;
}

}  // namespace trellin::config
