// The widgets of the window that have behaviour of their own.
#pragma once

#include <QHash>
#include <QLabel>
#include <QListWidget>
#include <QPixmap>
#include <QStringList>

#include <string_view>

class QColor;
class QComboBox;
class QPainter;
class QPushButton;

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

// A line of plain text that takes the room it is given: a text too long for
// it is shown with its middle left out ("…"), whole in the tool tip.
class ElidedLabel : public QLabel {
 public:
  explicit ElidedLabel(QWidget* parent = nullptr);
  QSize minimumSizeHint() const override { return {0, QLabel::minimumSizeHint().height()}; }

 protected:
  void paintEvent(QPaintEvent* event) override;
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

// Gives `widget` (a label or a button) at least the size it takes with each
// of `texts` (Japanese glyphs are taller, English words often longer), so that
// it keeps its size when the language changes; its own text stays.
template <typename Widget>
void hold_size_for(Widget* widget, const QStringList& texts) {
  const QString current = widget->text();
  QSize most;
  for (const QString& text : texts) {
    widget->setText(text);
    most = most.expandedTo(widget->sizeHint());
  }
  widget->setMinimumSize(most);
  widget->setText(current);
}

// The catalogue's text of `key` in each of the window's languages.
QStringList texts_in_both_languages(std::string_view key);
// The width of the widest of `texts` in `metrics`.
int widest_of(const QFontMetrics& metrics, const QStringList& texts);
// A list of the font families fontconfig knows, the default first; each
// item's data is its family.
QComboBox* font_list(QWidget* parent);
// A colour button shows its colour, its name in black or white on it.
void show_colour(QPushButton* button, const QColor& colour);
// A combo box at least as wide as it is with an item `text_width` wide.
void hold_combo_width(QComboBox* combo, int text_width);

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

// A file of the list with the folder its output goes to below the output
// folder ("" for the output folder itself).
struct ListedFile {
  QString path;
  QString folder;
};

// The list of input files: absolute paths in the order added, no duplicates,
// each with the folder of its output.
class FileListWidget : public QListWidget {
  Q_OBJECT

 public:
  explicit FileListWidget(QWidget* parent = nullptr);
  // Files given one by one: their outputs go to the output folder itself.
  void add_paths(const QStringList& paths);
  void add_files(const QList<ListedFile>& files);
  // Files as they are, folders as their images (at every depth when the list
  // includes subfolders); a folder with no image is reported by
  // foldersWithoutImages.
  void add_dropped(const QStringList& paths);
  void remove_selected();
  void clear_all();
  QStringList paths() const { return _paths; }
  // The folder of a listed file's output ("" when it is not listed).
  QString folder_of(const QString& path) const { return _folders.value(path); }
  // Whether dropped and added folders give their subfolders' images too.
  void set_include_subfolders(bool on) { _subfolders = on; }
  bool include_subfolders() const { return _subfolders; }
  // The output folder, which a folder added never gives files from.
  void set_output_folder(const QString& folder) { _output_folder = folder; }
  // What a drop of these paths adds: files as they are, folders as their
  // supported files (processing::images_in_folder), never those of
  // `output_folder` below them; folders with no image, and those that
  // cannot be read ("path (reason)").
  struct Gathered {
    QList<ListedFile> files;
    QStringList empty, unread;
  };
  static Gathered gather(const QStringList& dropped, bool subfolders, const QString& output_folder = {});
  // The same one level deep, as paths.
  static QStringList collect(const QStringList& dropped);

 Q_SIGNALS:
  void filesAdded(const QStringList& paths);
  void foldersWithoutImages(const QStringList& folders);
  // Folders whose images are missing: "path (reason)" each.
  void foldersNotRead(const QStringList& folders);

 protected:
  void dragEnterEvent(QDragEnterEvent* event) override;
  void dragMoveEvent(QDragMoveEvent* event) override;
  void dropEvent(QDropEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;

 private:
  QStringList _paths;
  QHash<QString, QString> _folders;
  bool _subfolders = false;
  QString _output_folder;
};

}  // namespace trellin::ui
