// The one main window of the program. Its handlers are split over several
// files by concern: frame (main_window.cpp), settings panel, presets and
// watermark, files and preview, batch run, backup and About.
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
#include "app/processing/batch.h"
#include "app/ui/batch_runner.h"
#include "app/ui/dialogs.h"
#include "app/ui/preview_renderer.h"

class QBoxLayout;
class QCheckBox;
class QComboBox;
class QDoubleSpinBox;
class QGroupBox;
class QLabel;
class QLineEdit;
class QFontMetrics;
class QFormLayout;
class QImage;
class QPlainTextEdit;
class QTimer;
class QToolButton;
class QTranslator;
class QMenu;
class QProgressBar;
class QPushButton;
class QSlider;
class QSpinBox;
class QSplitter;

namespace trellin::ui {

class WatchControl;

class ElidedLabel;
class FieldBinder;
class ResizePanel;
class RunPanel;
class PresetsBar;
class FileListWidget;
class PreviewCanvas;
class WatermarkDrop;

// The items of the combo boxes: index = position, data = key; the allowed
// values of their fields, from the preset's field table (the anchors:
// config::anchor_keys()).
inline const std::vector<std::string>& resize_modes() { return config::spec_of(config::Field::resize_mode).choices; }
// The output formats' keys, in the format table's order, then "keep".
inline const std::vector<std::string>& format_keys() { return config::spec_of(config::Field::out_format).choices; }
inline const std::vector<std::string>& bases() { return config::spec_of(config::Field::wm_basis).choices; }
inline const std::vector<std::string>& meta_modes() { return config::spec_of(config::Field::meta_mode).choices; }

// The index of the preset's choice field in its list of values; that of the
// field's default when it holds something the list does not know.
int index_of(const config::Preset& p, config::Field field);
// The key at a combo box's index (clamped to the list).
std::string key_at(const std::vector<std::string>& keys, int index);

class MainWindow : public QMainWindow {
  Q_OBJECT

 public:
  explicit MainWindow(config::Config& cfg, std::shared_ptr<Prompter> prompter = nullptr);
  ~MainWindow() override;

  // Frame.
  void retranslate();
  void _on_lang_changed();
  void _open_support();
  void _restore_geometry();

  // Settings panel.
  config::Preset& current_preset();
  void _apply_preset_to_ui();
  void _save_current_settings();
  void _on_suffix_edited();
  void _on_name_template_edited();
  // The example beside the suffix: the output name of the selected file (the
  // first one, or a sample name without files) with the template and the
  // suffix as typed. A template without {suffix} leaves the suffix off, and
  // says so.
  void _update_name_example();
  void _update_quality_enabled();
  void _refresh_wm_preview();

  // Presets and watermark.
  void _load_preset_list(const std::string& select_id);
  void _on_preset_selected();
  void _on_preset_new();
  void _on_preset_rename();
  // True when a preset other than `except_id` is named `name`.
  bool _preset_name_taken(const std::string& name, const std::string& except_id) const;
  void _on_preset_delete();
  void _set_watermark(const QString& path);
  void _on_wm_select();
  void _on_wm_clear();

  // Watermark kind, text and tiling.
  void _build_metadata_rows(QFormLayout* form);
  void _retranslate_metadata();
  void _apply_metadata_to_ui();
  void _save_metadata();
  void _update_metadata_note();
  void _build_wm_kind_rows(QFormLayout* form);
  void _build_wm_tile_rows(QFormLayout* form);
  void _retranslate_wm_style();
  void _apply_wm_style_to_ui();
  void _show_wm_style(const config::WatermarkStyle& style);
  void _save_wm_style();
  void _on_wm_colour();
  // The image area takes the height of the text rows, so that the rows below
  // stay in place when the kind changes.
  void _match_kind_heights();
  // The notes under the text box and the font list, for the current preset.
  void _update_wm_notes();

