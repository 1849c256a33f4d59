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
  // A line shown over the area ("rendering..."); empty removes it.
  void set_status(const QString& status);
  const QPixmap& image() const { return _pixmap; }
  const QString& hint() const { return _hint; }
  const QString& status() const { return _status; }

 protected:
  void paintEvent(QPaintEvent* event) override;
  // The status line's dark band across the middle, when there is a status.
  void paint_status(QPainter& painter);

 private:
  QPixmap _pixmap;
  QString _hint;
  QString _status;
};

// A warning under a field: red, wrapped within a fixed height of three lines.
// It reports no height-for-width, which would squeeze the form it is in
// inside the scrolled settings pane.
class NoteLabel : public QLabel {
 public:
  explicit NoteLabel(QWidget* parent = nullptr);
  bool hasHeightForWidth() const override { return false; }
};

// Keeps the mouse wheel from changing a control that does not have focus:
// over such a control the wheel scrolls `area` instead.
class WheelGuard : public QObject {
 public:
  WheelGuard(class QAbstractScrollArea* area, QObject* parent);
  void watch(QWidget* control);

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  class QAbstractScrollArea* area_;
};

// Code-point order of two texts (QString compares UTF-16 units, which puts
// characters beyond U+FFFF before U+E000 to U+FFFF).
bool code_point_less(const QString& a, const QString& b);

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
  // The files a drop of these paths adds: files as they are, folders as their
  // supported files in code-point order (not recursive).
  static QStringList collect(const QStringList& dropped);

 Q_SIGNALS:
  void filesAdded(const QStringList& paths);

 protected:
  void dragEnterEvent(QDragEnterEvent* event) override;
  void dragMoveEvent(QDragMoveEvent* event) override;
  void dropEvent(QDropEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;

 private:
  QStringList _paths;
};

}  // namespace trellin::ui
