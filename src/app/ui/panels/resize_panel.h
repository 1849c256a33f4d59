// The Resize group: whether pictures are resized, which side is set, to how
// many pixels, and whether smaller ones keep their size. Its controls are
// bound to the preset's fields through the window's binder (which shows and
// stores them); the panel greys the rows that do not apply while resizing is
// off.
#pragma once

#include <QGroupBox>

class QCheckBox;
class QComboBox;
class QSpinBox;

namespace trellin::i18n {
class Translator;
}

namespace trellin::ui {

class FieldBinder;

class ResizePanel : public QGroupBox {
  Q_OBJECT

 public:
  ResizePanel(FieldBinder& binder, const i18n::Translator& translator, QWidget* parent);
  void retranslate();

 private:
  void update_enabled();

  FieldBinder& binder_;
  const i18n::Translator& t_;
  QCheckBox* enabled_ = nullptr;
  QComboBox* mode_ = nullptr;
  QSpinBox* pixels_ = nullptr;
  QCheckBox* shrink_only_ = nullptr;
};

}  // namespace trellin::ui
