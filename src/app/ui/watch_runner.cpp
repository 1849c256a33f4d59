#include "app/ui/watch_runner.h"

#include <QFile>
#include <QMetaObject>

#include "app/i18n/i18n.h"

namespace trellin::ui {

WatchRunner::WatchRunner(const i18n::Translator& t, QObject* parent) : QObject(parent), t_(t) {}

WatchRunner::~WatchRunner() { close(); }

void WatchRunner::start(processing::WatchOptions options, config::Preset settings, processing::Image wm) {
  if (running_ || closed_) return;
  join();  // the thread of an earlier watch has reported its end already
  if (Problem why = processing::watch_problem(options, settings); !why.empty()) throw Failed(std::move(why));
  wm_ = std::move(wm);
  // What the watch tells travels to the window's thread as queued calls on
  // this object; there it is dropped once the runner is closed.
  watcher_ = std::make_unique<processing::Watcher>(
      std::move(options), settings, wm_.empty() ? nullptr : &wm_, [this](const processing::WatchEvent& e) {
        if (e.kind == processing::WatchEvent::Kind::said) return;
        QMetaObject::invokeMethod(
            this,
            [this, kind = static_cast<int>(e.kind), source = QFile::decodeName(e.source.c_str()),
             output = QFile::decodeName(e.output.c_str()), problem = e.problem] {
              if (!closed_) Q_EMIT file_ended(kind, source, output, QString::fromStdString(t_.text(problem)));
            },
            Qt::QueuedConnection);
      });
  running_ = true;
  thread_ = std::thread([this] {
    QString folder;
    try {
      folder = QFile::decodeName(watcher_->run().folder.c_str());
    } catch (const std::exception&) {
      // It could not start (its output folder went in the meantime): it has ended.
    }
    QMetaObject::invokeMethod(
        this,
        [this, folder] {
          running_ = false;
          if (!closed_) Q_EMIT ended(folder);
        },
        Qt::QueuedConnection);
  });
}

void WatchRunner::stop() {
  if (watcher_) watcher_->stop();
}

void WatchRunner::close() {
  closed_ = true;
  stop();
  join();
  running_ = false;
}

void WatchRunner::join() {
  if (thread_.joinable()) thread_.join();
  watcher_.reset();
}

}  // namespace trellin::ui
