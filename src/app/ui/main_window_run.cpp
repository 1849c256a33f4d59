// The batch run: checks, planning with name conflicts, the worker thread and
// the summary.
#include <QDir>
#include <QFileInfo>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>

#include "app/ui/main_window.h"
#include "app/ui/widgets.h"

namespace trellin::ui {

Worker::Worker(std::vector<processing::Job> j, config::Preset s, std::optional<std::string> wm, QObject* parent)
    : QThread(parent), jobs(std::move(j)), settings(std::move(s)), wm_path(std::move(wm)) {}

void Worker::run() {
  processing::BatchResult r = processing::run_jobs(
      jobs, settings, wm_path, [this](int done, int total, const std::string&) { Q_EMIT progress(done, total); }, 1);
  FailureList failures;
  for (const auto& f : r.failures) {
    failures.append({QString::fromStdString(f.name), QString::fromStdString(f.message)});
  }
  Q_EMIT finished_run(r.ok, failures);
}

void MainWindow::_on_run() {
  if (worker) return;
  const QStringList paths = file_list->paths();
  if (paths.isEmpty()) {
    prompter().information(this, tr_("confirm"), tr_("run_no_files"));
    return;
  }
  const QString out_dir = edit_outdir->text().trimmed();
  if (out_dir.isEmpty()) {
    prompter().warning(this, tr_("confirm"), tr_("run_no_outdir"));
    return;
  }
  if (!QFileInfo(out_dir).isDir()) {
    prompter().warning(this, tr_("confirm"), tr_("run_outdir_missing"));
    return;
  }
  const config::Preset settings = current_preset();  // a copy: edits during the run do not reach it
  std::optional<std::string> wm_path = cfg.watermark_path(settings);
  if (!wm_path && !prompter().question(this, tr_("confirm"), tr_("run_no_wm_confirm"))) return;

  std::vector<std::string> sources;
  for (const QString& p : paths) sources.push_back(p.toStdString());
  processing::Plan plan;
  try {
    plan = processing::plan_jobs(
        sources, out_dir.toStdString(), settings.text_or("suffix", ""), settings.text_or("out_format", ""),
        [this](const std::string& name) {
          const Prompter::Conflict c = prompter().conflict(this, t, QString::fromStdString(name));
          processing::ConflictAnswer a;
          a.apply_all = c.apply_all;
          a.choice = c.choice == ConflictDialog::OVERWRITE ? processing::Conflict::Overwrite
                     : c.choice == ConflictDialog::NUMBER  ? processing::Conflict::Number
                     : c.choice == ConflictDialog::SKIP    ? processing::Conflict::Skip
                                                           : processing::Conflict::Abort;
          return a;
        });
  } catch (const std::exception& e) {
    // An output format outside the six (a hand-edited settings file).
    prompter().warning(this, tr_("error"), QString::fromUtf8(e.what()));
    return;
  }
  if (plan.aborted) return;
  if (plan.jobs.empty()) {
    prompter().information(this, tr_("done_title"), tr_("done_msg", {{"ok", 0}, {"ng", 0}, {"skip", plan.skipped}}));
    return;
  }

  _pending_skipped = plan.skipped;
  progress->setRange(0, static_cast<int>(plan.jobs.size()));
  progress->setValue(0);
  progress->show();
  btn_run->setEnabled(false);
  worker = new Worker(std::move(plan.jobs), settings, wm_path, this);
  last_worker_ = worker;
  connect(worker, &Worker::progress, this, &MainWindow::_on_progress, Qt::QueuedConnection);
  connect(worker, &Worker::finished_run, this, &MainWindow::_on_finished, Qt::QueuedConnection);
  // The object is freed only after its thread has returned from run().
  connect(worker, &QThread::finished, worker, &QObject::deleteLater);
  worker->start();
}

void MainWindow::_on_progress(int done, int total) {
  progress->setValue(done);
  btn_run->setText(tr_("processing", {{"done", done}, {"total", total}}));
}

void MainWindow::_on_finished(int ok, const FailureList& failures) {
  worker = nullptr;
  progress->hide();
  btn_run->setEnabled(true);
  btn_run->setText(tr_("run"));
  QString text = tr_("done_msg", {{"ok", ok}, {"ng", static_cast<int>(failures.size())}, {"skip", _pending_skipped}});
  if (failures.isEmpty()) {
    prompter().information(this, tr_("done_title"), text);
    return;
  }
  text += "\n\n" + tr_("done_failures") + "\n";
  QStringList lines;
  for (int i = 0; i < failures.size() && i < 20; ++i) lines << failures[i].name + ": " + failures[i].message;
  text += lines.join("\n");
  prompter().warning(this, tr_("done_title"), text);
}

}  // namespace trellin::ui
