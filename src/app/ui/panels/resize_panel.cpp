/*
 * Adds four bound rows to a form and keeps the last three usable only while the first, a checkbox,
 * is ticked. The control pointers come from the binder's rows and must be set before
 * update_enabled() reads them.
 */
#include "app/ui/panels/resize_panel.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFormLayout>
#include <QLabel>
#include <QSpinBox>

#include "app/i18n/i18n.h"
#include "app/ui/field_binder.h"

namespace trellin::ui {

ResizePanel::ResizePanel(FieldBinder& binder, const i18n::Translator& translator, QWidget* parent)
    : QGroupBox(parent), binder_(binder), t_(translator) {
  using config::Field;
  auto* form = new QFormLayout(this);
  // These casts are unchecked: the binder must build the widget type named here for each field.
  enabled_ = static_cast<QCheckBox*>(binder.add_row(form, Field::resize_enabled));
  mode_ = static_cast<QComboBox*>(binder.add_row(form, Field::resize_mode));
  pixels_ = static_cast<QSpinBox*>(binder.add_row(form, Field::resize_px));
  shrink_only_ = static_cast<QCheckBox*>(binder.add_row(form, Field::shrink_only));
  connect(enabled_, &QCheckBox::toggled, this, &ResizePanel::update_enabled);
  // toggled() fires only on a change, so the starting state has to be applied by hand.
  update_enabled();
}

void ResizePanel::retranslate() {
  setTitle(QString::fromStdString(t_.tr("sec_resize")).replace('&', "&&"));
}

void ResizePanel::update_enabled() {
  const bool on = enabled_->isChecked();
  for (QWidget* w : std::initializer_list<QWidget*>{mode_, pixels_, shrink_only_, binder_.label(config::Field::resize_mode),
                                                    binder_.label(config::Field::resize_px)}) {
    w->setEnabled(on);
  }
}

}  // namespace trellin::ui
