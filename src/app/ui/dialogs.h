// The dialogs of the window, and the one seam through which the window asks
// the user anything (message boxes, file and folder dialogs, text input),
// so that tests can answer in place of a person.
#pragma once

#include <QCheckBox>
#include <QColor>
#include <QDialog>
#include <QString>
#include <QStringList>

#include <memory>

#include "app/i18n/i18n.h"

class QWidget;

namespace trellin::ui {

class ConflictDialog : public QDialog {
  Q_OBJECT

 public:
  static inline const QString OVERWRITE = QStringLiteral("overwrite");
  static inline const QString NUMBER = QStringLiteral("number");
  static inline const QString SKIP = QStringLiteral("skip");
  static inline const QString ABORT = QStringLiteral("abort");

  ConflictDialog(const i18n::Translator& t, const QString& filename, QWidget* parent = nullptr);
  bool apply_to_all() const { return apply_all->isChecked() && choice != ABORT; }
  void _pick(const QString& c);

  QString choice = ABORT;
  QCheckBox* apply_all = nullptr;
};

class AboutDialog : public QDialog {
  Q_OBJECT

 public:
  explicit AboutDialog(const i18n::Translator& t, QWidget* parent = nullptr);
};

// Everything the window asks a person. The standard form shows Qt's modal boxes
// and static dialogs with the window as parent.
class Prompter {
 public:
  virtual ~Prompter() = default;
  virtual void information(QWidget* parent, const QString& title, const QString& text);
  virtual void warning(QWidget* parent, const QString& title, const QString& text);
  // Yes and No, No the default; true only for Yes.
  virtual bool question(QWidget* parent, const QString& title, const QString& text);
  virtual QStringList open_files(QWidget* parent, const QString& caption, const QString& filter);
  virtual QString open_file(QWidget* parent, const QString& caption, const QString& filter);
  virtual QString save_file(QWidget* parent, const QString& caption, const QString& suggested, const QString& filter);
  virtual QString folder(QWidget* parent, const QString& caption, const QString& start);
  // Empty optional-like: ok=false when cancelled.
  virtual QString text(QWidget* parent, const QString& title, const QString& label, const QString& value, bool* ok);
  struct Conflict {
    QString choice;
    bool apply_all = false;
  };
  virtual Conflict conflict(QWidget* parent, const i18n::Translator& t, const QString& filename);
  virtual void about(QWidget* parent, const i18n::Translator& t);
  // Qt's colour dialog; ok=false when cancelled.
  virtual QColor colour(QWidget* parent, const QString& title, const QColor& initial, bool* ok);
};

}  // namespace trellin::ui