  // Files, output folder, preview.
  void _on_files_add();
  void _on_folder_add();
  // The folder last used for `purpose` ("files", "output", "watermark",
  // "backup"), kept across restarts; remembering stores it.
  QString _last_folder(const std::string& purpose) const;
  void _remember_folder(const std::string& purpose, const QString& folder);
  // Files as they are, folders as their supported files (the command line's).
  void add_dropped(const QStringList& paths);
  void _on_files_added(const QStringList& paths);
  // Until the user types or browses one, the output folder box holds the last
  // output folder used, unless the listed files come from it: a source
  // folder is never proposed.
  void _propose_outdir();
  // A file taken off the list leaves the preview: the selected or first file
  // left shows instead, nothing when the list is empty.
  void _on_files_removed();
  void _update_file_count();
  void _on_include_subfolders(bool on);
  void _on_folders_without_images(const QStringList& folders);
  void _on_folders_not_read(const QStringList& folders);
  // The listed files as a batch's inputs, each with the folder of its output.
  std::vector<processing::Input> _inputs() const;
  void _on_browse_outdir();
  void _on_preview();
  // The live preview: a render of the current file with the current settings,
  // now or once the settings have rested PREVIEW_DELAY_MS (a newer request
  // supersedes an older one). Nothing without files; failures show in the area.
  void _request_preview();
  // The controls under the preview (Update, hold to compare, the frame
  // stepper) and the live preview's connections.
  void _build_preview_controls(QBoxLayout* layout);
  void _show_frame(int frame);
  void _retranslate_preview();
  void _schedule_preview();
  void _on_preview_rendered(const RenderedPreview& preview);
  void _on_preview_failed(const QString& path, const QString& reason);
  // The watermark dropped or nudged in the preview: anchor and margins follow.
  void _on_mark_moved(int x, int y);
  QString _preview_source() const;

  // Batch run.
  void _on_run();
  void _on_cancel();
  bool _check_outdir(const QString& out_dir);
  static constexpr int MAX_FAILURES_SHOWN = 20;
  void _on_progress(int done, int total);
  // The summary: counts, the output folder and the time taken (of a batch
  // this window started), then failures and notes.
  void _on_finished(int ok, const FailureList& failures, int cancelled = 0, const FailureList& notes = {});
  // "3.4 s", "42 s", "2 min 5 s" in the window's language.
  std::string duration_text(qint64 ms) const;
  void _show_run_state();

  // Backup, restore, About.
  void _on_backup_presets();
  void _on_restore_presets();
  void _on_about();

  config::Config& cfg;
  i18n::Translator t;
  bool _loading = false;
  bool _outdir_user_set = false;
  QString _outdir_proposed;  // what _propose_outdir put in the box
  BatchRunner* batch = nullptr;
  PreviewRenderer* renderer = nullptr;
  bool _closing = false;
  bool _asking_quit = false;  // the question whether to stop the batch and quit is open
  QString _qt_lang;
  QString _pending_splitter_state;
  int _pending_skipped = 0;
  QString _batch_out_dir;
  QElapsedTimer _batch_clock;  // started with the batch under way
  bool _preview_asked = false;  // the render under way was asked for with the button

  QSplitter* splitter = nullptr;
  QWidget* _lang_row = nullptr;


  QGroupBox* grp_wm = nullptr;
  QFormLayout* wm_form = nullptr;
  WatermarkDrop* wm_drop = nullptr;
  QWidget* wm_image_buttons = nullptr;
  QLabel* lbl_margin_x_of = nullptr;
  QLabel* lbl_margin_y_of = nullptr;
  QPushButton* btn_wm_select = nullptr;
  QPushButton* btn_wm_clear = nullptr;
  QLabel* lbl_anchor = nullptr;
  QComboBox* combo_anchor = nullptr;
  QLabel* lbl_margin_x = nullptr;
  QDoubleSpinBox* spin_margin_x = nullptr;
  QComboBox* combo_margin_x_basis = nullptr;
  QLabel* lbl_margin_y = nullptr;
  QDoubleSpinBox* spin_margin_y = nullptr;
  QComboBox* combo_margin_y_basis = nullptr;
  QLabel* lbl_wm_size = nullptr;
  QDoubleSpinBox* spin_wm_size = nullptr;
  QLabel* lbl_wm_basis = nullptr;
  QComboBox* combo_wm_basis = nullptr;
  QLabel* lbl_out_basis = nullptr;
  QComboBox* combo_out_basis = nullptr;
  QLabel* lbl_angle = nullptr;
  QDoubleSpinBox* spin_angle = nullptr;
  QLabel* lbl_wm_opacity = nullptr;
  QSpinBox* spin_wm_opacity = nullptr;
  QLabel* lbl_wm_kind = nullptr;
  QComboBox* combo_wm_kind = nullptr;
  QLabel* lbl_wm_text = nullptr;
  QPlainTextEdit* edit_wm_text = nullptr;
  QLabel* lbl_wm_text_note = nullptr;  // characters no installed font draws
  QLabel* lbl_wm_text_variables = nullptr;  // the variables a text may use
  QLabel* lbl_wm_font = nullptr;
  QLabel* lbl_wm_font_note = nullptr;  // a stored font that is not installed
  QComboBox* combo_wm_font = nullptr;
  QLabel* lbl_wm_colour = nullptr;
  QPushButton* btn_wm_colour = nullptr;
  QCheckBox* chk_wm_tile = nullptr;
  QLabel* lbl_wm_tile_gap = nullptr;
  QDoubleSpinBox* spin_wm_tile_gap = nullptr;


