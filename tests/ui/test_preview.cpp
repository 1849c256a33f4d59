// The preview as the place where the watermark is set: live renders, the
// watermark dragged and nudged, zoom, before and after.
#include <QCheckBox>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QLabel>
#include <QPushButton>
#include <QSlider>
#include <QListWidgetItem>
#include <QSpinBox>
#include <QTemporaryDir>
#include <QtTest>
#include <vips/vips8>

#include <cmath>

#include "app/processing/processing.h"
#include "app/ui/main_window.h"
#include "app/ui/panels/preview_panel.h"
#include "app/ui/preview_canvas.h"
#include "app/ui/widgets.h"
#include "fake_prompter.h"
#include "image_files.h"
#include "named_controls.h"
#include "window_controls.h"

using namespace trellin;
using trellin::ui::MainWindow;

namespace {

// The box around the pixels of `img` that are mostly red: x, y, w, h.
QRect red_box(const QString& path) {
  vips::VImage img = vips::VImage::new_from_file(path.toUtf8().constData());
  const vips::VImage red = (img[0] > 200) & (img[2] < 60);
  int left = img.width(), top = img.height(), right = -1, bottom = -1;
  const vips::VImage mem = red.copy_memory();
  size_t size = 0;
  const auto* px = static_cast<const unsigned char*>(mem.write_to_memory(&size));
  for (int y = 0; y < img.height(); ++y) {
    for (int x = 0; x < img.width(); ++x) {
      if (px[static_cast<size_t>(y) * img.width() + x]) {
        left = std::min(left, x), right = std::max(right, x);
        top = std::min(top, y), bottom = std::max(bottom, y);
      }
    }
  }
  g_free(const_cast<unsigned char*>(px));
  return right < 0 ? QRect() : QRect(left, top, right - left + 1, bottom - top + 1);
}

}  // namespace

class PreviewTests : public QObject {
  Q_OBJECT

  std::unique_ptr<QTemporaryDir> home;
  std::unique_ptr<config::Config> cfg;
  std::shared_ptr<FakePrompter> ask;
  std::unique_ptr<MainWindow> w;

  // A window with a 400 x 300 blue picture and an 80 x 40 red watermark on
  // it (20 % of the width), shown and previewed.
  MainWindow& open_with_picture(bool tile = false) {
    write_png(home->filePath("pic.png"), 400, 300, {0, 0, 255});
    write_png(home->filePath("mark.png"), 40, 20, {255, 0, 0});
    config::Preset& p = cfg->presets.front();
    cfg->set_watermark_image(p.id(), home->filePath("mark.png").toStdString());
    p.set("wm_tile", tile);
    w = std::make_unique<MainWindow>(*cfg, ask);
    w->show();
    (void)QTest::qWaitForWindowExposed(w.get());
    file_list(*w)->add_paths({home->filePath("pic.png")});
    wait_for_preview();
    return *w;
  }

  void wait_for_preview() {
    QTRY_VERIFY_WITH_TIMEOUT(!w->preview_panel().renderer().busy(), 30000);
    QVERIFY(canvas(*w)->current().has_value());
  }

  // Where the engine puts the watermark with the stored preset.
  QPoint placed(const config::Preset& p) const {
    const ui::RenderedPreview& r = *canvas(*w)->current();
    auto [x, y] = processing::compute_position(r.out_w, r.out_h, r.mark_w, r.mark_h, p, r.base_w, r.base_h);
    return {x, y};
  }

  // Drags the watermark from its centre by `by` output pixels.
  void drag_mark(QPointF by) {
    ui::PreviewCanvas* c = canvas(*w);
    const QPointF from = c->to_area(c->mark_rect().center());
    const QPointF to = from + by * c->view_scale();
    QTest::mousePress(c, Qt::LeftButton, {}, from.toPoint());
    QTest::mouseMove(c, ((from + to) / 2).toPoint());
    QVERIFY(c->dragging());
    QTest::mouseMove(c, to.toPoint());
    QTest::mouseRelease(c, Qt::LeftButton, {}, to.toPoint());
  }

