/*
 * Asks the user things through modal dialogs and hands back plain answers. Each Prompter call
 * builds its dialog, blocks in a nested event loop until it closes, and returns the result, so
 * callers need not handle widgets. The conflict dialog stores its choice before closing, and
 * Prompter reads it afterwards; leaving that dialog without a choice is confirmed through the same
 * question method used elsewhere. Question boxes share one pointer to the innermost open box,
 * which lets other code withdraw it while the caller is still waiting.
 */
#include "app/ui/dialogs.h"

#include <QDesktopServices>
#include <QDialogButtonBox>
#include <QDir>
#include <QUrl>
#include <QFileInfo>
#include <QLocale>
#include <QFileDialog>
#include <QHBoxLayout>
#include <QInputDialog>
#include <QLabel>
#include <QColorDialog>
#include <QMessageBox>
#include <QPushButton>
#include <QVBoxLayout>

#include "app/app.h"

namespace trellin::ui {

namespace {

// The length is passed along because a string_view need not end in a null character.
QString qs(std::string_view s) { return QString::fromUtf8(s.data(), static_cast<int>(s.size())); }
QString T(const i18n::Translator& t, std::string_view key, const std::vector<i18n::Arg>& args = {}) {
  return QString::fromStdString(t.tr(key, args));
}

}  // namespace

// The folder line appears whenever a path is given, the size and date only if the file exists at
// this moment; otherwise those labels are not created. The child widgets are owned by the dialog
// through Qt's parent mechanism.
ConflictDialog::ConflictDialog(const i18n::Translator& t, const QString& filename, const QString& existing,
                               QWidget* parent)
    : QDialog(parent) {
  setWindowTitle(T(t, "conflict_title"));
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(new QLabel(T(t, "conflict_msg", {{"name", filename.toStdString()}}), this));
  const QFileInfo info(existing);
  // The folder it is in, whole: a name below the output folder is not enough
  // to find the file.
  if (!existing.isEmpty()) {
    folder = new QLabel(T(t, "conflict_folder", {{"folder", QDir::toNativeSeparators(info.absolutePath()).toStdString()}}),
                        this);
    // A path may contain characters that a label would otherwise take for markup.
    folder->setTextFormat(Qt::PlainText);
    folder->setObjectName("folder");
    layout->addWidget(folder);
  }
  if (!existing.isEmpty() && info.exists()) {
    // Follows the translator's language rather than the system's, so sizes and dates match the
    // text around them; every language but "ja" gets English formats.
    const QLocale locale(t.lang == "ja" ? QLocale::Japanese : QLocale::English);
    details = new QLabel(T(t, "conflict_existing", {{"size", locale.formattedDataSize(info.size()).toStdString()},
                                                    {"date", locale.toString(info.lastModified(), QLocale::ShortFormat)
                                                                 .toStdString()}}),
                         this);
    details->setObjectName("details");
    layout->addWidget(details);
  }
  apply_all = new QCheckBox(T(t, "conflict_apply_all"), this);
  layout->addWidget(apply_all);
  auto* row = new QHBoxLayout();
  // The second value of each pair serves as both the button's object name and the choice it
  // reports.
  const std::pair<const char*, QString> buttons[] = {{"conflict_overwrite", OVERWRITE},
                                                     {"conflict_number", NUMBER},
                                                     {"conflict_skip", SKIP},
                                                     {"conflict_abort", ABORT}};
  for (const auto& [key, value] : buttons) {
    auto* b = new QPushButton(T(t, key), this);
    b->setObjectName(value);
    // An auto-default button would become the default on gaining focus. With this off, Enter keeps
    // to the numbering button, which overwrites nothing, wherever the focus is.
    b->setAutoDefault(false);
    b->setDefault(value == NUMBER);
    // The handler runs long after this loop and its array are gone, so it needs its own copy; a
    // structured binding cannot be captured directly before C++20.
    const QString v = value;
    connect(b, &QPushButton::clicked, this, [this, v] { _pick(v); });
    row->addWidget(b);
  }
  layout->addLayout(row);
}

void ConflictDialog::_pick(const QString& c) {
  // Set before accept(), which ends exec() and lets the caller read the choice.
  choice = c;
  accept();
}

// Reached by Escape and by closing the window, both of which count as aborting. If the
// confirmation is refused, the dialog stays open with its choice unchanged; with no callback set,
// it closes at once. The abort button goes through _pick instead and is not asked about again.
void ConflictDialog::reject() {
  if (confirm_abort && !confirm_abort()) return;
  choice = ABORT;
  QDialog::reject();
}

AboutDialog::AboutDialog(const i18n::Translator& t, QWidget* parent) : QDialog(parent) {
  setWindowTitle(T(t, "about"));
  auto* layout = new QVBoxLayout(this);
  auto* title = new QLabel("<h2>" + qs(APP_NAME) + "</h2>", this);
  title->setAlignment(Qt::AlignCenter);
  layout->addWidget(title);
  auto* info = new QLabel(this);
  info->setTextFormat(Qt::RichText);
  // Without this, a click on a link would only emit a signal and open nothing.
  info->setOpenExternalLinks(true);
  info->setAlignment(Qt::AlignCenter);
  info->setText(T(t, "version") + ": " + qs(APP_VERSION) + "<br>" + T(t, "about_author") + ": " + qs(AUTHOR_NAME) +
                "<br>" + T(t, "about_hp") + ": <a href='" + qs(AUTHOR_URL) + "'>" + qs(AUTHOR_URL) + "</a><br>" +
                T(t, "about_support") + ": <a href='" + qs(SUPPORT_URL) + "'>" + qs(SUPPORT_URL) + "</a>");
  info->setObjectName("info");
  layout->addWidget(info);
  auto* box = new QDialogButtonBox(QDialogButtonBox::Close, this);
  // Replaces Qt's own caption, which would not follow the translator. The button keeps its reject
  // role, so it arrives through `rejected` below.
  box->button(QDialogButtonBox::Close)->setText(T(t, "close"));
  connect(box, &QDialogButtonBox::rejected, this, &QDialog::reject);
  layout->addWidget(box);
}

namespace {

// A message box that shows its text as it is: names with "<" or "&" in them,
// and line breaks, are never taken for markup.
int plain_box(QWidget* parent, QMessageBox::Icon icon, const QString& title, const QString& text,
              QMessageBox::StandardButtons buttons, QMessageBox::StandardButton fallback) {
  QMessageBox box(icon, title, text, buttons, parent);
  box.setTextFormat(Qt::PlainText);
  box.setDefaultButton(fallback);
  return box.exec();
}

}  // namespace

void Prompter::information(QWidget* parent, const QString& title, const QString& text) {
  plain_box(parent, QMessageBox::Information, title, text, QMessageBox::Ok, QMessageBox::Ok);
}

void Prompter::warning(QWidget* parent, const QString& title, const QString& text) {
  plain_box(parent, QMessageBox::Warning, title, text, QMessageBox::Ok, QMessageBox::Ok);
}

// Builds its own box instead of using plain_box, because the box must be registered while it is
// open. Escape and Enter both mean No.
bool Prompter::question(QWidget* parent, const QString& title, const QString& text) {
  QMessageBox box(QMessageBox::Question, title, text, QMessageBox::Yes | QMessageBox::No, parent);
  box.setTextFormat(Qt::PlainText);
  box.setDefaultButton(QMessageBox::No);
  // Questions can nest, since exec() runs an event loop. If B opens while A is waiting, B is the
  // one that can be withdrawn; once B returns, the pointer goes back to A. QPointer turns null
  // should A be destroyed meanwhile.
  const QPointer<QMessageBox> outer = open_question_;
  open_question_ = &box;
  const int answer = box.exec();
  open_question_ = outer;
  return answer == QMessageBox::Yes;
}

void Prompter::withdraw_question() {
  // Ends the waiting exec() with No, so the pending question() returns false as if the user had
  // declined. With no question open, nothing happens.
  if (open_question_) open_question_->done(QMessageBox::No);
}

// fromLocalFile escapes characters such as "#" that would otherwise cut the path short. The result
// tells whether the request was handed to the desktop.
bool Prompter::open_folder(const QString& path) { return QDesktopServices::openUrl(QUrl::fromLocalFile(path)); }

// Cancelling gives an empty list; the single-path pickers below give a null string.
QStringList Prompter::open_files(QWidget* parent, const QString& caption, const QString& filter,
                                 const QString& start) {
  return QFileDialog::getOpenFileNames(parent, caption, start, filter);
}

QString Prompter::open_file(QWidget* parent, const QString& caption, const QString& filter, const QString& start) {
  return QFileDialog::getOpenFileName(parent, caption, start, filter);
}

QString Prompter::save_file(QWidget* parent, const QString& caption, const QString& suggested, const QString& filter) {
  return QFileDialog::getSaveFileName(parent, caption, suggested, filter);
}

QString Prompter::folder(QWidget* parent, const QString& caption, const QString& start) {
  return QFileDialog::getExistingDirectory(parent, caption, start);
}

// `ok` must not be null, as it is written on every call. It is what separates a cancelled dialog
// from an empty text that was accepted, since both return an empty string.
QString Prompter::text(QWidget* parent, const QString& title, const QString& label, const QString& value, bool* ok) {
  QInputDialog dialog(parent);
  fit_title(dialog, title);
  dialog.setLabelText(label);
  dialog.setTextValue(value);
  *ok = dialog.exec() == QDialog::Accepted;
  return *ok ? dialog.textValue() : QString();
}

void fit_title(QDialog& dialog, const QString& title) {
  dialog.setWindowTitle(title);
  // The title bar's buttons and icon take about as much again as a margin.
  const int want = dialog.fontMetrics().horizontalAdvance(title) + 160;
  // Only ever widens: a title 300 pixels wide asks for 460, while a minimum of 500 already set is
  // kept.
  dialog.setMinimumWidth(std::max(dialog.minimumWidth(), want));
}

Prompter::Conflict Prompter::conflict(QWidget* parent, const i18n::Translator& t, const QString& filename,
                                      const QString& existing) {
  ConflictDialog dialog(t, filename, existing, parent);
  // Capturing by reference works because the callback is only called during exec(), while the
  // dialog and translator are alive. Withdrawing the confirmation counts as No, so the conflict
  // dialog then stays open.
  dialog.confirm_abort = [this, &dialog, &t] {
    return question(&dialog, T(t, "confirm"), T(t, "conflict_abort_confirm"));
  };
  dialog.exec();
  return {dialog.choice, dialog.apply_to_all()};
}

QColor Prompter::colour(QWidget* parent, const QString& title, const QColor& initial, bool* ok) {
  // A cancelled picker returns an invalid colour, not `initial`, so validity doubles as the
  // answer.
  const QColor c = QColorDialog::getColor(initial, parent, title);
  *ok = c.isValid();
  return c;
}

bool Prompter::summary(QWidget* parent, const QString& title, const QString& text, bool failed,
                       const QString& open_label) {
  QMessageBox box(failed ? QMessageBox::Warning : QMessageBox::Information, title, text, QMessageBox::Ok, parent);
  box.setTextFormat(Qt::PlainText);
  QPushButton* open = box.addButton(open_label, QMessageBox::ActionRole);
  box.setDefaultButton(QMessageBox::Ok);
  box.exec();
  // The added button has no standard code to compare with the result of exec(), so the clicked
  // button's pointer is compared instead, while the box that owns it still exists. Any other way
  // of closing gives false.
  return box.clickedButton() == open;
}

void Prompter::about(QWidget* parent, const i18n::Translator& t) {
  AboutDialog dialog(t, parent);
  dialog.exec();
}

}  // namespace trellin::ui
