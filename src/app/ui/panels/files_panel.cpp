/*
 * Puts a file list in a group box with its count, a subfolder switch and four buttons, and turns
 * changes in the list's model into the panel's own signals. Files come in through the two dialogs,
 * through add_dropped(), or through show_outcome() for a file not listed yet; whatever the way,
 * the model's signals refresh the count and tell the outside. The list widget holds the paths, and
 * the panel asks it each time and keeps no copy of its own.
 */
#include "app/ui/panels/files_panel.h"

#include <QApplication>
#include <QCheckBox>
#include <QDir>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QLabel>
#include <QListWidgetItem>
#include <QPushButton>
#include <QStyle>
#include <QVBoxLayout>

#include "app/processing/processing.h"
#include "app/ui/dialogs.h"
#include "app/ui/widgets.h"

namespace trellin::ui {

// The list is a child widget, deleted by the base class only after this class's own members are
// gone. Without the two disconnects its last signals could still lead to update_count(), which
// uses those members.
FilesPanel::~FilesPanel() {
  // The list empties as it goes, after the window whose language it speaks.
  list_->model()->disconnect(this);
  list_->disconnect(this);
}

FilesPanel::FilesPanel(const PanelContext& context, QWidget* parent) : QGroupBox(parent), ctx_(context) {
  auto* column = new QVBoxLayout(this);
  list_ = new FileListWidget(this);
  // The count above the list's right edge: the buttons' row keeps the pane narrow.
  count_ = new QLabel(this);
  count_->setObjectName("files_count");
  count_->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
  // "Include subfolders" in the same row, at the left.
  subfolders_ = new QCheckBox(this);
  subfolders_->setObjectName("include_subfolders");
  // Set before toggled is connected, so the stored value is not taken for a change by the user;
  // that is why the list has to be told separately on the next line.
  subfolders_->setChecked(ctx_.cfg.include_subfolders);
  list_->set_include_subfolders(ctx_.cfg.include_subfolders);
  // The row keeps the height of the count alone: the list's room stays as it was.
  subfolders_->setMaximumHeight(count_->sizeHint().height());
  auto* count_row = new QHBoxLayout();
  count_row->addWidget(subfolders_);
  count_row->addWidget(count_, 1);
  column->addLayout(count_row);
  column->addWidget(list_, 1);
  auto* buttons = new QHBoxLayout();
  add_ = new QPushButton(this);
  add_folder_ = new QPushButton(this);
  remove_ = new QPushButton(this);
  clear_ = new QPushButton(this);
  buttons->setSpacing(3);
  const std::pair<QPushButton*, const char*> named[] = {
      {add_, "files_add"}, {add_folder_, "folder_add"}, {remove_, "files_remove"}, {clear_, "files_clear"}};
  for (const auto& [b, name] : named) {
    b->setObjectName(name);
    buttons->addWidget(b);
  }
  buttons->addStretch(1);
  column->addLayout(buttons);
  // Tab goes as the eye does: "Include subfolders" before the list under it.
  setTabOrder(subfolders_, list_);

  connect(add_, &QPushButton::clicked, this, &FilesPanel::choose_files);
  connect(add_folder_, &QPushButton::clicked, this, &FilesPanel::choose_folder);
  connect(remove_, &QPushButton::clicked, list_, &FileListWidget::remove_selected);
  connect(clear_, &QPushButton::clicked, list_, &FileListWidget::clear_all);
  connect(subfolders_, &QCheckBox::toggled, this, &FilesPanel::on_include_subfolders);
  connect(list_, &FileListWidget::filesAdded, this, &FilesPanel::files_added);
  // Said once the drop is over.
  connect(
      list_, &FileListWidget::foldersWithoutImages, this,
      [this](const QStringList& folders) {
        QStringList shown;
        for (const QString& f : folders) shown << QDir::toNativeSeparators(f);
        ctx_.prompter.information(this, ctx_.tr("notice"),
                                  ctx_.tr("folder_no_images", {{"folders", shown.join("\n").toStdString()}}));
      },
      Qt::QueuedConnection);
  connect(
      list_, &FileListWidget::foldersNotRead, this,
      [this](const QStringList& folders) {
        ctx_.prompter.warning(this, ctx_.tr("error"),
                              ctx_.tr("folder_not_read", {{"folders", folders.join("\n").toStdString()}}));
      },
      Qt::QueuedConnection);
  // A cleared QListWidget resets its model instead of reporting removed rows, so the reset is
  // connected beside the row signals. Direct slots run in the order they were connected: the count
  // is up to date before files_removed() and list_changed() go out.
  QAbstractItemModel* model = list_->model();
  for (auto signal : {&QAbstractItemModel::rowsInserted, &QAbstractItemModel::rowsRemoved}) {
    connect(model, signal, this, &FilesPanel::update_count);
  }
  connect(model, &QAbstractItemModel::modelReset, this, &FilesPanel::update_count);
  connect(model, &QAbstractItemModel::rowsRemoved, this, &FilesPanel::files_removed);
  connect(model, &QAbstractItemModel::modelReset, this, &FilesPanel::files_removed);
  for (auto signal : {&QAbstractItemModel::rowsInserted, &QAbstractItemModel::rowsRemoved}) {
    connect(model, signal, this, &FilesPanel::list_changed);
  }
  connect(model, &QAbstractItemModel::modelReset, this, &FilesPanel::list_changed);
  connect(list_, &QListWidget::itemSelectionChanged, this, &FilesPanel::selection_changed);
}

void FilesPanel::retranslate() {
  setTitle(plain(ctx_.tr("sec_files")));
  for (QPushButton* b : {add_, add_folder_, remove_, clear_}) {
    b->setText(plain(ctx_.tr(b->objectName().toStdString())));
    // Each button is pinned to the width of its text plus 20 pixels: a text 50 pixels wide gives a
    // button of 70. It is worked out here because the text changes with the language.
    b->setMinimumWidth(b->fontMetrics().horizontalAdvance(b->text()) + 20);
    b->setMaximumWidth(b->minimumWidth());
  }
  subfolders_->setText(plain(ctx_.tr("include_subfolders")));
  list_->setAccessibleName(ctx_.tr("name_file_list"));
  // The count's text is translated too, and no model signal comes with a change of language.
  update_count();
}

void FilesPanel::choose_files() {
  const QStringList paths = ctx_.prompter.open_files(
      this, ctx_.tr("select_images"),
      ctx_.tr("image_files") + " (" + QString::fromStdString(processing::input_patterns()) + ");;" +
          ctx_.tr("all_files") + " (*)",
      ctx_.last_folder("files"));
  // A cancelled dialog gives an empty list; the remembered folder then stays as it was.
  if (paths.isEmpty()) return;
  // Files and folders share one remembered place, so either dialog opens where the other was last
  // used.
  ctx_.remember_folder("files", QFileInfo(paths.front()).absolutePath());
  list_->add_paths(paths);
}

void FilesPanel::choose_folder() {
  const QString folder = ctx_.prompter.folder(this, ctx_.tr("select_folder"), ctx_.last_folder("files"));
  if (folder.isEmpty()) return;
  ctx_.remember_folder("files", folder);
  // Taken as a dropped folder is, so that its supported files are listed rather than the folder
  // itself.
  add_dropped({folder});
}

void FilesPanel::add_dropped(const QStringList& paths) { list_->add_dropped(paths); }

QStringList FilesPanel::paths() const { return list_->paths(); }

QString FilesPanel::folder_of(const QString& path) const { return list_->folder_of(path); }

bool FilesPanel::include_subfolders() const { return list_->include_subfolders(); }

QString FilesPanel::selected() const {
  const QList<QListWidgetItem*> selected = list_->selectedItems();
  // An item's text is its path, so it can be returned as it stands.
  if (!selected.isEmpty()) return selected.front()->text();
  const QStringList paths = list_->paths();
  return paths.isEmpty() ? QString() : paths.front();
}

bool FilesPanel::has_selection() const { return !list_->selectedItems().isEmpty(); }

QSet<QString> FilesPanel::source_folders() const {
  QSet<QString> sources;
  for (const QString& path : list_->paths()) {
    const QString own = QFileInfo(path).absolutePath();
    sources << own;
    const QString below = list_->folder_of(path);
    // For /p/trip/day1/a.jpg with day1 as its folder below, own is /p/trip/day1, 12 characters;
    // taking off 4 and the slash leaves the first 7, /p/trip, and both folders are reported. The
    // slash in the test keeps a folder such as /p/holiday1 from matching day1. The set drops the
    // repeats that many files of one folder would give.
    if (!below.isEmpty() && own.endsWith("/" + below)) sources << own.left(own.size() - below.size() - 1);
  }
  return sources;
}

void FilesPanel::set_output_folder(const QString& folder) { list_->set_output_folder(folder); }

void FilesPanel::show_outcome(const QString& source, Outcome outcome, const QString& detail) {
  // The marks no taller than a line of the list.
  const int line = list_->fontMetrics().height();
  // An icon size that was never set is empty and is set here too; one already smaller than a line
  // is left alone.
  if (list_->iconSize().height() > line || list_->iconSize().isEmpty()) list_->setIconSize(QSize(line, line));
  // Added before the search below, so that there is an item to mark.
  if (!list_->paths().contains(source)) list_->add_files({{source, QString()}});
  const QList<QListWidgetItem*> items = list_->findItems(source, Qt::MatchExactly);
  QStyle* style = QApplication::style();
  const QStyle::StandardPixmap mark = outcome == Outcome::done     ? QStyle::SP_DialogApplyButton
                                      : outcome == Outcome::failed ? QStyle::SP_MessageBoxWarning
                                                                   : QStyle::SP_MessageBoxInformation;
  // The path is matched exactly, and whatever items carry it get the icon and the tip; a later
  // outcome for the same file replaces both.
  for (QListWidgetItem* item : items) {
    item->setIcon(style->standardIcon(mark));
    item->setToolTip(detail);
  }
  if (!items.isEmpty()) list_->scrollToItem(items.front());
}

QWidget* FilesPanel::first_control() const { return subfolders_; }

void FilesPanel::update_count() { count_->setText(ctx_.tr("files_count", {{"n", list_->count()}})); }

void FilesPanel::on_include_subfolders(bool on) {
  // The list follows in either case; the settings are written only when the value differs from the
  // stored one.
  list_->set_include_subfolders(on);
  if (ctx_.cfg.include_subfolders == on) return;
  ctx_.cfg.include_subfolders = on;
  ctx_.save();
}

}  // namespace trellin::ui
