#include "app/ui/panels/watermark_panel.h"

#include <QCheckBox>
#include <QColor>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QFileInfo>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QImage>
#include <QLabel>
#include <QPixmap>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTextCursor>
#include <QTimer>
#include <QFontMetrics>
#include <QToolButton>
#include <QMenu>
#include <QVBoxLayout>

#include <algorithm>

#include "app/config/marks.h"
#include "app/processing/processing.h"
#include "app/processing/variables.h"
#include "app/ui/dialogs.h"
#include "app/ui/field_binder.h"
#include "app/ui/widgets.h"

namespace trellin::ui {

namespace {

using config::Field;

// The mark of a font list item whose family is not installed.
const QString MISSING_FONT = QStringLiteral("missing");

}  // namespace

WatermarkPanel::WatermarkPanel(const PanelContext& context, QWidget* parent) : QGroupBox(parent), ctx_(context) {
  form_ = new QFormLayout(this);
  // A little closer than the style's rows, as the Output group's: the image
  // area is as tall as the text rows, and Output still shows whole.
  form_->setVerticalSpacing(std::max(2, form_->verticalSpacing() - 2));
  // The marks first, then the chosen mark's kind, the image area or the text
  // rows (whichever the kind takes), placement and look, tiling last.
  build_marks_row(form_);
  build_kind_rows(form_);
  drop_ = new WatermarkDrop(QString(), this);
  drop_->setObjectName("wm_image");
  drop_->setMinimumHeight(90);
  form_->addRow(drop_);
  image_buttons_ = new QWidget(this);
  auto* buttons = new QHBoxLayout(image_buttons_);
  buttons->setContentsMargins(0, 0, 0, 0);
  select_ = new QPushButton(this);
  select_->setObjectName("wm_select");
  clear_ = new QPushButton(this);
  clear_->setObjectName("wm_clear");
  buttons->addWidget(select_);
  buttons->addWidget(clear_);
  form_->addRow(image_buttons_);
  build_place_rows(form_);
  build_tile_rows(form_);
  connect(drop_, &WatermarkDrop::fileDropped, this, &WatermarkPanel::set_image);
  connect(select_, &QPushButton::clicked, this, &WatermarkPanel::choose_image);
  connect(clear_, &QPushButton::clicked, this, &WatermarkPanel::clear_image);
}

void WatermarkPanel::build_marks_row(QFormLayout* form) {
  marks_ = new QComboBox(this);
  marks_->setObjectName("marks");
  // The list takes the room the row leaves, whatever the marks' names.
  marks_->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
  marks_->setMinimumContentsLength(8);
  mark_shown_ = new QCheckBox(this);
  remove_mark_ = new QPushButton(QString::fromUtf8("−"), this);
  remove_mark_->setObjectName("marks_remove");
  mark_up_ = new QPushButton(QString::fromUtf8("▲"), this);
  mark_up_->setObjectName("marks_up");
  mark_down_ = new QPushButton(QString::fromUtf8("▼"), this);
  mark_down_->setObjectName("marks_down");
  // One row: the list, Shown, then the commands as small buttons (Add
  // image and Add text as one "+" with a menu).
  auto* row = new QHBoxLayout();
  row->setSpacing(2);
  row->addWidget(marks_, 1);
  row->addWidget(mark_shown_);
  add_mark_ = new QToolButton(this);
  add_mark_->setObjectName("marks_add");
  add_mark_->setText("+");
  add_mark_->setPopupMode(QToolButton::InstantPopup);
  auto* add_menu = new QMenu(add_mark_);
  add_menu->addAction(QString(), this, [this] { add_mark(false); })->setObjectName("marks_add_image");
  add_menu->addAction(QString(), this, [this] { add_mark(true); })->setObjectName("marks_add_text");
  add_mark_->setMenu(add_menu);
  row->addWidget(add_mark_);
  for (QPushButton* b : {remove_mark_, mark_up_, mark_down_}) {
    b->setFixedWidth(b->fontMetrics().horizontalAdvance(QString::fromUtf8("▲")) + 14);
    row->addWidget(b);
  }
  add_mark_->setFixedWidth(remove_mark_->width());
  auto* rows = row;
  QLabel* label = new QLabel(this);
  label->setBuddy(marks_);
  label->setObjectName("marks_label");
  form->addRow(label, rows);
  ctx_.binder.describe(mark_shown_, Field::wm_visible);
  connect(marks_, &QComboBox::currentIndexChanged, this, [this](int index) {
    if (!loading_ && index >= 0) select_mark(index);
  });
  connect(mark_shown_, &QCheckBox::toggled, this, [this](bool on) {
    if (loading_) return;
    edit_mark([on](config::Preset& m) { m.set(Field::wm_visible, on); });
    show_marks();
  });
  connect(remove_mark_, &QPushButton::clicked, this, &WatermarkPanel::remove_mark);
  connect(mark_up_, &QPushButton::clicked, this, [this] { move_mark(-1); });
  connect(mark_down_, &QPushButton::clicked, this, [this] { move_mark(1); });
}

config::Preset WatermarkPanel::mark() const { return config::mark_at(ctx_.preset(), selected_); }

void WatermarkPanel::edit_mark(const std::function<void(config::Preset&)>& change) {
  config::Preset m = mark();
  change(m);
  config::set_mark(ctx_.preset(), selected_, m);
}

void WatermarkPanel::store_bound(config::Preset& p) const {
  ctx_.binder.store(p, [](const config::FieldSpec& spec) { return !config::is_mark_field(spec); });
  config::Preset m = config::mark_at(p, selected_);
  const std::string anchor_before = m.text_or(Field::wm_anchor, "");
  ctx_.binder.store(m, config::is_mark_field);
  // An anchor chosen in the list centres exactly; margins shift a centred
  // watermark only where one was placed by hand.
  if (m.flag_or(Field::wm_centre_margins, false) && m.text_or(Field::wm_anchor, "") != anchor_before) {
    m.set(Field::wm_centre_margins, false);
  }
  config::set_mark(p, selected_, m);
}

// The list of marks: "1. Image: logo.png", "2. Text: © {author}"; the
// chosen one current; Add off at the most marks, Remove with one mark left,
// Up and Down at the ends.
void WatermarkPanel::show_marks() {
  const config::Preset& p = ctx_.preset();
  const int count = config::mark_count(p);
  const bool was_loading = loading_;
  loading_ = true;
  marks_->clear();
  for (int i = 0; i < count; ++i) {
    const config::Preset m = config::mark_at(p, i);
    const config::WatermarkStyle style = m.wm_style();
    std::string name = style.text ? style.content : m.wm_file();
    if (const auto line = name.find('\n'); line != std::string::npos) name = name.substr(0, line) + "\u2026";
    if (name.empty()) name = ctx_.t.tr("mark_item_none");
    QString item = ctx_.tr(style.text ? "mark_item_text" : "mark_item_image", {{"n", i + 1}, {"name", name}});
    if (!m.usable_flag(Field::wm_visible)) item = ctx_.tr("mark_item_hidden", {{"item", item.toStdString()}});
    marks_->addItem(item);
  }
  marks_->setCurrentIndex(selected_);
  mark_shown_->setChecked(mark().usable_flag(Field::wm_visible));
  loading_ = was_loading;
  add_mark_->setEnabled(count < config::MAX_MARKS);
  remove_mark_->setEnabled(count > 1);
  mark_up_->setEnabled(selected_ > 0);
  mark_down_->setEnabled(selected_ + 1 < count);
}

void WatermarkPanel::select_mark(int index) {
  index = std::clamp(index, 0, config::mark_count(ctx_.preset()) - 1);
  if (index != selected_) {
    selected_ = index;
    load();
  }
  Q_EMIT mark_selected(selected_);
}

void WatermarkPanel::add_mark(bool text) {
  config::Preset& p = ctx_.preset();
  const int index = config::mark_count(p);
  if (index >= config::MAX_MARKS) return;
  QString image;
  if (!text) {
    image = ctx_.prompter.open_file(this, ctx_.tr("select_wm"),
                                    ctx_.tr("image_files") + " (" + QString::fromStdString(processing::input_patterns()) +
                                        ");;" + ctx_.tr("all_files") + " (*)",
                                    ctx_.last_folder("watermark"));
    if (image.isEmpty()) return;
    ctx_.remember_folder("watermark", QFileInfo(image).absolutePath());
  }
  config::set_mark(p, index, config::new_mark(text));
  selected_ = index;
  if (!text) {
    set_image(image);
    // An image that cannot be taken leaves no empty mark behind.
    if (mark().wm_file().empty()) {
      config::erase_mark(p, index);
      selected_ = index - 1;
    }
  }
  ctx_.save();
  load();
  Q_EMIT mark_selected(selected_);
  Q_EMIT changed();
  if (text) text_->setFocus(Qt::OtherFocusReason);
}

void WatermarkPanel::remove_mark() {
  config::Preset& p = ctx_.preset();
  if (config::mark_count(p) <= 1) return;
  if (!ctx_.prompter.question(this, ctx_.tr("confirm"),
                              ctx_.tr("mark_remove_msg", {{"name", marks_->currentText().toStdString()}}))) {
    return;
  }
  ctx_.cfg.remove_mark(p.id(), selected_);
  selected_ = std::min(selected_, config::mark_count(p) - 1);
  ctx_.save();
  load();
  Q_EMIT mark_selected(selected_);
  Q_EMIT changed();
}

void WatermarkPanel::move_mark(int by) {
  config::Preset& p = ctx_.preset();
  const int to = selected_ + by;
  if (to < 0 || to >= config::mark_count(p)) return;
  config::swap_marks(p, selected_, to);
  selected_ = to;
  ctx_.save();
  load();
  Q_EMIT mark_selected(selected_);
  Q_EMIT changed();
}

void WatermarkPanel::build_kind_rows(QFormLayout* form) {
  kind_ = new QComboBox(this);
  kind_->addItem(QString(), "image");
  kind_->addItem(QString(), "text");
  ctx_.binder.add_row(form, Field::wm_kind, kind_);
  text_ = new QPlainTextEdit(this);
  text_->setTabChangesFocus(true);
  text_->setFixedHeight(text_->fontMetrics().lineSpacing() * 3 + 12);
  ctx_.binder.add_row(form, Field::wm_text, text_);
  text_note_ = new NoteLabel(this);
  text_note_->setObjectName("wm_text_note");
  form->addRow(QString(), text_note_);
  // The variables a text may use, quietly under the box (selectable, to copy).
  text_variables_ = new ElidedLabel(this);
  text_variables_->setObjectName("wm_text_variables");
  text_variables_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  text_variables_->setForegroundRole(QPalette::PlaceholderText);
  form->addRow(QString(), text_variables_);
  // A stored family that is not installed gets an item of its own, marked so.
  font_ = font_list(this);
  ctx_.binder.add_row(form, Field::wm_font, font_);
  font_note_ = new NoteLabel(this);
  font_note_->setObjectName("wm_font_note");
  form->addRow(QString(), font_note_);
  colour_ = new QPushButton(this);
  ctx_.binder.add_row(form, Field::wm_text_color, colour_);

  // Typing changes the record at once; the settings file is written when
  // the typing pauses.
  text_save_timer_ = new QTimer(this);
  text_save_timer_->setSingleShot(true);
  text_save_timer_->setInterval(400);
  connect(text_save_timer_, &QTimer::timeout, this, [this] {
    ctx_.save();
    show_marks();  // the list names a text mark by its text
    refresh_mark();
  });
  connect(kind_, &QComboBox::currentIndexChanged, this, &WatermarkPanel::store_style);
  connect(font_, &QComboBox::currentIndexChanged, this, &WatermarkPanel::store_style);
  connect(text_, &QPlainTextEdit::textChanged, this, &WatermarkPanel::on_text_edited);
  connect(colour_, &QPushButton::clicked, this, &WatermarkPanel::choose_colour);
}

void WatermarkPanel::build_place_rows(QFormLayout* form) {
  FieldBinder& binder = ctx_.binder;
  binder.add_row(form, Field::wm_anchor, binder.choice(Field::wm_anchor, this));
  // "Margin H [12.5] % of watermark [width]": the box says which side the
  // percent is of. Margins in hundredths, and wide: a watermark placed by
  // hand in the preview may need a negative one or one of many times its size.
  int i = 0;
  for (auto [margin, basis] : {std::pair{Field::wm_margin_x, Field::wm_margin_x_basis},
                               std::pair{Field::wm_margin_y, Field::wm_margin_y_basis}}) {
    const FieldBinder::PercentOfRow row = binder.add_percent_of_row(form, margin, basis, 2);
    // The wide ranges would make the spin boxes as wide as their longest
    // number; the basis boxes keep the width of their texts.
    row.value->setMinimumWidth(row.value->fontMetrics().horizontalAdvance("-0000.00") + 20);
    row.basis->setSizePolicy(QSizePolicy::Fixed, row.basis->sizePolicy().verticalPolicy());
    margin_bases_[i++] = row.basis;
  }
  // "Size [20] % of output [width]", then the watermark's side it sets.
  out_basis_ = binder.add_percent_of_row(form, Field::wm_size_pct, Field::out_basis, 1).basis;
  binder.add_row(form, Field::wm_basis);
  // Angle and opacity share a row.
  QDoubleSpinBox* angle = binder.number(Field::wm_angle, this);
  QSpinBox* opacity = binder.whole(Field::wm_opacity, this);
  QLabel* opacity_label = binder.inline_label(Field::wm_opacity, opacity, this);
  auto* look = new QHBoxLayout();
  look->addWidget(angle, 1);
  look->addWidget(opacity_label);
  look->addWidget(opacity, 1);
  binder.add_row(form, Field::wm_angle, angle, look);
}

void WatermarkPanel::build_tile_rows(QFormLayout* form) {
  tile_ = new QCheckBox(this);
  form->addRow(QString(), tile_);
  ctx_.binder.describe(tile_, Field::wm_tile);
  tile_gap_ = new QDoubleSpinBox(this);
  tile_gap_->setDecimals(1);
  tile_gap_->setRange(config::spec_of(Field::wm_tile_gap).min, config::spec_of(Field::wm_tile_gap).max);
  tile_gap_->setSuffix(" %");
  ctx_.binder.add_row(form, Field::wm_tile_gap, tile_gap_);
  connect(tile_, &QCheckBox::toggled, this, &WatermarkPanel::store_style);
  connect(tile_gap_, &QDoubleSpinBox::valueChanged, this, &WatermarkPanel::store_style);
}

void WatermarkPanel::retranslate() {
  setTitle(plain(ctx_.tr("sec_watermark")));
  findChild<QLabel*>("marks_label")->setText(ctx_.tr("marks"));
  hold_size_for(findChild<QLabel*>("marks_label"), texts_in_both_languages("marks"));
  marks_->setToolTip(ctx_.tr("tip_marks"));
  marks_->setAccessibleName(ctx_.tr("marks"));
  for (QAction* a : add_mark_->menu()->actions()) a->setText(plain(ctx_.tr(a->objectName().toStdString())));
  add_mark_->setAccessibleName(ctx_.tr("name_marks_add"));
  add_mark_->setToolTip(ctx_.tr("name_marks_add"));
  const std::pair<QPushButton*, const char*> named[] = {{remove_mark_, "name_marks_remove"},
                                                        {mark_up_, "name_marks_up"},
                                                        {mark_down_, "name_marks_down"}};
  for (const auto& [button, key] : named) {
    button->setAccessibleName(ctx_.tr(key));
    button->setToolTip(ctx_.tr(key));
  }
  show_marks();
  drop_->set_hint(ctx_.tr("wm_drop_hint"));
  select_->setText(plain(ctx_.tr("wm_select")));
  clear_->setText(plain(ctx_.tr("wm_clear")));
  kind_->setItemText(0, ctx_.tr("wm_kind_image"));
  kind_->setItemText(1, ctx_.tr("wm_kind_text"));
  std::string list = processing::variable_hint(processing::Template::text);
  std::replace(list.begin(), list.end(), '\n', ' ');  // one line here
  const std::vector<i18n::Arg> variables = {{"list", list}};
  // One line, cut to the pane's width; the whole list in its tip.
  text_variables_->setText(ctx_.tr("wm_text_variables", variables));
  text_variables_->setToolTip(ctx_.tr("wm_text_variables", {{"list", processing::variable_hint(processing::Template::text)}}));
  text_variables_->setAccessibleName(text_variables_->text());
  // The height Japanese glyphs take, in either language (its width follows the pane).
  int line = 0;
  const QString shown = text_variables_->text();
  for (const char* lang : {"ja", "en"}) {
    text_variables_->setText(QString::fromStdString(i18n::Translator(lang).tr("wm_text_variables", variables)));
    line = std::max(line, text_variables_->sizeHint().height());
  }
  text_variables_->setText(shown);
  text_variables_->setMinimumHeight(line);
  tile_->setText(plain(ctx_.tr("wm_tile")));
  hold_size_for(tile_, [] {
    QStringList texts;
    for (const QString& text : texts_in_both_languages("wm_tile")) texts << plain(text);
    return texts;
  }());
  // The basis boxes keep their widest item in either language.
  for (QComboBox* c : {margin_bases_[0], margin_bases_[1], out_basis_}) {
    hold_combo_width(c, std::max(widest_of(c->fontMetrics(), texts_in_both_languages("basis_width")),
                                 widest_of(c->fontMetrics(), texts_in_both_languages("basis_height"))));
  }
  update_notes();
  match_kind_heights();
}

void WatermarkPanel::match_kind_heights() {
  // The height a row gives the widget: its wish, within its bounds.
  auto height = [](const QWidget* w) {
    return std::clamp(w->sizeHint().height(), w->minimumHeight(), w->maximumHeight());
  };
  const int gap = form_->verticalSpacing();
  int text_rows = -gap;
  for (QWidget* w : std::initializer_list<QWidget*>{text_, text_variables_, font_, colour_}) {
    text_rows += height(w) + gap;
  }
  drop_->setFixedHeight(text_rows - gap - height(image_buttons_));
}

void WatermarkPanel::load() {
  selected_ = std::clamp(selected_, 0, config::mark_count(ctx_.preset()) - 1);
  const config::Preset m = mark();
  ctx_.binder.load(m);
  const config::WatermarkStyle w = m.wm_style();
  const bool was_loading = loading_;
  loading_ = true;
  kind_->setCurrentIndex(w.text ? 1 : 0);
  text_->setPlainText(QString::fromStdString(w.content));
  // A family that is not installed shows by its name, marked, in an item of
  // its own (one at most, for the preset shown).
  const int stale = font_->findData(MISSING_FONT, Qt::UserRole + 1);
  if (stale >= 0) font_->removeItem(stale);
  const QString family = QString::fromStdString(w.font);
  int font = font_->findData(family);
  if (font < 0 && !family.isEmpty()) {
    font_->insertItem(0, ctx_.tr("wm_font_missing_item", {{"name", w.font}}), family);
    font_->setItemData(0, MISSING_FONT, Qt::UserRole + 1);
    font = 0;
  }
  font_->setCurrentIndex(font >= 0 ? font : 0);
  tile_->setChecked(w.tile);
  tile_gap_->setValue(w.tile_gap);
  loading_ = was_loading;
  show_marks();
  show_style(w);
  refresh_mark();
}

// The rows of the chosen kind show (and those of the other hide and are
// off); the colour button shows its colour.
void WatermarkPanel::show_style(const config::WatermarkStyle& w) {
  for (QWidget* c : std::initializer_list<QWidget*>{drop_, image_buttons_}) form_->setRowVisible(c, !w.text);
  for (QWidget* c : std::initializer_list<QWidget*>{text_, text_variables_, font_, colour_}) {
    form_->setRowVisible(c, w.text);
  }
  for (QWidget* c : std::initializer_list<QWidget*>{drop_, select_, clear_}) c->setEnabled(!w.text);
  for (Field f : {Field::wm_text, Field::wm_font, Field::wm_text_color}) ctx_.binder.label(f)->setEnabled(w.text);
  for (QWidget* c : std::initializer_list<QWidget*>{text_, font_, colour_}) c->setEnabled(w.text);
  ctx_.binder.label(Field::wm_tile_gap)->setEnabled(w.tile);
  tile_gap_->setEnabled(w.tile);
  update_notes();
  show_colour(colour_, QColor(w.rgb[0], w.rgb[1], w.rgb[2]));
}

void WatermarkPanel::store_style() {
  if (loading_) return;
  edit_mark([this](config::Preset& m) {
    m.set(Field::wm_kind, kind_->currentData().toString().toStdString());
    m.set(Field::wm_font, font_->currentData().toString().toStdString());
    m.set(Field::wm_tile, tile_->isChecked());
    m.set(Field::wm_tile_gap, tile_gap_->value());
  });
  show_style(mark().wm_style());
  show_marks();
  commit();
}

void WatermarkPanel::on_text_edited() {
  if (loading_) return;
  std::string text = text_->toPlainText().toStdString();
  // A text past the bounds is cut to them, and the user is told why.
  const bool too_long = !config::text_problem(text).empty();
  if (too_long) {
    text = config::clip_text(text);
    loading_ = true;
    text_->setPlainText(QString::fromStdString(text));
    text_->moveCursor(QTextCursor::End);
    loading_ = false;
  }
  edit_mark([&text](config::Preset& m) { m.set(Field::wm_text, text); });
  text_save_timer_->start();
  if (too_long) {
    ctx_.prompter.warning(this, ctx_.tr("warning"),
                          ctx_.tr("wm_text_too_long", {{"chars", config::MAX_TEXT_CHARS}, {"lines", config::MAX_TEXT_LINES}}));
  }
  update_notes();
  Q_EMIT changed();
}

void WatermarkPanel::update_notes() {
  const config::WatermarkStyle w = mark().wm_style();
  const std::u32string missing = w.text ? processing::undrawable_characters(w.content) : std::u32string();
  const QString chars = QString::fromUcs4(missing.data(), static_cast<qsizetype>(missing.size()));
  text_note_->setText(missing.empty() ? QString() : ctx_.tr("wm_text_undrawable", {{"chars", chars.toStdString()}}));
  const int at = font_->currentIndex();
  const bool font_missing = at >= 0 && font_->itemData(at, Qt::UserRole + 1).toString() == MISSING_FONT;
  font_note_->setText(font_missing
                          ? ctx_.tr("wm_font_missing", {{"name", w.font}, {"used", std::string(config::DEFAULT_WM_FONT)}})
                          : QString());
  form_->setRowVisible(text_note_, w.text && !missing.empty());
  form_->setRowVisible(font_note_, w.text && font_missing);
}

void WatermarkPanel::choose_colour() {
  const config::WatermarkStyle w = mark().wm_style();
  bool ok = false;
  const QColor chosen = ctx_.prompter.colour(this, ctx_.tr("wm_text_color"), QColor(w.rgb[0], w.rgb[1], w.rgb[2]), &ok);
  if (!ok || !chosen.isValid()) return;
  edit_mark([&chosen](config::Preset& m) { m.set(Field::wm_text_color, chosen.name(QColor::HexRgb).toUpper().toStdString()); });
  show_style(mark().wm_style());
  commit();
}

void WatermarkPanel::set_image(const QString& path) {
  try {
    processing::load_image_rgba(path.toStdString());
  } catch (const std::exception& e) {
    ctx_.prompter.warning(this, ctx_.tr("error"), ctx_.tr("wm_load_error") + "\n" + QString::fromUtf8(e.what()));
    return;
  }
  try {
    ctx_.cfg.set_mark_image(ctx_.preset().id(), selected_, path.toStdString());
  } catch (const std::exception& e) {
    // The copy failed: the earlier watermark and the record stay as they were.
    ctx_.prompter.warning(this, ctx_.tr("error"), ctx_.tr("wm_load_error") + "\n" + QString::fromUtf8(e.what()));
    return;
  }
  commit();
}

void WatermarkPanel::choose_image() {
  const QString path = ctx_.prompter.open_file(
      this, ctx_.tr("select_wm"),
      ctx_.tr("image_files") + " (" + QString::fromStdString(processing::input_patterns()) + ");;" +
          ctx_.tr("all_files") + " (*)",
      ctx_.last_folder("watermark"));
  if (path.isEmpty()) return;
  ctx_.remember_folder("watermark", QFileInfo(path).absolutePath());
  set_image(path);
}

void WatermarkPanel::clear_image() {
  ctx_.cfg.clear_mark_image(ctx_.preset().id(), selected_);
  commit();
}

void WatermarkPanel::commit() {
  ctx_.save();
  show_marks();
  refresh_mark();
  Q_EMIT changed();
}

void WatermarkPanel::refresh_mark() {
  const config::Preset p = mark();
  const config::WatermarkStyle style = p.wm_style();
  drop_->set_status(QString());
  try {
    processing::Image wm = processing::load_watermark(p, ctx_.cfg.watermark_path(p));
    if (wm.empty()) {
      drop_->set_image(QPixmap());
      return;
    }
    processing::Image img = processing::fit_within(wm, 800);
    const std::vector<std::uint8_t> px = img.rgba();
    QImage q(px.data(), img.width(), img.height(), img.width() * 4, QImage::Format_RGBA8888);
    drop_->set_image(QPixmap::fromImage(q.copy()));
  } catch (const std::exception& e) {
    drop_->set_image(QPixmap());
    // A text that cannot be drawn says why where it would show.
    if (style.text) {
      const bool too_long = !config::text_problem(style.content).empty();
      drop_->set_status(ctx_.tr("wm_text_error") + "\n" +
                        (too_long ? ctx_.tr("wm_text_over_limit", {{"chars", config::MAX_TEXT_CHARS},
                                                                   {"lines", config::MAX_TEXT_LINES}})
                                  : QString::fromUtf8(e.what())));
    }
  }
}

}  // namespace trellin::ui
