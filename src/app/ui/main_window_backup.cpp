// Backup, restore and About.
#include "app/ui/main_window.h"

namespace trellin::ui {

void MainWindow::_on_backup_presets() {
  const QString path = prompter().save_file(this, tr_("backup_presets"), tr_("backup_default_name") + ".zip",
                                            tr_("backup_filter") + " (*.zip)");
  if (path.isEmpty()) return;
  try {
    cfg.export_presets(path.toStdString());
  } catch (const std::exception& e) {
    prompter().warning(this, tr_("error"), tr_("backup_failed", {{"err", e.what()}}));
    return;
  }
  prompter().information(this, tr_("confirm"), tr_("backup_done"));
}

void MainWindow::_on_restore_presets() {
  const QString path = prompter().open_file(this, tr_("restore_presets"),
                                            tr_("backup_filter") + " (*.zip);;" + tr_("all_files") + " (*)");
  if (path.isEmpty()) return;
  if (!prompter().question(this, tr_("confirm"), tr_("restore_confirm"))) return;
  try {
    // The restore writes the settings file itself; it says "restored" only
    // once the new presets are safely stored.
    cfg.import_presets(path.toStdString());
  } catch (const std::exception& e) {
    prompter().warning(this, tr_("error"), tr_("restore_failed", {{"err", e.what()}}));
    return;
  }
  _load_preset_list(cfg.last_preset_id);
  prompter().information(this, tr_("confirm"), tr_("restore_done"));
}

void MainWindow::_on_about() { prompter().about(this, t); }

}  // namespace trellin::ui
