/*
 * Makes Qt form controls out of field specifications and keeps them in step with a preset and with
 * the interface language. The factory methods and describe() both end in bind(), which records the
 * control, its field and how it holds a value; labels go into a second list. load(), store() and
 * retranslate() walk these lists, so a control takes part only once it is bound. Controls start
 * without texts, and retranslate() has to run before the form can be read. While load() runs, a
 * flag shared with the signal handlers keeps edited() from being emitted.
 */
#include "app/ui/field_binder.h"

#include "app/ui/widgets.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QSlider>
#include <QSpinBox>

#include <algorithm>
#include <stdexcept>

namespace trellin::ui {

namespace {

const config::FieldSpec& spec(config::Field field) { return config::spec_of(field); }

// The text of `key` in each language ("&" doubled for a check box's text, where
// it would mark a shortcut).
QStringList both_languages(std::string_view key, bool doubled = false) {
  QStringList texts = texts_in_both_languages(key);
  if (doubled) {
    for (QString& text : texts) text.replace('&', "&&");
  }
  return texts;
}

}  // namespace

// The position in the field's choices is also the combo box row, because choice() adds its items
// in that order: with choices a, b, c, the value "c" gives 2. A value missing from the list gives
// 0.
int index_in(const config::Preset& p, config::Field field) {
  const std::vector<std::string>& keys = spec(field).choices;
  const std::string value = p.usable_text(field);
  const auto at = std::find(keys.begin(), keys.end(), value);
  return at == keys.end() ? 0 : static_cast<int>(at - keys.begin());
}

// The field needs at least one choice. A combo box with nothing selected reports -1, which becomes
// the first value; with three choices, an index of 7 becomes 2, the last.
std::string value_at(config::Field field, int index) {
  const std::vector<std::string>& keys = spec(field).choices;
  return keys.at(static_cast<size_t>(std::clamp(index, 0, static_cast<int>(keys.size()) - 1)));
}

// The translator is kept by reference, so it must stay alive while texts are looked up, and a
// language set on it later is seen by the next retranslate().
FieldBinder::FieldBinder(const i18n::Translator& translator, QObject* parent) : QObject(parent), t_(translator) {}

QString FieldBinder::text(std::string_view key) const { return QString::fromStdString(t_.tr(key)); }

// `holds` must match the control's real class: the casts here and in load() and store() are static
// and check nothing. The control is kept as a plain pointer, so it must outlive later calls that
// walk the bindings.
void FieldBinder::bind(QWidget* control, config::Field field, Holds holds, std::optional<config::Field> row_field) {
  bindings_.push_back({control, field, holds, row_field});
  // Found by its field's key (the tests find controls so, in any language).
  if (control->objectName().isEmpty()) control->setObjectName(QString::fromUtf8(spec(field).key.data(), static_cast<int>(spec(field).key.size())));
  if (holds == Holds::nothing) return;
  // The flag is read when the signal arrives, not when it is connected, so one connection serves
  // both loading and editing.
  auto report = [this, field] {
    if (!loading_) Q_EMIT edited(field);
  };
  switch (holds) {
    case Holds::choice:
      connect(static_cast<QComboBox*>(control), &QComboBox::currentIndexChanged, this, report);
      break;
    case Holds::number:
      connect(static_cast<QDoubleSpinBox*>(control), &QDoubleSpinBox::valueChanged, this, report);
      break;
    case Holds::whole:
      connect(static_cast<QSpinBox*>(control), &QSpinBox::valueChanged, this, report);
      break;
    case Holds::slider:
      connect(static_cast<QSlider*>(control), &QSlider::valueChanged, this, report);
      break;
    case Holds::flag:
      connect(static_cast<QCheckBox*>(control), &QCheckBox::toggled, this, report);
      break;
    case Holds::nothing:
      break;
  }
}

// Each item carries its value as data and an empty text for retranslate() to fill. Binding comes
// after the items, since the first item added moves the current index from -1 to 0 and would
// otherwise be reported as an edit.
QComboBox* FieldBinder::choice(config::Field field, QWidget* parent) {
  auto* combo = new QComboBox(parent);
  for (const std::string& value : spec(field).choices) combo->addItem(QString(), QString::fromStdString(value));
  bind(combo, field, Holds::choice);
  return combo;
}

QDoubleSpinBox* FieldBinder::number(config::Field field, QWidget* parent, int decimals) {
  auto* spin = new QDoubleSpinBox(parent);
  // Decimals come before the range because the spin box rounds its limits to the decimals it has
  // at that moment.
  spin->setDecimals(decimals);
  spin->setRange(spec(field).min, spec(field).max);
  bind(spin, field, Holds::number);
  return spin;
}

QSpinBox* FieldBinder::whole(config::Field field, QWidget* parent) {
  auto* spin = new QSpinBox(parent);
  // Whole controls take integer limits, so a fraction in the field's range is cut off towards
  // zero.
  spin->setRange(static_cast<int>(spec(field).min), static_cast<int>(spec(field).max));
  bind(spin, field, Holds::whole);
  return spin;
}

QSlider* FieldBinder::slider(config::Field field, QWidget* parent) {
  auto* slider = new QSlider(Qt::Horizontal, parent);
  slider->setRange(static_cast<int>(spec(field).min), static_cast<int>(spec(field).max));
  bind(slider, field, Holds::slider);
  return slider;
}

QCheckBox* FieldBinder::flag(config::Field field, QWidget* parent) {
  auto* box = new QCheckBox(parent);
  bind(box, field, Holds::flag);
  return box;
}

QWidget* FieldBinder::add_row(QFormLayout* form, config::Field field) {
  QWidget* parent = form->parentWidget();
  switch (spec(field).kind) {
    case config::FieldKind::flag: {
      QCheckBox* box = flag(field, parent);
      // The box shows the field's label itself, so no entry is made in the label list: label()
      // finds nothing for this row and the row label width ignores it.
      form->addRow(QString(), box);
      return box;
    }
    case config::FieldKind::choice: {
      QComboBox* combo = choice(field, parent);
      add_row(form, field, combo);
      return combo;
    }
    case config::FieldKind::whole: {
      QSpinBox* spin = whole(field, parent);
      add_row(form, field, spin);
      return spin;
    }
    case config::FieldKind::number: {
      QDoubleSpinBox* spin = number(field, parent);
      add_row(form, field, spin);
      return spin;
    }
    case config::FieldKind::text:
    case config::FieldKind::colour:
      break;
  }
  // Text and colour fields have no value-holding control here; callers make their own and pass it
  // to the other add_row().
  throw std::logic_error("no bound control for the field " + std::string(spec(field).key));
}

QLabel* FieldBinder::add_row(QFormLayout* form, config::Field field, QWidget* control, QBoxLayout* fields) {
  auto* label = new QLabel(form->parentWidget());
  label->setBuddy(control);
  labels_.push_back({label, field, true});
  // A control from one of the factory methods is already bound and must not be bound twice; one
  // made elsewhere gets its tip and name through describe().
  const bool bound = std::any_of(bindings_.begin(), bindings_.end(), [&](const Binding& b) { return b.control == control; });
  if (!bound) describe(control, field);
  if (fields) {
    form->addRow(label, fields);
  } else {
    form->addRow(label, control);
  }
  return label;
}

FieldBinder::PercentOfRow FieldBinder::add_percent_of_row(QFormLayout* form, config::Field value, config::Field basis,
                                                          int decimals) {
  QWidget* parent = form->parentWidget();
  // The middle label stays null at first because it needs the finished basis box as its buddy.
  PercentOfRow row{number(value, parent, decimals), nullptr, choice(basis, parent)};
  row.of = inline_label(basis, row.basis, parent, value);
  auto* fields = new QHBoxLayout();
  fields->addWidget(row.value, 1);
  fields->addWidget(row.of);
  fields->addWidget(row.basis);
  add_row(form, value, row.value, fields);
  return row;
}

QLabel* FieldBinder::inline_label(config::Field field, QWidget* control, QWidget* parent,
                                  std::optional<config::Field> row_field) {
  auto* label = new QLabel(parent);
  label->setBuddy(control);
  // Labels inside a row keep a little room from the fields on either side.
  label->setContentsMargins(4, 0, 4, 0);
  labels_.push_back({label, field, false});
  // A control bound earlier had no row field, so it is set here, and it reaches the accessible
  // name at the next retranslate().
  for (Binding& b : bindings_) {
    if (b.control == control) b.row_field = row_field;
  }
  const bool bound = std::any_of(bindings_.begin(), bindings_.end(), [&](const Binding& b) { return b.control == control; });
  if (!bound) describe(control, field, row_field);
  return label;
}

void FieldBinder::describe(QWidget* control, config::Field field, std::optional<config::Field> row_field) {
  bind(control, field, Holds::nothing, row_field);
}

QLabel* FieldBinder::label(config::Field field) const {
  for (const Label& l : labels_) {
    if (l.field == field) return l.label;
  }
  return nullptr;
}

// Measures both languages, so the result doesn't depend on the current one. If the widest texts of
// two labels take 80 and 112 pixels, both labels get a minimum of 114.
void FieldBinder::hold_row_label_width() const {
  int widest = 0;
  for (const Label& l : labels_) {
    if (l.heads_row) widest = std::max(widest, widest_of(l.label->fontMetrics(), texts_in_both_languages(spec(l.field).label)));
  }
  for (const Label& l : labels_) {
    if (l.heads_row) l.label->setMinimumWidth(widest + 2);
  }
}

void FieldBinder::load(const config::Preset& p) {
  // The earlier state is put back at the end rather than false, so a load started inside another
  // doesn't let the outer one report edits.
  const bool was_loading = loading_;
  loading_ = true;
  for (const Binding& b : bindings_) {
    switch (b.holds) {
      case Holds::choice:
        static_cast<QComboBox*>(b.control)->setCurrentIndex(index_in(p, b.field));
        break;
      case Holds::number:
        static_cast<QDoubleSpinBox*>(b.control)->setValue(p.usable_number(b.field));
        break;
      case Holds::whole:
        static_cast<QSpinBox*>(b.control)->setValue(p.usable_whole(b.field));
        break;
      case Holds::slider:
        static_cast<QSlider*>(b.control)->setValue(p.usable_whole(b.field));
        break;
      case Holds::flag:
        static_cast<QCheckBox*>(b.control)->setChecked(p.usable_flag(b.field));
        break;
      case Holds::nothing:
        break;
    }
  }
  loading_ = was_loading;
}

// Bindings are written in the order they were made, so if two controls hold one field, the later
// one decides. A number comes back as its box holds it: 12.34 loaded into a box with one decimal
// is stored as 12.3.
void FieldBinder::store(config::Preset& p) const {
  for (const Binding& b : bindings_) {
    switch (b.holds) {
      case Holds::choice:
        p.set(b.field, value_at(b.field, static_cast<QComboBox*>(b.control)->currentIndex()));
        break;
      case Holds::number:
        p.set(b.field, static_cast<QDoubleSpinBox*>(b.control)->value());
        break;
      case Holds::whole:
        p.set(b.field, static_cast<QSpinBox*>(b.control)->value());
        break;
      case Holds::slider:
        p.set(b.field, static_cast<QSlider*>(b.control)->value());
        break;
      case Holds::flag:
        p.set(b.field, static_cast<QCheckBox*>(b.control)->isChecked());
        break;
      case Holds::nothing:
        break;
    }
  }
}

void FieldBinder::name(const Binding& b) const {
  const QString own = text(spec(b.field).label);
  b.control->setAccessibleName(b.row_field ? text(spec(*b.row_field).label) + ": " + own : own);
  b.control->setToolTip(text(spec(b.field).tip));
}

void FieldBinder::retranslate() {
  // Labels and check boxes keep the size of the longer text in either
  // language, so that nothing moves when the language changes.
  for (const Label& l : labels_) {
    l.label->setText(text(spec(l.field).label));
    l.label->setToolTip(text(spec(l.field).tip));
    hold_size_for(l.label, both_languages(spec(l.field).label));
  }
  for (const Binding& b : bindings_) {
    name(b);
    // A check box that was only described keeps the text its maker gave it.
    if (auto* box = qobject_cast<QCheckBox*>(b.control); box && b.holds == Holds::flag) {
      // "&" in a check box's text marks its shortcut: a text's own is doubled.
      box->setText(text(spec(b.field).label).replace('&', "&&"));
      hold_size_for(box, both_languages(spec(b.field).label, true));
    }
    const config::FieldSpec& s = spec(b.field);
    // An empty prefix means the caller names the items, so they are left alone.
    if (b.holds != Holds::choice || s.choice_label.empty()) continue;
    auto* combo = static_cast<QComboBox*>(b.control);
    for (int i = 0; i < combo->count() && i < static_cast<int>(s.choices.size()); ++i) {
      // The catalogue key is the prefix followed by the value: "side_" and "width" would look up
      // "side_width". Only the text changes, not the index or data, so no edit is reported.
      combo->setItemText(i, text(std::string(s.choice_label) + s.choices[static_cast<size_t>(i)]));
    }
  }
}

}  // namespace trellin::ui
