// The preset row and the watermark commands.
#include <QComboBox>
#include <QDir>
#include <QFileInfo>
#include <QPushButton>

#include "app/processing/processing.h"
#include "app/ui/main_window.h"
#include "app/ui/panels/presets_bar.h"

namespace trellin::ui {

void MainWindow::_load_preset_list(const std::string& select_id) {
  QList<std::pair<QString, QString>> names_and_ids;
  int index = -1;
  int i = 0;
  for (const config::Preset& p : cfg.presets) {
    const config::Json* name = p.find(config::Field::name);
    const QString text = name && name->is_string() ? QString::fromStdString(name->get<std::string>())
                         : name                    ? QString::fromStdString(name->dump())
                                                   : QString();
    names_and_ids.append({text, QString::fromStdString(p.id())});
    if (index < 0 && p.id() == select_id) index = i;
    ++i;
  }
  presets_bar_->show_presets(names_and_ids);
  presets_bar_->allow_new(cfg.can_add_preset());
  presets_bar_->choose(index < 0 ? 0 : index);
  _apply_preset_to_ui();
}

bool MainWindow::_preset_name_taken(const std::string& name, const std::string& except_id) const {
  for (const config::Preset& p : cfg.presets) {
    if (p.id() != except_id && p.name() == name) return true;
  }
  return false;
}

void MainWindow::_on_preset_selected() {
  if (_loading) return;
  cfg.last_preset_id = presets_bar_->current_id().toStdString();
  _apply_preset_to_ui();
  _save();
}

void MainWindow::_on_preset_new() {
  if (!cfg.can_add_preset()) {
    prompter().warning(this, tr_("warning"), tr_("preset_limit_msg"));
    return;
  }
  // The first "Preset n" that no preset has.
  int n = 1;
  while (_preset_name_taken(t.tr("preset_default_name", {{"n", n}}), "")) ++n;
  const std::string name = t.tr("preset_default_name", {{"n", n}});
  std::string id;
  try {
    id = cfg.add_preset(&current_preset(), name).id();
  } catch (const std::exception& e) {
    prompter().warning(this, tr_("error"), QString::fromUtf8(e.what()));
    return;
  }
  cfg.last_preset_id = id;
  _save();
  _load_preset_list(id);
}

void MainWindow::_on_preset_rename() {
  config::Preset& p = current_preset();
  bool ok = false;
  const QString text = prompter().text(this, tr_("preset_rename_title"), tr_("preset_rename_label"),
                                       QString::fromStdString(p.name()), &ok);
  // QString::trimmed knows every Unicode white space, the ideographic space too.
  const QString name = text.trimmed();
  if (!ok || name.isEmpty()) return;
  if (_preset_name_taken(name.toStdString(), p.id())) {
    prompter().warning(this, tr_("warning"), tr_("preset_name_taken", {{"name", name.toStdString()}}));
    return;
  }
  p.set(config::Field::name, name.toStdString());
  presets_bar_->rename(presets_bar_->current_index(), name);
  _save();
}

void MainWindow::_on_preset_delete() {
  const config::Preset& p = current_preset();
  if (!prompter().question(this, tr_("preset_delete_title"), tr_("preset_delete_msg", {{"name", p.name()}}))) return;
  cfg.delete_preset(p.id());
  _save();
  _load_preset_list(cfg.last_preset_id);
}

void MainWindow::_set_watermark(const QString& path) {
  // The whole image is decoded: a file that is cut short or damaged further
  // in is refused as well, and the earlier watermark stays.
  try {
    processing::load_image_rgba(path.toStdString());
  } catch (const std::exception& e) {
    prompter().warning(this, tr_("error"), tr_("wm_load_error") + "\n" + QString::fromUtf8(e.what()));
    return;
  }
  try {
    cfg.set_watermark_image(current_preset().id(), path.toStdString());
  } catch (const std::exception& e) {
    // The copy failed: the earlier watermark and the record stay as they were.
    prompter().warning(this, tr_("error"), tr_("wm_load_error") + "\n" + QString::fromUtf8(e.what()));
    return;
  }
  _save();
  _refresh_wm_preview();
  _schedule_preview();
}

void MainWindow::_on_wm_select() {
  const QString path = prompter().open_file(
      this, tr_("select_wm"),
      tr_("image_files") + " (" + QString::fromStdString(processing::input_patterns()) + ");;" + tr_("all_files") +
          " (*)",
      _last_folder("watermark"));
  if (path.isEmpty()) return;
  _remember_folder("watermark", QFileInfo(path).absolutePath());
  _set_watermark(path);
}

void MainWindow::_on_wm_clear() {
  cfg.clear_watermark_image(current_preset().id());
  _save();
  _refresh_wm_preview();
  _schedule_preview();
}

}  // namespace trellin::ui
