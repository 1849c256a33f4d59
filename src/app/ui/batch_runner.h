// The one owner of a batch's thread: it starts the batch, cancels it, reports
// its progress and its end on the window's thread, and closes it (cancel,
// wait for the files under way, report nothing more).
#pragma once

#include <QList>
#include <QObject>
#include <QString>

#include <atomic>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/config/preset.h"
#include "app/processing/batch.h"
#include "app/processing/processing.h"

namespace trellin::ui {

struct FailureRecord {
  QString name;
  Problem problem;  // worded where it is shown, in the window's language
};
using FailureList = QList<FailureRecord>;

class BatchRunner : public QObject {
  Q_OBJECT

 public:
  explicit BatchRunner(QObject* parent = nullptr);
  ~BatchRunner() override;  // closes

  bool running() const { return running_; }
  // Starts a batch on its own thread; `threads` jobs run side by side.
  // `wm` is the batch's watermark, made once (empty: none).
  void start(std::vector<processing::Job> jobs, config::Preset settings, processing::Image wm, int threads);
  // No further file starts; the files under way finish, then `finished` comes.
  void cancel();
  // Cancels, waits for the thread, and drops what it would still report.
  void close();

 Q_SIGNALS:
  void progress(int done, int total);
  // `notes`: files done whose outputs could not carry everything (metadata).
  void finished(int ok, const trellin::ui::FailureList& failures, int cancelled, const trellin::ui::FailureList& notes);

 private:
  void join();

  std::thread thread_;
  std::atomic<bool> cancel_{false};
  bool running_ = false;
  bool closed_ = false;
};

}  // namespace trellin::ui
