// The window frame: construction, widget tree, texts, language, geometry, close.
#include "app/ui/main_window.h"
#include "app/ui/watch_runner.h"

#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QDesktopServices>
#include <QFileInfo>
#include <QDoubleSpinBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLibraryInfo>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QToolButton>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QShortcut>
#include <QSlider>
#include <QSpinBox>
#include <QSplitter>
#include <QStyle>
#include <QStyleOptionComboBox>
#include <QTimer>
#include <QTranslator>
#include <QKeyEvent>
#include <QUrl>
#include <QVBoxLayout>

#include "app/app.h"
#include "app/processing/naming.h"
#include "app/processing/variables.h"
#include "app/ui/field_binder.h"
#include "app/ui/panels/presets_bar.h"
#include "app/ui/panels/resize_panel.h"
#include "app/ui/panels/run_panel.h"
#include "app/ui/preview_canvas.h"
#include "app/ui/widgets.h"

namespace trellin::ui {

namespace {

QString qs(std::string_view s) { return QString::fromUtf8(s.data(), static_cast<int>(s.size())); }

// Buttons, group boxes, check boxes, actions and menus take "&" as the mark of
// a keyboard shortcut; a text's own "&" ("drag & drop") must be doubled.
QString plain(const QString& text) {
  QString out = text;
  return out.replace('&', "&&");
}

void add_items(QComboBox* combo, const std::vector<std::string>& keys) {
  for (const auto& k : keys) combo->addItem(QString(), QString::fromStdString(k));
}

// A menu title that opens with Alt+`key`: the key's letter in the text is
// marked, or "(&K)" follows a text without it (as Japanese menus do).
// A whole-number control over the range of its field.
template <class Control>
void set_range(Control* control, config::Field field) {
  control->setRange(static_cast<int>(config::spec_of(field).min), static_cast<int>(config::spec_of(field).max));
}

QString with_mnemonic(const QString& text, QChar key) {
  const QString escaped = plain(text);
  const int at = escaped.indexOf(key, 0, Qt::CaseInsensitive);
  if (at >= 0) return escaped.left(at) + "&" + escaped.mid(at);
  return escaped + "(&" + key.toUpper() + ")";
}

// A combo box at least as wide as it is with an item `text_width` wide.
void hold_combo_width(QComboBox* combo, int text_width) {
  QStyleOptionComboBox option;
  option.initFrom(combo);
  const QSize text(text_width, combo->fontMetrics().height());
  combo->setMinimumWidth(combo->style()->sizeFromContents(QStyle::CT_ComboBox, &option, text, combo).width());
}

}  // namespace

MainWindow::MainWindow(config::Config& config, std::shared_ptr<Prompter> p)
    : QMainWindow(nullptr),
      cfg(config),
      t(config.language),
      prompter_(p ? std::move(p) : std::make_shared<Prompter>()),
      first_start_(!QFileInfo::exists(QString::fromStdString(config::config_path()))) {
  binder_ = new FieldBinder(t, this);
  batch = new BatchRunner(this);
  renderer = new PreviewRenderer(this);
  connect(batch, &BatchRunner::progress, this, &MainWindow::_on_progress);
  connect(batch, &BatchRunner::finished, this, &MainWindow::_on_finished);
  connect(renderer, &PreviewRenderer::rendered, this, &MainWindow::_on_preview_rendered);
  connect(renderer, &PreviewRenderer::failed, this, &MainWindow::_on_preview_failed);
  _build_ui();
  _load_preset_list(cfg.last_preset_id);
  retranslate();
  _restore_geometry();
  _propose_outdir();
}

MainWindow::~MainWindow() {
  // The batch thread ends before anything it reports to goes.
  batch->close();
  // The file list empties as it goes, after the window's own members.
  file_list->model()->disconnect(this);
  file_list->disconnect(this);
  if (qt_translator_) QCoreApplication::removeTranslator(qt_translator_.get());
}

void MainWindow::_install_qt_translations() {
  const QString lang = t.lang == "ja" ? "ja" : "en";
  if (lang == _qt_lang) return;
  _qt_lang = lang;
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
  return QString::fromStdString(t.tr(key, args));
}

bool MainWindow::_save() {
  try {
    cfg.save();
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

void MainWindow::_build_ui() {
  auto* central = new QWidget(this);
  auto* root = new QHBoxLayout(central);
  splitter = new QSplitter(Qt::Horizontal, central);
  root->addWidget(splitter);
  setCentralWidget(central);

  // Pane 0: settings.
  auto* scroll = new QScrollArea(splitter);
  scroll->setWidgetResizable(true);
  scroll->setMinimumWidth(400);
  // Tab goes to the controls inside, each scrolled into view, not to the pane.
  scroll->setFocusPolicy(Qt::NoFocus);
  auto* settings = new QWidget(scroll);
  auto* sv = new QVBoxLayout(settings);

  presets_bar_ = new PresetsBar(*binder_, t, settings);
  sv->addWidget(presets_bar_);

  // The watermark group: its kind first, then the image area or the text
  // rows (whichever the kind takes), placement and look, tiling last.
  grp_wm = new QGroupBox(settings);
  auto* wf = new QFormLayout(grp_wm);
  // A little closer than the style's rows, as the Output group's: the image
  // area is as tall as the text rows, and Output still shows whole.
  wf->setVerticalSpacing(std::max(2, wf->verticalSpacing() - 1));
  wm_form = wf;
  _build_wm_kind_rows(wf);
  wm_drop = new WatermarkDrop(QString(), grp_wm);
  wm_drop->setMinimumHeight(110);
  wf->addRow(wm_drop);
  wm_image_buttons = new QWidget(grp_wm);
  auto* wm_buttons = new QHBoxLayout(wm_image_buttons);
  wm_buttons->setContentsMargins(0, 0, 0, 0);
  btn_wm_select = new QPushButton(grp_wm);
  btn_wm_clear = new QPushButton(grp_wm);
  wm_buttons->addWidget(btn_wm_select);
  wm_buttons->addWidget(btn_wm_clear);
  wf->addRow(wm_image_buttons);
  using config::Field;
  combo_anchor = binder_->choice(Field::wm_anchor, grp_wm);
  lbl_anchor = binder_->add_row(wf, Field::wm_anchor, combo_anchor);
  // "Margin H [12.5] % of watermark [width]": the box says which side the
  // percent is of. Margins in hundredths, and wide: a watermark placed by
  // hand in the preview may need a negative one or one of many times its size.
  const FieldBinder::PercentOfRow margin_x = binder_->add_percent_of_row(wf, Field::wm_margin_x, Field::wm_margin_x_basis, 2);
  const FieldBinder::PercentOfRow margin_y = binder_->add_percent_of_row(wf, Field::wm_margin_y, Field::wm_margin_y_basis, 2);
  spin_margin_x = margin_x.value;
  lbl_margin_x_of = margin_x.of;
  combo_margin_x_basis = margin_x.basis;
  spin_margin_y = margin_y.value;
  lbl_margin_y_of = margin_y.of;
  combo_margin_y_basis = margin_y.basis;
  lbl_margin_x = binder_->label(Field::wm_margin_x);
  lbl_margin_y = binder_->label(Field::wm_margin_y);
  // The wide ranges would make the spin boxes as wide as their longest
  // number; the basis boxes keep the width of their texts.
  for (QDoubleSpinBox* spin : {spin_margin_x, spin_margin_y}) {
    spin->setMinimumWidth(spin->fontMetrics().horizontalAdvance("-0000.00") + 20);
  }
  for (QComboBox* c : {combo_margin_x_basis, combo_margin_y_basis}) {
    c->setSizePolicy(QSizePolicy::Fixed, c->sizePolicy().verticalPolicy());
  }
  // "Size [20] % of output [width]", then the watermark's side it sets.
  const FieldBinder::PercentOfRow size = binder_->add_percent_of_row(wf, Field::wm_size_pct, Field::out_basis, 1);
  spin_wm_size = size.value;
  lbl_out_basis = size.of;
  combo_out_basis = size.basis;
  lbl_wm_size = binder_->label(Field::wm_size_pct);
  combo_wm_basis = static_cast<QComboBox*>(binder_->add_row(wf, Field::wm_basis));
  lbl_wm_basis = binder_->label(Field::wm_basis);
  // Angle and opacity share a row.
  spin_angle = binder_->number(Field::wm_angle, grp_wm);
  spin_wm_opacity = binder_->whole(Field::wm_opacity, grp_wm);
  lbl_wm_opacity = binder_->inline_label(Field::wm_opacity, spin_wm_opacity, grp_wm);
  auto* look_row = new QHBoxLayout();
  look_row->addWidget(spin_angle, 1);
  look_row->addWidget(lbl_wm_opacity);
  look_row->addWidget(spin_wm_opacity, 1);
  lbl_angle = binder_->add_row(wf, Field::wm_angle, spin_angle, look_row);
  _build_wm_tile_rows(wf);
  sv->addWidget(grp_wm);

  // Output before Resize: format and suffix show without scrolling.
  grp_out = new QGroupBox(settings);
  auto* of = new QFormLayout(grp_out);
  // Its rows a little closer than the other groups': the whole group shows
  // at the window's first size.
  of->setVerticalSpacing(std::max(2, of->verticalSpacing() - 2));
  // The formats by their own names, then "Same as source" (retranslate names it).
  combo_format = binder_->choice(Field::out_format, grp_out);
  for (int i = 0; i < static_cast<int>(processing::output_formats().size()); ++i) {
    combo_format->setItemText(i, qs(processing::output_formats()[static_cast<size_t>(i)].label));
  }
  slider_quality = binder_->slider(Field::quality, grp_out);
  lbl_quality = binder_->inline_label(Field::quality, slider_quality, grp_out);
  lbl_quality_val = new QLabel("85", grp_out);
  lbl_quality_val->setMinimumWidth(lbl_quality_val->fontMetrics().horizontalAdvance("100") + 4);
  connect(slider_quality, &QSlider::valueChanged, this,
          [this](int v) { lbl_quality_val->setText(QString::number(v)); });
  // The format and its quality share a row; then the name's template with
  // the list of its variables, and the suffix with what the two make of the
  // selected file.
  auto* q = new QHBoxLayout();
  q->addWidget(combo_format);
  q->addWidget(lbl_quality);
  q->addWidget(slider_quality, 1);
  q->addWidget(lbl_quality_val);
  lbl_format = binder_->add_row(of, Field::out_format, combo_format, q);
  edit_name_template = new QLineEdit(grp_out);
  btn_name_vars = new QToolButton(grp_out);
  btn_name_vars->setText("{…}");
  btn_name_vars->setPopupMode(QToolButton::InstantPopup);
  menu_name_vars = new QMenu(btn_name_vars);
  // Each variable of a name with what it stands for (retranslate gives the
  // texts, from the key kept in the action's "description" property).
  for (const processing::TemplateVariable& v : processing::template_variables()) {
    if (!(v.templates & static_cast<unsigned>(processing::Template::name))) continue;
    for (auto [token, key] : {std::pair{"{" + qs(v.name) + "}", v.description_key},
                              std::pair{"{" + qs(v.name) + ":000}", v.padded_key}}) {
      if (key.empty()) continue;
      QAction* act = menu_name_vars->addAction(QString());
      act->setData(token);
      act->setProperty("description", qs(key));
    }
  }
  connect(menu_name_vars, &QMenu::triggered, this, [this](QAction* a) {
    edit_name_template->insert(a->data().toString());
    edit_name_template->setFocus(Qt::OtherFocusReason);
    _on_name_template_edited();
  });
  btn_name_vars->setMenu(menu_name_vars);
  btn_name_vars->setMaximumHeight(edit_name_template->sizeHint().height());
  auto* nt = new QHBoxLayout();
  nt->addWidget(edit_name_template, 1);
  nt->addWidget(btn_name_vars);
  lbl_name_template = binder_->add_row(of, Field::name_template, edit_name_template, nt);
  edit_suffix = new QLineEdit(grp_out);
  edit_suffix->setMaximumWidth(edit_suffix->fontMetrics().horizontalAdvance("_sukasi_") + 16);
  // Said in place of nothing when the template leaves the suffix out.
  lbl_suffix_unused = new QLabel(grp_out);
  lbl_suffix_unused->setForegroundRole(QPalette::PlaceholderText);
  lbl_suffix_unused->hide();
  lbl_name_example = new ElidedLabel(grp_out);
  auto* sx = new QHBoxLayout();
  sx->addWidget(edit_suffix, 1);
  sx->addWidget(lbl_suffix_unused);
  sx->addWidget(lbl_name_example, 2);
  lbl_suffix = binder_->add_row(of, Field::suffix, edit_suffix, sx);
  output_form = of;
  _build_metadata_rows(of);
  sv->addWidget(grp_out);
  resize_panel_ = new ResizePanel(*binder_, t, settings);
  sv->addWidget(resize_panel_);

  sv->addStretch(1);
  scroll->setWidget(settings);
  // The fields fill their column whatever the style would do: the same on
  // every desktop, and no field's width follows its text.
  for (QFormLayout* form : settings->findChildren<QFormLayout*>()) {
    form->setFieldGrowthPolicy(QFormLayout::AllNonFixedFieldsGrow);
  }
  // Labels inside a row keep a little room from the fields on either side.
  for (QLabel* l : {lbl_margin_x_of, lbl_margin_y_of, lbl_out_basis, lbl_wm_opacity, lbl_quality, lbl_meta_copyright}) {
    l->setContentsMargins(4, 0, 4, 0);
  }
  // Combo boxes follow their texts when the language changes; the wheel turns
  // only the control that has focus, and otherwise scrolls the pane.
  auto* guard = new WheelGuard(scroll, this);
  // (The preset list takes the room its row leaves, whatever the names.)
  for (QComboBox* c : settings->findChildren<QComboBox*>()) {
    if (!presets_bar_->isAncestorOf(c)) c->setSizeAdjustPolicy(QComboBox::AdjustToContents);
    guard->watch(c);
  }
  for (QAbstractSpinBox* b : settings->findChildren<QAbstractSpinBox*>()) guard->watch(b);
  for (QSlider* sl : settings->findChildren<QSlider*>()) guard->watch(sl);

  // Pane 1: work.
  auto* work = new QWidget(splitter);
  auto* kv = new QVBoxLayout(work);
  grp_files = new QGroupBox(work);
  auto* fv = new QVBoxLayout(grp_files);
  file_list = new FileListWidget(grp_files);
  // The count above the list's right edge: the buttons' row keeps the pane narrow.
  lbl_file_count = new QLabel(grp_files);
  lbl_file_count->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
  // "Include subfolders" in the same row, at the left.
  chk_subfolders = new QCheckBox(grp_files);
  chk_subfolders->setChecked(cfg.include_subfolders);
  file_list->set_include_subfolders(cfg.include_subfolders);
  // The row keeps the height of the count alone: the list's room stays as it was.
  chk_subfolders->setMaximumHeight(lbl_file_count->sizeHint().height());
  auto* count_row = new QHBoxLayout();
  count_row->addWidget(chk_subfolders);
  count_row->addWidget(lbl_file_count, 1);
  fv->addLayout(count_row);
  fv->addWidget(file_list, 1);
  auto* fr = new QHBoxLayout();
  btn_files_add = new QPushButton(grp_files);
  btn_folder_add = new QPushButton(grp_files);
  btn_files_remove = new QPushButton(grp_files);
  btn_files_clear = new QPushButton(grp_files);
  fr->setSpacing(3);
  fr->addWidget(btn_files_add);
  fr->addWidget(btn_folder_add);
  fr->addWidget(btn_files_remove);
  fr->addWidget(btn_files_clear);
  fr->addStretch(1);
  fv->addLayout(fr);
  kv->addWidget(grp_files, 1);
  preview = new PreviewCanvas(work);
  preview->setMinimumHeight(220);
  kv->addWidget(preview, 2);
  _build_preview_controls(kv);
  auto* outrow = new QHBoxLayout();
  lbl_outdir = new QLabel(work);
  edit_outdir = new QLineEdit(work);
  lbl_outdir->setBuddy(edit_outdir);
  btn_outdir = new QPushButton(work);
  outrow->addWidget(lbl_outdir);
  outrow->addWidget(edit_outdir, 1);
  outrow->addWidget(btn_outdir);
  kv->addLayout(outrow);
  run_panel_ = new RunPanel(t, work);
  kv->addWidget(run_panel_);
  watch = new WatchControl(*this);
  run_panel_->add_beside_run(watch->button());
  auto* support = new QHBoxLayout();
  support->setContentsMargins(0, 2, 0, 0);
  support->addStretch(1);
  btn_support = new QPushButton(work);
  btn_support->setFlat(true);
  btn_support->setCursor(Qt::PointingHandCursor);
  btn_support->setStyleSheet(
      "QPushButton { color: #7A8CA5; border: none; background: transparent; text-decoration: underline; "
      "font-size: 11px; padding: 0px; } QPushButton:hover { color: #2E5C8A; }");
  support->addWidget(btn_support);
  kv->addLayout(support);

  splitter->addWidget(scroll);
  splitter->addWidget(work);
  splitter->setStretchFactor(0, 0);
  splitter->setStretchFactor(1, 1);
  splitter->setCollapsible(0, false);
  splitter->setSizes({430, 570});

  menu_file = menuBar()->addMenu(QString());
  act_backup = new QAction(this);
  act_restore = new QAction(this);
  act_exit = new QAction(this);
  act_exit->setShortcut(QKeySequence("Ctrl+Q"));
  menu_file->addAction(act_backup);
  menu_file->addAction(act_restore);
  menu_file->addSeparator();
  menu_file->addAction(act_exit);
  menu_batch = menuBar()->addMenu(QString());
  act_files_add = menu_batch->addAction(QString());
  act_files_add->setShortcut(QKeySequence::Open);
  act_folder_add = menu_batch->addAction(QString());
  act_folder_add->setShortcut(QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_O));
  menu_batch->addSeparator();
  act_preview = menu_batch->addAction(QString());
  act_preview->setShortcut(QKeySequence(Qt::Key_F5));
  act_run = menu_batch->addAction(QString());
  act_run->setShortcuts({QKeySequence(Qt::CTRL | Qt::Key_Return), QKeySequence(Qt::CTRL | Qt::Key_Enter)});
  menu_help = menuBar()->addMenu(QString());
  act_about = new QAction(this);
  menu_help->addAction(act_about);

  _lang_row = new QWidget(menuBar());
  auto* lr = new QHBoxLayout(_lang_row);
  lr->setContentsMargins(0, 0, 6, 0);
  lbl_lang = new QLabel(_lang_row);
  combo_lang = new QComboBox(_lang_row);
  lbl_lang->setBuddy(combo_lang);
  combo_lang->addItem(QString::fromUtf8("日本語"), "ja");
  combo_lang->addItem("English", "en");
  combo_lang->setCurrentIndex(cfg.language == "ja" ? 0 : 1);
  lr->addWidget(lbl_lang);
  lr->addWidget(combo_lang);
  menuBar()->setCornerWidget(_lang_row, Qt::TopRightCorner);

  // Connections, in this order.
  connect(presets_bar_, &PresetsBar::chosen, this, &MainWindow::_on_preset_selected);
  connect(presets_bar_, &PresetsBar::new_asked, this, &MainWindow::_on_preset_new);
  connect(presets_bar_, &PresetsBar::rename_asked, this, &MainWindow::_on_preset_rename);
  connect(presets_bar_, &PresetsBar::delete_asked, this, &MainWindow::_on_preset_delete);
  connect(wm_drop, &WatermarkDrop::fileDropped, this, &MainWindow::_set_watermark);
  connect(btn_wm_select, &QPushButton::clicked, this, &MainWindow::_on_wm_select);
  connect(btn_wm_clear, &QPushButton::clicked, this, &MainWindow::_on_wm_clear);
  connect(file_list, &FileListWidget::filesAdded, this, &MainWindow::_on_files_added);
  connect(chk_subfolders, &QCheckBox::toggled, this, &MainWindow::_on_include_subfolders);
  // Said once the drop is over.
  connect(file_list, &FileListWidget::foldersWithoutImages, this, &MainWindow::_on_folders_without_images,
          Qt::QueuedConnection);
  connect(file_list, &FileListWidget::foldersNotRead, this, &MainWindow::_on_folders_not_read, Qt::QueuedConnection);
  // A folder added never gives the files of the output folder below it.
  connect(edit_outdir, &QLineEdit::textChanged, file_list, &FileListWidget::set_output_folder);
  file_list->set_output_folder(edit_outdir->text());
  connect(btn_files_add, &QPushButton::clicked, this, &MainWindow::_on_files_add);
  connect(btn_folder_add, &QPushButton::clicked, this, &MainWindow::_on_folder_add);
  // The Batch menu's commands, with their keys: Ctrl+O adds files,
  // Ctrl+Shift+O a folder, F5 renders the preview again, Ctrl+Return runs.
  connect(act_files_add, &QAction::triggered, this, &MainWindow::_on_files_add);
  connect(act_folder_add, &QAction::triggered, this, &MainWindow::_on_folder_add);
  connect(act_preview, &QAction::triggered, this, &MainWindow::_on_preview);
  connect(act_run, &QAction::triggered, this, &MainWindow::_on_run);
  connect(btn_files_remove, &QPushButton::clicked, file_list, &FileListWidget::remove_selected);
  connect(btn_files_clear, &QPushButton::clicked, file_list, &FileListWidget::clear_all);
  connect(file_list->model(), &QAbstractItemModel::rowsInserted, this, &MainWindow::_update_file_count);
  connect(file_list->model(), &QAbstractItemModel::rowsRemoved, this, &MainWindow::_update_file_count);
  connect(file_list->model(), &QAbstractItemModel::rowsRemoved, this, &MainWindow::_on_files_removed);
  connect(file_list->model(), &QAbstractItemModel::modelReset, this, &MainWindow::_on_files_removed);
  connect(file_list->model(), &QAbstractItemModel::modelReset, this, &MainWindow::_update_file_count);
  connect(edit_outdir, &QLineEdit::textEdited, this, [this] { _outdir_user_set = true; });
  connect(btn_outdir, &QPushButton::clicked, this, &MainWindow::_on_browse_outdir);
  connect(run_panel_, &RunPanel::run_asked, this, &MainWindow::_on_run);
  connect(run_panel_, &RunPanel::cancel_asked, this, &MainWindow::_on_cancel);
  connect(btn_support, &QPushButton::clicked, this, &MainWindow::_open_support);
  connect(act_backup, &QAction::triggered, this, &MainWindow::_on_backup_presets);
  connect(act_restore, &QAction::triggered, this, &MainWindow::_on_restore_presets);
  connect(act_exit, &QAction::triggered, this, &QWidget::close);
  connect(act_about, &QAction::triggered, this, &MainWindow::_on_about);
  connect(combo_lang, &QComboBox::currentIndexChanged, this, &MainWindow::_on_lang_changed);
  connect(combo_anchor, &QComboBox::currentIndexChanged, this, &MainWindow::_describe_preview);

  // A menu closed with Esc gives the focus back to where it was, rather than
  // leaving it on the menu bar.
  for (QMenu* menu : {menu_file, menu_batch, menu_help}) {
    connect(menu, &QMenu::aboutToHide, this, [this] {
      QTimer::singleShot(0, this, [this] {
        if (QApplication::activePopupWidget() || !menuBar()->hasFocus()) return;
        QKeyEvent escape(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
        QApplication::sendEvent(menuBar(), &escape);
      });
    });
  }

  // Tab goes as the eye does: the language box at the top first, and
  // "Include subfolders" before the list under it.
  setTabOrder(combo_lang, presets_bar_->first_control());
  setTabOrder(chk_subfolders, file_list);

  // A change to any control bound to a field stores them all.
  connect(binder_, &FieldBinder::edited, this, &MainWindow::_save_current_settings);
  connect(edit_suffix, &QLineEdit::editingFinished, this, &MainWindow::_on_suffix_edited);
  connect(edit_name_template, &QLineEdit::editingFinished, this, &MainWindow::_on_name_template_edited);
  connect(edit_name_template, &QLineEdit::textEdited, this, &MainWindow::_update_name_example);
  connect(edit_suffix, &QLineEdit::textEdited, this, &MainWindow::_update_name_example);
  connect(file_list, &QListWidget::itemSelectionChanged, this, &MainWindow::_update_name_example);
  connect(file_list->model(), &QAbstractItemModel::rowsInserted, this, &MainWindow::_update_name_example);
  connect(file_list->model(), &QAbstractItemModel::rowsRemoved, this, &MainWindow::_update_name_example);
  connect(file_list->model(), &QAbstractItemModel::modelReset, this, &MainWindow::_update_name_example);
  connect(combo_format, &QComboBox::currentIndexChanged, this, &MainWindow::_update_quality_enabled);
}

void MainWindow::retranslate() {
  setWindowTitle(qs(APP_NAME));
  presets_bar_->retranslate();
  grp_wm->setTitle(plain(tr_("sec_watermark")));
  wm_drop->set_hint(tr_("wm_drop_hint"));
  btn_wm_select->setText(plain(tr_("wm_select")));
  btn_wm_clear->setText(plain(tr_("wm_clear")));
  binder_->retranslate();
  _retranslate_wm_style();
  resize_panel_->retranslate();
  grp_out->setTitle(plain(tr_("sec_output")));
  lbl_suffix_unused->setText(tr_("suffix_unused"));
  lbl_suffix_unused->setToolTip(tr_("suffix_unused_tip"));
  _retranslate_metadata();
  QStringList vars;
  for (QAction* a : menu_name_vars->actions()) {
    const QString token = a->data().toString();
    const std::string key = a->property("description").toString().toStdString();
    a->setText(token + "\t" + tr_(key));
    vars << token + "  " + tr_(key);
  }
  edit_name_template->setToolTip(tr_("tip_name_template") + "\n\n" + vars.join("\n"));
  btn_name_vars->setToolTip(vars.join("\n"));
  btn_name_vars->setAccessibleName(tr_("name_name_vars"));
  combo_format->setItemText(combo_format->count() - 1, tr_("format_keep"));
  _update_name_example();
  grp_files->setTitle(plain(tr_("sec_files")));
  btn_files_add->setText(plain(tr_("files_add")));
  btn_folder_add->setText(plain(tr_("folder_add")));
  btn_files_remove->setText(plain(tr_("files_remove")));
  btn_files_clear->setText(plain(tr_("files_clear")));
  for (QPushButton* b : {btn_files_add, btn_folder_add, btn_files_remove, btn_files_clear}) {
    b->setMinimumWidth(b->fontMetrics().horizontalAdvance(b->text()) + 20);
    b->setMaximumWidth(b->minimumWidth());
  }
  btn_files_remove->setText(plain(tr_("files_remove")));
  btn_files_clear->setText(plain(tr_("files_clear")));
  chk_subfolders->setText(plain(tr_("include_subfolders")));
  preview->set_hint(tr_("preview_none"));
  preview->setAccessibleName(tr_("name_preview"));
  _describe_preview();
  file_list->setAccessibleName(tr_("name_file_list"));
  slider_frame->setAccessibleName(tr_("name_frame"));
  splitter->widget(0)->setAccessibleName(tr_("name_settings"));
  _retranslate_preview();
  lbl_outdir->setText(tr_("out_dir"));
  btn_outdir->setText(plain(tr_("browse")));
  run_panel_->retranslate();
  _on_progress(run_panel_->done(), run_panel_->total());
  watch->retranslate();
  if (renderer->busy()) preview->set_status(tr_("preview_rendering"));
  menu_file->setTitle(with_mnemonic(tr_("menu_file"), 'F'));
  act_backup->setText(plain(tr_("backup_presets")));
  act_restore->setText(plain(tr_("restore_presets")));
  act_exit->setText(plain(tr_("exit_app")));
  menu_help->setTitle(with_mnemonic(tr_("menu_help"), 'H'));
  menu_batch->setTitle(with_mnemonic(tr_("menu_batch"), 'B'));
  act_files_add->setText(plain(tr_("files_add")));
  act_folder_add->setText(plain(tr_("folder_add")));
  act_preview->setText(plain(tr_("preview_update")));
  act_run->setText(plain(tr_("run")));
  btn_support->setText(plain(QString::fromUtf8("♥ ") + tr_("support_dev")));
  act_about->setText(plain(tr_("about")));
  lbl_lang->setText(tr_("language"));
  _update_file_count();
  _hold_label_column();
  _install_qt_translations();
}

// The labels of the settings' forms take the width of the longest of them in
// either language, so that switching languages leaves the fields in place
// (and the three groups' fields line up). The labels inside a row, the preset
// label and the format box keep their widest width in either language too.
void MainWindow::_hold_label_column() {
  const std::pair<QLabel*, const char*> labels[] = {
      {lbl_wm_kind, "wm_kind"},       {lbl_wm_text, "wm_text"},        {lbl_wm_font, "wm_font"},
      {lbl_wm_colour, "wm_text_color"}, {lbl_anchor, "wm_position"},   {lbl_margin_x, "wm_margin_x"},
      {lbl_margin_y, "wm_margin_y"},  {lbl_wm_size, "wm_size"},        {lbl_wm_basis, "wm_basis"},
      {lbl_angle, "wm_angle"},
      {lbl_wm_tile_gap, "wm_tile_gap"}, {binder_->label(config::Field::resize_mode), "resize_mode"},
      {binder_->label(config::Field::resize_px), "resize_px"},
      {lbl_format, "out_format"},     {lbl_suffix, "suffix"},
      {lbl_meta, "meta_mode"},        {lbl_meta_author, "meta_author"},
      {lbl_name_template, "name_template"},
  };
  int widest = 0;
  for (const auto& [label, key] : labels) widest = std::max(widest, widest_text(label->fontMetrics(), key));
  for (const auto& [label, key] : labels) {
    hold_size_for(label, both_languages(key));  // the height Japanese glyphs take
    label->setMinimumWidth(widest + 2);
  }
  const std::pair<QCheckBox*, const char*> check_boxes[] = {
      {chk_wm_tile, "wm_tile"}};
  for (const auto& [box, key] : check_boxes) hold_size_for(box, both_languages(key, plain));
  const std::pair<QLabel*, const char*> inline_labels[] = {
      {lbl_meta_copyright, "meta_copyright"}, {lbl_suffix_unused, "suffix_unused"},
  };
  for (const auto& [label, key] : inline_labels) hold_size_for(label, both_languages(key));
  // The format box and the basis boxes: their widest item in either language.
  int widest_format = widest_text(combo_format->fontMetrics(), "format_keep");
  for (int i = 0; i < combo_format->count(); ++i) {
    widest_format = std::max(widest_format, combo_format->fontMetrics().horizontalAdvance(combo_format->itemText(i)));
  }
  hold_combo_width(combo_format, widest_format);
  for (QComboBox* c : {combo_margin_x_basis, combo_margin_y_basis, combo_out_basis}) {
    hold_combo_width(c, std::max(widest_text(c->fontMetrics(), "basis_width"),
                                 widest_text(c->fontMetrics(), "basis_height")));
  }
}

QStringList MainWindow::both_languages(std::string_view key, QString (*shown)(const QString&)) {
  QStringList texts;
  for (const char* lang : {"ja", "en"}) {
    const QString text = QString::fromStdString(i18n::Translator(lang).tr(key));
    texts << (shown ? shown(text) : text);
  }
  return texts;
}

int MainWindow::widest_text(const QFontMetrics& metrics, std::string_view key) {
  int widest = 0;
  for (const char* lang : {"ja", "en"}) {
    widest = std::max(widest, metrics.horizontalAdvance(QString::fromStdString(i18n::Translator(lang).tr(key))));
  }
  return widest;
}

void MainWindow::_describe_preview() {
  preview->setAccessibleDescription(tr_("desc_preview", {{"anchor", combo_anchor->currentText().toStdString()}}));
}

void MainWindow::_on_lang_changed() {
  const std::string lang = combo_lang->currentData().toString().toStdString();
  // At first start the one preset takes its name in the language chosen.
  const std::string old_default = t.tr("preset_default_name", {{"n", 1}});
  cfg.language = lang;
  t.set_language(lang);
  if (first_start_ && cfg.presets.size() == 1 && cfg.presets.front().name() == old_default) {
    const std::string name = t.tr("preset_default_name", {{"n", 1}});
    cfg.presets.front().set(config::Field::name, name);
    presets_bar_->rename(0, QString::fromStdString(name));
  }
  _save();
  retranslate();
}

void MainWindow::_open_support() { QDesktopServices::openUrl(QUrl(qs(SUPPORT_URL))); }

void MainWindow::_restore_geometry() {
  bool restored = false;
  if (!cfg.window_geometry.empty()) {
    auto decoded = QByteArray::fromBase64Encoding(QByteArray::fromStdString(cfg.window_geometry),
                                                  QByteArray::AbortOnBase64DecodingErrors);
    restored = decoded && restoreGeometry(*decoded);
  }
  if (!restored) resize(1060, 700);
  _pending_splitter_state = QString::fromStdString(cfg.splitter_state);
}

void MainWindow::showEvent(QShowEvent* event) {
  QMainWindow::showEvent(event);
  if (!shown_once_) {
    // Now that the splitter has its real width, the panes start in the
    // proportion 430 to 570; a stored state replaces that below.
    shown_once_ = true;
    const int total = splitter->width() - splitter->handleWidth();
    if (total > 0) splitter->setSizes({total * 430 / 1000, total - total * 430 / 1000});
  }
  if (_pending_splitter_state.isEmpty()) return;
  const QString text = _pending_splitter_state;
  _pending_splitter_state.clear();
  auto decoded = QByteArray::fromBase64Encoding(text.toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
  if (decoded) splitter->restoreState(*decoded);
}

void MainWindow::closeEvent(QCloseEvent* event) {
  if (!watch->ask_to_close()) {
    event->ignore();
    return;
  }
  // Closing during a batch asks first; Yes cancels it: no new file starts,
  // the files under way finish, and nothing is reported once the window has gone.
  // A batch that ends while this is asked takes the question away (see _on_finished).
  if (batch->running()) {
    _asking_quit = true;
    const bool stop = prompter().question(this, tr_("quit_batch_title"), tr_("quit_batch_msg"));
    _asking_quit = false;
    if (!stop) {
      event->ignore();
      return;
    }
  }
  _closing = true;
  batch->close();
  cfg.window_geometry = saveGeometry().toBase64().toStdString();
  cfg.splitter_state = splitter->saveState().toBase64().toStdString();
  _save();  // a failure is shown, and the window closes all the same
  QMainWindow::closeEvent(event);
}

}  // namespace trellin::ui
