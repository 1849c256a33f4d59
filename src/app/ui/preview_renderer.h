// Renders previews off the window's thread, one at a time. A newer request
// supersedes the older ones: a request still waiting is replaced, and the
// result of a render that was superseded while it ran is dropped. A preview
// comes in layers (the picture with and without the watermark, and the
// watermark itself at the picture's scale) so that the window can move the
// watermark over it without rendering again.
#pragma once

#include <QImage>
#include <QList>
#include <QObject>
#include <QRect>
#include <QString>

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/config/preset.h"

namespace trellin::ui {

// One rendered preview. Sizes and places are in the output's pixels unless
// said otherwise; `scale` takes them to the preview's.
struct RenderedPreview {
  QString path;
  QImage result;  // what the output looks like, shrunk to fit (or full size)
  QImage base;    // the same without the watermark
  QImage mark;    // the watermark at the preview's scale; null when none is drawn
  int out_w = 0, out_h = 0;
  int x = 0, y = 0;            // the watermark's top-left corner
  int mark_w = 0, mark_h = 0;  // the watermark's size
  int base_w = 1, base_h = 1;  // the basis of its margins
  int step_x = 0, step_y = 0;  // a tiled watermark's step (0: single)
  double scale = 1;            // preview pixels per output pixel
  int max_side = 0;            // as requested (0: full size)
  int frames = 1;              // an animation's frames (1: a still picture)
  int frame = 0;               // the frame shown
  int delay_ms = 0;            // its delay
  int selected = 0;            // the mark given apart (`mark`): the one the window moves
  QList<QRect> boxes;          // every mark's box on the output, by index (null: not drawn)
};

class PreviewRenderer : public QObject {
  Q_OBJECT

 public:
  explicit PreviewRenderer(QObject* parent = nullptr);
  ~PreviewRenderer() override;  // waits for the render under way

  // The stored image of each mark of a preset, by index (config/marks.h).
  using MarkPaths = std::vector<std::optional<std::string>>;
  // Renders `path` with `settings` and its marks' images at `mark_paths`,
  // laid over white when `flatten`, shrunk to fit `max_side` (0: the full
  // output); of an animation, frame `frame`; mark `selected` given apart.
  // A first mark that cannot be made is left out (the run says why).
  void request(const QString& path, const config::Preset& settings, const MarkPaths& mark_paths, bool flatten,
               int max_side = 900, int frame = 0, int selected = 0);
  // True from a request until its result (or a newer one's) has been reported.
  bool busy() const { return reported_ < requested_; }
  // Requests made so far.
  std::uint64_t requests() const { return requested_; }

 Q_SIGNALS:
  void rendered(const trellin::ui::RenderedPreview& preview);
  void failed(const QString& path, const QString& reason);

 private:
  struct Request {
    std::uint64_t id = 0;
    QString path;
    config::Preset settings;
    MarkPaths mark_paths;
    bool flatten = false;
    int max_side = 900;
    int frame = 0;
    int selected = 0;
  };
  void loop();

  std::mutex mu_;
  std::condition_variable wake_;
  std::optional<Request> pending_;
  bool stop_ = false;
  std::uint64_t requested_ = 0;  // touched on the window's thread only
  std::uint64_t reported_ = 0;
  std::thread thread_;
};

}  // namespace trellin::ui
