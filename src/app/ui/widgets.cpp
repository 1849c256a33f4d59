/*
 * Supplies the painted, dropped-on and wheel-guarded controls of the window, with helpers that
 * size and fill them. The previews keep their image, hint and status as plain state: a setter
 * stores its value and asks for a repaint, and paintEvent draws from what is stored. In the file
 * list, drops pass through gather, which sorts the paths and changes nothing, and then through
 * add_files, the one place where entries are added. The list's path order, its path-to-folder
 * table and its visible items have to change together.
 */
#include "app/ui/widgets.h"

#include "app/i18n/i18n.h"

#include <QColor>
#include <QComboBox>
#include <QPushButton>
#include <QCoreApplication>
#include <QFontMetrics>
#include <QStyle>
#include <QStyleOptionComboBox>
#include <QDir>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFile>
#include <QFileInfo>
#include <QKeyEvent>
#include <QScrollArea>
#include <QScrollBar>
#include <QMimeData>
#include <QPainter>
#include <QSet>
#include <QUrl>

#include <algorithm>

#include "app/processing/inputs.h"
#include "app/processing/processing.h"

namespace trellin::ui {

QStringList texts_in_both_languages(std::string_view key) {
  QStringList texts;
  for (const char* lang : {"ja", "en"}) texts << QString::fromStdString(i18n::Translator(lang).tr(key));
  return texts;
}

int widest_of(const QFontMetrics& metrics, const QStringList& texts) {
  int widest = 0;
  for (const QString& text : texts) widest = std::max(widest, metrics.horizontalAdvance(text));
  return widest;
}

QComboBox* font_list(QWidget* parent) {
  auto* fonts = new QComboBox(parent);
  fonts->setMaxVisibleItems(20);
  const QString fallback = QString::fromUtf8(config::DEFAULT_WM_FONT.data(), static_cast<int>(config::DEFAULT_WM_FONT.size()));
  fonts->addItem(fallback, fallback);
  for (const std::string& family : processing::font_families()) {
    const QString name = QString::fromStdString(family);
    // The fallback already stands first, so it is skipped here; it is listed even when the font
    // families found do not include it.
    if (name != fallback) fonts->addItem(name, name);
  }
  return fonts;
}

void show_colour(QPushButton* button, const QColor& colour) {
  const QString hex = colour.name(QColor::HexRgb).toUpper();
  // The weights are those of Rec. 709 luma, on a 0 to 255 scale: pure green gives about 182 and
  // gets black text, pure red about 54 and gets white.
  const bool light = 0.2126 * colour.red() + 0.7152 * colour.green() + 0.0722 * colour.blue() > 140;
  button->setText(hex);
  button->setStyleSheet(QString("QPushButton { background-color: %1; color: %2; }").arg(hex, light ? "black" : "white"));
}

void hold_combo_width(QComboBox* combo, int text_width) {
  QStyleOptionComboBox option;
  option.initFrom(combo);
  const QSize text(text_width, combo->fontMetrics().height());
  // The style adds its frame and arrow around the text, so the width fits the style the box has
  // now.
  combo->setMinimumWidth(combo->style()->sizeFromContents(QStyle::CT_ComboBox, &option, text, combo).width());
}

namespace {

bool supported(const QString& path) { return processing::is_supported_input(path.toStdString()); }

}  // namespace

void _paint_checker(QPainter& painter, int w, int h) {
  const QColor light(200, 200, 200), dark(160, 160, 160);
  for (int y = 0, row = 0; y < h; y += CHECKER, ++row) {
    for (int x = 0, col = 0; x < w; x += CHECKER, ++col) {
      // Squares are painted whole, so the last ones may reach past the edge: at w = 30 they start
      // at 0, 12 and 24 and end at 36.
      painter.fillRect(x, y, CHECKER, CHECKER, (row + col) % 2 == 0 ? light : dark);
    }
  }
}

CheckerPreview::CheckerPreview(const QString& hint, QWidget* parent) : QLabel(parent), _hint(hint) {
  setAlignment(Qt::AlignCenter);
  setMinimumSize(180, 140);
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
  setStyleSheet("border: 1px solid #999;");
}

void CheckerPreview::set_hint(const QString& hint) {
  _hint = hint;
  update();
}

void CheckerPreview::set_image(const QPixmap& pixmap) {
  _pixmap = pixmap;
  update();
}

void CheckerPreview::set_status(const QString& status) {
  _status = status;
  update();
}

void CheckerPreview::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  _paint_checker(painter, width(), height());
  if (!_pixmap.isNull()) {
    // Scaled from the stored original on each paint, so repeated resizing does not add up blur.
    const QPixmap scaled = _pixmap.scaled(size(), Qt::KeepAspectRatio, Qt::SmoothTransformation);
    // Halves what is left over on each axis: a 400x200 image in a 180x140 area becomes 180x90 and
    // is drawn at (0, 25).
    painter.drawPixmap((width() - scaled.width()) / 2, (height() - scaled.height()) / 2, scaled);
  } else if (!_hint.isEmpty() && _status.isEmpty()) {
    painter.setPen(QColor(60, 60, 60));
    painter.drawText(rect(), Qt::AlignCenter, _hint);
  }
  paint_status(painter);
  painter.end();
}

