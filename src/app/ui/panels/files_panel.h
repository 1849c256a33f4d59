// The Files group: the list of files to process (added by the buttons, by
// dropping files or folders, or from the command line), "Include subfolders"
// and the count above it, and Add files…, Add folder…, Remove and Clear all
// below it. A watch marks in the list what became of each file.
//
// Contract: the panel asks for files and folders itself and says what it
// could not read; it reports files_added(), files_removed() (removed or the
// list cleared), list_changed() after either, and selection_changed(); "Include subfolders" is kept across
// restarts.
#pragma once

#include <QGroupBox>
#include <QSet>
#include <QStringList>

#include "app/ui/panels/panel_context.h"

class QCheckBox;
class QLabel;
class QPushButton;

namespace trellin::ui {

class FileListWidget;

class FilesPanel : public QGroupBox {
  Q_OBJECT

 public:
  FilesPanel(const PanelContext& context, QWidget* parent);
  ~FilesPanel() override;
  void retranslate();

  // Add files… and Add folder…: ask, then add.
  void choose_files();
  void choose_folder();
  // Files as they are, folders as their supported files (the command line's).
  void add_dropped(const QStringList& paths);

  QStringList paths() const;
  // The folder below the output folder where `path`'s output goes.
  QString folder_of(const QString& path) const;
  bool include_subfolders() const;
  // The file selected in the list, or the first one; empty without files.
  QString selected() const;
  bool has_selection() const;
  // The folders the listed files come from: each file's own, and the folder
  // it was found in when a folder was added with its subfolders.
  QSet<QString> source_folders() const;
  // A folder added never gives the files below `folder` (the output folder).
  void set_output_folder(const QString& folder);

  // What became of a file in a watch: shown by a mark beside it, with
  // `detail` (the output, or the reason) as its tip. A file not listed is added.
  enum class Outcome { done, failed, skipped };
  void show_outcome(const QString& source, Outcome outcome, const QString& detail);

  QWidget* first_control() const;  // where Tab enters the group

 Q_SIGNALS:
  void files_added();
  void files_removed();
  void selection_changed();
  void list_changed();  // any file added or removed

 private:
  void update_count();
  void on_include_subfolders(bool on);

  PanelContext ctx_;
  FileListWidget* list_ = nullptr;
  QLabel* count_ = nullptr;
  QCheckBox* subfolders_ = nullptr;
  QPushButton* add_ = nullptr;
  QPushButton* add_folder_ = nullptr;
  QPushButton* remove_ = nullptr;
  QPushButton* clear_ = nullptr;
};

}  // namespace trellin::ui
