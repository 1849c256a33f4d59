/*
 * Lays out the output folder's box with its button and decides when a suggested folder may replace
 * what the box holds. Typing and browsing both set user_set_, which ends the suggestions, and
 * nothing here clears it again. A press of the button is passed on as a signal, and the picker
 * opens when browse() is called.
 */
#include "app/ui/panels/output_folder_row.h"

#include <QDir>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include "app/ui/dialogs.h"
#include "app/ui/widgets.h"

namespace trellin::ui {

OutputFolderRow::OutputFolderRow(const PanelContext& context, QWidget* parent) : QWidget(parent), ctx_(context) {
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(0, 0, 0, 0);
  // The row keeps its height: the list and the preview above take the rest.
  setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
  label_ = new QLabel(this);
  edit_ = new QLineEdit(this);
  edit_->setObjectName("out_dir");
  label_->setBuddy(edit_);
  browse_ = new QPushButton(this);
  browse_->setObjectName("out_dir_browse");
  row->addWidget(label_);
  row->addWidget(edit_, 1);
  row->addWidget(browse_);
  // textEdited comes from the user's own typing and not from setText(), so a proposal does not
  // count as a choice. textChanged comes from both.
  connect(edit_, &QLineEdit::textEdited, this, [this] { user_set_ = true; });
  connect(edit_, &QLineEdit::textChanged, this, &OutputFolderRow::folder_changed);
  connect(browse_, &QPushButton::clicked, this, &OutputFolderRow::browse_asked);
}

void OutputFolderRow::retranslate() {
  label_->setText(ctx_.tr("out_dir"));
  // The height Japanese glyphs take in either language: the row stays put.
  hold_size_for(label_, texts_in_both_languages("out_dir"));
  browse_->setText(plain(ctx_.tr("browse")));
}

QString OutputFolderRow::folder() const { return edit_->text().trimmed(); }

void OutputFolderRow::propose(const QSet<QString>& sources) {
  if (user_set_ || edit_->text() != proposed_) return;
  const QString last = ctx_.last_folder("output");
  // When files from the last folder are listed, the proposal becomes empty and an earlier one is
  // withdrawn. The match needs `sources` to hold cleaned absolute paths.
  const QString proposed =
      last.isEmpty() || sources.contains(QDir::cleanPath(QFileInfo(last).absoluteFilePath())) ? QString() : last;
  proposed_ = proposed;
  edit_->setText(proposed);
}

void OutputFolderRow::browse(const QString& first_file) {
  QString start = folder();
  if (start.isEmpty()) start = ctx_.last_folder("output");
  if (start.isEmpty() && !first_file.isEmpty()) start = QFileInfo(first_file).path();
  const QString chosen = ctx_.prompter.folder(this, ctx_.tr("select_outdir"), start);
  if (chosen.isEmpty()) return;
  ctx_.remember_folder("output", chosen);
  edit_->setText(chosen);
  // Set by hand, because setText() does not raise textEdited.
  user_set_ = true;
}

}  // namespace trellin::ui
