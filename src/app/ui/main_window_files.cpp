// The file list, the output folder and the preview.
#include <QFileInfo>
#include <QImage>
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
      tr_("image_files") + " (*.png *.jpg *.jpeg *.bmp *.webp *.gif *.tif *.tiff *.heic *.heif *.avif *.ico);;" +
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

void MainWindow::_on_preview() {
  const QStringList paths = file_list->paths();
  if (paths.isEmpty()) {
    prompter().information(this, tr_("confirm"), tr_("run_no_files"));
    return;
  }
  const config::Preset& s = current_preset();
  processing::Image wm;
  if (auto wm_path = cfg.watermark_path(s)) {
    try {
      wm = processing::load_image_rgba(*wm_path);
    } catch (const std::exception&) {
      // A watermark that cannot be read is left out, silently.
    }
  }
  try {
    processing::Image img = processing::render_preview(paths.front().toStdString(), s, wm.empty() ? nullptr : &wm);
    if (!processing::ALPHA_CAPABLE_OUT.count(s.text_or("out_format", ""))) img = processing::flatten_white(img);
    const std::vector<std::uint8_t> px = img.rgba();
    QImage q(px.data(), img.width(), img.height(), img.width() * 4, QImage::Format_RGBA8888);
    preview->set_image(QPixmap::fromImage(q.copy()));
  } catch (const std::exception&) {
    prompter().warning(this, tr_("error"),
                       tr_("img_open_error", {{"name", fsutil::file_name(paths.front().toStdString())}}));
  }
}

}  // namespace trellin::ui
