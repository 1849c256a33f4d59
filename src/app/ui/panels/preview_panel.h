// The preview: the selected file (or the first) rendered with the preset the
// form shows, off the window's thread; below it the frame stepper of an
// animation, Update and Compare. The watermark is placed by dragging it in
// the preview or nudging it with the arrow keys.
//
// Contract: the panel follows the Files panel itself (the first files show at
// once, a file taken off the list leaves the preview, a selection shows its
// file). schedule() renders again once the settings have rested
// PREVIEW_DELAY_MS (a newer request supersedes an older one); a failure shows
// in the area, or in a box when Update asked for it. A watermark moved in the
// preview sets the preset's anchor and margins, writes the settings file and
// reports mark_placed().
#pragma once

#include <QString>
#include <QWidget>

#include "app/ui/panels/panel_context.h"

class QLabel;
class QPushButton;
class QSlider;
class QTimer;

namespace trellin::ui {

class FilesPanel;
class PreviewCanvas;
class PreviewRenderer;
struct RenderedPreview;

class PreviewPanel : public QWidget {
  Q_OBJECT

 public:
  static constexpr int PREVIEW_DELAY_MS = 250;

  PreviewPanel(const PanelContext& context, const FilesPanel& files, QWidget* parent);
  void retranslate();

  void schedule();
  void request();
  // Update (and F5): renders now; without files it says there are none.
  void update_asked();
  // The preview's description for a screen reader: where the watermark is,
  // and that the arrow keys move it.
  void describe();
  const PreviewRenderer& renderer() const { return *renderer_; }

 Q_SIGNALS:
  void mark_placed();

 private:
  void on_files_added();
  void on_files_removed();
  void show_frame(int frame);
  void on_rendered(const RenderedPreview& preview);
  void on_failed(const QString& path, const QString& reason);
  void on_mark_moved(int x, int y);
  void retranslate_controls();

  PanelContext ctx_;
  const FilesPanel& files_;
  PreviewRenderer* renderer_ = nullptr;
  PreviewCanvas* canvas_ = nullptr;
  QTimer* timer_ = nullptr;
  QPushButton* update_ = nullptr;
  QPushButton* compare_ = nullptr;
  QWidget* frame_row_ = nullptr;
  QPushButton* frame_prev_ = nullptr;
  QSlider* frame_slider_ = nullptr;
  QPushButton* frame_next_ = nullptr;
  QLabel* frame_label_ = nullptr;
  int frame_ = 0;              // the animation frame the preview shows
  QString frame_of_;           // the file it is a frame of
  bool asked_ = false;         // the render under way was asked for with Update
};

}  // namespace trellin::ui
