// The watermark's kind (image or text), its text, font and colour (the rows
// at the top of the watermark group), tiling (the rows at its foot), and
// their handlers.
#include <QCheckBox>
#include <QColor>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTextCursor>
#include <QTimer>

#include <algorithm>

#include "app/processing/processing.h"
#include "app/processing/variables.h"
#include "app/ui/field_binder.h"
#include "app/ui/main_window.h"
#include "app/ui/widgets.h"

namespace trellin::ui {

namespace {

// The mark of a font list item whose family is not installed.
const QString MISSING_FONT = QStringLiteral("missing");

// The colour as "#RRGGBB" in capitals, the form _on_wm_colour stores: 255, 128, 0 gives "#FF8000".
QString hex_of(const config::WatermarkStyle& w) {
  return QColor(w.rgb[0], w.rgb[1], w.rgb[2]).name(QColor::HexRgb).toUpper();
}

}  // namespace

// Creates the widgets that _build_wm_tile_rows connects, so it has to run first. The kind items
// and the notes stay without text until _retranslate_wm_style and _update_wm_notes fill them.
void MainWindow::_build_wm_kind_rows(QFormLayout* form) {
  QWidget* parent = form->parentWidget();
  combo_wm_kind = new QComboBox(parent);
  // The item data is what _save_wm_style stores as the kind. The order is fixed:
  // _apply_wm_style_to_ui and _retranslate_wm_style address image as 0 and text as 1.
  combo_wm_kind->addItem(QString(), "image");
  combo_wm_kind->addItem(QString(), "text");
  lbl_wm_kind = binder_->add_row(form, config::Field::wm_kind, combo_wm_kind);
  edit_wm_text = new QPlainTextEdit(parent);
  edit_wm_text->setTabChangesFocus(true);
  // Three lines of text and 12 pixels more: a line spacing of 16 gives 60. The fixed height also
  // feeds the sum in _match_kind_heights.
  edit_wm_text->setFixedHeight(edit_wm_text->fontMetrics().lineSpacing() * 3 + 12);
  lbl_wm_text = binder_->add_row(form, config::Field::wm_text, edit_wm_text);
  lbl_wm_text_note = new NoteLabel(parent);
  form->addRow(QString(), lbl_wm_text_note);
  // The variables a text may use, quietly under the box (selectable, to copy).
  lbl_wm_text_variables = new QLabel(parent);
  lbl_wm_text_variables->setTextInteractionFlags(Qt::TextSelectableByMouse);
  lbl_wm_text_variables->setForegroundRole(QPalette::PlaceholderText);
  form->addRow(QString(), lbl_wm_text_variables);
  combo_wm_font = new QComboBox(parent);
  combo_wm_font->setMaxVisibleItems(20);
  // The families fontconfig knows, the default first; each item's data is
  // its family (a stored family that is not installed gets an item marked so).
  const std::string fallback(config::DEFAULT_WM_FONT);
  // Added even if the family list lacks it, so the box is never empty and index 0 can serve as the
  // fallback; the loop then skips it to avoid a second item.
  combo_wm_font->addItem(QString::fromStdString(fallback), QString::fromStdString(fallback));
  for (const std::string& family : processing::font_families()) {
    if (family != fallback) combo_wm_font->addItem(QString::fromStdString(family), QString::fromStdString(family));
  }
  lbl_wm_font = binder_->add_row(form, config::Field::wm_font, combo_wm_font);
  lbl_wm_font_note = new NoteLabel(parent);
  form->addRow(QString(), lbl_wm_font_note);
  btn_wm_colour = new QPushButton(parent);
  lbl_wm_colour = binder_->add_row(form, config::Field::wm_text_color, btn_wm_colour);
}

// Besides the tiling rows, this sets up the save timer and connects the handlers for the kind,
// text, font and colour widgets.
void MainWindow::_build_wm_tile_rows(QFormLayout* form) {
  QWidget* parent = form->parentWidget();
  chk_wm_tile = new QCheckBox(parent);
  form->addRow(QString(), chk_wm_tile);
  binder_->describe(chk_wm_tile, config::Field::wm_tile);
  spin_wm_tile_gap = new QDoubleSpinBox(parent);
  spin_wm_tile_gap->setDecimals(1);
  spin_wm_tile_gap->setRange(config::spec_of(config::Field::wm_tile_gap).min, config::spec_of(config::Field::wm_tile_gap).max);
  spin_wm_tile_gap->setSuffix(" %");
  lbl_wm_tile_gap = binder_->add_row(form, config::Field::wm_tile_gap, spin_wm_tile_gap);

  // Typing changes the record at once; the settings file is written when
  // the typing pauses.
  text_save_timer_ = new QTimer(this);
  text_save_timer_->setSingleShot(true);
  // Every change starts the wait again: changes at 0, 300 and 600 ms lead to one save, at 1000 ms.
  // The watermark area is redrawn then too, while the main preview is scheduled at each change.
  text_save_timer_->setInterval(400);
  connect(text_save_timer_, &QTimer::timeout, this, [this] {
    _save();
    _refresh_wm_preview();
  });
  // Connected only after the items and the range are in place: the first item added to a combo box
  // becomes current and signals a change, which would otherwise run _save_wm_style during
  // building.
  connect(combo_wm_kind, &QComboBox::currentIndexChanged, this, &MainWindow::_save_wm_style);
  connect(combo_wm_font, &QComboBox::currentIndexChanged, this, &MainWindow::_save_wm_style);
  connect(chk_wm_tile, &QCheckBox::toggled, this, &MainWindow::_save_wm_style);
  connect(spin_wm_tile_gap, &QDoubleSpinBox::valueChanged, this, &MainWindow::_save_wm_style);
  connect(edit_wm_text, &QPlainTextEdit::textChanged, this, [this] {
    if (_loading) return;
    std::string text = edit_wm_text->toPlainText().toStdString();
    // A text past the bounds is cut to them, and the user is told why.
    const bool too_long = !config::text_problem(text).empty();
    if (too_long) {
      text = config::clip_text(text);
      // setPlainText emits textChanged again, and the flag makes that nested call return at once.
      // It was false on entry, so false is the right value to go back to.
      _loading = true;
      edit_wm_text->setPlainText(QString::fromStdString(text));
      // setPlainText puts the cursor at the start; typing should go on at the end.
      edit_wm_text->moveCursor(QTextCursor::End);
      _loading = false;
    }
    current_preset().set(config::Field::wm_text, text);
    text_save_timer_->start();
    // The warning comes after the record holds the cut text and the save is due, so neither
    // depends on the message being closed.
    if (too_long) {
      prompter().warning(this, tr_("warning"), tr_("wm_text_too_long", {{"chars", config::MAX_TEXT_CHARS},
                                                                         {"lines", config::MAX_TEXT_LINES}}));
    }
    _update_wm_notes();
    _schedule_preview();
  });
  connect(btn_wm_colour, &QPushButton::clicked, this, &MainWindow::_on_wm_colour);
}

void MainWindow::_retranslate_wm_style() {
  combo_wm_kind->setItemText(0, tr_("wm_kind_image"));
  combo_wm_kind->setItemText(1, tr_("wm_kind_text"));
  const std::vector<i18n::Arg> variables = {{"list", processing::variable_hint(processing::Template::text)}};
  lbl_wm_text_variables->setText(tr_("wm_text_variables", variables));
  lbl_wm_text_variables->setAccessibleName(lbl_wm_text_variables->text());
  // Both the Japanese and the English wording are passed, whichever language the window shows now.
  hold_size_for(lbl_wm_text_variables, {QString::fromStdString(i18n::Translator("ja").tr("wm_text_variables", variables)),
                                        QString::fromStdString(i18n::Translator("en").tr("wm_text_variables", variables))});
  // A single & in a check box's text marks a shortcut key and is not drawn; doubled, it shows as a
  // plain &.
  chk_wm_tile->setText(QString(tr_("wm_tile")).replace('&', "&&"));
  _update_wm_notes();
  // Comes after the new texts are set, since the size hint of the variables label depends on its
  // text.
  _match_kind_heights();
}

// Gives the image area the height that makes the image rows as tall as the text rows, so that
// changing the kind does not move the rows below. The two note rows are not counted, so a visible
// note still adds its own height.
void MainWindow::_match_kind_heights() {
  // The height a row gives the widget: its wish, within its bounds.
  auto height = [](const QWidget* w) {
    return std::clamp(w->sizeHint().height(), w->minimumHeight(), w->maximumHeight());
  };
  const int gap = wm_form->verticalSpacing();
  // Starts at minus one gap because four rows have only three gaps between them. With a gap of 6
  // and heights 60, 16, 24 and 24 the sum is 142; buttons 24 high then leave 142 - 6 - 24 = 112
  // for the image area.
  int text_rows = -gap;
  for (QWidget* w : std::initializer_list<QWidget*>{edit_wm_text, lbl_wm_text_variables, combo_wm_font, btn_wm_colour}) {
    text_rows += height(w) + gap;
  }
  wm_drop->setFixedHeight(text_rows - gap - height(wm_image_buttons));
}

// Copies the current preset's style into the controls without saving it back: _loading makes the
// handlers of the controls return early.
void MainWindow::_apply_wm_style_to_ui() {
  const config::WatermarkStyle w = current_preset().wm_style();
  // _apply_preset_to_ui calls this with _loading already set. Restoring the earlier value, not
  // plain false, keeps the caller's guard up for the controls it has still to fill.
  const bool was_loading = _loading;
  _loading = true;
  combo_wm_kind->setCurrentIndex(w.text ? 1 : 0);
  edit_wm_text->setPlainText(QString::fromStdString(w.content));
  // A family that is not installed shows by its name, marked, in an item of
  // its own (one at most, for the preset shown).
  const int stale = combo_wm_font->findData(MISSING_FONT, Qt::UserRole + 1);
  if (stale >= 0) combo_wm_font->removeItem(stale);
  const QString family = QString::fromStdString(w.font);
  int font = combo_wm_font->findData(family);
  if (font < 0 && !family.isEmpty()) {
    combo_wm_font->insertItem(0, tr_("wm_font_missing_item", {{"name", w.font}}), family);
    combo_wm_font->setItemData(0, MISSING_FONT, Qt::UserRole + 1);
    font = 0;
  }
  // The index is still negative only for an empty family name; item 0 is then the default font, as
  // no marked item stands before it.
  combo_wm_font->setCurrentIndex(font >= 0 ? font : 0);
  chk_wm_tile->setChecked(w.tile);
  spin_wm_tile_gap->setValue(w.tile_gap);
  _loading = was_loading;
  // Needed as an explicit call, because the handlers that would have updated the rows did nothing
  // during loading.
  _show_wm_style(w);
}

// The rows of the chosen kind show (and those of the other hide and are
// off); the colour button shows its colour.
void MainWindow::_show_wm_style(const config::WatermarkStyle& w) {
  for (QWidget* c : std::initializer_list<QWidget*>{wm_drop, wm_image_buttons}) {
    wm_form->setRowVisible(c, !w.text);
  }
  for (QWidget* c : std::initializer_list<QWidget*>{edit_wm_text, lbl_wm_text_variables, combo_wm_font, btn_wm_colour}) {
    wm_form->setRowVisible(c, w.text);
  }
  for (QWidget* c : std::initializer_list<QWidget*>{wm_drop, btn_wm_select, btn_wm_clear}) c->setEnabled(!w.text);
  for (QWidget* c : std::initializer_list<QWidget*>{lbl_wm_text, edit_wm_text, lbl_wm_font, combo_wm_font,
                                                    lbl_wm_colour, btn_wm_colour}) {
    c->setEnabled(w.text);
  }
  // The gap depends on tiling alone and applies to both kinds.
  lbl_wm_tile_gap->setEnabled(w.tile);
  spin_wm_tile_gap->setEnabled(w.tile);
  _update_wm_notes();
  const QString hex = hex_of(w);
  // Brightness from 0 to 255, with green weighing most: pure green gives about 182 and gets black
  // lettering, pure red about 54 and gets white.
  const bool light = 0.2126 * w.rgb[0] + 0.7152 * w.rgb[1] + 0.0722 * w.rgb[2] > 140;
  btn_wm_colour->setText(hex);
  btn_wm_colour->setStyleSheet(QString("QPushButton { background-color: %1; color: %2; }")
                                   .arg(hex, light ? "black" : "white"));
}

// One handler for the kind, font, tiling and gap: whichever changed, all four are written from the
// controls. The text and the colour have handlers of their own.
void MainWindow::_save_wm_style() {
  if (_loading) return;
  config::Preset& p = current_preset();
  p.set(config::Field::wm_kind, combo_wm_kind->currentData().toString().toStdString());
  // The data, not the shown text, which for a missing font carries the mark's wording. A family
  // that is not installed therefore survives a change to another control.
  p.set(config::Field::wm_font, combo_wm_font->currentData().toString().toStdString());
  p.set(config::Field::wm_tile, chk_wm_tile->isChecked());
  p.set(config::Field::wm_tile_gap, spin_wm_tile_gap->value());
  _save();
  // Read back from the record, so the rows and notes show the style as wm_style() interprets what
  // was stored.
  _show_wm_style(p.wm_style());
  _refresh_wm_preview();
  _schedule_preview();
}

// Reads the text from the preset but the missing mark from the font box, so the box must already
// show the preset's font. Also called on a change of language, to put the notes into it.
void MainWindow::_update_wm_notes() {
  const config::WatermarkStyle w = current_preset().wm_style();
  const std::u32string missing = w.text ? processing::undrawable_characters(w.content) : std::u32string();
  const QString chars = QString::fromUcs4(missing.data(), static_cast<qsizetype>(missing.size()));
  lbl_wm_text_note->setText(missing.empty() ? QString() : tr_("wm_text_undrawable", {{"chars", chars.toStdString()}}));
  const int at = combo_wm_font->currentIndex();
  const bool font_missing = at >= 0 && combo_wm_font->itemData(at, Qt::UserRole + 1).toString() == MISSING_FONT;
  lbl_wm_font_note->setText(font_missing ? tr_("wm_font_missing", {{"name", w.font},
                                                                    {"used", std::string(config::DEFAULT_WM_FONT)}})
                                         : QString());
  // Both notes are hidden for an image watermark, even if the stored font is missing.
  wm_form->setRowVisible(lbl_wm_text_note, w.text && !missing.empty());
  wm_form->setRowVisible(lbl_wm_font_note, w.text && font_missing);
}

void MainWindow::_on_wm_colour() {
  const config::WatermarkStyle w = current_preset().wm_style();
  bool ok = false;
  const QColor chosen = prompter().colour(this, tr_("wm_text_color"), QColor(w.rgb[0], w.rgb[1], w.rgb[2]), &ok);
  // Cancelling the dialog leaves the record and the settings file as they were.
  if (!ok || !chosen.isValid()) return;
  current_preset().set(config::Field::wm_text_color, chosen.name(QColor::HexRgb).toUpper().toStdString());
  _save();
  _show_wm_style(current_preset().wm_style());
  _refresh_wm_preview();
  _schedule_preview();
}

}  // namespace trellin::ui
