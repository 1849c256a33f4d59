/*
 * Builds the frame's form and moves its values between the widgets and the current preset. The
 * binder makes the rows for the switch, the mode and the widths, while the text, the font and the
 * two colours have widgets created here: load() fills them from the preset, and store_text() and
 * choose_colour() write them back, save and emit changed(). The preset is fetched through the
 * context in each method and not kept between calls.
 */
#include "app/ui/panels/frame_panel.h"

#include <QCheckBox>
#include <QColor>
#include <QComboBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include "app/processing/processing.h"
#include "app/processing/variables.h"
#include "app/ui/dialogs.h"
#include "app/ui/field_binder.h"
#include "app/ui/widgets.h"

namespace trellin::ui {

using config::Field;


FramePanel::FramePanel(const PanelContext& context, QWidget* parent) : QGroupBox(parent), ctx_(context) {
  form_ = new QFormLayout(this);
  FieldBinder& binder = ctx_.binder;
  // The cast is unchecked: it relies on the binder making a check box for this field.
  enabled_ = static_cast<QCheckBox*>(binder.add_row(form_, Field::frame_enabled));
  binder.add_row(form_, Field::frame_mode);
  binder.add_row(form_, Field::frame_sides_pct);
  binder.add_row(form_, Field::frame_bottom_pct);
  text_ = new QLineEdit(this);
  binder.add_row(form_, Field::frame_text, text_);
  font_ = font_list(this);
  binder.add_row(form_, Field::frame_font, font_);
  colour_ = new QPushButton(this);
  binder.add_row(form_, Field::frame_color, colour_);
  text_colour_ = new QPushButton(this);
  binder.add_row(form_, Field::frame_text_color, text_colour_);
  // The lists take the pane's width, whatever their longest item.
  for (QComboBox* c : findChildren<QComboBox*>()) {
    c->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
    c->setMinimumContentsLength(12);
  }
  connect(enabled_, &QCheckBox::toggled, this, &FramePanel::show_rows);
  connect(text_, &QLineEdit::editingFinished, this, &FramePanel::store_text);
  connect(font_, &QComboBox::currentIndexChanged, this, &FramePanel::store_text);
  connect(colour_, &QPushButton::clicked, this, [this] { choose_colour(Field::frame_color); });
  connect(text_colour_, &QPushButton::clicked, this, [this] { choose_colour(Field::frame_text_color); });
  show_rows();
}

void FramePanel::retranslate() {
  setTitle(plain(ctx_.tr("sec_frame")));
  text_->setToolTip(ctx_.tr("tip_frame_text") + "\n" +
                    QString::fromStdString(processing::variable_hint(processing::Template::text)));
}

void FramePanel::load() {
  const config::Preset& p = ctx_.preset();
  // Setting the font's index below can emit currentIndexChanged, which calls store_text(); the
  // flag keeps values that are only being shown from being written back and saved.
  loading_ = true;
  text_->setText(QString::fromStdString(p.text_or(Field::frame_text, "")));
  text_->setCursorPosition(0);
  // findData gives -1 for a font that is not in the list, and the first entry is shown then.
  const int font = font_->findData(QString::fromStdString(p.usable_text(Field::frame_font)));
  font_->setCurrentIndex(font >= 0 ? font : 0);
  loading_ = false;
  show_colours();
  // Called directly because toggled is not emitted when the switch already stands as it should.
  show_rows();
}

void FramePanel::show_rows() {
  const bool on = enabled_->isChecked();
  // Greyed while the frame is off, as the Resize group's rows are.
  for (QWidget* w : findChildren<QWidget*>()) {
    // The switch itself must stay usable to turn the frame on again. Children that are windows,
    // such as a combo box's popup, are left out.
    if (w != enabled_ && !w->isWindow()) w->setEnabled(on);
  }
}

void FramePanel::show_colours() {
  const config::Preset& p = ctx_.preset();
  show_colour(colour_, QColor(QString::fromStdString(p.usable_text(Field::frame_color))));
  show_colour(text_colour_, QColor(QString::fromStdString(p.usable_text(Field::frame_text_color))));
}

void FramePanel::choose_colour(Field field) {
  bool ok = false;
  const QColor now(QString::fromStdString(ctx_.preset().usable_text(field)));
  const QColor chosen = ctx_.prompter.colour(this, ctx_.tr(config::spec_of(field).label), now, &ok);
  if (!ok || !chosen.isValid()) return;
  // Stored as # and six capital hex digits, without alpha: red 255, green 128, blue 0 becomes
  // #FF8000.
  ctx_.preset().set(field, chosen.name(QColor::HexRgb).toUpper().toStdString());
  ctx_.save();
  show_colours();
  Q_EMIT changed();
}

void FramePanel::store_text() {
  if (loading_) return;
  config::Preset& p = ctx_.preset();
  const std::string text = text_->text().toStdString();
  const std::string font = font_->currentData().toString().toStdString();
  // Editing can finish with nothing changed; then nothing is saved and the preview is not called
  // stale.
  if (p.text_or(Field::frame_text, "") == text && p.usable_text(Field::frame_font) == font) return;
  p.set(Field::frame_text, text);
  p.set(Field::frame_font, font);
  ctx_.save();
  Q_EMIT changed();
}

}  // namespace trellin::ui
