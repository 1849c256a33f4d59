// The presets: the list shown in the presets bar, and New, Rename and Delete.
#include <QComboBox>
#include <QDir>
#include <QFileInfo>
#include <QPushButton>

#include "app/processing/processing.h"
#include "app/ui/main_window.h"
#include "app/ui/panels/presets_bar.h"

namespace trellin::ui {

// New and Delete change cfg_, save it and rebuild the bar through load_preset_list, which also
// chooses a preset and shows it; Rename changes the record and its one item in place. A choice in
// the bar goes the other way, into cfg_.last_preset_id, and is saved too. Edits act on
// current_preset(), which looks up the bar's current id and falls back to the first preset, so
// cfg_.presets must not be empty.
void MainWindow::load_preset_list(const std::string& select_id) {
  QList<std::pair<QString, QString>> names_and_ids;
  int index = -1;
  int i = 0;
  for (const config::Preset& p : cfg_.presets) {
    const config::Json* name = p.find(config::Field::name);
    // A name that is no string shows as its JSON text (the number 7 as 7); a preset without a name
    // still gets an item, so bar indexes match cfg_.presets.
    const QString text = name && name->is_string() ? QString::fromStdString(name->get<std::string>())
                         : name                    ? QString::fromStdString(name->dump())
                                                   : QString();
    names_and_ids.append({text, QString::fromStdString(p.id())});
    if (index < 0 && p.id() == select_id) index = i;
    ++i;
  }
  presets_bar_->show_presets(names_and_ids);
  presets_bar_->allow_new(cfg_.can_add_preset());
  // An id that no preset has selects the first one.
  presets_bar_->choose(index < 0 ? 0 : index);
  show_current_preset();
}

bool MainWindow::preset_name_taken(const std::string& name, const std::string& except_id) const {
  for (const config::Preset& p : cfg_.presets) {
    if (p.id() != except_id && p.name() == name) return true;
  }
  return false;
}

void MainWindow::on_preset_chosen() {
  if (loading_) return;
  cfg_.last_preset_id = presets_bar_->current_id().toStdString();
  show_current_preset();
  save();
}

void MainWindow::new_preset() {
  if (!cfg_.can_add_preset()) {
    prompter().warning(this, tr_("warning"), tr_("preset_limit_msg"));
    return;
  }
  // The first "Preset n" that no preset has.
  int n = 1;
  while (preset_name_taken(t_.tr("preset_default_name", {{"n", n}}), "")) ++n;
  // With Preset 1 and Preset 3 taken, n stops at 2. The translated name must contain n, or a taken
  // name would keep the loop going.
  const std::string name = t_.tr("preset_default_name", {{"n", n}});
  std::string id;
  try {
    id = cfg_.add_preset(&current_preset(), name).id();
  } catch (const std::exception& e) {
    prompter().warning(this, tr_("error"), QString::fromUtf8(e.what()));
    return;
  }
  cfg_.last_preset_id = id;
  save();
  load_preset_list(id);
}

void MainWindow::rename_preset() {
  config::Preset& p = current_preset();
  bool ok = false;
  const QString text = prompter().text(this, tr_("preset_rename_title"), tr_("preset_rename_label"),
                                       QString::fromStdString(p.name()), &ok);
  // QString::trimmed knows every Unicode white space, the ideographic space too.
  const QString name = text.trimmed();
  if (!ok || name.isEmpty()) return;
  // The preset's own id is left out, so confirming the unchanged name is no conflict.
  if (preset_name_taken(name.toStdString(), p.id())) {
    prompter().warning(this, tr_("warning"), tr_("preset_name_taken", {{"name", name.toStdString()}}));
    return;
  }
  p.set(config::Field::name, name.toStdString());
  presets_bar_->rename(presets_bar_->current_index(), name);
  save();
}

void MainWindow::delete_preset() {
  const config::Preset& p = current_preset();
  if (!prompter().question(this, tr_("preset_delete_title"), tr_("preset_delete_msg", {{"name", p.name()}}))) return;
  cfg_.delete_preset(p.id());
  save();
  load_preset_list(cfg_.last_preset_id);
}

}  // namespace trellin::ui
