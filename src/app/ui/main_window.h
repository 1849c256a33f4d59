// The one main window of the program: the frame around the form's panels.
// It keeps the menus, the language, the splitter between the settings pane
// (presets bar, Watermark, Output, Resize, Frame) and the work pane (Files, the
// preview, the output folder, Run), the presets themselves, the batch run
// and the close. The panels (ui/panels/) hold their own controls; the window
// ties them together through their signals and the field binder.
//
// Its handlers are split over several files by concern: frame
// (main_window.cpp), presets, batch run, backup and About.
#pragma once

#include <QElapsedTimer>
#include <QMainWindow>
#include <QMetaType>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/config/config.h"
#include "app/i18n/i18n.h"
#include "app/ui/batch_runner.h"
#include "app/ui/dialogs.h"
#include "app/processing/batch.h"
#include "app/ui/panels/panel_context.h"

class QComboBox;
class QLabel;
class QMenu;
class QPushButton;
class QSplitter;
class QTranslator;

namespace trellin::ui {

class FieldBinder;
class FilesPanel;
class FramePanel;
class OutputFolderRow;
class OutputPanel;
class PresetsBar;
class PreviewPanel;
class ResizePanel;
class RunPanel;
class WatchControl;
class WatermarkPanel;

// "3.4 s", "42 s", "2 min 5 s" in `t`'s language.
std::string duration_text(const i18n::Translator& t, long long ms);

class MainWindow : public QMainWindow {
  Q_OBJECT

 public:
  explicit MainWindow(config::Config& cfg, std::shared_ptr<Prompter> prompter = nullptr);
  ~MainWindow() override;

  // The preset the form shows.
  config::Preset& current_preset();
  // Shows the current preset in every panel again (after it was changed
  // from outside the form).
  void show_current_preset();
  // Files as they are, folders as their supported files (the command line's).
  void add_dropped(const QStringList& paths);

  // The output folder exists (or is made, when the user agrees) and takes files.
  bool check_outdir(const QString& out_dir);
  // Every mark of `settings` made once for a batch or a watch (and the
  // frame's text). A text colour that is no colour is refused; when no shown
  // mark draws anything, or the first cannot be made, the user decides
  // whether to go on. Nothing when refused or declined.
  std::optional<processing::Marks> make_marks(const config::Preset& settings);
  bool batch_running() const { return batch_->running(); }
  // Run, and the Batch menu's Run, may be used (not while a watch writes).
  void set_run_enabled(bool enabled);
  // A batch's summary: counts, the output folder and the time taken (of a
  // batch this window started), then failures and notes, with the offer to
  // open the output folder.
  void show_summary(int ok, const FailureList& failures, int cancelled = 0, const FailureList& notes = {});

  config::Config& settings() { return cfg_; }
  const i18n::Translator& translator() const { return t_; }
  Prompter& prompter() { return *prompter_; }

  // The panels.
  PresetsBar& presets_bar() const { return *presets_bar_; }
  WatermarkPanel& watermark_panel() const { return *watermark_; }
  OutputPanel& output_panel() const { return *output_; }
  FramePanel& frame_panel() const { return *frame_; }
  FilesPanel& files_panel() const { return *files_; }
  PreviewPanel& preview_panel() const { return *preview_; }
  OutputFolderRow& output_folder() const { return *out_dir_; }
  RunPanel& run_panel() const { return *run_panel_; }
  WatchControl& watch() const { return *watch_; }

  static constexpr int MAX_FAILURES_SHOWN = 20;

 protected:
  void showEvent(QShowEvent* event) override;
  void closeEvent(QCloseEvent* event) override;

 private:
  void build_ui();
  QWidget* build_settings_pane();
  QWidget* build_work_pane();
  void build_menus();
  void connect_panels();
  void retranslate();
  void on_lang_changed();
  void restore_geometry();
  // The labels of the settings' rows take the width of the longest of them
  // in either language, so that switching languages leaves the fields in
  // place (and the three groups' fields line up).
  void hold_label_column();
  // A change to a bound control: all of them stored into the preset.
  void store_bound_fields();
  void update_name_example();
  // Writes the settings file; a failure is shown once with its reason and the
  // change stays in memory.
  bool save();
  QString tr_(std::string_view key, const std::vector<i18n::Arg>& args = {}) const;
  // Qt's own texts (standard buttons, file dialogs) in the window's language.
  void install_qt_translations();

  // Presets.
  void load_preset_list(const std::string& select_id);
  void on_preset_chosen();
  void new_preset();
  void rename_preset();
  void delete_preset();
  // True when a preset other than `except_id` is named `name`.
  bool preset_name_taken(const std::string& name, const std::string& except_id) const;

  // Batch run.
  void run();
  void show_progress(int done, int total);
  // The listed files as a batch's inputs, each with the folder of its output.
  std::vector<processing::Input> inputs() const;

  // Backup, restore, About.
  void backup_presets();
  void check_marks();  // the dialog of File > Check images for a mark
  void restore_presets();

  config::Config& cfg_;
  i18n::Translator t_;
  std::shared_ptr<Prompter> prompter_;
  std::unique_ptr<PanelContext> context_;
  FieldBinder* binder_ = nullptr;  // the controls bound to the preset's fields
  BatchRunner* batch_ = nullptr;
  bool loading_ = false;
  bool closing_ = false;
  bool asking_quit_ = false;  // the question whether to stop the batch and quit is open
  QString qt_lang_;
  QString pending_splitter_state_;
  int pending_skipped_ = 0;
  QString batch_out_dir_;
  QElapsedTimer batch_clock_;  // started with the batch under way
  std::unique_ptr<QTranslator> qt_translator_;
  std::string last_save_error_;
  bool shown_once_ = false;
  bool first_start_ = false;  // no settings file when the window opened

  QSplitter* splitter_ = nullptr;
  PresetsBar* presets_bar_ = nullptr;
  WatermarkPanel* watermark_ = nullptr;
  OutputPanel* output_ = nullptr;
  ResizePanel* resize_ = nullptr;
  FramePanel* frame_ = nullptr;
  FilesPanel* files_ = nullptr;
  PreviewPanel* preview_ = nullptr;
  OutputFolderRow* out_dir_ = nullptr;
  RunPanel* run_panel_ = nullptr;
  WatchControl* watch_ = nullptr;  // "Watch" beside Run (watch_runner.h)
  QPushButton* support_ = nullptr;

  QMenu* menu_file_ = nullptr;
  QMenu* menu_batch_ = nullptr;  // the batch's commands with their keys
  QMenu* menu_help_ = nullptr;
  QAction* act_backup_ = nullptr;
  QAction* act_check_mark_ = nullptr;  // File > Check images for a mark
  QAction* act_restore_ = nullptr;
  QAction* act_exit_ = nullptr;
  QAction* act_files_add_ = nullptr;
  QAction* act_folder_add_ = nullptr;
  QAction* act_preview_ = nullptr;
  QAction* act_run_ = nullptr;
  QAction* act_about_ = nullptr;
  QLabel* lang_label_ = nullptr;
  QComboBox* lang_ = nullptr;
};

}  // namespace trellin::ui