void CheckerPreview::paint_status(QPainter& painter) {
  if (!_status.isEmpty()) {
    // A dark band across the middle, over whatever is shown.
    const QRect text = painter.fontMetrics().boundingRect(rect(), Qt::AlignCenter, _status);
    const QRect band = text.adjusted(-16, -8, 16, 8);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor(0, 0, 0, 170));
    painter.drawRoundedRect(band, 6, 6);
    // The band was filled with no pen; without setting one again the text would not show.
    painter.setPen(Qt::white);
    painter.drawText(rect(), Qt::AlignCenter, _status);
  }
}

NoteLabel::NoteLabel(QWidget* parent) : QLabel(parent) {
  setWordWrap(true);
  setAlignment(Qt::AlignLeft | Qt::AlignTop);
  setStyleSheet("color: #B03A2E;");
  setFixedHeight(fontMetrics().lineSpacing() * 3 + 4);
}

ElidedLabel::ElidedLabel(QWidget* parent) : QLabel(parent) {
  setTextFormat(Qt::PlainText);
  // Ignored makes the layout disregard the text's width, so a long text cannot widen the window.
  setSizePolicy(QSizePolicy::Ignored, sizePolicy().verticalPolicy());
}

void ElidedLabel::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  const QRect area = contentsRect();
  painter.setPen(palette().color(isEnabled() ? QPalette::Active : QPalette::Disabled, QPalette::WindowText));
  painter.drawText(area, Qt::AlignLeft | Qt::AlignVCenter,
                   fontMetrics().elidedText(text(), Qt::ElideMiddle, area.width()));
}

WheelGuard::WheelGuard(QAbstractScrollArea* area, QObject* parent) : QObject(parent), area_(area) {}

void WheelGuard::watch(QWidget* control) {
  // A click or Tab gives focus; the wheel alone does not.
  control->setFocusPolicy(Qt::StrongFocus);
  control->installEventFilter(this);
}

// False lets the event go on to the control, true ends it here; the scroll bar has then handled it
// within sendEvent.
bool WheelGuard::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() != QEvent::Wheel) return false;
  auto* control = qobject_cast<QWidget*>(watched);
  if (!control || control->hasFocus()) return false;
  QCoreApplication::sendEvent(area_->verticalScrollBar(), event);
  return true;
}

// U+1F600 is stored as D83D DE00, which QString would sort before U+FF01; compared as 1F600 and
// FF01 it comes after.
bool code_point_less(const QString& a, const QString& b) { return a.toUcs4() < b.toUcs4(); }

WatermarkDrop::WatermarkDrop(const QString& hint, QWidget* parent) : CheckerPreview(hint, parent) {
  setAcceptDrops(true);
}

// One usable file is enough to accept the drag; dropEvent repeats the test to pick the file, as
// the others may be of another kind.
void WatermarkDrop::dragEnterEvent(QDragEnterEvent* event) {
  for (const QUrl& url : event->mimeData()->urls()) {
    if (url.isLocalFile() && supported(url.toLocalFile())) {
      event->acceptProposedAction();
      return;
    }
  }
}

void WatermarkDrop::dropEvent(QDropEvent* event) {
  for (const QUrl& url : event->mimeData()->urls()) {
    if (url.isLocalFile() && supported(url.toLocalFile())) {
      Q_EMIT fileDropped(url.toLocalFile());
      break;
    }
  }
  event->acceptProposedAction();
}

FileListWidget::FileListWidget(QWidget* parent) : QListWidget(parent) {
  setAcceptDrops(true);
  setSelectionMode(QAbstractItemView::ExtendedSelection);
  setAlternatingRowColors(true);
}

