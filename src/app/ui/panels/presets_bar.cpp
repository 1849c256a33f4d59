/*
 * Shows the presets in a combo box, with each id kept beside its name, and turns choices and
 * clicks into signals. The list is filled from outside through show_presets(), and choose() then
 * picks an entry. filling_ tells the two apart: filling reports no choice, while choosing another
 * entry does.
 */
#include "app/ui/panels/presets_bar.h"

#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QSignalBlocker>

#include "app/i18n/i18n.h"
#include "app/ui/field_binder.h"
#include "app/ui/widgets.h"

namespace trellin::ui {

PresetsBar::PresetsBar(FieldBinder& binder, const i18n::Translator& translator, QWidget* parent)
    : QWidget(parent), t_(translator) {
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(0, 0, 0, 0);
  label_ = new QLabel(this);
  list_ = new QComboBox(this);
  label_->setBuddy(list_);
  binder.describe(list_, config::Field::name);
  // The list takes the room the row leaves, whatever the names.
  list_->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
  list_->setMinimumContentsLength(6);
  new_ = new QPushButton(this);
  new_->setObjectName("preset_new");
  rename_ = new QPushButton(this);
  rename_->setObjectName("preset_rename");
  delete_ = new QPushButton(this);
  delete_->setObjectName("preset_delete");
  row->addWidget(label_);
  row->addWidget(list_, 1);
  row->addWidget(new_);
  row->addWidget(rename_);
  row->addWidget(delete_);
  connect(list_, &QComboBox::currentIndexChanged, this, [this] {
    if (!filling_) Q_EMIT chosen();
  });
  connect(new_, &QPushButton::clicked, this, &PresetsBar::new_asked);
  connect(rename_, &QPushButton::clicked, this, &PresetsBar::rename_asked);
  connect(delete_, &QPushButton::clicked, this, &PresetsBar::delete_asked);
}

void PresetsBar::retranslate() {
  label_->setText(QString::fromStdString(t_.tr("preset")));
  hold_size_for(label_, texts_in_both_languages("preset"));
  // The style's minimum button width would squeeze the list and the work
  // pane: the buttons take just the width of their text (the wider of the
  // two languages').
  const std::pair<QPushButton*, const char*> buttons[] = {
      {new_, "preset_new"}, {rename_, "preset_rename"}, {delete_, "preset_delete"}};
  for (const auto& [button, key] : buttons) {
    QStringList texts = texts_in_both_languages(key);
    // A lone "&" would mark a shortcut and not be drawn, so each text's own is doubled.
    for (QString& text : texts) text.replace('&', "&&");
    button->setText(QString::fromStdString(t_.tr(key)).replace('&', "&&"));
    hold_size_for(button, texts);
    int widest = 0;
    // Measured on the texts as they are, because a doubled "&" is drawn as one.
    for (const QString& text : texts_in_both_languages(key)) {
      widest = std::max(widest, button->fontMetrics().horizontalAdvance(text));
    }
    // The added 24 pixels leave room around the text. Equal limits fix the width: a widest text of
    // 60 gives 84.
    button->setMinimumWidth(widest + 24);
    button->setMaximumWidth(button->minimumWidth());
  }
}

void PresetsBar::show_presets(const QList<std::pair<QString, QString>>& names_and_ids) {
  // clear() moves the index to -1 and the first addItem() to 0, and each would report a choice.
  // Afterwards the first preset is already current, so choose(0) reports nothing.
  filling_ = true;
  list_->clear();
  for (const auto& [name, id] : names_and_ids) list_->addItem(name, id);
  filling_ = false;
}

void PresetsBar::choose(int index) { list_->setCurrentIndex(index); }

// Empty when the list has no current item.
QString PresetsBar::current_id() const { return list_->currentData().toString(); }

int PresetsBar::current_index() const { return list_->currentIndex(); }

int PresetsBar::count() const { return list_->count(); }

// Changes the text shown; the id kept with the item stays.
void PresetsBar::rename(int index, const QString& name) { list_->setItemText(index, name); }

void PresetsBar::allow_new(bool allowed) { new_->setEnabled(allowed); }

QWidget* PresetsBar::first_control() const { return list_; }

}  // namespace trellin::ui
