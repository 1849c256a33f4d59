// The row of presets at the top of the settings pane: the list of presets by
// name, and New, Rename and Delete. The bar shows the names the window gives
// it and says what the user chose or pressed; the window keeps the presets.
// Its buttons keep the width of the longer of their two languages' texts, so
// that the list keeps its width when the language changes.
#pragma once

#include <QString>
#include <QWidget>

class QComboBox;
class QLabel;
class QPushButton;

namespace trellin::i18n {
class Translator;
}

namespace trellin::ui {

class FieldBinder;

class PresetsBar : public QWidget {
  Q_OBJECT

 public:
  PresetsBar(FieldBinder& binder, const i18n::Translator& translator, QWidget* parent);
  void retranslate();

  // Replaces the list without reporting a choice; then chooses `index`
  // (reported as a choice when it changes the list's current preset).
  void show_presets(const QList<std::pair<QString, QString>>& names_and_ids);
  void choose(int index);
  QString current_id() const;
  int current_index() const;
  int count() const;
  // Names the preset at `index` (a rename, or the first start's language).
  void rename(int index, const QString& name);
  // New is off at the most presets a store may hold.
  void allow_new(bool allowed);
  QWidget* first_control() const;  // where Tab enters the bar

 Q_SIGNALS:
  void chosen();
  void new_asked();
  void rename_asked();
  void delete_asked();

 private:
  const i18n::Translator& t_;
  QLabel* label_ = nullptr;
  QComboBox* list_ = nullptr;
  QPushButton* new_ = nullptr;
  QPushButton* rename_ = nullptr;
  QPushButton* delete_ = nullptr;
  bool filling_ = false;
};

}  // namespace trellin::ui
