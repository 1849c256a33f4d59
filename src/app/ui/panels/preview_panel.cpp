#include "app/ui/panels/preview_panel.h"

#include <QFile>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QSignalBlocker>
#include <QSlider>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>

#include "app/fsutil.h"
#include "app/processing/processing.h"
#include "app/ui/dialogs.h"
#include "app/ui/panels/files_panel.h"
#include "app/ui/preview_canvas.h"
#include "app/ui/preview_renderer.h"

namespace trellin::ui {

using config::Field;

PreviewPanel::PreviewPanel(const PanelContext& context, const FilesPanel& files, QWidget* parent)
    : QWidget(parent), ctx_(context), files_(files) {
  renderer_ = new PreviewRenderer(this);
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  canvas_ = new PreviewCanvas(this);
  canvas_->setMinimumHeight(220);
  column->addWidget(canvas_, 1);
  frame_row_ = new QWidget(this);
  frame_row_->setObjectName("frame_row");
  auto* frames = new QHBoxLayout(frame_row_);
  frames->setContentsMargins(0, 0, 0, 0);
  frame_prev_ = new QPushButton(frame_row_);
  frame_prev_->setObjectName("frame_prev");
  frame_slider_ = new QSlider(Qt::Horizontal, frame_row_);
  frame_slider_->setObjectName("frame_slider");
  frame_next_ = new QPushButton(frame_row_);
  frame_next_->setObjectName("frame_next");
  frame_label_ = new QLabel(frame_row_);
  frame_label_->setObjectName("frame_label");
  frames->addWidget(frame_prev_);
  frames->addWidget(frame_slider_, 1);
  frames->addWidget(frame_next_);
  frames->addWidget(frame_label_);
  frame_row_->hide();
  column->addWidget(frame_row_);
  auto* buttons = new QHBoxLayout();
  update_ = new QPushButton(this);
  update_->setObjectName("preview_update");
  compare_ = new QPushButton(this);
  compare_->setObjectName("preview_compare");
  buttons->addWidget(update_, 1);
  buttons->addWidget(compare_);
  column->addLayout(buttons);

  connect(update_, &QPushButton::clicked, this, &PreviewPanel::update_asked);
  // A click shows the picture without the watermark, the next the result
  // again; Space held over the preview does the same while it is held. The
  // button shows which is shown.
  compare_->setCheckable(true);
  connect(compare_, &QPushButton::toggled, canvas_, &PreviewCanvas::set_show_source);
  connect(canvas_, &PreviewCanvas::showSourceChanged, this, [this](bool on) {
    compare_->setChecked(on);
    retranslate_controls();
  });
  connect(frame_slider_, &QSlider::valueChanged, this, &PreviewPanel::show_frame);
  connect(frame_prev_, &QPushButton::clicked, this, [this] { frame_slider_->setValue(frame_slider_->value() - 1); });
  connect(frame_next_, &QPushButton::clicked, this, [this] { frame_slider_->setValue(frame_slider_->value() + 1); });

  timer_ = new QTimer(this);
  timer_->setObjectName("preview_timer");
  timer_->setSingleShot(true);
  timer_->setInterval(PREVIEW_DELAY_MS);
  connect(timer_, &QTimer::timeout, this, &PreviewPanel::request);
  connect(&files_, &FilesPanel::files_added, this, &PreviewPanel::on_files_added);
  connect(&files_, &FilesPanel::files_removed, this, &PreviewPanel::on_files_removed);
  connect(&files_, &FilesPanel::selection_changed, this, [this] {
    if (files_.has_selection()) request();
  });
  connect(canvas_, &PreviewCanvas::markMoved, this, &PreviewPanel::on_mark_moved);
  connect(canvas_, &PreviewCanvas::zoomChanged, this, [this] { request(); });
  connect(renderer_, &PreviewRenderer::rendered, this, &PreviewPanel::on_rendered);
  connect(renderer_, &PreviewRenderer::failed, this, &PreviewPanel::on_failed);
}

void PreviewPanel::retranslate() {
  canvas_->set_hint(ctx_.tr("preview_none"));
  canvas_->setAccessibleName(ctx_.tr("name_preview"));
  frame_slider_->setAccessibleName(ctx_.tr("name_frame"));
  describe();
  retranslate_controls();
  if (renderer_->busy()) canvas_->set_status(ctx_.tr("preview_rendering"));
}

void PreviewPanel::retranslate_controls() {
  update_->setText(plain(ctx_.tr("preview_update")));
  // As wide as the wider of its two texts: the row does not move when it is clicked.
  int compare_width = 0;
  for (const char* key : {"preview_compare", "preview_compare_on"}) {
    compare_width = std::max(compare_width, compare_->fontMetrics().horizontalAdvance(ctx_.tr(key)) + 24);
  }
  compare_->setMinimumWidth(compare_width);
  compare_->setText(plain(ctx_.tr(compare_->isChecked() ? "preview_compare_on" : "preview_compare")));
  compare_->setToolTip(ctx_.tr("preview_compare_tip"));
  frame_prev_->setText(ctx_.tr("frame_prev"));
  frame_next_->setText(ctx_.tr("frame_next"));
  if (const auto& r = canvas_->current()) {
    frame_label_->setText(ctx_.tr("frame_of", {{"n", r->frame + 1}, {"total", r->frames}, {"ms", r->delay_ms}}));
  }
}

void PreviewPanel::describe() {
  const config::FieldSpec& anchor = config::spec_of(Field::wm_anchor);
  const std::string key = std::string(anchor.choice_label) + ctx_.preset().usable_text(Field::wm_anchor);
  canvas_->setAccessibleDescription(ctx_.tr("desc_preview", {{"anchor", ctx_.t.tr(key)}}));
}

void PreviewPanel::on_files_added() {
  // The first files show at once; later ones leave the preview as it is (a
  // render under way for a file taken off the list counts as none).
  if (!canvas_->current() && (!renderer_->busy() || !files_.paths().contains(frame_of_))) request();
}

void PreviewPanel::on_files_removed() {
  const QStringList paths = files_.paths();
  const std::optional<RenderedPreview>& shown = canvas_->current();
  if (paths.contains(shown ? shown->path : frame_of_)) return;
  canvas_->clear_preview();
  canvas_->set_status(QString());
  frame_row_->hide();
  if (!paths.isEmpty()) request();
}

void PreviewPanel::show_frame(int frame) {
  if (frame == frame_) return;
  frame_ = frame;
  request();
}

void PreviewPanel::schedule() {
  if (!files_.paths().isEmpty()) timer_->start();
}

void PreviewPanel::request() {
  timer_->stop();
  const QString src = files_.selected();
  if (src.isEmpty()) return;
  const config::Preset& s = ctx_.preset();
  if (src != frame_of_) frame_ = 0;  // another file starts at its first frame
  frame_of_ = src;
  // At 100 % the preview is the full output; fitted, at most 900 pixels a side.
  const processing::OutputFormat* out = nullptr;
  try {
    out = &processing::output_format_for(QFile::encodeName(src).toStdString(), s.text_or(Field::out_format, ""));
  } catch (const std::exception&) {
    // A format no row has: shown laid over white, and the run says why.
  }
  renderer_->request(src, s, ctx_.cfg.watermark_path(s), !(out && out->alpha), canvas_->actual_size() ? 0 : 900, frame_);
  canvas_->set_status(ctx_.tr("preview_rendering"));
}

void PreviewPanel::update_asked() {
  if (files_.selected().isEmpty()) {
    ctx_.prompter.information(this, ctx_.tr("notice"), ctx_.tr("run_no_files"));
    return;
  }
  asked_ = true;
  request();
}

void PreviewPanel::on_rendered(const RenderedPreview& image) {
  asked_ = false;
  if (!files_.paths().contains(image.path)) return;  // taken off the list meanwhile
  canvas_->set_status(QString());
  canvas_->set_preview(image);
  // The frame stepper shows for an animation.
  frame_row_->setVisible(image.frames > 1);
  {
    const QSignalBlocker quiet(frame_slider_);
    frame_slider_->setRange(0, std::max(0, image.frames - 1));
    frame_slider_->setValue(image.frame);
  }
  frame_prev_->setEnabled(image.frame > 0);
  frame_next_->setEnabled(image.frame + 1 < image.frames);
  retranslate_controls();
}

// A failure asked for with Update is shown in a box; one of the live
// preview only in the area, until the next render.
void PreviewPanel::on_failed(const QString& path, const QString&) {
  if (!files_.paths().contains(path)) {  // taken off the list meanwhile
    asked_ = false;
    return;
  }
  const QString text = ctx_.tr("img_open_error", {{"name", fsutil::file_name(path.toStdString())}});
  if (asked_) {
    asked_ = false;
    canvas_->set_status(QString());
    ctx_.prompter.warning(this, ctx_.tr("error"), text);
  } else {
    canvas_->set_status(text);
  }
}

void PreviewPanel::on_mark_moved(int x, int y) {
  const std::optional<RenderedPreview>& shown = canvas_->current();
  if (!shown || shown->mark.isNull()) return;
  config::Preset& p = ctx_.preset();
  const processing::Placement place = processing::place_at(shown->out_w, shown->out_h, shown->mark_w, shown->mark_h, x,
                                                           y, p, shown->base_w, shown->base_h);
  p.set(Field::wm_anchor, place.anchor);
  p.set(Field::wm_margin_x, place.margin_x);
  p.set(Field::wm_margin_y, place.margin_y);
  p.set(Field::wm_centre_margins, place.centre_margins);
  ctx_.save();
  describe();
  Q_EMIT mark_placed();
  request();
}

}  // namespace trellin::ui
