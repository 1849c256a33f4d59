// The output folder row under the preview: the folder's box and Browse….
// Until the user types or browses one, the box holds the last output folder
// used, unless the listed files come from it: a source folder is never
// proposed. A folder browsed to is remembered across restarts.
#pragma once

#include <QSet>
#include <QString>
#include <QWidget>

#include "app/ui/panels/panel_context.h"

class QLabel;
class QLineEdit;
class QPushButton;

namespace trellin::ui {

class OutputFolderRow : public QWidget {
  Q_OBJECT

 public:
  OutputFolderRow(const PanelContext& context, QWidget* parent);
  void retranslate();

  QString folder() const;  // as typed, trimmed
  // Proposes the last output folder, unless it is one of `sources` or the
  // user has chosen one.
  void propose(const QSet<QString>& sources);
  // Browse…: asks, starting in the folder shown, the last one or that of
  // `first_file`.
  void browse(const QString& first_file = QString());
  bool chosen_by_user() const { return user_set_; }

 Q_SIGNALS:
  void folder_changed(const QString& folder);
  void browse_asked();  // Browse… pressed: the window calls browse() with its first file

 private:
  PanelContext ctx_;
  QLabel* label_ = nullptr;
  QLineEdit* edit_ = nullptr;
  QPushButton* browse_ = nullptr;
  bool user_set_ = false;
  QString proposed_;  // what propose() put in the box
};

}  // namespace trellin::ui
