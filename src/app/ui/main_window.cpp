// The window frame: construction, the panes and menus, texts, language,
// geometry, close.
#include "app/ui/main_window.h"

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QComboBox>
#include <QDesktopServices>
#include <QFileInfo>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLibraryInfo>
#include <QMenu>
#include <QMenuBar>
#include <QPushButton>
#include <QScrollArea>
#include <QSlider>
#include <QSplitter>
#include <QTimer>
#include <QTranslator>
#include <QUrl>
#include <QVBoxLayout>

#include "app/app.h"
#include "app/ui/field_binder.h"
#include "app/ui/mark_check_dialog.h"
#include "app/ui/panels/files_panel.h"
#include "app/ui/panels/frame_panel.h"
#include "app/ui/panels/output_folder_row.h"
#include "app/ui/panels/output_panel.h"
#include "app/ui/panels/presets_bar.h"
#include "app/ui/panels/preview_panel.h"
#include "app/ui/panels/resize_panel.h"
#include "app/ui/panels/run_panel.h"
#include "app/ui/panels/watermark_panel.h"
#include "app/ui/watch_runner.h"
#include "app/ui/widgets.h"

namespace trellin::ui {

namespace {

QString qs(std::string_view s) { return QString::fromUtf8(s.data(), static_cast<int>(s.size())); }

// A menu title that opens with Alt+`key`: the key's letter in the text is
// marked, or "(&K)" follows a text without it (as Japanese menus do).
QString with_mnemonic(const QString& text, QChar key) {
  const QString escaped = plain(text);
  const int at = escaped.indexOf(key, 0, Qt::CaseInsensitive);
  if (at >= 0) return escaped.left(at) + "&" + escaped.mid(at);
  return escaped + "(&" + key.toUpper() + ")";
}

}  // namespace

MainWindow::MainWindow(config::Config& config, std::shared_ptr<Prompter> p)
    : QMainWindow(nullptr),
      cfg_(config),
      t_(config.language),
      prompter_(p ? std::move(p) : std::make_shared<Prompter>()),
      first_start_(!QFileInfo::exists(QString::fromStdString(config::config_path()))) {
  binder_ = new FieldBinder(t_, this);
  context_ = std::make_unique<PanelContext>(PanelContext{
      cfg_, *binder_, t_, *prompter_, [this]() -> config::Preset& { return current_preset(); }, [this] { return save(); }});
  batch_ = new BatchRunner(this);
  connect(batch_, &BatchRunner::progress, this, &MainWindow::show_progress);
  connect(batch_, &BatchRunner::finished, this, &MainWindow::show_summary);
  build_ui();
  load_preset_list(cfg_.last_preset_id);
  retranslate();
  restore_geometry();
  out_dir_->propose(files_->source_folders());
}

MainWindow::~MainWindow() {
  // The batch thread ends before anything it reports to goes.
  batch_->close();
  if (qt_translator_) QCoreApplication::removeTranslator(qt_translator_.get());
}

void MainWindow::install_qt_translations() {
  const QString lang = t_.lang == "ja" ? "ja" : "en";
  if (lang == qt_lang_) return;
  qt_lang_ = lang;
  if (qt_translator_) {
    QCoreApplication::removeTranslator(qt_translator_.get());
    qt_translator_.reset();
  }
  if (lang == "en") return;  // Qt's own texts are English
  auto translator = std::make_unique<QTranslator>();
  if (translator->load("qtbase_" + lang, QLibraryInfo::path(QLibraryInfo::TranslationsPath))) {
    QCoreApplication::installTranslator(translator.get());
    qt_translator_ = std::move(translator);
  }
}

QString MainWindow::tr_(std::string_view key, const std::vector<i18n::Arg>& args) const {
  return QString::fromStdString(t_.tr(key, args));
}

bool MainWindow::save() {
  try {
    cfg_.save();
    last_save_error_.clear();
    return true;
  } catch (const std::exception& e) {
    // One box per failure: a run of edits failing for the same reason (a slider
    // dragged on a full disk) is reported once, until a save succeeds again.
    if (last_save_error_ != e.what()) {
      last_save_error_ = e.what();
      prompter().warning(this, tr_("error"), tr_("save_failed", {{"err", e.what()}}));
    }
    return false;
  }
}

void MainWindow::build_ui() {
  auto* central = new QWidget(this);
  auto* root = new QHBoxLayout(central);
  splitter_ = new QSplitter(Qt::Horizontal, central);
  root->addWidget(splitter_);
  setCentralWidget(central);
  splitter_->addWidget(build_settings_pane());
  splitter_->addWidget(build_work_pane());
  splitter_->setStretchFactor(0, 0);
  splitter_->setStretchFactor(1, 1);
  splitter_->setCollapsible(0, false);
  splitter_->setSizes({430, 570});
  build_menus();
  connect_panels();
}

QWidget* MainWindow::build_settings_pane() {
  auto* scroll = new QScrollArea(splitter_);
  scroll->setWidgetResizable(true);
  scroll->setMinimumWidth(400);
  // Tab goes to the controls inside, each scrolled into view, not to the pane.
  scroll->setFocusPolicy(Qt::NoFocus);
  auto* settings = new QWidget(scroll);
  auto* column = new QVBoxLayout(settings);
  presets_bar_ = new PresetsBar(*binder_, t_, settings);
  watermark_ = new WatermarkPanel(*context_, settings);
  // Output before Resize: format and suffix show without scrolling.
  output_ = new OutputPanel(*context_, settings);
  resize_ = new ResizePanel(*binder_, t_, settings);
  frame_ = new FramePanel(*context_, settings);
  for (QWidget* panel : std::initializer_list<QWidget*>{presets_bar_, watermark_, output_, resize_, frame_}) {
    column->addWidget(panel);
  }
  column->addStretch(1);
  scroll->setWidget(settings);
  // The fields fill their column whatever the style would do: the same on
  // every desktop, and no field's width follows its text.
  for (QFormLayout* form : settings->findChildren<QFormLayout*>()) {
    form->setFieldGrowthPolicy(QFormLayout::AllNonFixedFieldsGrow);
  }
  // Combo boxes follow their texts when the language changes; the wheel turns
  // only the control that has focus, and otherwise scrolls the pane.
  auto* guard = new WheelGuard(scroll, this);
  // (The preset list takes the room its row leaves, whatever the names.)
  for (QComboBox* c : settings->findChildren<QComboBox*>()) {
    // (A panel's own choice of policy stays.)
    if (!presets_bar_->isAncestorOf(c) && c->sizeAdjustPolicy() != QComboBox::AdjustToMinimumContentsLengthWithIcon) {
      c->setSizeAdjustPolicy(QComboBox::AdjustToContents);
    }
    guard->watch(c);
  }
  for (QAbstractSpinBox* b : settings->findChildren<QAbstractSpinBox*>()) guard->watch(b);
  for (QSlider* sl : settings->findChildren<QSlider*>()) guard->watch(sl);
  return scroll;
}

QWidget* MainWindow::build_work_pane() {
  auto* work = new QWidget(splitter_);
  auto* column = new QVBoxLayout(work);
  files_ = new FilesPanel(*context_, work);
  column->addWidget(files_, 1);
  preview_ = new PreviewPanel(*context_, *files_, work);
  column->addWidget(preview_, 2);
  out_dir_ = new OutputFolderRow(*context_, work);
  column->addWidget(out_dir_);
  run_panel_ = new RunPanel(t_, work);
  column->addWidget(run_panel_);
  watch_ = new WatchControl(*this);
  run_panel_->add_beside_run(watch_->button());
  auto* support = new QHBoxLayout();
  support->setContentsMargins(0, 2, 0, 0);
  support->addStretch(1);
  support_ = new QPushButton(work);
  support_->setObjectName("support");
  support_->setFlat(true);
  support_->setCursor(Qt::PointingHandCursor);
  support_->setStyleSheet(
      "QPushButton { color: #7A8CA5; border: none; background: transparent; text-decoration: underline; "
      "font-size: 11px; padding: 0px; } QPushButton:hover { color: #2E5C8A; }");
  support->addWidget(support_);
  column->addLayout(support);
  return work;
}

void MainWindow::build_menus() {
  menu_file_ = menuBar()->addMenu(QString());
  menu_file_->setObjectName("menu_file");
  act_check_mark_ = new QAction(this);
  act_check_mark_->setObjectName("check_mark");
  act_backup_ = new QAction(this);
  act_backup_->setObjectName("backup_presets");
  act_restore_ = new QAction(this);
  act_restore_->setObjectName("restore_presets");
  act_exit_ = new QAction(this);
  act_exit_->setShortcut(QKeySequence("Ctrl+Q"));
  menu_file_->addAction(act_check_mark_);
  menu_file_->addSeparator();
  menu_file_->addAction(act_backup_);
  menu_file_->addAction(act_restore_);
  menu_file_->addSeparator();
  menu_file_->addAction(act_exit_);
  // The Batch menu's commands, with their keys: Ctrl+O adds files,
  // Ctrl+Shift+O a folder, F5 renders the preview again, Ctrl+Return runs.
  menu_batch_ = menuBar()->addMenu(QString());
  menu_batch_->setObjectName("menu_batch");
  act_files_add_ = menu_batch_->addAction(QString());
  act_files_add_->setShortcut(QKeySequence::Open);
  act_folder_add_ = menu_batch_->addAction(QString());
  act_folder_add_->setShortcut(QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_O));
  menu_batch_->addSeparator();
  act_preview_ = menu_batch_->addAction(QString());
  act_preview_->setShortcut(QKeySequence(Qt::Key_F5));
  act_run_ = menu_batch_->addAction(QString());
  act_run_->setObjectName("run");
  act_run_->setShortcuts({QKeySequence(Qt::CTRL | Qt::Key_Return), QKeySequence(Qt::CTRL | Qt::Key_Enter)});
  menu_help_ = menuBar()->addMenu(QString());
  menu_help_->setObjectName("menu_help");
  act_about_ = new QAction(this);
  menu_help_->addAction(act_about_);

