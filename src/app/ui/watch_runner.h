// The window's watched folders: WatchRunner, the one owner of a watch's
// thread (it starts processing::Watcher, stops it, and brings what it tells
// to the window's thread), and WatchControl, the "Watch" button beside Run
// with what it does in the window: it watches the folders the listed files
// come from (with their subfolders when the list includes them) into the
// output folder, lists each file done, says "Watching 2 folders — 37 done"
// in the status bar and the title, and stops on a second click, on close
// (after asking, see ask_to_close) or when a watched folder disappears (said
// in a message).
#pragma once

#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>

#include <memory>
#include <thread>

#include "app/config/preset.h"
#include "app/processing/processing.h"
#include "app/processing/watch.h"

class QPushButton;

namespace trellin::i18n {
class Translator;
}

namespace trellin::ui {

class MainWindow;

class WatchRunner : public QObject {
  Q_OBJECT

 public:
  // `t` words what the watch reports, in the window's language at the time.
  WatchRunner(const i18n::Translator& t, QObject* parent);
  ~WatchRunner() override;  // closes

  bool running() const { return running_; }
  // Starts a watch on its own thread; `wm` is its watermark, made once
  // (empty: none). Throws Failed when it cannot start (the problem of
  // processing::watch_problem).
  void start(processing::WatchOptions options, config::Preset settings, processing::Image wm);
  // Asks the watch to stop: the files under way finish, then `ended` comes.
  void stop();
  // Stops, waits for the thread, and drops what it would still report.
  void close();

 Q_SIGNALS:
  // One file ended: `kind` a processing::WatchEvent::Kind.
  void file_ended(int kind, const QString& source, const QString& output, const QString& message);
  // `folder`: the watched folder that disappeared; empty when stopped.
  void ended(const QString& folder);

 private:
  void join();

  const i18n::Translator& t_;
  std::thread thread_;
  std::unique_ptr<processing::Watcher> watcher_;
  processing::Image wm_;
  bool running_ = false;
  bool closed_ = false;
};

class WatchControl : public QObject {
  Q_OBJECT

 public:
  // Makes the button (the caller puts it beside Run) for `window`.
  explicit WatchControl(MainWindow& window);
  QPushButton* button() const { return button_; }
  bool watching() const { return runner_->running(); }
  void retranslate();
  // Before the window closes: true when it may (no watch, or the user agreed
  // to stop it, and it has been stopped).
  bool ask_to_close();

 private:
  void toggle();
  void start();
  void show_state();
  void on_file_ended(int kind, const QString& source, const QString& output, const QString& message);
  void on_ended(const QString& folder);
  // The folders the listed files come from: the folder a folder was added as
  // when it was added with its subfolders, else each file's own.
  QStringList source_folders() const;

  MainWindow& window_;
  QPushButton* button_;
  WatchRunner* runner_;
  int folders_ = 0;
  int done_ = 0;
};

}  // namespace trellin::ui
