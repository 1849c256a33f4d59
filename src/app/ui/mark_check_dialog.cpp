/*
 * Shows a table of chosen images and fills in, file by file, whether a mark was detected. The
 * window's thread adds a row and a queue entry per path; one worker thread takes the entries off
 * in order, reads and scans each file, and posts the outcome back to the window's thread, which
 * writes it into the row. The queue and the running flag are guarded by the mutex, while the stop
 * flag and the pending count are atomic. The key is set once at construction, so the worker reads
 * it without a lock.
 */
#include "app/ui/mark_check_dialog.h"

#include <QDialogButtonBox>
#include <QFileInfo>
#include <QHeaderView>
#include <QLabel>
#include <QMetaObject>
#include <QPushButton>
#include <QTableWidget>
#include <QVBoxLayout>

#include "app/processing/inputs.h"
#include "app/processing/processing.h"
#include "app/ui/dialogs.h"

namespace trellin::ui {

namespace mark = processing::mark;

namespace {

// A score at or above this is said as clear; a code found below it, as faint.
constexpr double kClearScore = 12.0;

}  // namespace

MarkCheckDialog::MarkCheckDialog(const i18n::Translator& t, Prompter& prompter, std::optional<mark::Key> key,
                                 QString start, QWidget* parent)
    : QDialog(parent), t_(t), prompter_(prompter), key_(key), start_(std::move(start)) {
  setObjectName("mark_check_dialog");
  setWindowTitle(tr_("check_mark_title"));
  auto* column = new QVBoxLayout(this);
  auto* hint = new QLabel(key_ ? tr_("check_mark_hint") : tr_("check_mark_no_key"), this);
  hint->setWordWrap(true);
  column->addWidget(hint);
  choose_ = new QPushButton(tr_("check_mark_add"), this);
  choose_->setObjectName("check_mark_add");
  choose_->setEnabled(key_.has_value());
  column->addWidget(choose_, 0, Qt::AlignLeft);
  table_ = new QTableWidget(0, 3, this);
  table_->setObjectName("check_mark_results");
  table_->setAccessibleName(tr_("check_mark_title"));
  table_->setHorizontalHeaderLabels({tr_("check_mark_file"), tr_("check_mark_result"), tr_("check_mark_sure")});
  table_->horizontalHeader()->setSectionResizeMode(0, QHeaderView::Stretch);
  table_->horizontalHeader()->setSectionResizeMode(1, QHeaderView::ResizeToContents);
  table_->horizontalHeader()->setSectionResizeMode(2, QHeaderView::ResizeToContents);
  table_->verticalHeader()->hide();
  table_->setEditTriggers(QAbstractItemView::NoEditTriggers);
  table_->setSelectionBehavior(QAbstractItemView::SelectRows);
  column->addWidget(table_, 1);
  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Close, this);
  buttons->button(QDialogButtonBox::Close)->setText(tr_("close"));
  column->addWidget(buttons);
  connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
  connect(choose_, &QPushButton::clicked, this, &MarkCheckDialog::choose);
  resize(720, 380);
}

// The worker uses the queue, the key and the translator, so it has to end before the members are
// destroyed. It sees the flag before it takes another file, or right after the one under way.
MarkCheckDialog::~MarkCheckDialog() {
  stopping_ = true;
  if (worker_.joinable()) worker_.join();
}

QString MarkCheckDialog::tr_(std::string_view key, const std::vector<i18n::Arg>& args) const {
  return QString::fromStdString(t_.tr(key, args));
}

void MarkCheckDialog::choose() {
  const QStringList paths = prompter_.open_files(
      this, tr_("check_mark_title"),
      tr_("image_files") + " (" + QString::fromStdString(processing::input_patterns()) + ");;" + tr_("all_files") +
          " (*)",
      start_);
  if (paths.isEmpty()) return;
  // The next file dialog opens where this one ended.
  chosen_folder_ = start_ = QFileInfo(paths.front()).absolutePath();
  check(paths);
}

void MarkCheckDialog::check(const QStringList& paths) {
  // The worker dereferences the key unchecked, so nothing may be queued without one.
  if (!key_) return;
  std::lock_guard lock(queue_mutex_);
  for (const QString& path : paths) {
    // The row number is the link from a queue entry back to the table: with two rows already
    // there, the next path gets row 2. Nothing here removes or sorts rows, so the number still
    // fits when the result arrives.
    const int row = table_->rowCount();
    table_->insertRow(row);
    auto* name = new QTableWidgetItem(QFileInfo(path).fileName());
    name->setToolTip(path);
    table_->setItem(row, 0, name);
    table_->setItem(row, 1, new QTableWidgetItem(tr_("check_mark_checking")));
    table_->setItem(row, 2, new QTableWidgetItem(QString()));
    queue_.push_back({row, path});
    ++pending_;
  }
  // One thread looks at the files in turn; a new one starts when the last
  // has run out of work (it has said so under the lock, and only returns).
  if (!running_) {
    if (worker_.joinable()) worker_.join();
    // Set before the thread starts, so that a further call sees a worker and only adds to the
    // queue.
    running_ = true;
    worker_ = std::thread([this] { look_at_queue(); });
  }
}

void MarkCheckDialog::look_at_queue() {
  for (;;) {
    Work work;
    {
      std::lock_guard lock(queue_mutex_);
      if (queue_.empty() || stopping_) {
        // Cleared under the same lock that found the queue empty, so no path can slip in between:
        // check() either queues before this look or starts a new thread.
        running_ = false;
        return;
      }
      work = queue_.front();
      queue_.pop_front();
    }
    mark::Detection found;
    QString error;
    try {
      const processing::Luminance luma = processing::read_luminance(work.path.toStdString(), mark::kDetectSide);
      found = mark::detect(luma.values.data(), luma.width, luma.height, *key_);
    } catch (const std::exception& e) {
      error = QString::fromStdString(t_.text(problem_of(e)));
    }
    if (stopping_) return;
    // Widgets may only be touched on the window's own thread, so the result travels as a queued
    // call with copies of its values. Calls still waiting when the dialog is destroyed are dropped
    // by Qt.
    QMetaObject::invokeMethod(this, [this, work, found, error] { show_result(work.row, found, error); },
                              Qt::QueuedConnection);
  }
}

void MarkCheckDialog::show_result(int row, const mark::Detection& found, const QString& error) {
  const QString score = QString::number(found.score, 'f', 1);
  QString result, sure;
  if (!error.isEmpty()) {
    result = tr_("check_mark_unreadable", {{"reason", error.toStdString()}});
  } else if (found.found) {
    result = tr_("check_mark_found", {{"code", found.code}});
    // A score of 12.0 is clear and 11.5 is faint. The text gets the score with one decimal, so
    // 15.27 reads 15.3. For an unreadable file or no mark the column stays empty.
    sure = tr_(found.score >= kClearScore ? "check_mark_clear" : "check_mark_faint", {{"score", score.toStdString()}});
  } else {
    result = tr_("check_mark_none");
  }
  table_->item(row, 1)->setText(result);
  table_->item(row, 2)->setText(sure);
  --pending_;
}

}  // namespace trellin::ui
