// Finds the window's controls by their object names, in any language: a
// control bound to a preset field by the field's key ("out_format", "wm_text"),
// the others by the names their panels give them ("name_example", "run").
// A test that asks for a name no control of that type carries stops there,
// saying so.
#pragma once

#include <QAction>
#include <QToolButton>
#include <QPushButton>
#include <QWidget>

#include "app/ui/panels/files_panel.h"
#include "app/ui/panels/output_folder_row.h"
#include "app/ui/panels/output_panel.h"
#include "app/ui/panels/preview_panel.h"
#include "app/ui/panels/run_panel.h"
#include "app/ui/panels/watermark_panel.h"
#include "app/ui/preview_canvas.h"
#include "app/ui/preview_renderer.h"
#include "app/ui/watch_runner.h"
#include "app/ui/widgets.h"

template <class Control>
Control* control(QWidget& root, const char* name) {
  const QList<Control*> found = root.findChildren<Control*>(QString::fromLatin1(name));
  if (found.size() != 1) {
    qFatal("%d %s are named \"%s\"", static_cast<int>(found.size()), Control::staticMetaObject.className(), name);
  }
  return found.front();
}

// Presses the button, or triggers the menu command, named `name`.
inline void click(QWidget& root, const char* name) { control<QPushButton>(root, name)->click(); }
inline void trigger(QWidget& root, const char* name) { control<QAction>(root, name)->trigger(); }

// The list of files, and the preview.
inline trellin::ui::FileListWidget* file_list(QWidget& root) {
  return control<trellin::ui::FileListWidget>(root, "");
}
inline trellin::ui::PreviewCanvas* canvas(QWidget& root) { return control<trellin::ui::PreviewCanvas>(root, ""); }
