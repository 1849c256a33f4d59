/*
 * Lays out one form row for the mark's switch, code and strength, and a second, folded row with
 * the read-only key and a copy button. add_to() builds the widgets, places both rows in the form
 * and hides the second until Details is opened. After that load() fills the code and the key from
 * the preset, and commit_code() checks an edited code before storing it; the switch and the
 * strength are made by the binder.
 */
#include "app/ui/panels/mark_row.h"

#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QToolButton>

#include "app/config/fields.h"
#include "app/ui/dialogs.h"
#include "app/ui/field_binder.h"
#include "app/ui/widgets.h"

namespace trellin::ui {

using config::Field;

MarkRow::MarkRow(const PanelContext& context, QWidget* parent) : QWidget(parent), ctx_(context) {
  setObjectName("mark_row");
  FieldBinder& binder = ctx_.binder;
  // Made under the parent and not under this row, because add_to() uses it as the label of the
  // form row, beside this widget.
  enabled_ = binder.flag(Field::mark_enabled, parent);
  code_ = new QLineEdit(this);
  code_->setPlaceholderText("AN{n:00000}");
  strength_ = binder.whole(Field::mark_strength, this);
  QLabel* strength_label = binder.inline_label(Field::mark_strength, strength_, this, Field::mark_enabled);
  details_ = new QToolButton(this);
  details_->setObjectName("mark_details");
  details_->setCheckable(true);
  details_->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
  details_->setArrowType(Qt::RightArrow);
  auto* line = new QHBoxLayout(this);
  line->setContentsMargins(0, 0, 0, 0);
  line->addWidget(code_, 1);
  line->addWidget(strength_label);
  line->addWidget(strength_);
  line->addWidget(details_);
  binder.describe(code_, Field::mark_text, Field::mark_enabled);

  // The key, on a row of its own under Details.
  key_row_ = new QWidget(parent);
  key_ = new QLineEdit(key_row_);
  key_->setObjectName("mark_key");
  key_->setReadOnly(true);
  key_->setFont(QFont("monospace"));
  QLabel* key_label = binder.inline_label(Field::mark_key, key_, key_row_, Field::mark_enabled);
  copy_ = new QPushButton(key_row_);
  copy_->setObjectName("mark_copy_key");
  auto* key_line = new QHBoxLayout(key_row_);
  key_line->setContentsMargins(0, 0, 0, 0);
  key_line->addWidget(key_label);
  key_line->addWidget(key_, 1);
  key_line->addWidget(copy_);

  connect(details_, &QToolButton::toggled, this, [this](bool on) {
    // add_to() sets the form only after construction; until then there is no row to show or hide.
    if (form_) form_->setRowVisible(key_row_, on);
    details_->setArrowType(on ? Qt::DownArrow : Qt::RightArrow);
  });
  connect(copy_, &QPushButton::clicked, this, [this] {
    QApplication::clipboard()->setText(key_->text());
    copy_->setToolTip(ctx_.tr("mark_key_copied"));
  });
  // Connected before the cursor reset below, so a refused code has been put back by the time the
  // view returns to its start.
  connect(code_, &QLineEdit::editingFinished, this, &MarkRow::commit_code);
  // A long code shows from its start once it is not being edited.
  connect(code_, &QLineEdit::editingFinished, code_, [this] { code_->setCursorPosition(0); });
  connect(enabled_, &QCheckBox::toggled, this, &MarkRow::update_enabled);
}

MarkRow* MarkRow::add_to(QFormLayout* form, const PanelContext& context) {
  auto* row = new MarkRow(context, form->parentWidget());
  row->form_ = form;
  form->addRow(row->enabled_, row);
  form->addRow(QString(), row->key_row_);
  // Matches the Details button, which starts unchecked with its arrow to the right.
  form->setRowVisible(row->key_row_, false);
  return row;
}

void MarkRow::retranslate() {
  // The switch heads its row: it keeps the size of its longer text in either
  // language, so that the fields stay in place when the language changes.
  QStringList both;
  for (const QString& text : texts_in_both_languages(config::spec_of(Field::mark_enabled).label)) both << plain(text);
  hold_size_for(enabled_, both);
  // The Details and copy buttons get their texts only here, so this has to run once before the row
  // is shown.
  details_->setText(ctx_.tr("mark_details"));
  copy_->setText(plain(ctx_.tr("mark_copy_key")));
  copy_->setAccessibleName(ctx_.tr("mark_copy_key"));
  details_->setAccessibleName(ctx_.tr("mark_details"));
}

void MarkRow::load() {
  const config::Preset& p = ctx_.preset();
  code_->setText(QString::fromStdString(p.text_or(Field::mark_text, "")));
  code_->setCursorPosition(0);
  key_->setText(QString::fromStdString(p.text_or(Field::mark_key, "")));
  key_->setCursorPosition(0);
  key_->setToolTip(key_->text());
  // The switch may already stand as the preset wants, and then no toggled signal comes to set the
  // fields.
  update_enabled();
}

void MarkRow::commit_code() {
  const std::string text = code_->text().toStdString();
  config::Preset& p = ctx_.preset();
  if (p.text_or(Field::mark_text, "") == text) return;
  if (const std::string why = config::field_problem(config::key_of(Field::mark_text), config::Json(text));
      !why.empty()) {
    // The stored code is put back before the warning opens. Should the field lose focus to that
    // dialog and finish editing again, its text equals the stored one and the first check returns,
    // so no second warning follows.
    code_->setText(QString::fromStdString(p.text_or(Field::mark_text, "")));
    ctx_.prompter.warning(this, ctx_.tr("warning"), ctx_.tr("mark_code_refused", {{"reason", why}}));
    return;
  }
  p.set(Field::mark_text, text);
  ctx_.save();
  Q_EMIT changed();
}

void MarkRow::update_enabled() {
  // Only the code and the strength follow the switch here; Details and the key row are left as
  // they are.
  const bool on = enabled_->isChecked();
  code_->setEnabled(on);
  strength_->setEnabled(on);
}

}  // namespace trellin::ui
