// The window frame: construction, widget tree, texts, language, geometry, close.
#include "app/ui/main_window.h"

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
  auto* settings = new QWidget(scroll);
  auto* sv = new QVBoxLayout(settings);

  auto* preset_row = new QHBoxLayout();
  lbl_preset = new QLabel(settings);
  combo_preset = new QComboBox(settings);
  combo_preset->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
  combo_preset->setMinimumContentsLength(6);
  btn_preset_new = new QPushButton(settings);
  btn_preset_rename = new QPushButton(settings);
  btn_preset_delete = new QPushButton(settings);
  preset_row->addWidget(lbl_preset);
  preset_row->addWidget(combo_preset, 1);
  preset_row->addWidget(btn_preset_new);
  preset_row->addWidget(btn_preset_rename);
  preset_row->addWidget(btn_preset_delete);
  sv->addLayout(preset_row);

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
  lbl_anchor = new QLabel(grp_wm);
  combo_anchor = new QComboBox(grp_wm);
  add_items(combo_anchor, config::anchor_keys());
  wf->addRow(lbl_anchor, combo_anchor);
  // A spin box over the range of its field.
  auto double_spin = [&](config::Field field, int decimals = 1) {
    auto* s = new QDoubleSpinBox(grp_wm);
    s->setDecimals(decimals);
    s->setRange(config::spec_of(field).min, config::spec_of(field).max);
    return s;
  };
  auto basis_combo = [&] {
    auto* c = new QComboBox(grp_wm);
    add_items(c, bases());
    return c;
  };
  lbl_margin_x = new QLabel(grp_wm);
  // Margins in hundredths, and wide: a watermark placed by hand in the
  // preview may need a negative one or one of many times its size.
  spin_margin_x = double_spin(config::Field::wm_margin_x, 2);
  combo_margin_x_basis = basis_combo();
  // "[12.5] % of watermark's [Width]": the box says which side the percent is of.
  lbl_margin_x_of = new QLabel(grp_wm);
  auto* mx = new QHBoxLayout();
  mx->addWidget(spin_margin_x, 1);
  mx->addWidget(lbl_margin_x_of);
  mx->addWidget(combo_margin_x_basis);
  wf->addRow(lbl_margin_x, mx);
  lbl_margin_y = new QLabel(grp_wm);
  spin_margin_y = double_spin(config::Field::wm_margin_y, 2);
  combo_margin_y_basis = basis_combo();
  lbl_margin_y_of = new QLabel(grp_wm);
  auto* my = new QHBoxLayout();
  my->addWidget(spin_margin_y, 1);
  my->addWidget(lbl_margin_y_of);
  my->addWidget(combo_margin_y_basis);
  wf->addRow(lbl_margin_y, my);
  // The wide ranges would make the spin boxes as wide as their longest
  // number; the basis boxes keep the width of their texts.
  for (QDoubleSpinBox* spin : {spin_margin_x, spin_margin_y}) {
    spin->setMinimumWidth(spin->fontMetrics().horizontalAdvance("-0000.00") + 20);
  }
  for (QComboBox* c : {combo_margin_x_basis, combo_margin_y_basis}) {
    c->setSizePolicy(QSizePolicy::Fixed, c->sizePolicy().verticalPolicy());
  }
  // "Size [20] % of output's [Width]", then the watermark's side it sets.
  lbl_wm_size = new QLabel(grp_wm);
  spin_wm_size = double_spin(config::Field::wm_size_pct);
  lbl_out_basis = new QLabel(grp_wm);
  combo_out_basis = basis_combo();
  auto* size_row = new QHBoxLayout();
  size_row->addWidget(spin_wm_size, 1);
  size_row->addWidget(lbl_out_basis);
  size_row->addWidget(combo_out_basis);
  wf->addRow(lbl_wm_size, size_row);
  lbl_wm_basis = new QLabel(grp_wm);
  combo_wm_basis = basis_combo();
  wf->addRow(lbl_wm_basis, combo_wm_basis);
  // Angle and opacity share a row.
  lbl_angle = new QLabel(grp_wm);
  spin_angle = double_spin(config::Field::wm_angle);
  lbl_wm_opacity = new QLabel(grp_wm);
  spin_wm_opacity = new QSpinBox(grp_wm);
  set_range(spin_wm_opacity, config::Field::wm_opacity);
  auto* look_row = new QHBoxLayout();
  look_row->addWidget(spin_angle, 1);
  look_row->addWidget(lbl_wm_opacity);
  look_row->addWidget(spin_wm_opacity, 1);
  wf->addRow(lbl_angle, look_row);
  _build_wm_tile_rows(wf);
  sv->addWidget(grp_wm);

  // Output before Resize: format and suffix show without scrolling.
  grp_out = new QGroupBox(settings);
  auto* of = new QFormLayout(grp_out);
  // Its rows a little closer than the other groups': the whole group shows
  // at the window's first size.
  of->setVerticalSpacing(std::max(2, of->verticalSpacing() - 2));
  lbl_format = new QLabel(grp_out);
  combo_format = new QComboBox(grp_out);
  for (const processing::OutputFormat& f : processing::output_formats()) {
    combo_format->addItem(QString::fromUtf8(f.label.data(), static_cast<int>(f.label.size())),
                          QString::fromUtf8(f.key.data(), static_cast<int>(f.key.size())));
  }
  combo_format->addItem(QString(), qs(processing::KEEP_FORMAT));  // "Same as source"
  lbl_quality = new QLabel(grp_out);
  slider_quality = new QSlider(Qt::Horizontal, grp_out);
  set_range(slider_quality, config::Field::quality);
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
  of->addRow(lbl_format, q);
  lbl_name_template = new QLabel(grp_out);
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
  of->addRow(lbl_name_template, nt);
  lbl_suffix = new QLabel(grp_out);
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
  of->addRow(lbl_suffix, sx);
  output_form = of;
  _build_metadata_rows(of);
  sv->addWidget(grp_out);
  grp_resize = new QGroupBox(settings);
  auto* rf = new QFormLayout(grp_resize);
  chk_resize_enabled = new QCheckBox(grp_resize);
  rf->addRow(QString(), chk_resize_enabled);
  lbl_resize_mode = new QLabel(grp_resize);
  combo_resize_mode = new QComboBox(grp_resize);
  add_items(combo_resize_mode, resize_modes());
  rf->addRow(lbl_resize_mode, combo_resize_mode);
  lbl_resize_px = new QLabel(grp_resize);
  spin_resize_px = new QSpinBox(grp_resize);
  set_range(spin_resize_px, config::Field::resize_px);
  rf->addRow(lbl_resize_px, spin_resize_px);
  chk_shrink_only = new QCheckBox(grp_resize);
  rf->addRow(QString(), chk_shrink_only);
  sv->addWidget(grp_resize);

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
    if (c != combo_preset) c->setSizeAdjustPolicy(QComboBox::AdjustToContents);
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
  btn_outdir = new QPushButton(work);
  outrow->addWidget(lbl_outdir);
  outrow->addWidget(edit_outdir, 1);
  outrow->addWidget(btn_outdir);
  kv->addLayout(outrow);
  // Cancel takes Run's place while a batch runs, with the progress bar
  // beside it in the same row: the panes above keep their height.
  auto* runrow = new QHBoxLayout();
  btn_run = new QPushButton(work);
  btn_run->setMinimumHeight(40);
  runrow->addWidget(btn_run, 1);
  btn_cancel = new QPushButton(work);
  btn_cancel->setMinimumHeight(40);
  btn_cancel->hide();
  runrow->addWidget(btn_cancel);
  progress = new QProgressBar(work);
  progress->setTextVisible(true);
  progress->hide();
  runrow->addWidget(progress, 1);
  kv->addLayout(runrow);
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
  combo_lang->addItem(QString::fromUtf8("日本語"), "ja");
  combo_lang->addItem("English", "en");
  combo_lang->setCurrentIndex(cfg.language == "ja" ? 0 : 1);
  lr->addWidget(lbl_lang);
  lr->addWidget(combo_lang);
  menuBar()->setCornerWidget(_lang_row, Qt::TopRightCorner);

  // Connections, in this order.
  connect(combo_preset, &QComboBox::currentIndexChanged, this, &MainWindow::_on_preset_selected);
  connect(btn_preset_new, &QPushButton::clicked, this, &MainWindow::_on_preset_new);
  connect(btn_preset_rename, &QPushButton::clicked, this, &MainWindow::_on_preset_rename);
  connect(btn_preset_delete, &QPushButton::clicked, this, &MainWindow::_on_preset_delete);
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
  connect(btn_run, &QPushButton::clicked, this, &MainWindow::_on_run);
  connect(btn_cancel, &QPushButton::clicked, this, &MainWindow::_on_cancel);
  connect(btn_support, &QPushButton::clicked, this, &MainWindow::_open_support);
  connect(act_backup, &QAction::triggered, this, &MainWindow::_on_backup_presets);
  connect(act_restore, &QAction::triggered, this, &MainWindow::_on_restore_presets);
  connect(act_exit, &QAction::triggered, this, &QWidget::close);
  connect(act_about, &QAction::triggered, this, &MainWindow::_on_about);
  connect(combo_lang, &QComboBox::currentIndexChanged, this, &MainWindow::_on_lang_changed);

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
  setTabOrder(combo_lang, combo_preset);
  setTabOrder(chk_subfolders, file_list);

  // The 16 settings signals, after every combo box has its items.
  auto save = [this] { _save_current_settings(); };
  for (QComboBox* c : {combo_anchor, combo_wm_basis, combo_out_basis, combo_margin_x_basis, combo_margin_y_basis,
                       combo_resize_mode, combo_format}) {
    connect(c, &QComboBox::currentIndexChanged, this, save);
  }
  for (QDoubleSpinBox* s : {spin_margin_x, spin_margin_y, spin_wm_size, spin_angle}) {
    connect(s, &QDoubleSpinBox::valueChanged, this, save);
  }
  connect(spin_wm_opacity, &QSpinBox::valueChanged, this, save);
  connect(spin_resize_px, &QSpinBox::valueChanged, this, save);
  connect(chk_shrink_only, &QCheckBox::toggled, this, save);
  connect(chk_resize_enabled, &QCheckBox::toggled, this, save);
  connect(slider_quality, &QSlider::valueChanged, this, save);
  connect(edit_suffix, &QLineEdit::editingFinished, this, &MainWindow::_on_suffix_edited);
  connect(edit_name_template, &QLineEdit::editingFinished, this, &MainWindow::_on_name_template_edited);
  connect(edit_name_template, &QLineEdit::textEdited, this, &MainWindow::_update_name_example);
  connect(edit_suffix, &QLineEdit::textEdited, this, &MainWindow::_update_name_example);
  connect(file_list, &QListWidget::itemSelectionChanged, this, &MainWindow::_update_name_example);
  connect(file_list->model(), &QAbstractItemModel::rowsInserted, this, &MainWindow::_update_name_example);
  connect(file_list->model(), &QAbstractItemModel::rowsRemoved, this, &MainWindow::_update_name_example);
  connect(file_list->model(), &QAbstractItemModel::modelReset, this, &MainWindow::_update_name_example);
  connect(combo_format, &QComboBox::currentIndexChanged, this, &MainWindow::_update_quality_enabled);
  connect(chk_resize_enabled, &QCheckBox::toggled, this, &MainWindow::_update_resize_enabled);
}

