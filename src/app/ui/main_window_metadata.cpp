// The Output group's metadata rows: what the outputs carry (nothing, the
// author and copyright, or the source's metadata without what is private),
// the author and copyright written, and a note where the chosen format
// cannot carry any; and their handlers.
#include <QComboBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>

#include "app/processing/formats.h"
#include "app/ui/field_binder.h"
#include "app/ui/main_window.h"
#include "app/ui/widgets.h"

namespace trellin::ui {

namespace {


}  // namespace

void MainWindow::_build_metadata_rows(QFormLayout* form) {
  QWidget* parent = form->parentWidget();
  combo_meta = new QComboBox(parent);
  for (const std::string& mode : meta_modes()) combo_meta->addItem(QString(), QString::fromStdString(mode));
  lbl_meta = binder_->add_row(form, config::Field::meta_mode, combo_meta);
  lbl_meta_note = new NoteLabel(parent);
  form->addRow(QString(), lbl_meta_note);
  // The author and the copyright share a row, as the angle and opacity do.
  edit_meta_author = new QLineEdit(parent);
  edit_meta_copyright = new QLineEdit(parent);
  lbl_meta_copyright = binder_->inline_label(config::Field::meta_copyright, edit_meta_copyright, parent);
  auto* row = new QHBoxLayout();
  row->addWidget(edit_meta_author, 1);
  row->addWidget(lbl_meta_copyright);
  row->addWidget(edit_meta_copyright, 1);
  lbl_meta_author = binder_->add_row(form, config::Field::meta_author, edit_meta_author, row);
  for (QLineEdit* e : {edit_meta_author, edit_meta_copyright}) {
    e->setMaxLength(static_cast<int>(config::MAX_META_BYTES / 4));
    connect(e, &QLineEdit::editingFinished, this, &MainWindow::_save_metadata);
    // A long text shows from its start once it is not being edited.
    connect(e, &QLineEdit::editingFinished, e, [e] { e->setCursorPosition(0); });
  }
  connect(combo_meta, &QComboBox::currentIndexChanged, this, &MainWindow::_save_metadata);
  connect(combo_format, &QComboBox::currentIndexChanged, this, &MainWindow::_update_metadata_note);
}

void MainWindow::_retranslate_metadata() {
  for (int i = 0; i < static_cast<int>(meta_modes().size()); ++i) combo_meta->setItemText(i, tr_("meta_" + meta_modes()[i]));
  edit_meta_author->setPlaceholderText(tr_("meta_from_source"));
  edit_meta_copyright->setPlaceholderText(tr_("meta_from_source"));
  _update_metadata_note();
}

void MainWindow::_apply_metadata_to_ui() {
  const config::Preset& p = current_preset();
  combo_meta->setCurrentIndex(index_of(p, config::Field::meta_mode));
  edit_meta_author->setText(QString::fromStdString(p.text_or(config::Field::meta_author, "")));
  edit_meta_copyright->setText(QString::fromStdString(p.text_or(config::Field::meta_copyright, "")));
  for (QLineEdit* e : {edit_meta_author, edit_meta_copyright}) e->setCursorPosition(0);
  _update_metadata_note();
}

void MainWindow::_save_metadata() {
  _update_metadata_note();
  if (_loading) return;
  config::Preset& p = current_preset();
  const std::string mode = key_at(meta_modes(), combo_meta->currentIndex());
  const std::string author = edit_meta_author->text().trimmed().toStdString();
  const std::string copyright = edit_meta_copyright->text().trimmed().toStdString();
  if (p.text_or(config::Field::meta_mode, "") == mode && p.text_or(config::Field::meta_author, "") == author &&
      p.text_or(config::Field::meta_copyright, "") == copyright) {
    return;
  }
  p.set(config::Field::meta_mode, mode);
  p.set(config::Field::meta_author, author);
  p.set(config::Field::meta_copyright, copyright);
  _save();
  _schedule_preview();  // a text watermark may show the author or copyright
}

// Said next to the choice: BMP and GIF files carry no metadata. The author
// and copyright are off while nothing is written.
void MainWindow::_update_metadata_note() {
  const bool writes = key_at(meta_modes(), combo_meta->currentIndex()) != "strip";
  for (QWidget* w : std::initializer_list<QWidget*>{lbl_meta_author, edit_meta_author, lbl_meta_copyright,
                                                    edit_meta_copyright}) {
    w->setEnabled(writes);
  }
  const processing::OutputFormat* f = processing::find_output_format(key_at(format_keys(), combo_format->currentIndex()));
  const bool dropped = combo_meta->currentIndex() > 0 && f && !f->metadata;
  lbl_meta_note->setText(dropped ? tr_("meta_not_carried", {{"format", std::string(f->label)}}) : QString());
  output_form->setRowVisible(lbl_meta_note, dropped);
}

}  // namespace trellin::ui
