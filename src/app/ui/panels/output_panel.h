// The Output group: the format and its quality, the name's template (with a
// menu of its variables), the suffix with the name it gives the selected
// file, and what metadata the outputs carry (nothing, the author and
// copyright, or the source's without what is private), with a note where the
// chosen format carries none, and the invisible mark's row (mark_row.h).
//
// Contract: load() shows the preset the form shows (the binder shows the
// bound rows). The suffix, the template and the metadata go into the preset
// when their editing ends, and the settings file is written; changed() then
// says the preview is stale. A template without {suffix} shows the suffix as
// unused.
#pragma once

#include <QGroupBox>

#include "app/ui/panels/panel_context.h"

class QComboBox;
class QFormLayout;
class QLabel;
class QLineEdit;
class QMenu;
class QSlider;
class QToolButton;

namespace trellin::ui {

class ElidedLabel;
class MarkRow;

class OutputPanel : public QGroupBox {
  Q_OBJECT

 public:
  OutputPanel(const PanelContext& context, QWidget* parent);
  void retranslate();
  void load();

  // The example beside the suffix is the name `source` gets (a camera's name
  // for a picture stands in when it is empty), `n` its place in the list and
  // `folder` its folder below the output folder.
  void show_example_for(const QString& source, std::size_t n, const QString& folder);
  // The example again, with the preset as it is now and the texts as typed.
  void refresh_example();
  // The suffix as shown goes into the preset (a run takes the suffix it shows).
  void commit_suffix();

 Q_SIGNALS:
  void changed();

 private:
  void build_name_rows(QFormLayout* form);
  void build_metadata_rows(QFormLayout* form);
  void on_template_edited();
  void store_metadata();
  void update_quality_enabled();
  void update_metadata_note();
  std::string format_key() const;

  PanelContext ctx_;
  bool loading_ = false;
  QFormLayout* form_ = nullptr;
  QComboBox* format_ = nullptr;
  QSlider* quality_ = nullptr;
  QLabel* quality_value_ = nullptr;
  QLineEdit* name_template_ = nullptr;
  QToolButton* name_variables_ = nullptr;  // lists the variables, and puts one in
  QMenu* name_variables_menu_ = nullptr;
  QLineEdit* suffix_ = nullptr;
  QLabel* suffix_unused_ = nullptr;  // shown, and the suffix off, when the template has no {suffix}
  ElidedLabel* name_example_ = nullptr;
  QComboBox* meta_ = nullptr;
  QLabel* meta_note_ = nullptr;  // the chosen format carries no metadata
  QLineEdit* author_ = nullptr;
  QLineEdit* copyright_ = nullptr;
  MarkRow* mark_row_ = nullptr;  // the invisible mark
  QString example_source_;
  std::size_t example_n_ = 1;
  QString example_folder_;
};

}  // namespace trellin::ui