 private Q_SLOTS:
  void init() {
    home = std::make_unique<QTemporaryDir>();
    qputenv("APPDATA", home->path().toUtf8());
    cfg = std::make_unique<config::Config>(config::Config::load());
    ask = std::make_shared<FakePrompter>();
  }
  void cleanup() { w.reset(); }

  // Adding files shows the first at once; a settings change renders once,
  // after the settings rest; selecting a file shows it.
  void liveRefresh() {
    write_png(home->filePath("a.png"), 60, 40, {0, 200, 0});
    write_png(home->filePath("b.png"), 30, 50, {0, 0, 200});
    w = std::make_unique<MainWindow>(*cfg, ask);
    QCOMPARE(w->preview_panel().renderer().requests(), 0u);
    file_list(*w)->add_paths({home->filePath("a.png"), home->filePath("b.png")});
    QCOMPARE(w->preview_panel().renderer().requests(), 1u);  // at once, not after the delay
    wait_for_preview();
    QCOMPARE(canvas(*w)->current()->result.size(), QSize(60, 40));
    QCOMPARE(ask->asked.size(), size_t(0));

    // Three changes in a row: one render, after the delay.
    auto* resize_px = named<QSpinBox>(w.get(), text_of("resize_px"));
    resize_px->setValue(50);
    named<QCheckBox>(w.get(), text_of("shrink_only"))->setChecked(false);
    resize_px->setValue(120);
    QCOMPARE(w->preview_panel().renderer().requests(), 1u);
    QVERIFY(control<QTimer>(*w, "preview_timer")->isActive());
    QTRY_COMPARE(w->preview_panel().renderer().requests(), 2u);
    wait_for_preview();
    QCOMPARE(canvas(*w)->current()->result.size(), QSize(120, 80));
    QTest::qWait(2 * ui::PreviewPanel::PREVIEW_DELAY_MS);
    QCOMPARE(w->preview_panel().renderer().requests(), 2u);

    // A watermark text typed renders too, and a file selected shows at once.
    control<QComboBox>(*w, "wm_kind")->setCurrentIndex(1);
    QTRY_COMPARE(w->preview_panel().renderer().requests(), 3u);
    file_list(*w)->item(1)->setSelected(true);
    QCOMPARE(w->preview_panel().renderer().requests(), 4u);
    wait_for_preview();
    QCOMPARE(canvas(*w)->current()->path, home->filePath("b.png"));

    // A file that cannot be read says so in the area, without a box.
    QFile bad(home->filePath("bad.png"));
    QVERIFY(bad.open(QIODevice::WriteOnly));
    bad.write("not a picture");
    bad.close();
    file_list(*w)->add_paths({home->filePath("bad.png")});
    file_list(*w)->clearSelection();
    file_list(*w)->item(2)->setSelected(true);
    QTRY_VERIFY(!w->preview_panel().renderer().busy());
    QVERIFY(canvas(*w)->status().contains("bad.png"));
    QCOMPARE(ask->asked.size(), size_t(0));
  }

