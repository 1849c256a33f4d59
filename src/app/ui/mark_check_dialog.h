// "Check images for a mark": the user picks image files and sees, one row a
// file, the code the invisible mark holds under the preset's key, or "no
// mark found", and how sure the detector is (its score, said as clear or
// faint). Files are read with the readers and limits of a batch, one at a
// time on a thread of the dialog's own, so the window stays responsive.
//
// Contract: check(paths) adds a row per path and looks at each in turn;
// pending() is how many are still to be looked at. Closing the dialog waits
// for the file under way (well under a second) and drops the rest.
#pragma once

#include <QDialog>
#include <QStringList>

#include <atomic>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>

#include "app/i18n/i18n.h"
#include "app/processing/invisible_mark.h"

class QLabel;
class QPushButton;
class QTableWidget;

namespace trellin::ui {

class Prompter;

class MarkCheckDialog : public QDialog {
  Q_OBJECT

 public:
  // `key`: the preset's key (none: the dialog says so and checks nothing);
  // `start`: the folder the file dialog opens in.
  MarkCheckDialog(const i18n::Translator& t, Prompter& prompter, std::optional<processing::mark::Key> key,
                  QString start, QWidget* parent = nullptr);
  ~MarkCheckDialog() override;

  void check(const QStringList& paths);
  int pending() const { return pending_; }
  // The folder of the last files chosen (empty when none were).
  QString chosen_folder() const { return chosen_folder_; }

 private:
  struct Work {
    int row;
    QString path;
  };
  void choose();
  void look_at_queue();
  void show_result(int row, const processing::mark::Detection& found, const QString& error);
  QString tr_(std::string_view key, const std::vector<i18n::Arg>& args = {}) const;

  const i18n::Translator& t_;
  Prompter& prompter_;
  std::optional<processing::mark::Key> key_;
  QString start_, chosen_folder_;
  QTableWidget* table_ = nullptr;
  QPushButton* choose_ = nullptr;
  std::mutex queue_mutex_;
  std::deque<Work> queue_;
  std::thread worker_;
  std::atomic<bool> stopping_{false};
  bool running_ = false;  // the thread is looking at the queue (under queue_mutex_)
  std::atomic<int> pending_{0};
};

}  // namespace trellin::ui
