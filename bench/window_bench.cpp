// Drives the window as a person would, offscreen, for the benchmark:
//   trellin-window-bench batch OUT_DIR WATERMARK FILE...   add the files, Run, wait for the summary
//   trellin-window-bench preview FILE                      the longest stall of the event loop while
//                                                           the preview of FILE renders, and while its
//                                                           watermark is dragged and the drop renders
// Settings live in a temporary folder; nothing of the user's is touched.
#include <QAction>
#include <QApplication>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QMouseEvent>
#include <QTemporaryDir>
#include <QTimer>

#include <cstdio>

#include "app/processing/processing.h"
#include "app/ui/main_window.h"
#include "app/ui/panels/preview_panel.h"
#include "app/ui/preview_renderer.h"
#include "app/ui/preview_canvas.h"
#include "app/ui/widgets.h"

using namespace trellin;

namespace {

// Answers every question with yes, every clash with overwrite, and ends the
// event loop at the summary.
class Answers : public ui::Prompter {
 public:
  QString summary;
  void information(QWidget*, const QString&, const QString& text) override { done(text); }
  void warning(QWidget*, const QString&, const QString& text) override { done(text); }
  bool question(QWidget*, const QString&, const QString&) override { return true; }
  Conflict conflict(QWidget*, const i18n::Translator&, const QString&, const QString&) override {
    return {ui::ConflictDialog::OVERWRITE, true};
  }

 private:
  void done(const QString& text) {
    summary = text;
    QCoreApplication::quit();
  }
};

}  // namespace

int main(int argc, char** argv) {
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  const QStringList args = app.arguments();
  if (args.size() < 3) {
    std::fprintf(stderr, "usage: trellin-window-bench batch OUT WM FILE... | preview FILE\n");
    return 2;
  }
  QTemporaryDir home;
  qputenv("APPDATA", home.path().toUtf8());
  processing::setup();
  config::Config cfg = config::Config::load();
  auto answers = std::make_shared<Answers>();
  ui::MainWindow window(cfg, answers);
  window.show();

  if (args[1] == "batch" && args.size() >= 5) {
    cfg.set_watermark_image(window.current_preset().id(), args[3].toStdString());
    window.current_preset().set("out_format", "jpg");
    window.show_current_preset();
    window.findChild<ui::FileListWidget*>()->add_paths(args.mid(4));
    window.findChild<QLineEdit*>("out_dir")->setText(args[2]);
    QElapsedTimer clock;
    QTimer::singleShot(0, &window, [&] {
      clock.start();
      window.findChild<QAction*>("run")->trigger();
    });
    app.exec();
    // "measured:" is the figure bench/pairs.py takes: from Run to the summary.
    std::printf("%s\nmeasured: %.3f\n", answers->summary.toUtf8().constData(), clock.elapsed() / 1000.0);
    return answers->summary.isEmpty() ? 1 : 0;
  }
  if (args[1] == "preview") {
    // A text watermark to drag once the preview is there.
    window.current_preset().set("wm_kind", "text");
    window.current_preset().set("wm_text", "Trellin");
    window.show_current_preset();
    window.findChild<ui::FileListWidget*>()->add_paths({args[2]});
    QElapsedTimer clock, since_tick;
    qint64 longest = 0, longest_drag = 0;
    qint64 render_ms = 0;
    int phase = 0;  // 0 rendering, 1 dragging, 2 rendering the drop
    int step = 0;
    QPointF from;
    ui::PreviewCanvas* canvas = window.findChild<ui::PreviewCanvas*>();
    auto send = [&](QEvent::Type type, QPointF at, Qt::MouseButtons buttons) {
      QMouseEvent e(type, at, canvas->mapToGlobal(at), Qt::LeftButton, buttons, Qt::NoModifier);
      QApplication::sendEvent(canvas, &e);
    };
    QTimer probe;
    probe.setInterval(5);
    QObject::connect(&probe, &QTimer::timeout, [&] {
      const qint64 gap = since_tick.restart();
      (phase == 0 ? longest : longest_drag) = std::max(phase == 0 ? longest : longest_drag, gap);
      if (phase == 0 && !window.preview_panel().renderer().busy()) {
        render_ms = clock.elapsed();
        if (canvas->mark_rect().isNull()) {
          app.quit();
          return;
        }
        // The watermark dragged across the picture, one move a tick, then
        // dropped; the drop's render is timed with the drag.
        phase = 1;
        from = canvas->to_area(canvas->mark_rect().center());
        send(QEvent::MouseButtonPress, from, Qt::LeftButton);
      } else if (phase == 1) {
        if (++step <= 100) {
          send(QEvent::MouseMove, from - QPointF(step * 2.0, step * 1.5), Qt::LeftButton);
        } else {
          send(QEvent::MouseButtonRelease, from - QPointF(200, 150), Qt::NoButton);
          phase = 2;
        }
      } else if (phase == 2 && !window.preview_panel().renderer().busy()) {
        app.quit();
      }
    });
    QTimer::singleShot(0, &window, [&] {
      clock.start();
      since_tick.start();
      window.preview_panel().update_asked();
      longest = std::max(longest, since_tick.restart());
      probe.start();
    });
    app.exec();
    std::printf("preview of %s: %lld ms; longest stall of the event loop: %lld ms; while dragging and "
                "rendering the drop: %lld ms\n",
                qPrintable(args[2]), static_cast<long long>(render_ms), static_cast<long long>(longest),
                static_cast<long long>(longest_drag));
    return canvas->image().isNull() ? 1 : 0;
  }
  return 2;
}