void FileListWidget::dragEnterEvent(QDragEnterEvent* event) {
  if (event->mimeData()->hasUrls()) event->acceptProposedAction();
}

void FileListWidget::dragMoveEvent(QDragMoveEvent* event) {
  if (event->mimeData()->hasUrls()) event->acceptProposedAction();
}

FileListWidget::Gathered FileListWidget::gather(const QStringList& dropped, bool subfolders,
                                                const QString& output_folder) {
  Gathered g;
  processing::FolderSearch search{subfolders, QFile::encodeName(output_folder).toStdString(), {}};
  for (const QString& path : dropped) {
    if (QFileInfo(path).isDir()) {
      bool readable = true;
      // Set anew for each folder, because it captures this round's `path` and `readable` by
      // reference.
      search.problem = [&](const processing::FolderProblem& problem) {
        const QString folder = QFile::decodeName(QByteArray::fromStdString(problem.path));
        // Only a failure of the dropped folder itself clears the flag; one in a subfolder still
        // lets the folder count as empty.
        if (folder == path) readable = false;
        g.unread << QDir::toNativeSeparators(folder) + " (" + QString::fromStdString(problem.reason) + ")";
      };
      const std::size_t found = processing::images_in_folder(
          QFile::encodeName(path).toStdString(), search, [&](const processing::Input& in) {
            g.files.append({QFile::decodeName(QByteArray::fromStdString(in.path)),
                            QFile::decodeName(QByteArray::fromStdString(in.folder))});
          });
      // A folder that could not be read is in `unread` already; calling it empty too would be
      // misleading.
      if (found == 0 && readable) g.empty << path;
    } else if (supported(path)) {
      g.files.append({path, QString()});
    }
  }
  return g;
}

QStringList FileListWidget::collect(const QStringList& dropped) {
  QStringList paths;
  for (const ListedFile& f : gather(dropped, false).files) paths << f.path;
  return paths;
}

void FileListWidget::add_dropped(const QStringList& paths) {
  const Gathered g = gather(paths, _subfolders, _output_folder);
  // The files go in first, so receivers of the two reports find the list up to date.
  add_files(g.files);
  if (!g.empty.isEmpty()) Q_EMIT foldersWithoutImages(g.empty);
  if (!g.unread.isEmpty()) Q_EMIT foldersNotRead(g.unread);
}

void FileListWidget::dropEvent(QDropEvent* event) {
  QStringList dropped;
  for (const QUrl& url : event->mimeData()->urls()) {
    if (url.isLocalFile()) dropped << url.toLocalFile();
  }
  event->acceptProposedAction();
  add_dropped(dropped);
}

void FileListWidget::keyPressEvent(QKeyEvent* event) {
  if (event->key() == Qt::Key_Delete || event->key() == Qt::Key_Backspace) {
    remove_selected();
    event->accept();
    return;
  }
  QListWidget::keyPressEvent(event);
}

void FileListWidget::add_paths(const QStringList& paths) {
  QList<ListedFile> files;
  for (const QString& p : paths) files.append({p, QString()});
  add_files(files);
}

void FileListWidget::add_files(const QList<ListedFile>& files) {
  QStringList added;
  for (const ListedFile& f : files) {
    // Different spellings of one path meet in one key: from /a, both b.png and c/../b.png become
    // /a/b.png. Links are not resolved.
    const QString full = QDir::cleanPath(QDir::current().absoluteFilePath(f.path));
    // A path listed already keeps its first output folder.
    if (_folders.contains(full) || !QFileInfo(full).isFile()) continue;
    _paths << full;
    _folders.insert(full, f.folder);
    // The item's text is the key into the other two stores, which remove_selected relies on.
    addItem(full);
    added << full;
  }
  if (!added.isEmpty()) Q_EMIT filesAdded(added);
}

void FileListWidget::remove_selected() {
  const QList<QListWidgetItem*> selected = selectedItems();
  for (QListWidgetItem* item : selected) {
    _paths.removeAll(item->text());
    _folders.remove(item->text());
    // takeItem hands the item over to the caller, hence the delete. The row is looked up each
    // time, as earlier removals shift it.
    delete takeItem(row(item));
  }
}

void FileListWidget::clear_all() {
  _paths.clear();
  _folders.clear();
  clear();
}

}  // namespace trellin::ui
