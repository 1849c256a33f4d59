#include "app/ui/preview_renderer.h"

#include <QMetaObject>

#include "app/processing/processing.h"

namespace trellin::ui {

PreviewRenderer::PreviewRenderer(QObject* parent) : QObject(parent), thread_([this] { loop(); }) {}

PreviewRenderer::~PreviewRenderer() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stop_ = true;
    pending_.reset();
  }
  wake_.notify_all();
  thread_.join();
}

void PreviewRenderer::request(const QString& path, const config::Preset& settings,
                              const std::optional<std::string>& wm_path, bool flatten) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    pending_ = Request{++requested_, path, settings, wm_path, flatten};
  }
  wake_.notify_all();
}

void PreviewRenderer::loop() {
  for (;;) {
    Request r;
    {
      std::unique_lock<std::mutex> lock(mu_);
      wake_.wait(lock, [this] { return stop_ || pending_; });
      if (stop_) return;
      r = std::move(*pending_);
      pending_.reset();
    }
    QImage image;
    try {
      processing::Image wm;
      try {
        wm = processing::load_watermark(r.settings, r.wm_path);
      } catch (const std::exception&) {
        // A watermark that cannot be read is left out of the preview.
      }
      processing::Image img =
          processing::render_preview(r.path.toStdString(), r.settings, wm.empty() ? nullptr : &wm);
      if (r.flatten) img = processing::flatten_white(img);
      const std::vector<std::uint8_t> px = img.rgba();
      image = QImage(px.data(), img.width(), img.height(), img.width() * 4, QImage::Format_RGBA8888).copy();
    } catch (const std::exception&) {
      image = QImage();
    }
    // Reported on the window's thread, where a newer request is known.
    QMetaObject::invokeMethod(
        this,
        [this, id = r.id, path = r.path, image] {
          if (id < requested_) return;  // superseded
          reported_ = id;
          if (image.isNull()) {
            Q_EMIT failed(path);
          } else {
            Q_EMIT rendered(image);
          }
        },
        Qt::QueuedConnection);
  }
}

}  // namespace trellin::ui
