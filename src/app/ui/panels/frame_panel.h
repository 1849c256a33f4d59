// The Frame group: whether the outputs get a frame, inside (the output keeps
// its size to the pixel) or outside (the border adds to it), the borders'
// widths, their colour, and the strip of text at the bottom (its text with
// the photo's variables, font and colour). The rows other than the switch
// are greyed while the frame is off.
//
// Contract: the binder shows and stores the bound rows; the strip's text,
// font and colours go into the preset when they change, and the settings
// file is written; changed() then says the preview is stale.
#pragma once

#include <QGroupBox>

#include "app/ui/panels/panel_context.h"

class QCheckBox;
class QComboBox;
class QFormLayout;
class QLineEdit;
class QPushButton;

namespace trellin::ui {

class FramePanel : public QGroupBox {
  Q_OBJECT

 public:
  FramePanel(const PanelContext& context, QWidget* parent);
  void retranslate();
  void load();

 Q_SIGNALS:
  void changed();

 private:
  void show_rows();
  void choose_colour(config::Field field);
  void show_colours();
  void store_text();

  PanelContext ctx_;
  bool loading_ = false;
  QFormLayout* form_ = nullptr;
  QCheckBox* enabled_ = nullptr;
  QLineEdit* text_ = nullptr;
  QComboBox* font_ = nullptr;
  QPushButton* colour_ = nullptr;
  QPushButton* text_colour_ = nullptr;
};

}  // namespace trellin::ui
