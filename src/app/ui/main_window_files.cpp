// The file list, the output folder and the preview.
#include <QBoxLayout>
#include <QComboBox>
#include <QPushButton>
#include <QSignalBlocker>
#include <QSlider>
#include <QDoubleSpinBox>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QListWidgetItem>
#include <QLabel>
#include <QLineEdit>
#include <QPixmap>
#include <QSet>
#include <QTimer>

#include <algorithm>

#include "app/fsutil.h"
#include "app/processing/processing.h"
#include "app/ui/main_window.h"
#include "app/ui/preview_canvas.h"
#include "app/ui/widgets.h"

namespace trellin::ui {

void MainWindow::_on_files_add() {
  const QStringList paths = prompter().open_files(
      this, tr_("select_images"),
      tr_("image_files") + " (" + QString::fromStdString(processing::input_patterns()) + ");;" +
          tr_("all_files") + " (*)",
      _last_folder("files"));
  if (paths.isEmpty()) return;
  _remember_folder("files", QFileInfo(paths.front()).absolutePath());
  file_list->add_paths(paths);
}

void MainWindow::_on_folder_add() {
  const QString folder = prompter().folder(this, tr_("select_folder"), _last_folder("files"));
  if (folder.isEmpty()) return;
  _remember_folder("files", folder);
  add_dropped({folder});
}

QString MainWindow::_last_folder(const std::string& purpose) const {
  const auto it = cfg.last_folders.find(purpose);
  if (it == cfg.last_folders.end()) return QString();
  const QString folder = QString::fromStdString(it->second);
  return QFileInfo(folder).isDir() ? folder : QString();
}

void MainWindow::_remember_folder(const std::string& purpose, const QString& folder) {
  const std::string value = folder.toStdString();
  if (folder.isEmpty() || cfg.last_folders[purpose] == value) return;
  cfg.last_folders[purpose] = value;
  _save();
}

void MainWindow::add_dropped(const QStringList& paths) { file_list->add_dropped(paths); }

void MainWindow::_on_include_subfolders(bool on) {
  file_list->set_include_subfolders(on);
  if (cfg.include_subfolders == on) return;
  cfg.include_subfolders = on;
  _save();
}

void MainWindow::_on_folders_without_images(const QStringList& folders) {
  QStringList shown;
  for (const QString& f : folders) shown << QDir::toNativeSeparators(f);
  prompter().information(this, tr_("notice"), tr_("folder_no_images", {{"folders", shown.join("\n").toStdString()}}));
}

void MainWindow::_on_folders_not_read(const QStringList& folders) {
  prompter().warning(this, tr_("error"), tr_("folder_not_read", {{"folders", folders.join("\n").toStdString()}}));
}

std::vector<processing::Input> MainWindow::_inputs() const {
  std::vector<processing::Input> inputs;
  const std::string out_dir = QFile::encodeName(edit_outdir->text().trimmed()).toStdString();
  for (const QString& p : file_list->paths()) {
    processing::Input in{QFile::encodeName(p).toStdString(), QFile::encodeName(file_list->folder_of(p)).toStdString()};
    // Outputs of an earlier run, listed before the output folder was chosen.
    if (!processing::in_own_output_folder(in, out_dir)) inputs.push_back(std::move(in));
  }
  return inputs;
}

void MainWindow::_on_files_added(const QStringList&) {
  // The first files show at once; later ones leave the preview as it is (a
  // render under way for a file taken off the list counts as none).
  if (!preview->current() && (!renderer->busy() || !file_list->paths().contains(preview_frame_of))) {
    _request_preview();
  }
  _propose_outdir();
}

void MainWindow::_propose_outdir() {
  if (_outdir_user_set || edit_outdir->text() != _outdir_proposed) return;
  const QString last = _last_folder("output");
  // The folders the listed files come from: each file's own, and the folder
  // it was found in when a folder was added with its subfolders.
  QSet<QString> sources;
  for (const QString& path : file_list->paths()) {
    const QString own = QFileInfo(path).absolutePath();
    sources << own;
    const QString below = file_list->folder_of(path);
    if (!below.isEmpty() && own.endsWith("/" + below)) sources << own.left(own.size() - below.size() - 1);
  }
  const QString proposed = last.isEmpty() || sources.contains(QDir::cleanPath(QFileInfo(last).absoluteFilePath()))
                               ? QString()
                               : last;
  _outdir_proposed = proposed;
  edit_outdir->setText(proposed);
}

void MainWindow::_on_files_removed() {
  _propose_outdir();
  const QStringList paths = file_list->paths();
  const std::optional<RenderedPreview>& shown = preview->current();
  if (paths.contains(shown ? shown->path : preview_frame_of)) return;
  preview->clear_preview();
  preview->set_status(QString());
  frame_row->hide();
  if (!paths.isEmpty()) _request_preview();
}

void MainWindow::_update_file_count() { lbl_file_count->setText(tr_("files_count", {{"n", file_list->count()}})); }

void MainWindow::_on_browse_outdir() {
  QString start = edit_outdir->text().trimmed();
  if (start.isEmpty()) start = _last_folder("output");
  if (start.isEmpty() && !file_list->paths().isEmpty()) start = QFileInfo(file_list->paths().front()).path();
  const QString chosen = prompter().folder(this, tr_("select_outdir"), start);
  if (chosen.isEmpty()) return;
  _remember_folder("output", chosen);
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

void MainWindow::_build_preview_controls(QBoxLayout* layout) {
  QWidget* parent = layout->parentWidget();
  frame_row = new QWidget(parent);
  auto* fr = new QHBoxLayout(frame_row);
  fr->setContentsMargins(0, 0, 0, 0);
  btn_frame_prev = new QPushButton(frame_row);
  slider_frame = new QSlider(Qt::Horizontal, frame_row);
  btn_frame_next = new QPushButton(frame_row);
  lbl_frame = new QLabel(frame_row);
  fr->addWidget(btn_frame_prev);
  fr->addWidget(slider_frame, 1);
  fr->addWidget(btn_frame_next);
  fr->addWidget(lbl_frame);
  frame_row->hide();
  layout->addWidget(frame_row);
  auto* row = new QHBoxLayout();
  btn_preview = new QPushButton(parent);
  btn_compare = new QPushButton(parent);
  row->addWidget(btn_preview, 1);
  row->addWidget(btn_compare);
  layout->addLayout(row);
  connect(btn_preview, &QPushButton::clicked, this, &MainWindow::_on_preview);
  // A click shows the picture without the watermark, the next the result
  // again; Space held over the preview does the same while it is held. The
  // button shows which is shown.
  btn_compare->setCheckable(true);
  connect(btn_compare, &QPushButton::toggled, preview, &PreviewCanvas::set_show_source);
  connect(preview, &PreviewCanvas::showSourceChanged, this, [this](bool on) {
    btn_compare->setChecked(on);
    _retranslate_preview();
  });
  connect(slider_frame, &QSlider::valueChanged, this, &MainWindow::_show_frame);
  connect(btn_frame_prev, &QPushButton::clicked, this, [this] { slider_frame->setValue(slider_frame->value() - 1); });
  connect(btn_frame_next, &QPushButton::clicked, this, [this] { slider_frame->setValue(slider_frame->value() + 1); });

  preview_timer = new QTimer(this);
  preview_timer->setSingleShot(true);
  preview_timer->setInterval(PREVIEW_DELAY_MS);
  connect(preview_timer, &QTimer::timeout, this, &MainWindow::_request_preview);
  connect(file_list, &QListWidget::itemSelectionChanged, this, [this] {
    if (!file_list->selectedItems().isEmpty()) _request_preview();
  });
  connect(preview, &PreviewCanvas::markMoved, this, &MainWindow::_on_mark_moved);
  connect(preview, &PreviewCanvas::zoomChanged, this, [this] { _request_preview(); });
}

void MainWindow::_retranslate_preview() {
  btn_preview->setText(tr_("preview_update").replace('&', "&&"));
  // As wide as the wider of its two texts: the row does not move when it is clicked.
  int compare_width = 0;
  for (const char* key : {"preview_compare", "preview_compare_on"}) {
    compare_width = std::max(compare_width, btn_compare->fontMetrics().horizontalAdvance(tr_(key)) + 24);
  }
  btn_compare->setMinimumWidth(compare_width);
  btn_compare->setText(tr_(btn_compare->isChecked() ? "preview_compare_on" : "preview_compare").replace('&', "&&"));
  btn_compare->setToolTip(tr_("preview_compare_tip"));
  btn_frame_prev->setText(tr_("frame_prev"));
  btn_frame_next->setText(tr_("frame_next"));
  if (const auto& r = preview->current()) {
    lbl_frame->setText(tr_("frame_of", {{"n", r->frame + 1}, {"total", r->frames}, {"ms", r->delay_ms}}));
  }
}

void MainWindow::_show_frame(int frame) {
  if (frame == preview_frame) return;
  preview_frame = frame;
  _request_preview();
}

void MainWindow::_schedule_preview() {
  if (!file_list->paths().isEmpty()) preview_timer->start();
}

void MainWindow::_request_preview() {
  preview_timer->stop();
  const QString src = _preview_source();
  if (src.isEmpty()) return;
  const config::Preset& s = current_preset();
  if (src != preview_frame_of) preview_frame = 0;  // another file starts at its first frame
  preview_frame_of = src;
  // At 100 % the preview is the full output; fitted, at most 900 pixels a side.
  const processing::OutputFormat* out = nullptr;
  try {
    out = &processing::output_format_for(QFile::encodeName(src).toStdString(), s.text_or(config::Field::out_format, ""));
  } catch (const std::exception&) {
    // A format no row has: shown laid over white, and the run says why.
  }
  renderer->request(src, s, cfg.watermark_path(s), !(out && out->alpha), preview->actual_size() ? 0 : 900,
                    preview_frame);
  preview->set_status(tr_("preview_rendering"));
}

// The preview renders off the window's thread; the area says so meanwhile.
void MainWindow::_on_preview() {
  if (_preview_source().isEmpty()) {
    prompter().information(this, tr_("notice"), tr_("run_no_files"));
    return;
  }
  _preview_asked = true;
  _request_preview();
}

void MainWindow::_on_preview_rendered(const RenderedPreview& image) {
  _preview_asked = false;
  if (!file_list->paths().contains(image.path)) return;  // taken off the list meanwhile
  preview->set_status(QString());
  preview->set_preview(image);
  // The frame stepper shows for an animation.
  frame_row->setVisible(image.frames > 1);
  {
    const QSignalBlocker quiet(slider_frame);
    slider_frame->setRange(0, std::max(0, image.frames - 1));
    slider_frame->setValue(image.frame);
  }
  btn_frame_prev->setEnabled(image.frame > 0);
  btn_frame_next->setEnabled(image.frame + 1 < image.frames);
  _retranslate_preview();
}

// A failure asked for with the button is shown in a box; one of the live
// preview only in the area, until the next render.
void MainWindow::_on_preview_failed(const QString& path, const QString&) {
  if (!file_list->paths().contains(path)) {  // taken off the list meanwhile
    _preview_asked = false;
    return;
  }
  const QString text = tr_("img_open_error", {{"name", fsutil::file_name(path.toStdString())}});
  if (_preview_asked) {
    _preview_asked = false;
    preview->set_status(QString());
    prompter().warning(this, tr_("error"), text);
  } else {
    preview->set_status(text);
  }
}

void MainWindow::_on_mark_moved(int x, int y) {
  const std::optional<RenderedPreview>& shown = preview->current();
  if (!shown || shown->mark.isNull()) return;
  config::Preset& p = current_preset();
  const processing::Placement place = processing::place_at(shown->out_w, shown->out_h, shown->mark_w, shown->mark_h,
                                                           x, y, p, shown->base_w, shown->base_h);
  p.set(config::Field::wm_anchor, place.anchor);
  p.set(config::Field::wm_margin_x, place.margin_x);
  p.set(config::Field::wm_margin_y, place.margin_y);
  p.set(config::Field::wm_centre_margins, place.centre_margins);
  // Only the placement's controls change (the watermark area stays as it is).
  const bool was_loading = _loading;
  _loading = true;
  combo_anchor->setCurrentIndex(static_cast<int>(
      std::find(config::anchor_keys().begin(), config::anchor_keys().end(), place.anchor) - config::anchor_keys().begin()));
  spin_margin_x->setValue(place.margin_x);
  spin_margin_y->setValue(place.margin_y);
  _loading = was_loading;
  _save();
  _request_preview();
}

}  // namespace trellin::ui