  // A file taken off the list leaves the preview: the next one shows, or
  // none when the list is empty, and the files added then show at once. A
  // render of a file taken off while it was under way is not shown.
  void removedFilesLeaveThePreview() {
    write_png(home->filePath("a.png"), 60, 40, {0, 200, 0});
    write_png(home->filePath("b.png"), 30, 50, {0, 0, 200});
    write_png(home->filePath("c.png"), 20, 10, {200, 0, 0});
    w = std::make_unique<MainWindow>(*cfg, ask);
    file_list(*w)->add_paths({home->filePath("a.png"), home->filePath("b.png")});
    wait_for_preview();
    QCOMPARE(canvas(*w)->current()->path, home->filePath("a.png"));
    file_list(*w)->item(0)->setSelected(true);
    file_list(*w)->remove_selected();
    wait_for_preview();
    QCOMPARE(canvas(*w)->current()->path, home->filePath("b.png"));
    file_list(*w)->clear_all();
    QVERIFY(!canvas(*w)->current().has_value());
    QVERIFY(canvas(*w)->status().isEmpty());
    file_list(*w)->add_paths({home->filePath("c.png")});
    wait_for_preview();
    QCOMPARE(canvas(*w)->current()->path, home->filePath("c.png"));
    // Taken off while it renders.
    file_list(*w)->clear_all();
    file_list(*w)->add_paths({home->filePath("a.png")});
    QVERIFY(w->preview_panel().renderer().busy());
    file_list(*w)->clear_all();
    QTRY_VERIFY_WITH_TIMEOUT(!w->preview_panel().renderer().busy(), 30000);
    QVERIFY(!canvas(*w)->current().has_value());
    QVERIFY(control<QWidget>(*w, "frame_row")->isHidden());
    // Taken off while it renders, and another added before it is done.
    file_list(*w)->add_paths({home->filePath("a.png")});
    QVERIFY(w->preview_panel().renderer().busy());
    file_list(*w)->clear_all();
    file_list(*w)->add_paths({home->filePath("b.png")});
    wait_for_preview();
    QCOMPARE(canvas(*w)->current()->path, home->filePath("b.png"));
  }

  // A drop anywhere: the anchor is the cell of the watermark's centre, and the
  // stored margins put it where it was dropped, in the preview and the output.
  void dragPlacesTheWatermark_data() {
    QTest::addColumn<QPointF>("centre");  // where the watermark's centre is dropped, output pixels
    QTest::addColumn<QString>("anchor");
    QTest::addColumn<QString>("x_basis");
    QTest::newRow("top left") << QPointF(70, 45) << "tl" << "width";
    QTest::newRow("top centre") << QPointF(185, 30) << "tc" << "width";
    QTest::newRow("centre") << QPointF(230.4, 161.7) << "cc" << "width";
    QTest::newRow("centre right, margin on the height") << QPointF(330, 140) << "cr" << "height";
    QTest::newRow("bottom left, partly outside") << QPointF(10, 295) << "bl" << "width";
    QTest::newRow("bottom right corner") << QPointF(400, 300) << "br" << "width";
    QTest::newRow("outside the picture") << QPointF(-300, 900) << "bl" << "width";
  }
  void dragPlacesTheWatermark() {
    QFETCH(QPointF, centre);
    QFETCH(QString, anchor);
    QFETCH(QString, x_basis);
    cfg->presets.front().set("wm_margin_x_basis", x_basis.toStdString());
    MainWindow& m = open_with_picture();
    const ui::RenderedPreview r = *canvas(m)->current();
    QCOMPARE(QSize(r.out_w, r.out_h), QSize(400, 300));
    QCOMPARE(QSize(r.mark_w, r.mark_h), QSize(80, 40));
    // Bottom right, margins 10 % of the watermark's width (80) or height (40).
    QCOMPARE(QPoint(r.x, r.y), QPoint(x_basis == "width" ? 312 : 316, 256));

    drag_mark(centre - canvas(m)->mark_rect().center());
    // The centre stays on the picture.
    const QPointF kept(std::clamp(centre.x(), 0.0, 400.0), std::clamp(centre.y(), 0.0, 300.0));
    const QPointF want = kept - QPointF(40, 20);
    const config::Preset& p = m.current_preset();
    QCOMPARE(QString::fromStdString(p.text("wm_anchor")), anchor);
    const QPoint got = placed(p);
    // Within a pixel of the drop; the pointer moves by whole area pixels.
    const double slack = 1 + 1 / canvas(m)->view_scale();
    QVERIFY2(std::abs(got.x() - want.x()) <= slack && std::abs(got.y() - want.y()) <= slack,
             qPrintable(QString("at %1,%2, dropped at %3,%4").arg(got.x()).arg(got.y()).arg(want.x()).arg(want.y())));
    // The controls and the stored preset follow at once.
    QCOMPARE(control<QComboBox>(m, "wm_anchor")->currentData().toString(), anchor);
    QCOMPARE(control<QDoubleSpinBox>(m, "wm_margin_x")->value(), p.real("wm_margin_x"));
    QCOMPARE(control<QDoubleSpinBox>(m, "wm_margin_y")->value(), p.real("wm_margin_y"));
    const config::Config stored = config::Config::load();
    QCOMPARE(stored.presets.front().json()["wm_anchor"], p.json()["wm_anchor"]);
    QCOMPARE(stored.presets.front().json()["wm_margin_x"], p.json()["wm_margin_x"]);
    // The watermark stays there until the new preview has it there too.
    QVERIFY(std::abs(canvas(m)->mark_rect().left() - got.x()) <= 1);
    wait_for_preview();
    QCOMPARE(QPoint(canvas(m)->current()->x, canvas(m)->current()->y), got);

    // The output has it at the same place.
    const processing::Image wm = processing::load_watermark(p, cfg->watermark_path(p));
    const QString out = home->filePath("out.png");
    processing::process_file(home->filePath("pic.png").toStdString(), out.toStdString(), p, &wm);
    const QRect box = red_box(out);
    const QRect expect = QRect(got, QSize(80, 40)).intersected(QRect(0, 0, 400, 300));
    QCOMPARE(box, expect);
  }

