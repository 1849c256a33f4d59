// Renders previews off the window's thread, one at a time. A newer request
// supersedes the older ones: a request still waiting is replaced, and the
// result of a render that was superseded while it ran is dropped.
#pragma once

#include <QImage>
#include <QObject>
#include <QString>

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "app/config/preset.h"

namespace trellin::ui {

class PreviewRenderer : public QObject {
  Q_OBJECT

 public:
  explicit PreviewRenderer(QObject* parent = nullptr);
  ~PreviewRenderer() override;  // waits for the render under way

  // Renders `path` with `settings` and the watermark at `wm_path`, laid over
  // white when `flatten`.
  void request(const QString& path, const config::Preset& settings, const std::optional<std::string>& wm_path,
               bool flatten);
  // True from a request until its result (or a newer one's) has been reported.
  bool busy() const { return reported_ < requested_; }

 Q_SIGNALS:
  void rendered(const QImage& image);
  void failed(const QString& path);

 private:
  struct Request {
    std::uint64_t id = 0;
    QString path;
    config::Preset settings;
    std::optional<std::string> wm_path;
    bool flatten = false;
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
