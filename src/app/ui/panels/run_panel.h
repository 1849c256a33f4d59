// The Run row at the foot of the work pane: Run while no batch runs; Cancel
// in its place, with the progress bar beside it, while one does (the panes
// above keep their height). The panel says what was pressed; the window runs
// and cancels batches and tells the panel their state.
#pragma once

#include <QWidget>

class QProgressBar;
class QPushButton;

namespace trellin::i18n {
class Translator;
}

namespace trellin::ui {

class RunPanel : public QWidget {
  Q_OBJECT

 public:
  RunPanel(const i18n::Translator& translator, QWidget* parent);
  void retranslate();

  // Shows Run or Cancel and the progress. The focus follows the button that
  // takes the other's place, and goes to Cancel when a batch starts.
  void show_running(bool running);
  // "Processing... 3/10" on the bar, and its fill.
  void show_progress(int done, int total);
  // Run may be pressed (no watch writes meanwhile).
  void set_run_enabled(bool enabled);
  // `w` goes beside Run, in the same row, and follows the row's order for Tab;
  // like Run, it gives way to Cancel and the progress while a batch runs.
  void add_beside_run(QWidget* w);
  bool running_shown() const;
  QString progress_text() const;
  int done() const;
  int total() const;

 Q_SIGNALS:
  void run_asked();
  void cancel_asked();

 private:
  const i18n::Translator& t_;
  QPushButton* run_ = nullptr;
  QPushButton* cancel_ = nullptr;
  QProgressBar* progress_ = nullptr;
  QWidget* beside_run_ = nullptr;  // given by add_beside_run; hidden while a batch runs
};

}  // namespace trellin::ui