  // Arrow keys move the watermark by one output pixel, ten with Shift; a
  // drag that ends where it began changes nothing.
  void keysNudgeTheWatermark() {
    MainWindow& m = open_with_picture();
    const std::string before = m.current_preset().json().dump();
    drag_mark({0, 0});
    QCOMPARE(m.current_preset().json().dump(), before);
    canvas(m)->setFocus();
    const QPoint start = placed(m.current_preset());
    QTest::keyClick(canvas(m), Qt::Key_Left);
    QCOMPARE(placed(m.current_preset()), start + QPoint(-1, 0));
    QTest::keyClick(canvas(m), Qt::Key_Up, Qt::ShiftModifier);
    QTest::keyClick(canvas(m), Qt::Key_Up, Qt::ShiftModifier);
    QCOMPARE(placed(m.current_preset()), start + QPoint(-1, -20));
    QTest::keyClick(canvas(m), Qt::Key_Right);
    QTest::keyClick(canvas(m), Qt::Key_Right);
    QTest::keyClick(canvas(m), Qt::Key_Down);
    QCOMPARE(placed(m.current_preset()), start + QPoint(1, -19));
    wait_for_preview();
    QCOMPARE(QPoint(canvas(m)->current()->x, canvas(m)->current()->y), start + QPoint(1, -19));
  }

  // A tiled watermark drags the whole grid: every tile moves by the drag.
  void dragMovesTheTiledGrid() {
    MainWindow& m = open_with_picture(true);
    const ui::RenderedPreview r = *canvas(m)->current();
    QCOMPARE(QSize(r.step_x, r.step_y), QSize(120, 60));  // 50 % gaps
    const QPoint before = placed(m.current_preset());
    // From a tile other than the anchored one.
    ui::PreviewCanvas* c = canvas(m);
    const QPointF from = c->to_area(QPointF(before.x() - 120 + 40, before.y() - 60 + 20));
    const QPointF to = from + QPointF(-33, 17) * c->view_scale();
    QTest::mousePress(c, Qt::LeftButton, {}, from.toPoint());
    QTest::mouseMove(c, to.toPoint());
    QTest::mouseRelease(c, Qt::LeftButton, {}, to.toPoint());
    const QPoint after = placed(m.current_preset());
    const QPointF moved = QPointF(after - before) - QPointF(-33, 17);
    auto off_grid = [](double d, int step) { return std::abs(d - std::round(d / step) * step); };
    const double slack = 1 + 1 / c->view_scale();
    QVERIFY2(off_grid(moved.x(), 120) <= slack && off_grid(moved.y(), 60) <= slack,
             qPrintable(QString("moved by %1,%2").arg(moved.x()).arg(moved.y())));
  }

