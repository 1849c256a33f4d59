/*
 * Renders previews on one worker thread and reports them on the thread the object lives in.
 * request() fills the single slot pending_ under mu_ and wakes loop(), which takes the request out
 * and calls render() without the lock. render() loads the marks, gets the layers from the
 * processing code and converts them to QImage. The outcome returns through a queued call, which
 * compares its id with requested_ and emits rendered or failed only for the latest request.
 */
#include "app/ui/preview_renderer.h"

#include <QMetaObject>

#include <algorithm>

#include "app/processing/processing.h"

namespace trellin::ui {

namespace {

QImage to_qimage(const processing::Image& img) {
  if (img.empty()) return QImage();
  const std::vector<std::uint8_t> px = img.rgba();
  // The QImage constructor only refers to the buffer, so copy() is needed before `px` is destroyed
  // on return.
  return QImage(px.data(), img.width(), img.height(), img.width() * 4, QImage::Format_RGBA8888).copy();
}

RenderedPreview render(const QString& path, const config::Preset& settings, const PreviewRenderer::MarkPaths& paths,
                       bool flatten, int max_side, int frame, int selected) {
  const processing::MarkImagePath image_path = [&paths](const config::Preset&, int index) {
    return index >= 0 && static_cast<size_t>(index) < paths.size() ? paths[static_cast<size_t>(index)] : std::nullopt;
  };
  processing::Marks marks;
  try {
    marks = processing::load_marks(settings, image_path);
  } catch (const std::exception&) {
    // A first mark that cannot be made is left out of the preview.
    config::Preset without_first = settings;
    // Hiding the first mark lets the others still show. If loading fails again, the exception
    // reaches loop() and becomes a failed signal.
    without_first.set(config::Field::wm_visible, false);
    marks = processing::load_marks(without_first, image_path);
  }
  processing::PreviewLayers layers =
      processing::render_preview_layers(path.toStdString(), settings, marks, max_side, frame, selected);
  // The mark layer is not flattened: it keeps its transparency to be drawn over the base.
  if (flatten) {
    layers.result = processing::flatten_white(layers.result);
    layers.base = processing::flatten_white(layers.base);
  }
  RenderedPreview r;
  r.path = path;
  r.max_side = max_side;
  r.frames = layers.frames;
  r.frame = layers.frame;
  r.delay_ms = layers.delay_ms;
  r.selected = selected;
  // Marks not drawn still get a null entry, so a position in the list stays equal to the mark's
  // index.
  for (const processing::MarkBox& b : layers.boxes) r.boxes << (b.empty() ? QRect() : QRect(b.x, b.y, b.w, b.h));
  r.result = to_qimage(layers.result);
  r.base = to_qimage(layers.base);
  r.out_w = layers.out_w;
  r.out_h = layers.out_h;
  r.scale = layers.out_w > 0 ? static_cast<double>(r.result.width()) / layers.out_w : 1.0;
  if (!layers.mark.empty()) {
    r.x = layers.x;
    r.y = layers.y;
    r.mark_w = layers.mark.width();
    r.mark_h = layers.mark.height();
    r.base_w = layers.base_w;
    r.base_h = layers.base_h;
    r.step_x = layers.step_x;
    r.step_y = layers.step_y;
    const QImage full = to_qimage(layers.mark);
    // With a scale of 0.25 a mark 400 wide becomes 100. The minimum of 1 keeps a tiny mark from
    // becoming a null image, which would read as no mark.
    const QSize size(std::max(1, qRound(r.mark_w * r.scale)), std::max(1, qRound(r.mark_h * r.scale)));
    r.mark = size == full.size() ? full : full.scaled(size, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
  }
  return r;
}

}  // namespace

// The thread starts here, and loop() uses the other members at once; thread_ is declared last so
// that they are constructed before it.
PreviewRenderer::PreviewRenderer(QObject* parent) : QObject(parent), thread_([this] { loop(); }) {}

PreviewRenderer::~PreviewRenderer() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stop_ = true;
    pending_.reset();
  }
  wake_.notify_all();
  // A render under way is finished first. Its queued report is then discarded by Qt together with
  // this object.
  thread_.join();
}

void PreviewRenderer::request(const QString& path, const config::Preset& settings, const MarkPaths& mark_paths,
                              bool flatten, int max_side, int frame, int selected) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Ids start at 1 while reported_ starts at 0, so busy() is true from the first request on.
    pending_ = Request{++requested_, path, settings, mark_paths, flatten, max_side, frame, selected};
  }
  wake_.notify_all();
}

void PreviewRenderer::loop() {
  for (;;) {
    Request r;
    {
      std::unique_lock<std::mutex> lock(mu_);
      // The condition also covers a request made before the wait began and wake-ups without cause.
      wake_.wait(lock, [this] { return stop_ || pending_; });
      if (stop_) return;
      r = std::move(*pending_);
      pending_.reset();
    }
    RenderedPreview preview;
    QString reason;
    try {
      preview = render(r.path, r.settings, r.mark_paths, r.flatten, r.max_side, r.frame, r.selected);
    } catch (const std::exception& e) {
      preview = RenderedPreview{};
      reason = QString::fromUtf8(e.what());
    }
    // Reported on the window's thread, where a newer request is known.
    QMetaObject::invokeMethod(
        this,
        [this, id = r.id, path = r.path, preview = std::move(preview), reason] {
          // If 5 is requested while 4 renders, 4 is dropped here and busy() stays true until 5
          // reports.
          if (id < requested_) return;  // superseded
          reported_ = id;
          if (preview.result.isNull()) {
            Q_EMIT failed(path, reason);
          } else {
            Q_EMIT rendered(preview);
          }
        },
        Qt::QueuedConnection);
  }
}

}  // namespace trellin::ui
