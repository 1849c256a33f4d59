// The batch run: checks, planning with name conflicts, the batch on its
// thread (with Cancel), progress and the summary.
#include <filesystem>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QTemporaryFile>
#include <QUrl>

#include "app/app.h"
#include "app/fsutil.h"
#include "app/ui/main_window.h"
#include "app/ui/panels/files_panel.h"
#include "app/ui/panels/output_folder_row.h"
#include "app/ui/panels/output_panel.h"
#include "app/ui/panels/run_panel.h"
#include "app/ui/widgets.h"

namespace trellin::ui {

void MainWindow::run() {
  if (batch_->running()) return;
  // The suffix box saves when its editing ends, which Ctrl+Return does not
  // do: the run takes the suffix it shows.
  output_->commit_suffix();
  const QStringList paths = files_->paths();
  if (paths.isEmpty()) {
    prompter().information(this, tr_("notice"), tr_("run_no_files"));
    return;
  }
  const QString out_dir = out_dir_->folder();
  if (out_dir.isEmpty()) {
    prompter().warning(this, tr_("warning"), tr_("run_no_outdir"));
    return;
  }
  if (!check_outdir(out_dir)) return;
  const config::Preset settings = current_preset();  // a copy: edits during the run do not reach it
  const config::WatermarkStyle style = settings.wm_style();
  // A text colour that is no colour is refused, not replaced in silence.
  if (const config::Json* colour = settings.find(config::Field::wm_text_color);
      style.text && colour && !config::field_problem(config::spec_of(config::Field::wm_text_color), *colour).empty()) {
    const std::string value = colour->is_string() ? colour->get<std::string>() : colour->dump();
    prompter().warning(this, tr_("error"), tr_("wm_text_color_invalid", {{"value", value}}));
    return;
  }
  // The watermark is made once for the batch. None (no image, a blank
  // text) or one that cannot be made: the user decides whether to go on.
  processing::Image wm;
  QString reason;
  try {
    wm = processing::load_watermark(settings, cfg_.watermark_path(settings));
  } catch (const std::bad_alloc&) {
    reason = tr_("not_enough_memory");
  } catch (const std::exception& e) {
    reason = QString::fromStdString(t_.text(problem_of(e)));
  }
  if (style.text && !config::text_problem(style.content).empty()) {
    reason = tr_("wm_text_over_limit", {{"chars", config::MAX_TEXT_CHARS}, {"lines", config::MAX_TEXT_LINES}});
  }
  if (wm.empty()) {
    QString text = tr_(style.text ? "run_no_text_confirm" : "run_no_wm_confirm");
    if (!reason.isEmpty()) {
      text = style.text ? tr_("wm_text_error") + "\n" + reason + "\n\n" + tr_("run_without_wm_confirm")
                        : tr_("wm_load_error") + "\n" + reason + "\n\n" + text;
    }
    if (!prompter().question(this, tr_("confirm"), text)) return;
  }

  const std::vector<processing::Input> batch_inputs = inputs();
  processing::Plan plan;
  try {
    // Outputs that would replace one of the batch's own files are never
    // written: said before anything is asked or run.
    QStringList in_the_way;
    for (const std::string& src : processing::sources_in_the_way(batch_inputs, out_dir.toStdString(), settings)) {
      in_the_way << QString::fromStdString(fsutil::file_name(src));
    }
    if (!in_the_way.isEmpty()) {
      prompter().warning(this, tr_("warning"), tr_("run_replaces_source", {{"files", in_the_way.join("\n").toStdString()}}));
      return;
    }
    plan = processing::plan_jobs(batch_inputs, out_dir.toStdString(), settings, [this, &out_dir](const std::string& name) {
      const QString file = QString::fromStdString(name);
      const Prompter::Conflict c = prompter().conflict(this, t_, file, QDir(out_dir).filePath(file));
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

  pending_skipped_ = plan.skipped;
  batch_out_dir_ = out_dir;
  context_->remember_folder("output", QFileInfo(out_dir).absoluteFilePath());
  show_progress(0, static_cast<int>(plan.jobs.size()));
  // The same engine as the command-line tool: one job per core, within its
  // memory budget.
  batch_clock_.start();
  batch_->start(std::move(plan.jobs), settings, std::move(wm), processing::default_job_count());
  run_panel_->show_running(true);
}

bool MainWindow::check_outdir(const QString& out_dir) {
  const QFileInfo info(out_dir);
  if (info.exists() && !info.isDir()) {
    prompter().warning(this, tr_("warning"), tr_("run_outdir_missing"));
    return false;
  }
  const std::string shown = QDir::toNativeSeparators(out_dir).toStdString();
  if (!info.exists()) {
    if (!prompter().question(this, tr_("confirm"), tr_("run_outdir_create", {{"dir", shown}}))) return false;
    if (!QDir().mkpath(out_dir)) {
      prompter().warning(this, tr_("error"), tr_("run_outdir_create_failed", {{"dir", shown}}));
      return false;
    }
  }
  // A file made and removed again: permissions, a read-only mount or a full
  // directory table all show, for any user.
  QTemporaryFile probe(QDir(out_dir).filePath(".trellin-XXXXXX"));
  if (!probe.open()) {
    prompter().warning(this, tr_("error"), tr_("run_outdir_readonly", {{"dir", shown}}));
    return false;
  }
  return true;
}

std::vector<processing::Input> MainWindow::inputs() const {
  std::vector<processing::Input> inputs;
  const std::string out_dir = QFile::encodeName(out_dir_->folder()).toStdString();
  for (const QString& p : files_->paths()) {
    processing::Input in{QFile::encodeName(p).toStdString(), QFile::encodeName(files_->folder_of(p)).toStdString()};
    // Outputs of an earlier run, listed before the output folder was chosen.
    if (!processing::in_own_output_folder(in, out_dir)) inputs.push_back(std::move(in));
  }
  return inputs;
}

void MainWindow::show_progress(int done, int total) {
  run_panel_->show_progress(done, total);
  // The title says how far a batch is ("Trellin — 12/40").
  const QString name = QString::fromUtf8(APP_NAME.data(), static_cast<int>(APP_NAME.size()));
  setWindowTitle(batch_->running() ? name + QString::fromUtf8(" — %1/%2").arg(done).arg(total) : name);
}

std::string duration_text(const i18n::Translator& t, long long ms) {
  // Tenths below ten seconds.
  if (ms < 9950) return t.tr("seconds", {{"s", QString::number(ms / 1000.0, 'f', 1).toStdString()}});
  const qint64 seconds = (ms + 500) / 1000;
  if (seconds < 60) return t.tr("seconds", {{"s", static_cast<long long>(seconds)}});
  return t.tr("minutes_seconds", {{"m", static_cast<long long>(seconds / 60)}, {"s", static_cast<long long>(seconds % 60)}});
}

void MainWindow::show_summary(int ok, const FailureList& failures, int cancelled, const FailureList& notes) {
  if (closing_) return;
  // Nothing is left to stop: the question whether to stop it goes, and the
  // window stays with the summary.
  if (asking_quit_) prompter().withdraw_question();
  run_panel_->show_running(batch_->running());
  setWindowTitle(QString::fromUtf8(APP_NAME.data(), static_cast<int>(APP_NAME.size())));
  QString text = tr_("done_msg", {{"ok", ok}, {"ng", static_cast<int>(failures.size())}, {"skip", pending_skipped_}});
  if (cancelled > 0) text += "\n" + tr_("done_cancelled", {{"n", cancelled}});
  // Where the outputs went, and how long it took.
  const std::string shown_dir = QDir::toNativeSeparators(batch_out_dir_).toStdString();
  if (!batch_out_dir_.isEmpty()) text += "\n" + tr_("done_outdir", {{"dir", shown_dir}});
  if (batch_clock_.isValid()) text += "\n" + tr_("done_time", {{"time", duration_text(t_, batch_clock_.elapsed())}});
  batch_clock_.invalidate();
  // The summary offers to open the output folder; a desktop without a file
  // manager says so, with the folder to find by hand.
  auto report = [&](bool failed) {
    if (prompter().summary(this, tr_("done_title"), text, failed, tr_("open_outdir")) &&
        !prompter().open_folder(batch_out_dir_)) {
      prompter().warning(this, tr_("error"), tr_("open_outdir_failed", {{"dir", shown_dir}}));
    }
  };
  // Failures, then notes: each line "name: message" in the window's language.
  auto list = [&](const FailureList& records, const char* heading) {
    if (records.isEmpty()) return;
    text += "\n\n" + tr_(heading) + "\n";
    QStringList lines;
    for (int i = 0; i < records.size() && i < MAX_FAILURES_SHOWN; ++i) {
      lines << records[i].name + ": " + QString::fromStdString(t_.text(records[i].problem));
    }
    if (records.size() > MAX_FAILURES_SHOWN) lines << tr_("done_more", {{"n", records.size() - MAX_FAILURES_SHOWN}});
    text += lines.join("\n");
  };
  list(failures, "done_failures");
  list(notes, "done_notes");
  report(!failures.isEmpty());
}

}  // namespace trellin::ui