  // A drop in a middle cell shifts the centred watermark by its margins; an
  // anchor chosen from the list afterwards centres exactly again.
  void anchorChosenByHandCentresAgain() {
    MainWindow& m = open_with_picture();
    drag_mark(QPointF(200, 150) + QPointF(17, -9) - canvas(m)->mark_rect().center());
    QVERIFY(m.current_preset().flag_or("wm_centre_margins", false));
    QCOMPARE(QString::fromStdString(m.current_preset().text("wm_anchor")), QString("cc"));
    control<QComboBox>(m, "wm_anchor")->setCurrentIndex(0);  // top left
    control<QComboBox>(m, "wm_anchor")->setCurrentIndex(4);  // centre
    QVERIFY(!m.current_preset().flag_or("wm_centre_margins", false));
    QCOMPARE(placed(m.current_preset()), QPoint(160, 130));
  }

  // Fit and 100 %: the wheel zooms around the pointer, a double-click
  // switches back, and the zoomed view is a full-size render.
  void zoom() {
    write_png(home->filePath("mark.png"), 40, 20, {255, 0, 0});
    write_png(home->filePath("big.png"), 1600, 1200, {0, 0, 255});
    config::Preset& p = cfg->presets.front();
    cfg->set_watermark_image(p.id(), home->filePath("mark.png").toStdString());
    p.set("resize_enabled", false);
    w = std::make_unique<MainWindow>(*cfg, ask);
    w->show();
    QVERIFY(QTest::qWaitForWindowExposed(w.get()));
    file_list(*w)->add_paths({home->filePath("big.png")});
    wait_for_preview();
    ui::PreviewCanvas* c = canvas(*w);
    QVERIFY(!c->actual_size());
    QCOMPARE(c->current()->result.size(), QSize(900, 675));
    const QPointF pointer(c->width() / 3.0, c->height() / 2.0);
    const QPointF under = c->to_output(pointer);
    QWheelEvent up(pointer, c->mapToGlobal(pointer), {}, {0, 120}, Qt::NoButton, {}, Qt::NoScrollPhase, false);
    QApplication::sendEvent(c, &up);
    QVERIFY(c->actual_size());
    QCOMPARE(c->view_scale(), 1.0);
    QVERIFY((c->to_area(under) - pointer).manhattanLength() < 1.5);
    wait_for_preview();
    QCOMPARE(c->current()->result.size(), QSize(1600, 1200));
    // Dragging the picture pans it.
    const QPointF at = c->to_area({0, 0});
    QTest::mousePress(c, Qt::LeftButton, {}, QPoint(5, 5));
    QTest::mouseMove(c, QPoint(45, 25));
    QTest::mouseRelease(c, Qt::LeftButton, {}, QPoint(45, 25));
    QCOMPARE(c->to_area({0, 0}), at + QPointF(40, 20));
    QTest::mouseDClick(c, Qt::LeftButton, {}, QPoint(10, 10));
    QVERIFY(!c->actual_size());
    wait_for_preview();
    QCOMPARE(c->current()->result.size(), QSize(900, 675));
  }