  QGroupBox* grp_out = nullptr;
  QLabel* lbl_format = nullptr;
  QComboBox* combo_format = nullptr;
  QLabel* lbl_quality = nullptr;
  QSlider* slider_quality = nullptr;
  QLabel* lbl_quality_val = nullptr;
  QLabel* lbl_suffix = nullptr;
  QLineEdit* edit_suffix = nullptr;
  QLabel* lbl_suffix_unused = nullptr;  // shown, and the suffix off, when the name template has no {suffix}
  QFormLayout* output_form = nullptr;
  QLabel* lbl_meta = nullptr;
  QComboBox* combo_meta = nullptr;
  QLabel* lbl_meta_note = nullptr;  // the chosen format carries no metadata
  QLabel* lbl_meta_author = nullptr;
  QLineEdit* edit_meta_author = nullptr;
  QLabel* lbl_meta_copyright = nullptr;
  QLineEdit* edit_meta_copyright = nullptr;
  QLabel* lbl_name_template = nullptr;
  QLineEdit* edit_name_template = nullptr;
  QToolButton* btn_name_vars = nullptr;  // lists the variables, and puts one in
  QMenu* menu_name_vars = nullptr;
  ElidedLabel* lbl_name_example = nullptr;  // the name it gives the selected file

  QGroupBox* grp_files = nullptr;
  FileListWidget* file_list = nullptr;
  QPushButton* btn_files_add = nullptr;
  QPushButton* btn_folder_add = nullptr;
  QPushButton* btn_files_remove = nullptr;
  QPushButton* btn_files_clear = nullptr;
  QCheckBox* chk_subfolders = nullptr;
  QLabel* lbl_file_count = nullptr;
  PreviewCanvas* preview = nullptr;
  QTimer* preview_timer = nullptr;
  static constexpr int PREVIEW_DELAY_MS = 250;
  QPushButton* btn_preview = nullptr;
  QPushButton* btn_compare = nullptr;
  QWidget* frame_row = nullptr;
  QPushButton* btn_frame_prev = nullptr;
  QSlider* slider_frame = nullptr;
  QPushButton* btn_frame_next = nullptr;
  QLabel* lbl_frame = nullptr;
  int preview_frame = 0;       // the animation frame the preview shows
  QString preview_frame_of;    // the file it is a frame of
  QLabel* lbl_outdir = nullptr;
  QLineEdit* edit_outdir = nullptr;
  QPushButton* btn_outdir = nullptr;
  WatchControl* watch = nullptr;  // "Watch" beside Run (watch_runner.h)
  QPushButton* btn_support = nullptr;

  QMenu* menu_file = nullptr;
  QMenu* menu_batch = nullptr;  // the batch's commands with their keys
  QAction* act_files_add = nullptr;
  QAction* act_folder_add = nullptr;
  QAction* act_preview = nullptr;
  QAction* act_run = nullptr;
  QMenu* menu_help = nullptr;
  QAction* act_backup = nullptr;
  QAction* act_restore = nullptr;
  QAction* act_exit = nullptr;
  QAction* act_about = nullptr;
  QLabel* lbl_lang = nullptr;
  QComboBox* combo_lang = nullptr;

  Prompter& prompter() { return *prompter_; }

  // The panels of the form.
  RunPanel& run_panel() const { return *run_panel_; }
  PresetsBar& presets_bar() const { return *presets_bar_; }

 protected:
  void showEvent(QShowEvent* event) override;
  void closeEvent(QCloseEvent* event) override;

 private:
  void _build_ui();
  void _hold_label_column();
  // The preview's description for a screen reader: where the watermark is,
  // and that the arrow keys move it.
  void _describe_preview();
  // The width of the text of `key` in the wider of the two languages.
  static int widest_text(const QFontMetrics& metrics, std::string_view key);
  // The text of `key` in each language, passed through `shown` when given.
  static QStringList both_languages(std::string_view key, QString (*shown)(const QString&) = nullptr);
  // Writes the settings file; a failure is shown once with its reason and the
  // change stays in memory.
  bool _save();
  QString tr_(std::string_view key, const std::vector<i18n::Arg>& args = {}) const;

  // Qt's own texts (standard buttons, file dialogs) in the window's language.
  void _install_qt_translations();

  std::shared_ptr<Prompter> prompter_;
  FieldBinder* binder_ = nullptr;  // the controls bound to the preset's fields
  ResizePanel* resize_panel_ = nullptr;
  RunPanel* run_panel_ = nullptr;
  PresetsBar* presets_bar_ = nullptr;
  QTimer* text_save_timer_ = nullptr;
  std::unique_ptr<QTranslator> qt_translator_;
  std::string last_save_error_;
  bool shown_once_ = false;
  bool first_start_ = false;  // no settings file when the window opened
};

}  // namespace trellin::ui

