// The preview area, where the watermark is placed by hand. It shows a
// rendered preview fitted to the area or at 100 % (the wheel zooms around the
// pointer, a double-click switches, dragging the picture pans it when it is
// larger than the area). Dragging the watermark moves it, drawn from the
// preview's layers without rendering again; on release, and for each arrow key
// (one output pixel, ten with Shift), markMoved gives its new top-left corner
// in the output's pixels. The watermark keeps showing there until the next
// preview comes. Holding Space, or set_show_source, shows the picture without
// the watermark in place of the result.
//
// With several marks, the one given apart in the preview (the selected one)
// is the one that moves, and shows its outline. A press on another mark picks
// the topmost one under the pointer (markPicked); the drag that follows moves
// that mark once its preview has come, and a release before then places it
// when it comes.
#pragma once

#include <QImage>
#include <QPointF>
#include <QRectF>

#include <optional>

#include "app/ui/preview_renderer.h"
#include "app/ui/widgets.h"

namespace trellin::ui {

class PreviewCanvas : public CheckerPreview {
  Q_OBJECT

 public:
  explicit PreviewCanvas(QWidget* parent = nullptr);

  // A new preview; the watermark shows where this one has it.
  void set_preview(const RenderedPreview& preview);
  void clear_preview();
  const std::optional<RenderedPreview>& current() const { return current_; }
  // The result shown, as a pixmap made on each call (null without one).
  QPixmap image() const;

  // Fit (the default) or 100 %; at 100 % the point under `around` (the
  // area's centre when null) stays where it is.
  void set_actual_size(bool actual, std::optional<QPointF> around = std::nullopt);
  bool actual_size() const { return actual_; }
  void set_show_source(bool on);
  bool showing_source() const { return show_source_; }

  // Area pixels per output pixel, and the mapping between the two.
  double view_scale() const;
  QPointF to_area(QPointF output) const;
  QPointF to_output(QPointF area) const;
  // The watermark's rectangle on the output as it shows now (null without one).
  QRectF mark_rect() const;
  bool dragging() const { return drag_ == Drag::Mark; }

 Q_SIGNALS:
  // `alone`: Alt was held (a drag begun with it, or the keys pressed with it).
  void markMoved(int x, int y, bool alone);
  void markPicked(int index);
  void zoomChanged(bool actual);
  // The picture without the watermark shows (true) or the result again.
  void showSourceChanged(bool on);

 protected:
  void paintEvent(QPaintEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void mouseDoubleClickEvent(QMouseEvent* event) override;
  void wheelEvent(QWheelEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  void keyReleaseEvent(QKeyEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  enum class Drag { None, Mark, Pan, Pick };
  // The topmost mark whose box holds `area`; -1 for none.
  int mark_under(QPointF area) const;
  // A picked mark's preview has come: its drag goes on from where the pointer is.
  void continue_pick();
  QPointF origin() const;  // the output's top-left corner in the area
  void clamp_pan();
  bool hits_mark(QPointF area) const;
  QPointF mark_at() const;  // the watermark's top-left corner as shown, output pixels
  QPointF clamped(QPointF top_left) const;
  // `image` scaled to `size`, kept until either changes.
  const QImage& scaled(const QImage& image, QSize size, QImage& cache) const;

  std::optional<RenderedPreview> current_;
  std::optional<QPointF> placed_;  // where the watermark shows until the next preview
  bool actual_ = false;
  bool show_source_ = false;
  QPointF pan_;  // the output's top-left corner in the area at 100 %
  Drag drag_ = Drag::None;
  QPointF press_;       // the pointer at the press, area pixels
  QPointF press_mark_;  // the watermark's corner at the press, output pixels
  QPointF press_pan_;
  QPointF drag_mark_;   // the watermark's corner while dragging
  int picked_ = -1;            // the mark a Pick drag waits for
  QPointF pointer_;            // the pointer during a Pick drag, area pixels
  bool pick_released_ = false;
  bool press_alone_ = false;   // Alt was held at the press  // the button went up before the picked mark's preview came
  mutable QImage base_cache_, result_cache_, mark_cache_;
};

}  // namespace trellin::ui