  // An animation: the stepper shows, steps through the frames with their
  // delays, and a still picture hides it.
  void frameStepper() {
    const std::vector<std::vector<double>> colours = {{255, 0, 0}, {0, 255, 0}, {0, 0, 255}};
    std::vector<vips::VImage> frames;
    for (const auto& c : colours) frames.push_back((vips::VImage::black(40, 30, vips::VImage::option()->set("bands", 3)) + c).cast(VIPS_FORMAT_UCHAR));
    vips::VImage strip = vips::VImage::arrayjoin(frames, vips::VImage::option()->set("across", 1));
    strip = strip.copy();
    strip.set("page-height", 30);
    strip.set("delay", std::vector<int>{100, 250, 400});
    strip.set("loop", 0);
    strip.gifsave(home->filePath("anim.gif").toUtf8().constData());
    write_png(home->filePath("still.png"), 20, 20, {9, 9, 9});
    w = std::make_unique<MainWindow>(*cfg, ask);
    w->show();
    (void)QTest::qWaitForWindowExposed(w.get());
    file_list(*w)->add_paths({home->filePath("anim.gif"), home->filePath("still.png")});
    wait_for_preview();
    auto colour = [&] { return QColor(canvas(*w)->current()->result.pixel(20, 15)); };
    QVERIFY(control<QWidget>(*w, "frame_row")->isVisible());
    QCOMPARE(canvas(*w)->current()->frames, 3);
    QCOMPARE(colour(), QColor(255, 0, 0));
    QVERIFY(!control<QPushButton>(*w, "frame_prev")->isEnabled());
    QCOMPARE(control<QLabel>(*w, "frame_label")->text(), QString("コマ 1/3・100 ms"));
    QTest::mouseClick(control<QPushButton>(*w, "frame_next"), Qt::LeftButton);
    wait_for_preview();
    QCOMPARE(colour(), QColor(0, 255, 0));
    QCOMPARE(control<QLabel>(*w, "frame_label")->text(), QString("コマ 2/3・250 ms"));
    control<QSlider>(*w, "frame_slider")->setValue(2);
    wait_for_preview();
    QCOMPARE(colour(), QColor(0, 0, 255));
    QVERIFY(!control<QPushButton>(*w, "frame_next")->isEnabled());
    control<QComboBox>(*w, "language")->setCurrentIndex(1);
    QCOMPARE(control<QLabel>(*w, "frame_label")->text(), QString("Frame 3/3 · 400 ms"));
    // A settings change keeps the frame; another file starts at its first.
    const auto requests = w->preview_panel().renderer().requests();
    control<QSpinBox>(*w, "wm_opacity")->setValue(50);
    QTRY_COMPARE(w->preview_panel().renderer().requests(), requests + 1);
    wait_for_preview();
    QCOMPARE(canvas(*w)->current()->frame, 2);
    file_list(*w)->item(1)->setSelected(true);
    wait_for_preview();
    QVERIFY(!control<QWidget>(*w, "frame_row")->isVisible());
    file_list(*w)->clearSelection();
    file_list(*w)->item(0)->setSelected(true);
    wait_for_preview();
    QCOMPARE(canvas(*w)->current()->frame, 0);
  }

  // Space held, or the Compare button held, shows the picture without the watermark.
  void beforeAndAfter() {
    MainWindow& m = open_with_picture();
    QImage shown = canvas(m)->grab().toImage();
    const QPoint centre = canvas(m)->to_area(canvas(m)->mark_rect().center()).toPoint();
    QCOMPARE(QColor(shown.pixel(centre)).red(), 255);
    canvas(m)->setFocus();
    QTest::keyPress(canvas(m), Qt::Key_Space);
    QVERIFY(canvas(m)->showing_source());
    shown = canvas(m)->grab().toImage();
    QCOMPARE(QColor(shown.pixel(centre)), QColor(0, 0, 255));
    QTest::keyRelease(canvas(m), Qt::Key_Space);
    QVERIFY(!canvas(m)->showing_source());
    // Compare: one click shows the source, the next the result.
    QTest::mouseClick(control<QPushButton>(m, "preview_compare"), Qt::LeftButton);
    QVERIFY(canvas(m)->showing_source());
    QCOMPARE(QColor(canvas(m)->grab().toImage().pixel(centre)), QColor(0, 0, 255));
    QTest::mouseClick(control<QPushButton>(m, "preview_compare"), Qt::LeftButton);
    QVERIFY(!canvas(m)->showing_source());
  }
};

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  trellin::processing::setup();
  PreviewTests t;
  return QTest::qExec(&t, argc, argv);
}

#include "test_preview.moc"
