// Ties the window's controls to the preset's fields (config/fields.h): one
// call makes a control over a field's range or values, its label (the
// control's buddy), its tool tip and the name a screen reader gives it, all
// in the window's language; the same binder shows a preset in every control
// it holds (load), writes them back (store) and follows a change of language
// (retranslate).
//
// Contract: load() sets the controls without reporting edits; a change the
// user makes to a control that holds a value reports edited(field) once.
// store() writes every value-holding control, each clamped to its field's
// range or list. A control described but not holding a value (a text box
// whose saving has rules of its own) only gets its label, tip and name.
// A control inside another field's row is named "<row label>: <its label>",
// so that no two controls of a row share a name.
#pragma once

#include <QObject>
#include <QString>

#include <optional>
#include <vector>

#include "app/config/fields.h"
#include "app/config/preset.h"
#include "app/i18n/i18n.h"

class QBoxLayout;
class QCheckBox;
class QComboBox;
class QDoubleSpinBox;
class QFormLayout;
class QLabel;
class QSlider;
class QSpinBox;
class QWidget;

namespace trellin::ui {

// The index of the preset's value in a choice field's list; that of the
// field's default when it holds something the list does not know.
int index_in(const config::Preset& p, config::Field field);
// The value at a combo box's index, clamped to the field's list.
std::string value_at(config::Field field, int index);

class FieldBinder : public QObject {
  Q_OBJECT

 public:
  FieldBinder(const i18n::Translator& translator, QObject* parent);

  // Controls over a field, holding its value: a combo box of its values
  // (named from the catalogue, or left for the caller to name when the field
  // has no names of values), a spin box over its range (number: `decimals`
  // places), a slider over it, a check box with the field's label as its text.
  QComboBox* choice(config::Field field, QWidget* parent);
  QDoubleSpinBox* number(config::Field field, QWidget* parent, int decimals = 1);
  QSpinBox* whole(config::Field field, QWidget* parent);
  QSlider* slider(config::Field field, QWidget* parent);
  QCheckBox* flag(config::Field field, QWidget* parent);

  // A control of the field's kind, holding its value, in a row of `form`
  // with its label (check boxes are their own label). One call per field.
  QWidget* add_row(QFormLayout* form, config::Field field);
  // A row of `form` for a control made elsewhere (`fields` holds it and the
  // other controls of the row, when there are several); the label is the
  // control's buddy.
  QLabel* add_row(QFormLayout* form, config::Field field, QWidget* control, QBoxLayout* fields = nullptr);

  // "Margin H [12.5] % of watermark [width]": a number and the side it is a
  // percentage of, in one row of `form`.
  struct PercentOfRow {
    QDoubleSpinBox* value;
    QLabel* of;
    QComboBox* basis;
  };
  PercentOfRow add_percent_of_row(QFormLayout* form, config::Field value, config::Field basis, int decimals);

  // A label for a control inside another field's row; with `row_field` the
  // control is named after both.
  QLabel* inline_label(config::Field field, QWidget* control, QWidget* parent,
                       std::optional<config::Field> row_field = std::nullopt);

  // Gives a control made elsewhere the field's tip and name (and, with
  // `row_field`, the row's name before its own); it holds no value.
  void describe(QWidget* control, config::Field field, std::optional<config::Field> row_field = std::nullopt);

  // The label made for the field; null when there is none.
  QLabel* label(config::Field field) const;

  // The labels at the heads of the rows take the width of the longest of
  // them in either language: the fields of every form line up, and stay in
  // place when the language changes.
  void hold_row_label_width() const;

  void load(const config::Preset& preset);
  void store(config::Preset& preset) const;
  bool loading() const { return loading_; }
  void retranslate();

 Q_SIGNALS:
  void edited(config::Field field);

 private:
  enum class Holds { nothing, choice, number, whole, slider, flag };
  struct Binding {
    QWidget* control;
    config::Field field;
    Holds holds;
    std::optional<config::Field> row_field;
  };
  struct Label {
    QLabel* label;
    config::Field field;
    bool heads_row;  // the label at the head of a form's row (not one inside it)
  };
  QString text(std::string_view key) const;
  void bind(QWidget* control, config::Field field, Holds holds, std::optional<config::Field> row_field = {});
  void name(const Binding& b) const;

  const i18n::Translator& t_;
  std::vector<Binding> bindings_;
  std::vector<Label> labels_;
  bool loading_ = false;
};

}  // namespace trellin::ui