  auto* lang_row = new QWidget(menuBar());
  auto* row = new QHBoxLayout(lang_row);
  row->setContentsMargins(0, 0, 6, 0);
  lang_label_ = new QLabel(lang_row);
  lang_ = new QComboBox(lang_row);
  lang_->setObjectName("language");
  lang_label_->setBuddy(lang_);
  lang_->addItem(QString::fromUtf8("日本語"), "ja");
  lang_->addItem("English", "en");
  lang_->setCurrentIndex(cfg_.language == "ja" ? 0 : 1);
  row->addWidget(lang_label_);
  row->addWidget(lang_);
  menuBar()->setCornerWidget(lang_row, Qt::TopRightCorner);

  connect(act_files_add_, &QAction::triggered, files_, &FilesPanel::choose_files);
  connect(act_folder_add_, &QAction::triggered, files_, &FilesPanel::choose_folder);
  connect(act_preview_, &QAction::triggered, preview_, &PreviewPanel::update_asked);
  connect(act_run_, &QAction::triggered, this, &MainWindow::run);
  connect(act_check_mark_, &QAction::triggered, this, &MainWindow::check_marks);
  connect(act_backup_, &QAction::triggered, this, &MainWindow::backup_presets);
  connect(act_restore_, &QAction::triggered, this, &MainWindow::restore_presets);
  connect(act_exit_, &QAction::triggered, this, &QWidget::close);
  connect(act_about_, &QAction::triggered, this, [this] { prompter().about(this, t_); });
  connect(lang_, &QComboBox::currentIndexChanged, this, &MainWindow::on_lang_changed);
  // A menu closed with Esc gives the focus back to where it was, rather than
  // leaving it on the menu bar.
  for (QMenu* menu : {menu_file_, menu_batch_, menu_help_}) {
    connect(menu, &QMenu::aboutToHide, this, [this] {
      QTimer::singleShot(0, this, [this] {
        if (QApplication::activePopupWidget() || !menuBar()->hasFocus()) return;
        QKeyEvent escape(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
        QApplication::sendEvent(menuBar(), &escape);
      });
    });
  }
}

void MainWindow::connect_panels() {
  connect(presets_bar_, &PresetsBar::chosen, this, &MainWindow::on_preset_chosen);
  connect(presets_bar_, &PresetsBar::new_asked, this, &MainWindow::new_preset);
  connect(presets_bar_, &PresetsBar::rename_asked, this, &MainWindow::rename_preset);
  connect(presets_bar_, &PresetsBar::delete_asked, this, &MainWindow::delete_preset);
  // A change to any control bound to a field stores them all.
  connect(binder_, &FieldBinder::edited, this, &MainWindow::store_bound_fields);
  connect(watermark_, &WatermarkPanel::changed, preview_, &PreviewPanel::schedule);
  connect(output_, &OutputPanel::changed, preview_, &PreviewPanel::schedule);
  connect(frame_, &FramePanel::changed, preview_, &PreviewPanel::schedule);
  // A watermark moved in the preview: its place shows in the form. The mark
  // the rows edit is the one the preview moves, and a mark picked in the
  // preview is the one the rows edit.
  connect(preview_, &PreviewPanel::mark_placed, watermark_, &WatermarkPanel::load);
  connect(watermark_, &WatermarkPanel::mark_selected, preview_, &PreviewPanel::set_selected_mark);
  connect(preview_, &PreviewPanel::mark_picked, watermark_, &WatermarkPanel::select_mark);
  connect(files_, &FilesPanel::files_added, this, [this] { out_dir_->propose(files_->source_folders()); });
  connect(files_, &FilesPanel::files_removed, this, [this] { out_dir_->propose(files_->source_folders()); });
  connect(files_, &FilesPanel::list_changed, this, &MainWindow::update_name_example);
  connect(files_, &FilesPanel::selection_changed, this, &MainWindow::update_name_example);
  // A folder added never gives the files of the output folder below it.
  connect(out_dir_, &OutputFolderRow::folder_changed, files_, &FilesPanel::set_output_folder);
  files_->set_output_folder(out_dir_->folder());
  connect(out_dir_, &OutputFolderRow::browse_asked, this, [this] {
    out_dir_->browse(files_->paths().isEmpty() ? QString() : files_->paths().front());
  });
  connect(run_panel_, &RunPanel::run_asked, this, &MainWindow::run);
  connect(run_panel_, &RunPanel::cancel_asked, batch_, &BatchRunner::cancel);
  connect(support_, &QPushButton::clicked, this, [] { QDesktopServices::openUrl(QUrl(qs(SUPPORT_URL))); });
  // Tab goes as the eye does: the language box at the top first.
  setTabOrder(lang_, presets_bar_->first_control());
}

config::Preset& MainWindow::current_preset() {
  const std::string id = presets_bar_->current_id().toStdString();
  if (config::Preset* p = cfg_.get_preset(id)) return *p;
  return cfg_.presets.front();
}

void MainWindow::show_current_preset() {
  loading_ = true;
  watermark_->load();  // the binder's rows too, with the chosen mark's
  output_->load();
  frame_->load();
  loading_ = false;
  update_name_example();
  preview_->describe();
  preview_->schedule();
}

void MainWindow::store_bound_fields() {
  if (loading_) return;
  watermark_->store_bound(current_preset());
  save();
  output_->refresh_example();
  preview_->describe();
  preview_->schedule();
}

void MainWindow::update_name_example() {
  const QString source = files_->selected();
  output_->show_example_for(source, static_cast<std::size_t>(files_->paths().indexOf(source) + 1),
                            files_->folder_of(source));
}

void MainWindow::add_dropped(const QStringList& paths) { files_->add_dropped(paths); }

void MainWindow::set_run_enabled(bool enabled) {
  run_panel_->set_run_enabled(enabled);
  act_run_->setEnabled(enabled);
}

void MainWindow::retranslate() {
  setWindowTitle(qs(APP_NAME));
  // The binder first: the panels measure the texts it gives their controls.
  binder_->retranslate();
  presets_bar_->retranslate();
  watermark_->retranslate();
  output_->retranslate();
  resize_->retranslate();
  frame_->retranslate();
  files_->retranslate();
  preview_->retranslate();
  out_dir_->retranslate();
  run_panel_->retranslate();
  show_progress(run_panel_->done(), run_panel_->total());
  watch_->retranslate();
  splitter_->widget(0)->setAccessibleName(tr_("name_settings"));
  menu_file_->setTitle(with_mnemonic(tr_("menu_file"), 'F'));
  act_check_mark_->setText(plain(tr_("check_mark_menu")));
  act_backup_->setText(plain(tr_("backup_presets")));
  act_restore_->setText(plain(tr_("restore_presets")));
  act_exit_->setText(plain(tr_("exit_app")));
  menu_help_->setTitle(with_mnemonic(tr_("menu_help"), 'H'));
  menu_batch_->setTitle(with_mnemonic(tr_("menu_batch"), 'B'));
  act_files_add_->setText(plain(tr_("files_add")));
  act_folder_add_->setText(plain(tr_("folder_add")));
  act_preview_->setText(plain(tr_("preview_update")));
  act_run_->setText(plain(tr_("run")));
  support_->setText(plain(QString::fromUtf8("♥ ") + tr_("support_dev")));
  act_about_->setText(plain(tr_("about")));
  lang_label_->setText(tr_("language"));
  binder_->hold_row_label_width();
  install_qt_translations();
}

void MainWindow::on_lang_changed() {
  const std::string lang = lang_->currentData().toString().toStdString();
  // At first start the one preset takes its name in the language chosen.
  const std::string old_default = t_.tr("preset_default_name", {{"n", 1}});
  cfg_.language = lang;
  t_.set_language(lang);
  if (first_start_ && cfg_.presets.size() == 1 && cfg_.presets.front().name() == old_default) {
    const std::string name = t_.tr("preset_default_name", {{"n", 1}});
    cfg_.presets.front().set(config::Field::name, name);
    presets_bar_->rename(0, QString::fromStdString(name));
  }
  save();
  retranslate();
}

void MainWindow::restore_geometry() {
  bool restored = false;
  if (!cfg_.window_geometry.empty()) {
    auto decoded = QByteArray::fromBase64Encoding(QByteArray::fromStdString(cfg_.window_geometry),
                                                  QByteArray::AbortOnBase64DecodingErrors);
    restored = decoded && restoreGeometry(*decoded);
  }
  if (!restored) resize(1060, 724);  // the Output group whole, its invisible mark row included
  pending_splitter_state_ = QString::fromStdString(cfg_.splitter_state);
}

void MainWindow::showEvent(QShowEvent* event) {
  QMainWindow::showEvent(event);
  if (!shown_once_) {
    // Now that the splitter has its real width, the panes start in the
    // proportion 430 to 570; a stored state replaces that below.
    shown_once_ = true;
    const int total = splitter_->width() - splitter_->handleWidth();
    if (total > 0) splitter_->setSizes({total * 430 / 1000, total - total * 430 / 1000});
  }
  if (pending_splitter_state_.isEmpty()) return;
  const QString text = pending_splitter_state_;
  pending_splitter_state_.clear();
  auto decoded = QByteArray::fromBase64Encoding(text.toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
  if (decoded) splitter_->restoreState(*decoded);
}

void MainWindow::closeEvent(QCloseEvent* event) {
  if (!watch_->ask_to_close()) {
    event->ignore();
    return;
  }
  // Closing during a batch asks first; Yes cancels it: no new file starts,
  // the files under way finish, and nothing is reported once the window has gone.
  // A batch that ends while this is asked takes the question away (see show_summary).
  if (batch_->running()) {
    asking_quit_ = true;
    const bool stop = prompter().question(this, tr_("quit_batch_title"), tr_("quit_batch_msg"));
    asking_quit_ = false;
    if (!stop) {
      event->ignore();
      return;
    }
  }
  closing_ = true;
  batch_->close();
  cfg_.window_geometry = saveGeometry().toBase64().toStdString();
  cfg_.splitter_state = splitter_->saveState().toBase64().toStdString();
  save();  // a failure is shown, and the window closes all the same
  QMainWindow::closeEvent(event);
}

void MainWindow::check_marks() {
  const std::optional<processing::mark::Key> key =
      processing::mark::parse_key(current_preset().text_or(config::Field::mark_key, ""));
  MarkCheckDialog dialog(t_, prompter(), key, context_->last_folder("files"), this);
  dialog.exec();
  if (!dialog.chosen_folder().isEmpty()) context_->remember_folder("files", dialog.chosen_folder());
}

}  // namespace trellin::ui
