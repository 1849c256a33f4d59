// The dialogs of the window, and the one seam through which the window asks
// the user anything (message boxes, file and folder dialogs, text input),
// so that tests can answer in place of a person.
#pragma once

#include <QCheckBox>
#include <QColor>
#include <QDialog>
#include <QMessageBox>
#include <QPointer>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>

#include "app/i18n/i18n.h"

class QLabel;
class QWidget;

namespace trellin::ui {

class ConflictDialog : public QDialog {
  Q_OBJECT

 public:
  static inline const QString OVERWRITE = QStringLiteral("overwrite");
  static inline const QString NUMBER = QStringLiteral("number");
  static inline const QString SKIP = QStringLiteral("skip");
  static inline const QString ABORT = QStringLiteral("abort");

  // `existing` is the file already there (its size and date are shown; none
  // when empty). Add number is the default button. Escape, or closing the
  // dialog, aborts only when `confirm_abort` agrees (always without it).
  ConflictDialog(const i18n::Translator& t, const QString& filename, const QString& existing = QString(),
                 QWidget* parent = nullptr);
  bool apply_to_all() const { return apply_all->isChecked() && choice != ABORT; }
  void _pick(const QString& c);
  void reject() override;

  std::function<bool()> confirm_abort;
  QLabel* details = nullptr;
  QLabel* folder = nullptr;  // the folder the file already there is in
  QString choice = ABORT;
  QCheckBox* apply_all = nullptr;
};

class AboutDialog : public QDialog {
  Q_OBJECT

 public:
  explicit AboutDialog(const i18n::Translator& t, QWidget* parent = nullptr);
};

// Gives `dialog` its title and a width that shows the whole of it.
void fit_title(QDialog& dialog, const QString& title);

// Everything the window asks a person. The standard form shows Qt's modal boxes
// and static dialogs with the window as parent.
class Prompter {
 public:
  virtual ~Prompter() = default;
  virtual void information(QWidget* parent, const QString& title, const QString& text);
  virtual void warning(QWidget* parent, const QString& title, const QString& text);
  // Yes and No, No the default; true only for Yes.
  virtual bool question(QWidget* parent, const QString& title, const QString& text);
  // Takes away the question open now, if any, as if No were chosen: for a
  // question that events have made moot (a batch that ended while it asked
  // whether to stop it).
  virtual void withdraw_question();
  // The file dialogs open in `start` (a folder) when it is given.
  virtual QStringList open_files(QWidget* parent, const QString& caption, const QString& filter,
                                 const QString& start = QString());
  virtual QString open_file(QWidget* parent, const QString& caption, const QString& filter,
                            const QString& start = QString());
  virtual QString save_file(QWidget* parent, const QString& caption, const QString& suggested, const QString& filter);
  virtual QString folder(QWidget* parent, const QString& caption, const QString& start);
  // Empty optional-like: ok=false when cancelled. The dialog is wide enough
  // for its title.
  virtual QString text(QWidget* parent, const QString& title, const QString& label, const QString& value, bool* ok);
  struct Conflict {
    QString choice;
    bool apply_all = false;
  };
  // `existing`: the path of the file already there.
  virtual Conflict conflict(QWidget* parent, const i18n::Translator& t, const QString& filename,
                            const QString& existing);
  virtual void about(QWidget* parent, const i18n::Translator& t);
  // A batch's summary: information, or a warning when `failed`, with OK and
  // a button `open_label`; true when that button was chosen.
  virtual bool summary(QWidget* parent, const QString& title, const QString& text, bool failed,
                       const QString& open_label);
  // Qt's colour dialog; ok=false when cancelled.
  virtual QColor colour(QWidget* parent, const QString& title, const QColor& initial, bool* ok);
  // Shows a folder in the desktop's file manager; false when none could be
  // started.
  virtual bool open_folder(const QString& path);

 private:
  QPointer<QMessageBox> open_question_;
};

}  // namespace trellin::ui
