/*
 * Puts two buttons and a progress bar in one row and swaps which of them show. A click only emits
 * a signal; the row changes when show_running() is called. The bar itself holds the counts and
 * their text, which the query methods read back.
 */
#include "app/ui/panels/run_panel.h"

#include <QHBoxLayout>
#include <QProgressBar>
#include <QPushButton>

#include "app/i18n/i18n.h"

namespace trellin::ui {

namespace {

// A button's text: "&" marks a shortcut, so a text's own is doubled.
QString button_text(const i18n::Translator& t, std::string_view key) {
  return QString::fromStdString(t.tr(key)).replace('&', "&&");
}

}  // namespace

RunPanel::RunPanel(const i18n::Translator& translator, QWidget* parent) : QWidget(parent), t_(translator) {
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(0, 0, 0, 0);
  run_ = new QPushButton(this);
  run_->setObjectName("run");
  run_->setMinimumHeight(40);
  row->addWidget(run_, 1);
  cancel_ = new QPushButton(this);
  cancel_->setObjectName("cancel");
  cancel_->setMinimumHeight(40);
  cancel_->hide();
  row->addWidget(cancel_);
  progress_ = new QProgressBar(this);
  progress_->setTextVisible(true);
  progress_->hide();
  row->addWidget(progress_, 1);
  connect(run_, &QPushButton::clicked, this, &RunPanel::run_asked);
  connect(cancel_, &QPushButton::clicked, this, &RunPanel::cancel_asked);
}

void RunPanel::retranslate() {
  run_->setText(button_text(t_, "run"));
  cancel_->setText(button_text(t_, "cancel"));
  // The bar's text is stored already translated, so it is built again from the counts the bar
  // holds.
  show_progress(progress_->value(), progress_->maximum());
}

void RunPanel::show_running(bool running) {
  // Read before the swap, since hiding a focused button makes Qt move the focus away.
  const bool had_focus = run_->hasFocus() || cancel_->hasFocus();
  cancel_->setVisible(running);
  run_->setVisible(!running);
  if (beside_run_) beside_run_->setVisible(!running);
  progress_->setVisible(running);
  if (had_focus || running) (running ? cancel_ : run_)->setFocus(Qt::OtherFocusReason);
}

void RunPanel::show_progress(int done, int total) {
  // The range goes first because the bar ignores a value outside it: after 3 of 10, a 12 of 20
  // would be dropped.
  progress_->setRange(0, total);
  progress_->setValue(done);
  progress_->setFormat(QString::fromStdString(t_.tr("processing", {{"done", done}, {"total", total}})));
}

void RunPanel::set_run_enabled(bool enabled) { run_->setEnabled(enabled); }

void RunPanel::add_beside_run(QWidget* w) {
  auto* row = static_cast<QHBoxLayout*>(layout());
  beside_run_ = w;
  row->insertWidget(row->indexOf(run_) + 1, w);
  QWidget::setTabOrder(run_, w);
}

// isHidden() tells what show_running() set, even while the window itself is not on screen;
// isVisible() would be false then.
bool RunPanel::running_shown() const { return !progress_->isHidden(); }

QString RunPanel::progress_text() const { return progress_->format(); }

int RunPanel::done() const { return progress_->value(); }

int RunPanel::total() const { return progress_->maximum(); }

}  // namespace trellin::ui
