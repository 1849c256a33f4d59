/*
 * Paints one rendered preview and turns mouse and key input into moves of its mark. Input handlers
 * change state such as drag_, placed_, pan_ and actual_, and paintEvent derives the picture from
 * it through view_scale(), origin() and mark_at(). Pointer positions arrive in area pixels and are
 * divided by view_scale() to become output pixels, the unit markMoved reports. After a move,
 * placed_ holds the mark at its new place until set_preview() clears it. A Pick drag spans two
 * previews: the press emits markPicked, and continue_pick() takes over once set_preview() receives
 * the picked mark as the selected one.
 */
#include "app/ui/preview_canvas.h"

#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QWheelEvent>

#include <algorithm>
#include <cmath>

namespace trellin::ui {

// Strong focus lets a click or Tab give the area the arrow keys and Space. Without mouse tracking
// Qt sends move events only while a button is down, so the hand cursor would not appear over a
// mark.
PreviewCanvas::PreviewCanvas(QWidget* parent) : CheckerPreview(QString(), parent) {
  setFocusPolicy(Qt::StrongFocus);
  setMouseTracking(true);
}

// A Mark drag under way survives a new preview, since its position lives in drag_mark_, and ends
// only when there is no mark left to move. A Pick keeps waiting unless this preview has the picked
// mark selected. current_ must be replaced before continue_pick(), which reads the mark's place
// from it.
void PreviewCanvas::set_preview(const RenderedPreview& preview) {
  current_ = preview;
  placed_.reset();
  if (drag_ == Drag::Mark && preview.mark.isNull()) drag_ = Drag::None;
  clamp_pan();
  if (drag_ == Drag::Pick && preview.selected == picked_) continue_pick();
  update();
}

// Searches from the last box down, so where boxes overlap the highest index wins.
int PreviewCanvas::mark_under(QPointF area) const {
  if (!current_ || show_source_) return -1;
  const QPointF p = to_output(area);
  for (int i = static_cast<int>(current_->boxes.size()) - 1; i >= 0; --i) {
    const QRect& box = current_->boxes[i];
    if (!box.isNull() && QRectF(box).contains(p)) return i;
  }
  return -1;
}

void PreviewCanvas::continue_pick() {
  drag_ = Drag::None;
  if (current_->mark.isNull()) return;
  press_mark_ = QPointF(current_->x, current_->y);
  // The distance covered while waiting is added to the corner from the new preview: 30 area pixels
  // at a view scale of 0.5 move the mark 60 output pixels.
  drag_mark_ = clamped(press_mark_ + (pointer_ - press_) / view_scale());
  if (!pick_released_) {
    drag_ = Drag::Mark;
    return;
  }
  const QPoint to(qRound(drag_mark_.x()), qRound(drag_mark_.y()));
  // A press and release that leaves the rounded corner unchanged only picks the mark and reports
  // no move.
  if (to != QPoint(qRound(press_mark_.x()), qRound(press_mark_.y()))) {
    placed_ = QPointF(to);
    Q_EMIT markMoved(to.x(), to.y(), press_alone_);
  }
}

void PreviewCanvas::clear_preview() {
  current_.reset();
  placed_.reset();
  drag_ = Drag::None;
  update();
}

QPixmap PreviewCanvas::image() const {
  return current_ ? QPixmap::fromImage(current_->result) : QPixmap();
}

void PreviewCanvas::set_actual_size(bool actual, std::optional<QPointF> around) {
  if (actual == actual_) return;
  const QPointF at = around.value_or(QPointF(width() / 2.0, height() / 2.0));
  // Read before actual_ changes, because to_output() depends on it. At scale 1 this point shows at
  // pan_ + under, so a pan of at - under keeps it in place: output point 400 seen at area point
  // 100 gives -300. clamp_pan() may still shift it near the picture's edges.
  const QPointF under = to_output(at);
  actual_ = actual;
  if (actual_) pan_ = at - under;  // one area pixel per output pixel
  clamp_pan();
  update();
  Q_EMIT zoomChanged(actual_);
}

void PreviewCanvas::set_show_source(bool on) {
  if (on == show_source_) return;
  show_source_ = on;
  update();
  Q_EMIT showSourceChanged(on);
}

// Fitting takes the smaller ratio so that the whole output shows; an output smaller than the area
// is enlarged. An area of 900x600 and an output of 1200x600 give min(0.75, 1) = 0.75, and origin()
// then centres the 900x450 picture at (0, 75).
double PreviewCanvas::view_scale() const {
  if (!current_ || current_->out_w <= 0 || current_->out_h <= 0) return 1.0;
  if (actual_) return 1.0;
  return std::min(static_cast<double>(width()) / current_->out_w, static_cast<double>(height()) / current_->out_h);
}

QPointF PreviewCanvas::origin() const {
  if (!current_) return {};
  if (actual_) return pan_;
  const double v = view_scale();
  return {(width() - current_->out_w * v) / 2.0, (height() - current_->out_h * v) / 2.0};
}

QPointF PreviewCanvas::to_area(QPointF output) const { return origin() + output * view_scale(); }

QPointF PreviewCanvas::to_output(QPointF area) const { return (area - origin()) / view_scale(); }

void PreviewCanvas::clamp_pan() {
  if (!current_ || !actual_) return;
  // A picture that fits on an axis is centred there; a larger one may move only until its edge
  // meets the area's. A width of 1000 in an area of 800 allows pans from -200 to 0, while a width
  // of 600 is held at 100.
  auto fix = [](double pan, int picture, int area) {
    if (picture <= area) return (area - picture) / 2.0;
    return std::clamp(pan, static_cast<double>(area - picture), 0.0);
  };
  pan_ = QPointF(fix(pan_.x(), current_->out_w, width()), fix(pan_.y(), current_->out_h, height()));
}

// The order decides what shows: a live drag comes before the place kept from the last move, which
// comes before the preview's own.
QPointF PreviewCanvas::mark_at() const {
  if (drag_ == Drag::Mark) return drag_mark_;
  if (placed_) return *placed_;
  return current_ ? QPointF(current_->x, current_->y) : QPointF();
}

QRectF PreviewCanvas::mark_rect() const {
  if (!current_ || current_->mark.isNull()) return {};
  return {mark_at(), QSizeF(current_->mark_w, current_->mark_h)};
}

bool PreviewCanvas::hits_mark(QPointF area) const {
  if (!current_ || current_->mark.isNull() || show_source_) return false;
  const QPointF p = to_output(area);
  // A mark may reach past the output's edge, but painting clips it there, so that part cannot be
  // grabbed either.
  if (p.x() < 0 || p.y() < 0 || p.x() >= current_->out_w || p.y() >= current_->out_h) return false;
  const QPointF d = p - mark_at();
  if (current_->step_x <= 0) return d.x() >= 0 && d.y() >= 0 && d.x() < current_->mark_w && d.y() < current_->mark_h;
  // Any tile of the grid.
  const double tx = d.x() - std::floor(d.x() / current_->step_x) * current_->step_x;
  // Taking off whole steps brings the offset into one tile, also for tiles left of or above the
  // corner. With a step of 150, an offset of -30 becomes 120, which is in the gap beside a mark
  // 100 wide.
  const double ty = d.y() - std::floor(d.y() / current_->step_y) * current_->step_y;
  return tx < current_->mark_w && ty < current_->mark_h;
}

// A single watermark keeps its centre on the picture; a grid's corner is
// brought back to the tile nearest the picture's top-left corner (the same grid).
QPointF PreviewCanvas::clamped(QPointF top_left) const {
  if (!current_) return top_left;
  const double w = current_->mark_w, h = current_->mark_h;
  if (current_->step_x > 0) {
    const double sx = current_->step_x, sy = current_->step_y;
    // A shift by whole steps leaves the pattern unchanged. With a width of 100 and a step of 150,
    // a corner at 110 becomes 110 - floor(160 / 150) * 150 = -40.
    return {top_left.x() - std::floor((top_left.x() + w / 2) / sx) * sx,
            top_left.y() - std::floor((top_left.y() + h / 2) / sy) * sy};
  }
  return {std::clamp(top_left.x(), -w / 2, current_->out_w - w / 2),
          std::clamp(top_left.y(), -h / 2, current_->out_h - h / 2)};
}

// The scaled copy carries its source's cacheKey() as text, so repaints during a drag reuse it
// until the source or size changes. Each layer passes its own cache; sharing one would rescale at
// every switch between layers.
const QImage& PreviewCanvas::scaled(const QImage& image, QSize size, QImage& cache) const {
  if (image.size() == size) return image;
  if (cache.size() != size || cache.text("key") != QString::number(image.cacheKey())) {
    cache = image.scaled(size, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    cache.setText("key", QString::number(image.cacheKey()));
  }
  return cache;
}

void PreviewCanvas::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  _paint_checker(painter, width(), height());
  if (!current_) {
    if (!hint().isEmpty() && status().isEmpty()) {
      painter.setPen(QColor(60, 60, 60));
      painter.drawText(rect(), Qt::AlignCenter, hint());
    }
    paint_status(painter);
    return;
  }
  const RenderedPreview& r = *current_;
  const double v = view_scale();
  const QPointF o = origin();
  const QRectF picture(o, QSizeF(r.out_w * v, r.out_h * v));
  // At least one pixel each way: a very flat picture could round to 0, and scaling to an empty
  // size gives a null image.
  const QSize size(std::max(1, qRound(picture.width())), std::max(1, qRound(picture.height())));
  // Layers while the watermark moves or waits for its new render, the
  // source alone while it is asked for, else the result.
  const bool layered = !r.mark.isNull() && (drag_ == Drag::Mark || placed_);
  // An output 4000 wide but rendered at 900 goes through the smooth scaling cache when shown 800
  // wide; shown at 4000 it is stretched while painting, and no scaled copy is kept.
  const bool zoomed_in = size.width() > r.result.width();
  auto draw = [&](const QImage& image, QImage& cache) {
    if (zoomed_in) {
      // Larger than rendered (a full-size render is on its way): enlarged as it is.
      painter.drawImage(picture, image);
    } else {
      painter.drawImage(picture.topLeft(), scaled(image, size, cache));
    }
  };
  if (show_source_ || layered) {
    draw(r.base, base_cache_);
  } else {
    draw(r.result, result_cache_);
  }
  if (layered && !show_source_) {
    painter.save();
    painter.setClipRect(picture);
    const QSize msize(std::max(1, qRound(r.mark_w * v)), std::max(1, qRound(r.mark_h * v)));
    const QImage& mark = zoomed_in ? r.mark : scaled(r.mark, msize, mark_cache_);
    const QPointF at = mark_at();
    auto draw_mark = [&](double x, double y) {
      const QPointF p = o + QPointF(x, y) * v;
      if (zoomed_in) {
        painter.drawImage(QRectF(p, QSizeF(msize)), mark);
      } else {
        painter.drawImage(p, mark);
      }
    };
    if (r.step_x > 0) {
      // The first column whose right edge lies inside the picture. With a mark 100 wide, a step of
      // 150 and a corner at 200, floor(-300 / 150) + 1 = -1 starts at 50; the tile before it would
      // end exactly at 0.
      const int first_i = static_cast<int>(std::floor((-r.mark_w - at.x()) / r.step_x)) + 1;
      const int first_j = static_cast<int>(std::floor((-r.mark_h - at.y()) / r.step_y)) + 1;
      for (int j = first_j; at.y() + j * r.step_y < r.out_h; ++j) {
        for (int i = first_i; at.x() + i * r.step_x < r.out_w; ++i) {
          draw_mark(at.x() + i * r.step_x, at.y() + j * r.step_y);
        }
      }
    } else {
      draw_mark(at.x(), at.y());
    }
    painter.restore();
  }
  // The boxes still come from the preview on hand, which may have been replaced during the wait by
  // one with fewer marks, hence the bound.
  if (drag_ == Drag::Pick && picked_ < static_cast<int>(r.boxes.size())) {
    // The picked mark's box follows the pointer until its preview comes.
    const QRectF box(o + (QPointF(r.boxes[picked_].topLeft()) + (pointer_ - press_) / view_scale()) * v,
                     QSizeF(r.boxes[picked_].size()) * v);
    painter.setPen(QPen(QColor(46, 92, 138), 1, Qt::DashLine));
    painter.setBrush(Qt::NoBrush);
    painter.drawRect(box.adjusted(-0.5, -0.5, 0.5, 0.5));
  }
  if (drag_ == Drag::Mark || hasFocus() || r.boxes.size() > 1) {
    // The watermark's outline, while it moves and while the keys move it;
    // always that of the selected one among several.
    const QRectF box(o + mark_at() * v, QSizeF(r.mark_w * v, r.mark_h * v));
    if (!r.mark.isNull() && !show_source_) {
      painter.setPen(QPen(QColor(46, 92, 138), 1, Qt::DashLine));
      painter.setBrush(Qt::NoBrush);
      painter.drawRect(box.adjusted(-0.5, -0.5, 0.5, 0.5));
    }
  }
  paint_status(painter);
}

void PreviewCanvas::mousePressEvent(QMouseEvent* event) {
  if (event->button() != Qt::LeftButton || !current_) {
    CheckerPreview::mousePressEvent(event);
    return;
  }
  setFocus(Qt::MouseFocusReason);
  press_ = event->position();
  press_alone_ = event->modifiers() & Qt::AltModifier;
  const int under = mark_under(press_);
  // The selected mark wins where marks overlap, even under another one, so it can still be dragged
  // from there.
  if (under >= 0 && under != current_->selected && !hits_mark(press_)) {
    // Another mark: picked, and dragged once its preview has come.
    picked_ = under;
    pointer_ = press_;
    pick_released_ = false;
    drag_ = Drag::Pick;
    setCursor(Qt::ClosedHandCursor);
    Q_EMIT markPicked(under);
  } else if (hits_mark(press_)) {
    // mark_at() must be read before drag_ becomes Mark, since from then on it returns drag_mark_.
    press_mark_ = mark_at();
    drag_mark_ = press_mark_;
    drag_ = Drag::Mark;
    setCursor(Qt::ClosedHandCursor);
  } else if (actual_ && (current_->out_w > width() || current_->out_h > height())) {
    drag_ = Drag::Pan;
    press_pan_ = pan_;
    setCursor(Qt::ClosedHandCursor);
  }
  event->accept();
}

void PreviewCanvas::mouseMoveEvent(QMouseEvent* event) {
  const QPointF pos = event->position();
  if (drag_ == Drag::Mark) {
    // Worked out from the press rather than the last event, so when the pointer comes back after
    // passing a limit, the mark follows it again without an offset.
    drag_mark_ = clamped(press_mark_ + (pos - press_) / view_scale());
    update();
  } else if (drag_ == Drag::Pick) {
    pointer_ = pos;
    update();
  } else if (drag_ == Drag::Pan) {
    pan_ = press_pan_ + (pos - press_);
    clamp_pan();
    update();
  } else {
    setCursor(hits_mark(pos) || mark_under(pos) >= 0 ? Qt::OpenHandCursor : Qt::ArrowCursor);
  }
  event->accept();
}

void PreviewCanvas::mouseReleaseEvent(QMouseEvent* event) {
  if (event->button() != Qt::LeftButton) return;
  if (drag_ == Drag::Pick) {
    // The picked mark's preview has not come yet: it is placed when it does.
    pointer_ = event->position();
    pick_released_ = true;
    event->accept();
    return;
  }
  const Drag was = drag_;
  // Reset first so that mark_at() no longer reports the drag; `was` keeps the kind for the steps
  // below.
  drag_ = Drag::None;
  setCursor(hits_mark(event->position()) ? Qt::OpenHandCursor : Qt::ArrowCursor);
  if (was == Drag::Mark) {
    const QPoint to(qRound(drag_mark_.x()), qRound(drag_mark_.y()));
    const QPoint from(qRound(press_mark_.x()), qRound(press_mark_.y()));
    if (to != from) {
      placed_ = QPointF(to);
      Q_EMIT markMoved(to.x(), to.y(), press_alone_ || (event->modifiers() & Qt::AltModifier));
    }
  }
  update();
  event->accept();
}

// Qt's default handler would treat the second click as a press; handling it here means it starts
// no drag.
void PreviewCanvas::mouseDoubleClickEvent(QMouseEvent* event) {
  if (event->button() != Qt::LeftButton || !current_) return;
  set_actual_size(!actual_, event->position());
  event->accept();
}

void PreviewCanvas::wheelEvent(QWheelEvent* event) {
  const int dy = event->angleDelta().y();
  if (!current_ || dy == 0) {
    event->ignore();
    return;
  }
  set_actual_size(dy > 0, event->position());
  event->accept();
}

void PreviewCanvas::keyPressEvent(QKeyEvent* event) {
  if (event->key() == Qt::Key_Space) {
    // A held key repeats as press and release pairs; ignoring the repeats here and in
    // keyReleaseEvent() keeps the picture from flickering.
    if (!event->isAutoRepeat()) set_show_source(true);
    event->accept();
    return;
  }
  if (event->key() == Qt::Key_Escape && drag_ == Drag::Mark) {
    // Dropping the drag is enough to cancel it: mark_at() falls back to placed_ or the preview's
    // place, and no move is emitted.
    drag_ = Drag::None;
    update();
    event->accept();
    return;
  }
  QPoint step;
  switch (event->key()) {
    case Qt::Key_Left: step = {-1, 0}; break;
    case Qt::Key_Right: step = {1, 0}; break;
    case Qt::Key_Up: step = {0, -1}; break;
    case Qt::Key_Down: step = {0, 1}; break;
    default: CheckerPreview::keyPressEvent(event); return;
  }
  if (!current_ || current_->mark.isNull() || drag_ != Drag::None || show_source_) {
    event->ignore();
    return;
  }
  if (event->modifiers() & Qt::ShiftModifier) step *= 10;
  // Steps from the shown place, which includes placed_, so quick presses add up before any new
  // preview arrives.
  const QPointF at = clamped(QPointF(qRound(mark_at().x()), qRound(mark_at().y())) + QPointF(step));
  const QPoint to(qRound(at.x()), qRound(at.y()));
  placed_ = QPointF(to);
  update();
  Q_EMIT markMoved(to.x(), to.y(), event->modifiers() & Qt::AltModifier);
  event->accept();
}

void PreviewCanvas::keyReleaseEvent(QKeyEvent* event) {
  if (event->key() == Qt::Key_Space && !event->isAutoRepeat()) {
    set_show_source(false);
    event->accept();
    return;
  }
  CheckerPreview::keyReleaseEvent(event);
}

void PreviewCanvas::resizeEvent(QResizeEvent* event) {
  CheckerPreview::resizeEvent(event);
  // Only a 100 % view stores its position; the fitted one is computed anew at each paint.
  clamp_pan();
}

}  // namespace trellin::ui
