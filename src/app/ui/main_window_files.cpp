// The file list, the output folder and the preview.
#include <QFileInfo>
#include <QImage>
#include <QListWidgetItem>
#include <QLabel>
#include <QLineEdit>
#include <QPixmap>

#include "app/fsutil.h"
#include "app/processing/processing.h"
#include "app/ui/main_window.h"
#include "app/ui/widgets.h"

namespace trellin::ui {

void MainWindow::_on_files_add() {
  const QStringList paths = prompter().open_files(
      this, tr_("select_images"),
      tr_("image_files") + " (" + QString::fromStdString(processing::input_patterns()) + ");;" +
          tr_("all_files") + " (*)");
  file_list->add_paths(paths);
}

void MainWindow::_on_files_added(const QStringList&) {
  if (_outdir_user_set || !edit_outdir->text().trimmed().isEmpty()) return;
  const QStringList paths = file_list->paths();
  if (!paths.isEmpty()) edit_outdir->setText(QFileInfo(paths.front()).path());
}

void MainWindow::_update_file_count() { lbl_file_count->setText(tr_("files_count", {{"n", file_list->count()}})); }

void MainWindow::_on_browse_outdir() {
  QString start = edit_outdir->text().trimmed();
  if (start.isEmpty() && !file_list->paths().isEmpty()) start = QFileInfo(file_list->paths().front()).path();
  const QString chosen = prompter().folder(this, tr_("select_outdir"), start);
  if (chosen.isEmpty()) return;
  edit_outdir->setText(chosen);
  _outdir_user_set = true;
}

// The file selected in the list, or the first one when none is selected.
QString MainWindow::_preview_source() const {
  const QList<QListWidgetItem*> selected = file_list->selectedItems();
  if (!selected.isEmpty()) return selected.front()->text();
  const QStringList paths = file_list->paths();
  return paths.isEmpty() ? QString() : paths.front();
}

// The preview renders off the window's thread; the area says so meanwhile.
void MainWindow::_on_preview() {
  const QString src = _preview_source();
  if (src.isEmpty()) {
    prompter().information(this, tr_("confirm"), tr_("run_no_files"));
    return;
  }
  const config::Preset& s = current_preset();
  const processing::OutputFormat* out = processing::find_output_format(s.text_or("out_format", ""));
  renderer->request(src, s, cfg.watermark_path(s), !(out && out->alpha));
  preview->set_status(tr_("preview_rendering"));
}

void MainWindow::_on_preview_rendered(const QImage& image) {
  preview->set_status(QString());
  preview->set_image(QPixmap::fromImage(image));
}

void MainWindow::_on_preview_failed(const QString& path) {
  preview->set_status(QString());
  prompter().warning(this, tr_("error"), tr_("img_open_error", {{"name", fsutil::file_name(path.toStdString())}}));
}

}  // namespace trellin::ui