void MainWindow::retranslate() {
  setWindowTitle(qs(APP_NAME));
  lbl_preset->setText(tr_("preset"));
  btn_preset_new->setText(plain(tr_("preset_new")));
  btn_preset_rename->setText(plain(tr_("preset_rename")));
  btn_preset_delete->setText(plain(tr_("preset_delete")));
  // The style's minimum button width would squeeze the preset list and the
  // work pane: these buttons take just the width of their text.
  // (the widest of either language's, so that the list keeps its width).
  const std::pair<QPushButton*, const char*> preset_buttons[] = {
      {btn_preset_new, "preset_new"}, {btn_preset_rename, "preset_rename"}, {btn_preset_delete, "preset_delete"}};
  for (const auto& [b, key] : preset_buttons) {
    hold_size_for(b, both_languages(key, plain));
    b->setMinimumWidth(widest_text(b->fontMetrics(), key) + 24);
    b->setMaximumWidth(b->minimumWidth());
  }
  grp_wm->setTitle(plain(tr_("sec_watermark")));
  wm_drop->set_hint(tr_("wm_drop_hint"));
  btn_wm_select->setText(plain(tr_("wm_select")));
  btn_wm_clear->setText(plain(tr_("wm_clear")));
  lbl_anchor->setText(tr_("wm_position"));
  for (int i = 0; i < static_cast<int>(config::anchor_keys().size()); ++i) {
    combo_anchor->setItemText(i, tr_("anchor_" + config::anchor_keys()[i]));
  }
  lbl_margin_x->setText(tr_("wm_margin_x"));
  lbl_margin_y->setText(tr_("wm_margin_y"));
  lbl_margin_x_of->setText(tr_("wm_margin_of"));
  lbl_margin_y_of->setText(tr_("wm_margin_of"));
  lbl_wm_size->setText(tr_("wm_size"));
  lbl_wm_basis->setText(tr_("wm_basis"));
  lbl_out_basis->setText(tr_("out_basis"));
  for (QComboBox* c : {combo_wm_basis, combo_out_basis, combo_margin_x_basis, combo_margin_y_basis}) {
    c->setItemText(0, tr_("basis_width"));
    c->setItemText(1, tr_("basis_height"));
  }
  lbl_angle->setText(tr_("wm_angle"));
  lbl_wm_opacity->setText(tr_("wm_opacity"));
  _retranslate_wm_style();
  grp_resize->setTitle(plain(tr_("sec_resize")));
  chk_resize_enabled->setText(plain(tr_("resize_enabled")));
  lbl_resize_mode->setText(tr_("resize_mode"));
  for (int i = 0; i < static_cast<int>(resize_modes().size()); ++i) {
    combo_resize_mode->setItemText(i, tr_("mode_" + resize_modes()[i]));
  }
  lbl_resize_px->setText(tr_("resize_px"));
  chk_shrink_only->setText(plain(tr_("shrink_only")));
  grp_out->setTitle(plain(tr_("sec_output")));
  lbl_format->setText(tr_("out_format"));
  lbl_quality->setText(tr_("quality"));
  lbl_suffix->setText(tr_("suffix"));
  lbl_suffix_unused->setText(tr_("suffix_unused"));
  lbl_suffix_unused->setToolTip(tr_("suffix_unused_tip"));
  _retranslate_metadata();
  lbl_name_template->setText(tr_("name_template"));
  QStringList vars;
  for (QAction* a : menu_name_vars->actions()) {
    const QString token = a->data().toString();
    const std::string key = a->property("description").toString().toStdString();
    a->setText(token + "\t" + tr_(key));
    vars << token + "  " + tr_(key);
  }
  edit_name_template->setToolTip(vars.join("\n"));
  btn_name_vars->setToolTip(vars.join("\n"));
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
  _retranslate_preview();
  lbl_outdir->setText(tr_("out_dir"));
  btn_outdir->setText(plain(tr_("browse")));
  btn_run->setText(plain(tr_("run")));
  btn_cancel->setText(plain(tr_("cancel")));
  _on_progress(progress->value(), progress->maximum());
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
      {lbl_wm_tile_gap, "wm_tile_gap"}, {lbl_resize_mode, "resize_mode"}, {lbl_resize_px, "resize_px"},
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
      {chk_wm_tile, "wm_tile"}, {chk_resize_enabled, "resize_enabled"}, {chk_shrink_only, "shrink_only"}};
  for (const auto& [box, key] : check_boxes) hold_size_for(box, both_languages(key, plain));
  const std::pair<QLabel*, const char*> inline_labels[] = {
      {lbl_preset, "preset"},           {lbl_margin_x_of, "wm_margin_of"},   {lbl_margin_y_of, "wm_margin_of"},
      {lbl_out_basis, "out_basis"},     {lbl_wm_opacity, "wm_opacity"},      {lbl_quality, "quality"},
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

void MainWindow::_on_lang_changed() {
  const std::string lang = combo_lang->currentData().toString().toStdString();
  // At first start the one preset takes its name in the language chosen.
  const std::string old_default = t.tr("preset_default_name", {{"n", 1}});
  cfg.language = lang;
  t.set_language(lang);
  if (first_start_ && cfg.presets.size() == 1 && cfg.presets.front().name() == old_default) {
    const std::string name = t.tr("preset_default_name", {{"n", 1}});
    cfg.presets.front().set(config::Field::name, name);
    combo_preset->setItemText(0, QString::fromStdString(name));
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
