#include "app/ui/batch_runner.h"

#include <QMetaObject>

namespace trellin::ui {

BatchRunner::BatchRunner(QObject* parent) : QObject(parent) {}

BatchRunner::~BatchRunner() { close(); }

void BatchRunner::start(std::vector<processing::Job> jobs, config::Preset settings, processing::Image wm,
                        int threads) {
  if (running_ || closed_) return;
  join();  // the thread of an earlier batch has reported its end already
  cancel_ = false;
  running_ = true;
  thread_ = std::thread([this, jobs = std::move(jobs), settings = std::move(settings), wm = std::move(wm), threads] {
    // Reports travel to the window's thread as queued calls on this object;
    // there they are dropped once the runner is closed.
    auto report_progress = [this](int done, int total, const std::string&) {
      QMetaObject::invokeMethod(
          this, [this, done, total] { if (!closed_) Q_EMIT progress(done, total); }, Qt::QueuedConnection);
    };
    processing::BatchResult r =
        processing::run_jobs(jobs, settings, wm.empty() ? nullptr : &wm, report_progress, threads, &cancel_);
    FailureList failures, notes;
    for (const auto& f : r.failures) {
      failures.append({QString::fromStdString(f.name), f.problem});
    }
    for (const auto& n : r.notes) notes.append({QString::fromStdString(n.name), n.problem});
    QMetaObject::invokeMethod(
        this,
        [this, ok = r.ok, failures, cancelled = r.cancelled, notes] {
          running_ = false;
          if (!closed_) Q_EMIT finished(ok, failures, cancelled, notes);
        },
        Qt::QueuedConnection);
  });
}

void BatchRunner::cancel() { cancel_ = true; }

void BatchRunner::close() {
  closed_ = true;
  cancel();
  join();
  running_ = false;
}

void BatchRunner::join() {
  if (thread_.joinable()) thread_.join();
}

}  // namespace trellin::ui
