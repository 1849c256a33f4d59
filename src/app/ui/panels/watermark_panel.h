// The Watermark group: the mark's kind (an image or a text), the image area
// with Select and Clear or the text with its font and colour, then its place
// (anchor and margins), size, angle and opacity, and tiling. The rows of the
// kind not chosen hide; the image area keeps the height of the text rows, so
// that the rows below stay in place when the kind changes.
//
// Contract: load() shows the preset the form shows (the binder shows the
// bound rows); every change the user makes goes into that preset at once and
// the settings file is written (a text once its typing pauses); changed()
// then says that the picture the watermark gives is stale.
#pragma once

#include <QGroupBox>

#include "app/config/preset.h"
#include "app/ui/panels/panel_context.h"

class QCheckBox;
class QComboBox;
class QDoubleSpinBox;
class QFormLayout;
class QLabel;
class QPlainTextEdit;
class QPushButton;
class QTimer;

namespace trellin::ui {

class WatermarkDrop;

class WatermarkPanel : public QGroupBox {
  Q_OBJECT

 public:
  WatermarkPanel(const PanelContext& context, QWidget* parent);
  void retranslate();
  void load();

  // Takes the image at `path` as the preset's watermark (its own copy). The
  // whole image is decoded first: a file that is damaged anywhere is refused
  // with its reason, and the earlier watermark stays.
  void set_image(const QString& path);
  // Select…: asks for an image and takes it.
  void choose_image();
  void clear_image();
  // Draws the watermark area again from the preset: the image, or the
  // rendered text, on the checkerboard; a text that cannot be drawn says why.
  void refresh_mark();

 Q_SIGNALS:
  void changed();

 private:
  void build_kind_rows(QFormLayout* form);
  void build_place_rows(QFormLayout* form);
  void build_tile_rows(QFormLayout* form);
  void show_style(const config::WatermarkStyle& style);
  void store_style();
  void on_text_edited();
  void choose_colour();
  void match_kind_heights();
  void update_notes();
  // After a change: the settings file written, the area and the preview follow.
  void commit();

  PanelContext ctx_;
  bool loading_ = false;
  QFormLayout* form_ = nullptr;
  QComboBox* kind_ = nullptr;
  QPlainTextEdit* text_ = nullptr;
  QLabel* text_note_ = nullptr;       // characters no installed font draws
  QLabel* text_variables_ = nullptr;  // the variables a text may use
  QComboBox* font_ = nullptr;
  QLabel* font_note_ = nullptr;  // a stored font that is not installed
  QPushButton* colour_ = nullptr;
  WatermarkDrop* drop_ = nullptr;
  QWidget* image_buttons_ = nullptr;
  QPushButton* select_ = nullptr;
  QPushButton* clear_ = nullptr;
  QComboBox* margin_bases_[2] = {};
  QComboBox* out_basis_ = nullptr;
  QCheckBox* tile_ = nullptr;
  QDoubleSpinBox* tile_gap_ = nullptr;
  QTimer* text_save_timer_ = nullptr;
};

}  // namespace trellin::ui
