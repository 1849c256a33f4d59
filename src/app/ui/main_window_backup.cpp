// Backup and restore of the presets.
#include <QDir>
#include <QFileInfo>

#include "app/ui/main_window.h"

namespace trellin::ui {

// Writes the presets to a zip file the user picks and reads them back from one. In both handlers
// an empty path means cancelled and ends the work, and an exception from the settings object
// becomes a warning with its text. They share one remembered folder, so either dialog starts where
// the other last picked a file.
void MainWindow::backup_presets() {
  const QString name = tr_("backup_default_name") + ".zip";
  const QString folder = context_->last_folder("backup");
  const QString path = prompter().save_file(this, tr_("backup_presets"),
                                            folder.isEmpty() ? name : QDir(folder).filePath(name),
                                            tr_("backup_filter") + " (*.zip)");
  if (path.isEmpty()) return;
  context_->remember_folder("backup", QFileInfo(path).absolutePath());
  try {
    cfg_.export_presets(path.toStdString());
  } catch (const std::exception& e) {
    prompter().warning(this, tr_("error"), tr_("backup_failed", {{"err", e.what()}}));
    return;
  }
  prompter().information(this, tr_("notice"), tr_("backup_done"));
}

void MainWindow::restore_presets() {
  const QString path = prompter().open_file(this, tr_("restore_presets"),
                                            tr_("backup_filter") + " (*.zip);;" + tr_("all_files") + " (*)",
                                            context_->last_folder("backup"));
  if (path.isEmpty()) return;
  context_->remember_folder("backup", QFileInfo(path).absolutePath());
  // Asked before the import touches the presets; declining keeps them, though the folder is
  // already remembered.
  if (!prompter().question(this, tr_("confirm"), tr_("restore_confirm"))) return;
  try {
    // The restore writes the settings file itself; it says "restored" only
    // once the new presets are safely stored.
    cfg_.import_presets(path.toStdString());
  } catch (const std::exception& e) {
    prompter().warning(this, tr_("error"), tr_("restore_failed", {{"err", e.what()}}));
    return;
  }
  // Reached only after a successful import; the id is read now, not before it, so the selection
  // follows the settings as restored.
  load_preset_list(cfg_.last_preset_id);
  prompter().information(this, tr_("notice"), tr_("restore_done"));
}

}  // namespace trellin::ui
