// The window's Watch button (WatchControl, declared in watch_runner.h): it
// reads the window's file list, output folder and preset, and shows the
// watch in the list, the status bar and the title.
#include "app/ui/watch_runner.h"

#include <QAction>
#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLineEdit>
#include <QListWidgetItem>
#include <QMetaObject>
#include <QPushButton>
#include <QStatusBar>
#include <QStyle>

#include <stdexcept>

#include "app/app.h"
#include "app/i18n/i18n.h"
#include "app/processing/batch.h"
#include "app/ui/main_window.h"
#include "app/ui/panels/files_panel.h"
#include "app/ui/panels/output_folder_row.h"
#include "app/ui/widgets.h"

namespace trellin::ui {

// Turns the window's files into a folder watch and reports its progress back to the window. A
// click on the button either stops the runner or has start() check the output folder, make the
// watermark and hand both to the runner. From then on the runner's signals drive the display: a
// file's end updates its list entry and the count, and the end of the watch resets the button.
// show_state() derives button, status bar and title from runner_->running(), so it has to be
// called after each change of that state.
WatchControl::WatchControl(MainWindow& window)
    : QObject(&window), window_(window), button_(new QPushButton(&window)), runner_(new WatchRunner(window.translator(), this)) {
  button_->setMinimumHeight(40);
  connect(button_, &QPushButton::clicked, this, &WatchControl::toggle);
  connect(runner_, &WatchRunner::file_ended, this, &WatchControl::on_file_ended);
  connect(runner_, &WatchRunner::ended, this, &WatchControl::on_ended);
}

void WatchControl::retranslate() { show_state(); }

void WatchControl::toggle() {
  if (runner_->running()) {
    runner_->stop();  // the files under way finish; `ended` shows the button as it was
    // Keeps a second click from reaching the runner while it stops; show_state() enables the
    // button again.
    button_->setEnabled(false);
  } else {
    start();
  }
}

// The folders to watch, each once, in the order of the file list. For a file listed through a
// folder's subfolders this is the folder above them, not the one the file lies in.
QStringList WatchControl::source_folders() const {
  QStringList folders;
  const FilesPanel& files = window_.files_panel();
  for (const QString& path : files.paths()) {
    QString folder = QFileInfo(path).absolutePath();
    const QString below = files.folder_of(path);
    // For /p/a/b/x.jpg with a/b below the listed folder, 4 characters ("/a/b") go and /p is left.
    // The slash in the test makes sure that whole folder names match: /p/xa/b does not end with
    // /a/b.
    if (!below.isEmpty() && folder.endsWith("/" + below)) folder.chop(below.size() + 1);
    if (!folders.contains(folder)) folders << folder;
  }
  return folders;
}

void WatchControl::start() {
  // The counterpart of disabling Run in show_state(): neither a batch nor a watch starts while the
  // other runs.
  if (window_.batch_running()) return;
  auto text = [this](std::string_view key, const std::vector<i18n::Arg>& args = {}) {
    return QString::fromStdString(window_.translator().tr(key, args));
  };
  Prompter& ask = window_.prompter();
  const QStringList folders = source_folders();
  if (folders.isEmpty()) {
    ask.information(&window_, text("notice"), text("run_no_files"));
    return;
  }
  const QString out_dir = window_.output_folder().folder();
  if (out_dir.isEmpty()) {
    ask.warning(&window_, text("warning"), text("run_no_outdir"));
    return;
  }
  // check_outdir has already told the user what is wrong, and may have created the folder.
  if (!window_.check_outdir(out_dir)) return;
  const config::Preset settings = window_.current_preset();  // a copy: edits during the watch do not reach it
  // The watermark is made once for the watch, as for a batch.
  processing::Image wm;
  QString reason;
  try {
    wm = processing::load_watermark(settings, window_.settings().watermark_path(settings));
  } catch (const std::exception& e) {
    reason = QString::fromUtf8(e.what());
  }
  // Empty both when the preset gives no watermark and when loading threw, as the assignment then
  // never happened; only the second case has a reason to show.
  if (wm.empty()) {
    QString question = text(settings.wm_style().text ? "run_no_text_confirm" : "run_no_wm_confirm");
    if (!reason.isEmpty()) question = reason + "\n\n" + question;
    if (!ask.question(&window_, text("confirm"), question)) return;
  }
  processing::WatchOptions options;
  for (const QString& f : folders) options.folders.push_back(QFile::encodeName(f).toStdString());
  // Made absolute, so a relative folder keeps its meaning if the working directory changes.
  options.out_dir = QFile::encodeName(QFileInfo(out_dir).absoluteFilePath()).toStdString();
  options.recursive = window_.files_panel().include_subfolders();
  options.threads = processing::default_job_count();
  try {
    runner_->start(std::move(options), settings, std::move(wm));
  } catch (const Failed& e) {
    // A Failed carries a problem that can be put into the window's language; other exceptions show
    // their own text.
    ask.warning(&window_, text("error"), text("watch_cannot_start", {{"why", window_.translator().text(e.problem())}}));
    return;
  } catch (const std::exception& e) {
    ask.warning(&window_, text("error"), text("watch_cannot_start", {{"why", e.what()}}));
    return;
  }
  // Set only once the runner has started, so a failed start keeps the previous watch's numbers. A
  // count above 0 also tells show_state() that there is a watch to report on.
  folders_ = static_cast<int>(folders.size());
  done_ = 0;
  show_state();
}

void WatchControl::show_state() {
  const bool on = runner_->running();
  const auto text = [this](std::string_view key, const std::vector<i18n::Arg>& args = {}) {
    return QString::fromStdString(window_.translator().tr(key, args));
  };
  button_->setText(text(on ? "watch_stop" : "watch"));
  button_->setEnabled(true);
  // A batch and a watch do not write into one folder at once.
  window_.set_run_enabled(!on);
  const QString app = QString::fromUtf8(APP_NAME.data(), static_cast<int>(APP_NAME.size()));
  if (on) {
    const QString status = folders_ == 1 ? text("watch_status_one", {{"done", done_}})
                                         : text("watch_status", {{"n", folders_}, {"done", done_}});
    window_.statusBar()->showMessage(status);
    window_.setWindowTitle(app + QString::fromUtf8(" — ") + status);
  } else if (folders_ > 0) {
    // Without a watch to report on, the status bar and title are left alone, so a mere change of
    // language does not announce a stopped watch.
    window_.statusBar()->showMessage(text("watch_stopped", {{"done", done_}}));
    window_.setWindowTitle(app);
  }
}

void WatchControl::on_file_ended(int kind, const QString& source, const QString& output, const QString& message) {
  using Kind = processing::WatchEvent::Kind;
  // The kind arrives as the number of a WatchEvent::Kind; whatever is neither done nor failed
  // counts as skipped.
  const FilesPanel::Outcome outcome = kind == static_cast<int>(Kind::done)     ? FilesPanel::Outcome::done
                                      : kind == static_cast<int>(Kind::failed) ? FilesPanel::Outcome::failed
                                                                               : FilesPanel::Outcome::skipped;
  window_.files_panel().show_outcome(source, outcome,
                                     outcome == FilesPanel::Outcome::done ? QDir::toNativeSeparators(output) : message);
  // Counted before show_state(), which prints the number. Failed and skipped files do not add to
  // it.
  if (kind == static_cast<int>(Kind::done)) ++done_;
  show_state();
}

void WatchControl::on_ended(const QString& folder) {
  // The button and title are put right before the warning appears. An empty folder means that the
  // watch ended with nothing to warn about.
  show_state();
  if (folder.isEmpty()) return;
  window_.prompter().warning(&window_, QString::fromStdString(window_.translator().tr("warning")),
                             QString::fromStdString(window_.translator().tr(
                                 "watch_folder_gone", {{"dir", QDir::toNativeSeparators(folder).toStdString()}})));
}

// Returns true if the window may close. Answering no leaves the watch running untouched.
bool WatchControl::ask_to_close() {
  if (!runner_->running()) return true;
  const QString title = QString::fromStdString(window_.translator().tr("quit_watch_title"));
  if (!window_.prompter().question(&window_, title, QString::fromStdString(window_.translator().tr("quit_watch_msg")))) {
    return false;
  }
  runner_->close();  // the files under way finish; nothing more is reported
  return true;
}

}  // namespace trellin::ui
