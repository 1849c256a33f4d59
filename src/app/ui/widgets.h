// The widgets of the window that have behaviour of their own.
#pragma once

#include <QLabel>
#include <QListWidget>
#include <QPixmap>
#include <QStringList>

class QPainter;

namespace trellin::ui {

// The side of one checkerboard square, in pixels.
inline constexpr int CHECKER = 12;

// Paints the grey checkerboard over (0, 0)-(w, h); the top-left square is light.
void _paint_checker(QPainter& painter, int w, int h);

// A label that paints an image, scaled to fit, over a checkerboard, or a hint
// while there is no image.
class CheckerPreview : public QLabel {
  Q_OBJECT

 public:
  explicit CheckerPreview(const QString& hint = QString(), QWidget* parent = nullptr);
  void set_hint(const QString& hint);
  void set_image(const QPixmap& pixmap);  // a null pixmap removes the image
  const QPixmap& image() const { return _pixmap; }
  const QString& hint() const { return _hint; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QPixmap _pixmap;
  QString _hint;
};

// The watermark area: accepts one dropped image file.
class WatermarkDrop : public CheckerPreview {
  Q_OBJECT

 public:
  explicit WatermarkDrop(const QString& hint = QString(), QWidget* parent = nullptr);

 Q_SIGNALS:
  void fileDropped(const QString& path);

 protected:
  void dragEnterEvent(QDragEnterEvent* event) override;
  void dropEvent(QDropEvent* event) override;
};

// The list of input files: absolute paths in the order added, no duplicates.
class FileListWidget : public QListWidget {
  Q_OBJECT

 public:
  explicit FileListWidget(QWidget* parent = nullptr);
  void add_paths(const QStringList& paths);
  void remove_selected();
  void clear_all();
  QStringList paths() const { return _paths; }

 Q_SIGNALS:
  void filesAdded(const QStringList& paths);

 protected:
  void dragEnterEvent(QDragEnterEvent* event) override;
  void dragMoveEvent(QDragMoveEvent* event) override;
  void dropEvent(QDropEvent* event) override;

 private:
  QStringList _paths;
};

}  // namespace trellin::ui
