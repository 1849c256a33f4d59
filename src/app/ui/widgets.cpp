#include "app/ui/widgets.h"

#include <QDir>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFileInfo>
#include <QMimeData>
#include <QPainter>
#include <QSet>
#include <QUrl>

#include <algorithm>

#include "app/processing/processing.h"

namespace trellin::ui {

namespace {

bool supported(const QString& path) { return processing::is_supported_input(path.toStdString()); }

}  // namespace

void _paint_checker(QPainter& painter, int w, int h) {
  const QColor light(200, 200, 200), dark(160, 160, 160);
  for (int y = 0, row = 0; y < h; y += CHECKER, ++row) {
    for (int x = 0, col = 0; x < w; x += CHECKER, ++col) {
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

void CheckerPreview::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  _paint_checker(painter, width(), height());
  if (!_pixmap.isNull()) {
    const QPixmap scaled = _pixmap.scaled(size(), Qt::KeepAspectRatio, Qt::SmoothTransformation);
    painter.drawPixmap((width() - scaled.width()) / 2, (height() - scaled.height()) / 2, scaled);
  } else if (!_hint.isEmpty()) {
    painter.setPen(QColor(60, 60, 60));
    painter.drawText(rect(), Qt::AlignCenter, _hint);
  }
  painter.end();
}

WatermarkDrop::WatermarkDrop(const QString& hint, QWidget* parent) : CheckerPreview(hint, parent) {
  setAcceptDrops(true);
}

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

void FileListWidget::dropEvent(QDropEvent* event) {
  QStringList collected;
  for (const QUrl& url : event->mimeData()->urls()) {
    if (!url.isLocalFile()) continue;
    const QString path = url.toLocalFile();
    if (QFileInfo(path).isDir()) {
      QStringList names = QDir(path).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                                                QDir::NoSort);
      // Code-point order, case-sensitive: B.png before a.png.
      std::sort(names.begin(), names.end(), [](const QString& a, const QString& b) {
        return QString::compare(a, b, Qt::CaseSensitive) < 0;
      });
      for (const QString& name : names) {
        const QString full = QDir(path).filePath(name);
        if (QFileInfo(full).isFile() && supported(full)) collected << full;
      }
    } else if (supported(path)) {
      collected << path;
    }
  }
  add_paths(collected);
  event->acceptProposedAction();
}

void FileListWidget::add_paths(const QStringList& paths) {
  QStringList added;
  QSet<QString> listed(_paths.begin(), _paths.end());
  for (const QString& p : paths) {
    const QString full = QDir::cleanPath(QDir::current().absoluteFilePath(p));
    if (listed.contains(full) || !QFileInfo(full).isFile()) continue;
    _paths << full;
    listed.insert(full);
    addItem(full);
    added << full;
  }
  if (!added.isEmpty()) Q_EMIT filesAdded(added);
}

void FileListWidget::remove_selected() {
  const QList<QListWidgetItem*> selected = selectedItems();
  for (QListWidgetItem* item : selected) {
    _paths.removeAll(item->text());
    delete takeItem(row(item));
  }
}

void FileListWidget::clear_all() {
  _paths.clear();
  clear();
}

}  // namespace trellin::ui
