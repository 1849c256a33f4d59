/*
 * Checks the checkerboard, the image preview, the watermark drop area and the file list without
 * showing a window. Painting is tested by rendering into an image and reading single pixels on
 * either side of an expected edge. Dropping is tested by sending made-up drag events straight to
 * the widget, with small real files in a temporary folder behind the URLs, since the widgets tell
 * files from folders and missing paths. Signal spies count what the widgets report.
 */
#include <QDragEnterEvent>
#include <QImage>
#include <QMimeData>
#include <QPainter>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QUrl>
#include <QtTest>

#include "app/processing/processing.h"
#include "app/ui/widgets.h"

using namespace trellin::ui;

namespace {

// The image starts black, so pixels the widget leaves unpainted have a known colour.
QImage render(QWidget& w) {
  QImage img(w.size(), QImage::Format_RGB32);
  img.fill(Qt::black);
  w.render(&img);
  return img;
}

QMimeData* urls(const QList<QUrl>& list) {
  auto* m = new QMimeData;
  m->setUrls(list);
  return m;
}

// The parent folder must already exist, as opening a file doesn't create it. The content is no
// real image, so the drop tests depend on names and existence alone. QVERIFY returns without a
// value on failure, which is why this helper is void.
void touch(const QString& path) {
  QFile f(path);
  QVERIFY(f.open(QIODevice::WriteOnly));
  f.write("x");
}

// Sends a drag enter and returns whether it was accepted.
bool drag_accepted(QWidget& w, QMimeData* data) {
  QDragEnterEvent e(QPoint(5, 5), Qt::CopyAction, data, Qt::LeftButton, Qt::NoModifier);
  // Cleared first, so that a true result can only come from the widget's own handler. sendEvent()
  // returns after the handler has run, so the answer is ready.
  e.setAccepted(false);
  QApplication::sendEvent(&w, &e);
  return e.isAccepted();
}

// A drag that enters, then drops, as a person's would.
void drop(QWidget& w, QMimeData* data) {
  // The drop is sent whether or not the enter was accepted, so the widget's drop handler has to do
  // its own filtering.
  QDragEnterEvent enter(QPoint(5, 5), Qt::CopyAction, data, Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(&w, &enter);
  QDropEvent e(QPointF(5, 5), Qt::CopyAction, data, Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(&w, &e);
}

}  // namespace

class WidgetTests : public QObject {
  Q_OBJECT

 private Q_SLOTS:
  void checkerboard() {
    QImage img(180, 140, QImage::Format_RGB32);
    img.fill(Qt::black);
    QPainter p(&img);
    _paint_checker(p, 180, 140);
    // Painting must be finished before the pixels are read.
    p.end();
    // Squares are 12 pixels wide, and column plus row decides the shade: (0, 0) is even and light,
    // while (12, 0) and (0, 12) are one square on, odd and darker.
    QCOMPARE(img.pixelColor(0, 0), QColor(200, 200, 200));
    QCOMPARE(img.pixelColor(12, 0), QColor(160, 160, 160));
    QCOMPARE(img.pixelColor(0, 12), QColor(160, 160, 160));
    QCOMPARE(img.pixelColor(179, 139), QColor(160, 160, 160));  // column 14, row 11: odd, cut to 8 rows
  }

  void previewPlacesTheImage() {
    CheckerPreview w;
    w.setStyleSheet(QString());  // no border, so that pixels are the painter's alone
    w.resize(300, 200);
    QImage red(100, 50, QImage::Format_RGB32);
    red.fill(Qt::red);
    w.set_image(QPixmap::fromImage(red));
    QImage out = render(w);
    // 100 x 50 in 300 x 200: enlarged to 300 x 150, drawn at (0, 25).
    QVERIFY(out.pixelColor(150, 24) != QColor(Qt::red));
    QCOMPARE(out.pixelColor(1, 26), QColor(Qt::red));
    QCOMPARE(out.pixelColor(298, 173), QColor(Qt::red));
    QVERIFY(out.pixelColor(150, 176) != QColor(Qt::red));

    // An odd width leaves 201 spare columns, which tests the rounding: the half is cut down to
    // 100, so column 99 is still board.
    w.resize(301, 200);
    QImage tall(100, 200, QImage::Format_RGB32);
    tall.fill(Qt::blue);
    w.set_image(QPixmap::fromImage(tall));
    out = render(w);
    QVERIFY(out.pixelColor(99, 100) != QColor(Qt::blue));
    QCOMPARE(out.pixelColor(100, 100), QColor(Qt::blue));  // x = (301 - 100) / 2 = 100

    // No image and no hint: just the board; a null pixmap shows the hint.
    w.set_image(QPixmap());
    w.set_hint("hint");
    QCOMPARE(w.image().isNull(), true);
  }

  void watermarkDropFiltersAndTakesTheFirst() {
    QTemporaryDir dir;
    touch(dir.filePath("a.txt"));
    touch(dir.filePath("b.png"));
    touch(dir.filePath("c.jpg"));
    WatermarkDrop w;
    QSignalSpy spy(&w, &WatermarkDrop::fileDropped);
    // Three refusals on their own: a wrong extension, a web address and a folder. One usable file
    // among others is enough to be accepted below.
    QVERIFY(!drag_accepted(w, urls({QUrl::fromLocalFile(dir.filePath("a.txt"))})));
    QVERIFY(!drag_accepted(w, urls({QUrl("https://example.org/x.png")})));
    QVERIFY(!drag_accepted(w, urls({QUrl::fromLocalFile(dir.path())})));
    QVERIFY(drag_accepted(w, urls({QUrl::fromLocalFile(dir.filePath("a.txt")), QUrl::fromLocalFile(dir.filePath("b.png"))})));
    drop(w, urls({QUrl::fromLocalFile(dir.filePath("a.txt")), QUrl::fromLocalFile(dir.filePath("c.jpg")),
                  QUrl::fromLocalFile(dir.filePath("b.png"))}));
    QCOMPARE(spy.count(), 1);
    // c.jpg wins because it comes before b.png in the dragged list; the order is not alphabetical,
    // and a.txt is passed over.
    QCOMPARE(spy.at(0).at(0).toString(), dir.filePath("c.jpg"));
  }

  void fileListDropsAndEdits() {
    QTemporaryDir dir;
    QDir(dir.path()).mkdir("sub");
    for (const char* n : {"b.png", "B.png", "a.JPG", "notes.txt", "sub/deep.png"}) touch(dir.filePath(n));
    FileListWidget list;
    QSignalSpy spy(&list, &FileListWidget::filesAdded);
    // An item view takes drags on its viewport.
    QWidget& area = *list.viewport();
    // Unlike the watermark area, the list accepts this drag, but the drop then adds nothing and
    // emits no signal.
    QVERIFY(drag_accepted(area, urls({QUrl("https://example.org/")})));
    drop(area, urls({QUrl("https://example.org/x.png")}));
    QCOMPARE(spy.count(), 0);

    drop(area, urls({QUrl::fromLocalFile(dir.path()), QUrl::fromLocalFile(dir.filePath("notes.txt"))}));
    // The folder gives its own images only: sub/deep.png isn't reached, and notes.txt is left out
    // even when dropped directly. The extension check ignores case, and capitals sort before small
    // letters.
    QCOMPARE(list.paths(), QStringList({dir.filePath("B.png"), dir.filePath("a.JPG"), dir.filePath("b.png")}));
    // One signal for the whole drop, not one per file.
    QCOMPARE(spy.count(), 1);
    drop(area, urls({QUrl::fromLocalFile(dir.filePath("b.png"))}));  // already listed
    QCOMPARE(spy.count(), 1);

    // add_paths: absolute and normal, existing files only, any extension.
    QDir::setCurrent(dir.path());
    list.add_paths({"sub/../notes.txt", "missing.png", dir.filePath("sub")});
    QCOMPARE(list.paths().last(), dir.filePath("notes.txt"));
    // Three images plus notes.txt; the missing file and the folder were skipped.
    QCOMPARE(list.count(), 4);

    list.item(0)->setSelected(true);
    // Rows 0 and 2 are B.png and b.png. With a gap between them, removing one must not shift which
    // row goes next.
    list.item(2)->setSelected(true);
    list.remove_selected();
    QCOMPARE(list.paths(), QStringList({dir.filePath("a.JPG"), dir.filePath("notes.txt")}));
    QCOMPARE(list.count(), 2);
    list.clear_all();
    QVERIFY(list.paths().isEmpty());
    QCOMPARE(list.count(), 0);
  }
};

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  trellin::processing::setup();
  WidgetTests t;
  return QTest::qExec(&t, argc, argv);
}

#include "test_widgets.moc"
