/*
 * Builds the Output group's rows and carries edits from its controls into the preset. The binder
 * makes the format box and the quality slider, while the name's template, the suffix and the
 * metadata are loaded and stored here. Typing in a name field redraws the example from a copy of
 * the preset, and the preset itself changes when the editing ends or a variable is picked from the
 * menu. load() fills the controls with loading_ set, so that the signals this raises store
 * nothing, and then brings the notes, the example and the enabled states up to date.
 */
#include "app/ui/panels/output_panel.h"

#include <QAction>
#include <QComboBox>
#include <QFile>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QSlider>
#include <QToolButton>

#include "app/processing/formats.h"
#include "app/processing/naming.h"
#include "app/processing/processing.h"
#include "app/processing/variables.h"
#include "app/ui/dialogs.h"
#include "app/ui/field_binder.h"
#include "app/ui/panels/mark_row.h"
#include "app/ui/widgets.h"

namespace trellin::ui {

namespace {

using config::Field;

// The length is passed along because a string_view need not end in a null character.
QString qs(std::string_view s) { return QString::fromUtf8(s.data(), static_cast<int>(s.size())); }

const std::vector<std::string>& choices_of(Field field) { return config::spec_of(field).choices; }

}  // namespace

OutputPanel::OutputPanel(const PanelContext& context, QWidget* parent) : QGroupBox(parent), ctx_(context) {
  form_ = new QFormLayout(this);
  // Its rows a little closer than the other groups': the whole group shows
  // at the window's first size.
  form_->setVerticalSpacing(std::max(2, form_->verticalSpacing() - 2));
  FieldBinder& binder = ctx_.binder;
  // The formats by their own names, then "Same as source" (retranslate names it).
  format_ = binder.choice(Field::out_format, this);
  // Item i takes the label of row i, so the field's choices must run in the order of
  // output_formats(), with the kept format after them.
  for (int i = 0; i < static_cast<int>(processing::output_formats().size()); ++i) {
    format_->setItemText(i, qs(processing::output_formats()[static_cast<size_t>(i)].label));
  }
  quality_ = binder.slider(Field::quality, this);
  QLabel* quality_label = binder.inline_label(Field::quality, quality_, this);
  quality_value_ = new QLabel("85", this);
  quality_value_->setObjectName("quality_value");
  // Room for three digits, so that the slider beside it keeps its width when the number goes from
  // 99 to 100.
  quality_value_->setMinimumWidth(quality_value_->fontMetrics().horizontalAdvance("100") + 4);
  connect(quality_, &QSlider::valueChanged, this, [this](int v) { quality_value_->setText(QString::number(v)); });
  // The format and its quality share a row; then the name's template with
  // the list of its variables, and the suffix with what the two make of the
  // selected file.
  auto* row = new QHBoxLayout();
  row->addWidget(format_);
  row->addWidget(quality_label);
  row->addWidget(quality_, 1);
  row->addWidget(quality_value_);
  binder.add_row(form_, Field::out_format, format_, row);
  build_name_rows(form_);
  build_metadata_rows(form_);
  // The invisible mark: a row of its own.
  mark_row_ = MarkRow::add_to(form_, ctx_);
  connect(mark_row_, &MarkRow::changed, this, &OutputPanel::changed);
  // Both the quality and the metadata note depend on the format, so each follows a change of it.
  connect(format_, &QComboBox::currentIndexChanged, this, &OutputPanel::update_quality_enabled);
  connect(format_, &QComboBox::currentIndexChanged, this, &OutputPanel::update_metadata_note);
}

void OutputPanel::build_name_rows(QFormLayout* form) {
  name_template_ = new QLineEdit(this);
  name_variables_ = new QToolButton(this);
  name_variables_->setObjectName("name_variables");
  name_variables_->setText("{…}");
  name_variables_->setPopupMode(QToolButton::InstantPopup);
  name_variables_menu_ = new QMenu(name_variables_);
  // Each variable of a name with what it stands for (retranslate gives the
  // texts, from the key kept in the action's "description" property).
  for (const processing::TemplateVariable& v : processing::template_variables()) {
    // `templates` is a set of bits, one for each kind of template; a variable without the name bit
    // is not offered here.
    if (!(v.templates & static_cast<unsigned>(processing::Template::name))) continue;
    // A variable called "num" would give two entries, "{num}" and the padded "{num:000}". One
    // whose padded_key is empty gives just the first.
    for (auto [token, key] : {std::pair{"{" + qs(v.name) + "}", v.description_key},
                              std::pair{"{" + qs(v.name) + ":000}", v.padded_key}}) {
      if (key.empty()) continue;
      QAction* act = name_variables_menu_->addAction(QString());
      act->setData(token);
      act->setProperty("description", qs(key));
    }
  }
  // insert() puts the token at the cursor, in place of any selected text. Picking from the menu
  // does not end the box's editing, so the new template is stored at once.
  connect(name_variables_menu_, &QMenu::triggered, this, [this](QAction* a) {
    name_template_->insert(a->data().toString());
    name_template_->setFocus(Qt::OtherFocusReason);
    on_template_edited();
  });
  name_variables_->setMenu(name_variables_menu_);
  // Keeps the button from making the row taller than the box.
  name_variables_->setMaximumHeight(name_template_->sizeHint().height());
  auto* template_row = new QHBoxLayout();
  template_row->addWidget(name_template_, 1);
  template_row->addWidget(name_variables_);
  ctx_.binder.add_row(form, Field::name_template, name_template_, template_row);
  suffix_ = new QLineEdit(this);
  suffix_->setMaximumWidth(suffix_->fontMetrics().horizontalAdvance("_sukasi_") + 16);
  // Said in place of nothing when the template leaves the suffix out.
  suffix_unused_ = new QLabel(this);
  suffix_unused_->setObjectName("suffix_unused");
  suffix_unused_->setForegroundRole(QPalette::PlaceholderText);
  suffix_unused_->setContentsMargins(4, 0, 4, 0);
  suffix_unused_->hide();
  name_example_ = new ElidedLabel(this);
  name_example_->setObjectName("name_example");
  auto* suffix_row = new QHBoxLayout();
  suffix_row->addWidget(suffix_, 1);
  suffix_row->addWidget(suffix_unused_);
  suffix_row->addWidget(name_example_, 2);
  ctx_.binder.add_row(form, Field::suffix, suffix_, suffix_row);
  // The end of editing stores the text; each keystroke (textEdited, below) redraws the example
  // without writing the settings file.
  connect(suffix_, &QLineEdit::editingFinished, this, &OutputPanel::commit_suffix);
  connect(name_template_, &QLineEdit::editingFinished, this, &OutputPanel::on_template_edited);
  connect(name_template_, &QLineEdit::textEdited, this, &OutputPanel::refresh_example);
  connect(suffix_, &QLineEdit::textEdited, this, &OutputPanel::refresh_example);
}

void OutputPanel::build_metadata_rows(QFormLayout* form) {
  meta_ = new QComboBox(this);
  // The items stand in the order of the field's choices, since the texts are set and the mode is
  // read back by position.
  for (const std::string& mode : choices_of(Field::meta_mode)) meta_->addItem(QString(), QString::fromStdString(mode));
  ctx_.binder.add_row(form, Field::meta_mode, meta_);
  meta_note_ = new NoteLabel(this);
  meta_note_->setObjectName("meta_note");
  form->addRow(QString(), meta_note_);
  // The author and the copyright share a row, as the angle and opacity do.
  author_ = new QLineEdit(this);
  copyright_ = new QLineEdit(this);
  QLabel* copyright_label = ctx_.binder.inline_label(Field::meta_copyright, copyright_, this);
  auto* row = new QHBoxLayout();
  row->addWidget(author_, 1);
  row->addWidget(copyright_label);
  row->addWidget(copyright_, 1);
  ctx_.binder.add_row(form, Field::meta_author, author_, row);
  for (QLineEdit* e : {author_, copyright_}) {
    // UTF-8 takes at most four bytes for a character, so a quarter of the limit always fits: 400
    // bytes would allow 100 characters.
    e->setMaxLength(static_cast<int>(config::MAX_META_BYTES / 4));
    connect(e, &QLineEdit::editingFinished, this, &OutputPanel::store_metadata);
    // A long text shows from its start once it is not being edited.
    connect(e, &QLineEdit::editingFinished, e, [e] { e->setCursorPosition(0); });
  }
  // Connected after the box is filled: the first addItem() moves the index from -1 to 0, which
  // would otherwise call store_metadata() while the text boxes do not exist yet.
  connect(meta_, &QComboBox::currentIndexChanged, this, &OutputPanel::store_metadata);
}

void OutputPanel::retranslate() {
  setTitle(plain(ctx_.tr("sec_output")));
  mark_row_->retranslate();
  suffix_unused_->setText(ctx_.tr("suffix_unused"));
  suffix_unused_->setToolTip(ctx_.tr("suffix_unused_tip"));
  hold_size_for(suffix_unused_, texts_in_both_languages("suffix_unused"));
  const std::vector<std::string>& modes = choices_of(Field::meta_mode);
  // The catalogue key is "meta_" and the mode together, so "strip" is looked up as "meta_strip". A
  // new mode needs a text under such a key.
  for (int i = 0; i < static_cast<int>(modes.size()); ++i) meta_->setItemText(i, ctx_.tr("meta_" + modes[static_cast<size_t>(i)]));
  author_->setPlaceholderText(ctx_.tr("meta_from_source"));
  copyright_->setPlaceholderText(ctx_.tr("meta_from_source"));
  QStringList variables;
  for (QAction* a : name_variables_menu_->actions()) {
    const QString token = a->data().toString();
    const std::string key = a->property("description").toString().toStdString();
    // A menu shows what follows the tab in a column of its own, so the descriptions line up.
    a->setText(token + "\t" + ctx_.tr(key));
    variables << token + "  " + ctx_.tr(key);
  }
  name_template_->setToolTip(ctx_.tr("tip_name_template") + "\n\n" + variables.join("\n"));
  name_variables_->setToolTip(variables.join("\n"));
  name_variables_->setAccessibleName(ctx_.tr("name_name_vars"));
  // The kept format is the last item, the one the constructor left without a label.
  format_->setItemText(format_->count() - 1, ctx_.tr("format_keep"));
  // The format box keeps its widest item in either language.
  int widest = widest_of(format_->fontMetrics(), texts_in_both_languages("format_keep"));
  for (int i = 0; i < format_->count(); ++i) widest = std::max(widest, format_->fontMetrics().horizontalAdvance(format_->itemText(i)));
  hold_combo_width(format_, widest);
  // The note and the example hold translated text too, so they are made again in the new language.
  update_metadata_note();
  refresh_example();
}

void OutputPanel::load() {
  const config::Preset& p = ctx_.preset();
  loading_ = true;
  // Read from the slider, so the bound controls must be loaded before this runs. It is set here
  // because valueChanged stays silent when the slider already holds the value.
  quality_value_->setText(QString::number(quality_->value()));
  suffix_->setText(QString::fromStdString(p.text_or(Field::suffix, "")));
  name_template_->setText(QString::fromStdString(processing::name_template_of(p)));
  meta_->setCurrentIndex(index_in(p, Field::meta_mode));
  author_->setText(QString::fromStdString(p.text_or(Field::meta_author, "")));
  copyright_->setText(QString::fromStdString(p.text_or(Field::meta_copyright, "")));
  for (QLineEdit* e : {author_, copyright_}) e->setCursorPosition(0);
  mark_row_->load();
  // Cleared before the refreshes, because refresh_example() returns at once while it is set.
  loading_ = false;
  update_metadata_note();
  refresh_example();
  update_quality_enabled();
}

void OutputPanel::commit_suffix() {
  const std::string text = suffix_->text().toStdString();
  const std::string clean = config::sanitize_suffix(text);
  // The box gets the cleaned text before the warning opens. If the warning takes the focus and
  // editingFinished comes again, the nested call finds the cleaned text.
  if (clean != text) {
    suffix_->setText(QString::fromStdString(clean));
    ctx_.prompter.warning(this, ctx_.tr("warning"), ctx_.tr("suffix_invalid_chars"));
  }
  // A preset without a suffix counts as having an empty one, so leaving an empty box writes
  // nothing.
  if (ctx_.preset().text_or(Field::suffix, "") != clean) {
    ctx_.preset().set(Field::suffix, clean);
    ctx_.save();
  }
  refresh_example();
}

void OutputPanel::on_template_edited() {
  // Stored as typed: what no file name may hold is left out of each name.
  const std::string text = name_template_->text().toStdString();
  config::Preset& p = ctx_.preset();
  // editingFinished also comes when nothing was changed; the same text does not write the settings
  // file again.
  if (p.text_or(Field::name_template, "") == text) return;
  p.set(Field::name_template, text);
  ctx_.save();
  refresh_example();
}

// The three values are kept, so that later refreshes, from typing or a change of language, still
// describe the same file.
void OutputPanel::show_example_for(const QString& source, std::size_t n, const QString& folder) {
  example_source_ = source;
  example_n_ = n;
  example_folder_ = folder;
  refresh_example();
}

void OutputPanel::refresh_example() {
  if (loading_) return;
  // A copy takes the texts as typed, so a half-typed name shows in the example without reaching
  // the preset.
  config::Preset p = ctx_.preset();
  const QString name_template = name_template_->text();
  p.set(Field::name_template, name_template.toStdString());
  p.set(Field::suffix, config::sanitize_suffix(suffix_->text().toStdString()));
  // Only this exact token counts. Without it the suffix and its label are turned off, and their
  // tool tip gives the reason.
  const bool suffix_used = name_template.contains("{suffix}");
  for (QWidget* w : std::initializer_list<QWidget*>{ctx_.binder.label(Field::suffix), suffix_}) {
    w->setEnabled(suffix_used);
    w->setToolTip(ctx_.tr(suffix_used ? "tip_suffix" : "suffix_unused_tip"));
  }
  suffix_unused_->setVisible(!suffix_used);
  // Without files, a camera's name for a picture stands in.
  const std::string src = example_source_.isEmpty() ? "IMG_0042.jpg" : QFile::encodeName(example_source_).toStdString();
  const std::size_t n = example_source_.isEmpty() ? 1 : example_n_;
  std::string name;
  try {
    // Both the format and the name come from the copy. A throw ends in an empty name instead of
    // leaving a slot that Qt called.
    name = processing::OutputNamer(p).name(src, processing::output_format_for(src, p.text_or(Field::out_format, "")), n);
  } catch (const std::exception&) {
    name.clear();  // a format no row has: the run says so
  }
  // The name alone (the pane is narrow); the tool tip adds its folder below the output folder.
  const QString file = QFile::decodeName(QByteArray::fromStdString(name));
  name_example_->setText(ctx_.tr("name_example", {{"name", file.toStdString()}}));
  // With the folder "a/b" and the file "x.jpg" the tip says "a/b/x.jpg"; an empty folder adds no
  // slash.
  name_example_->setToolTip(ctx_.tr(
      "name_example", {{"name", ((example_folder_.isEmpty() ? QString() : example_folder_ + "/") + file).toStdString()}}));
}

std::string OutputPanel::format_key() const { return value_at(Field::out_format, format_->currentIndex()); }

// `f` is null when no row has the key. Quality is then off, unless the key is that of the kept
// format.
void OutputPanel::update_quality_enabled() {
  const std::string key = format_key();
  const processing::OutputFormat* f = processing::find_output_format(key);
  // Kept formats: a source's may take a quality.
  const bool on = key == processing::KEEP_FORMAT || (f && f->has_quality);
  quality_->setEnabled(on);
  quality_value_->setEnabled(on);
  ctx_.binder.label(Field::quality)->setEnabled(on);
}

void OutputPanel::store_metadata() {
  // Done before the loading test, so the note follows the choice shown even when nothing is
  // stored.
  update_metadata_note();
  if (loading_) return;
  config::Preset& p = ctx_.preset();
  const std::string mode = value_at(Field::meta_mode, meta_->currentIndex());
  // Spaces at the ends are left out of the preset, though the box goes on showing them until the
  // next load().
  const std::string author = author_->text().trimmed().toStdString();
  const std::string copyright = copyright_->text().trimmed().toStdString();
  // All three fields are compared together, so leaving a box unchanged neither writes the file nor
  // makes the preview stale.
  if (p.text_or(Field::meta_mode, "") == mode && p.text_or(Field::meta_author, "") == author &&
      p.text_or(Field::meta_copyright, "") == copyright) {
    return;
  }
  p.set(Field::meta_mode, mode);
  p.set(Field::meta_author, author);
  p.set(Field::meta_copyright, copyright);
  ctx_.save();
  Q_EMIT changed();  // a text watermark may show the author or copyright
}

// Said next to the choice: BMP and GIF files carry no metadata. The author
// and copyright are off while nothing is written.
void OutputPanel::update_metadata_note() {
  const bool writes = value_at(Field::meta_mode, meta_->currentIndex()) != "strip";
  for (QWidget* w : std::initializer_list<QWidget*>{ctx_.binder.label(Field::meta_author), author_,
                                                    ctx_.binder.label(Field::meta_copyright), copyright_}) {
    w->setEnabled(writes);
  }
  const processing::OutputFormat* f = processing::find_output_format(format_key());
  // The note needs a choice after the first, a format with a row of its own, and a row that
  // carries no metadata. A key without a row shows none.
  const bool dropped = meta_->currentIndex() > 0 && f && !f->metadata;
  meta_note_->setText(dropped ? ctx_.tr("meta_not_carried", {{"format", std::string(f->label)}}) : QString());
  // Hiding the form's row, and not just the label, also takes away the row's spacing.
  form_->setRowVisible(meta_note_, dropped);
}

}  // namespace trellin::ui
