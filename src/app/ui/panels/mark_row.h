// The invisible mark's row of the Output group: on/off (in the label
// column), the code (with variables filled in per picture) and the strength;
// "Details" shows a row under it with the preset's key, read-only, and a
// button that copies it.
//
// Contract: the check box and the strength are bound to their fields through
// the binder (labelled, named for screen readers, loaded and stored with the
// other bound controls). The code goes into the preset when its editing ends,
// after the field's own check; a code that cannot be used is refused with
// its reason and the preset's code is shown again. load() shows the preset's
// code and key; changed() says the preset changed.
#pragma once

#include <QWidget>

#include "app/ui/panels/panel_context.h"

class QCheckBox;
class QFormLayout;
class QLabel;
class QLineEdit;
class QPushButton;
class QSpinBox;
class QToolButton;

namespace trellin::ui {

class MarkRow : public QWidget {
  Q_OBJECT

 public:
  // Adds the row (and the hidden key row under it) to `form`.
  static MarkRow* add_to(QFormLayout* form, const PanelContext& context);
  void retranslate();
  void load();

 Q_SIGNALS:
  void changed();

 private:
  MarkRow(const PanelContext& context, QWidget* parent);
  void commit_code();
  void update_enabled();

  PanelContext ctx_;
  QFormLayout* form_ = nullptr;
  QCheckBox* enabled_ = nullptr;
  QLineEdit* code_ = nullptr;
  QSpinBox* strength_ = nullptr;
  QToolButton* details_ = nullptr;
  QWidget* key_row_ = nullptr;
  QLineEdit* key_ = nullptr;
  QPushButton* copy_ = nullptr;
};

}  // namespace trellin::ui
