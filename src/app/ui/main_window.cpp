#include "app/ui/main_window.h"

#include <QCloseEvent>

#include "app/app.h"
#include "app/config/config.h"

namespace trellin::ui {

MainWindow::MainWindow(config::Config& config, QWidget* parent)
    : QMainWindow(parent), config_(config) {
  setWindowTitle(QString::fromUtf8(APP_NAME.data(), static_cast<int>(APP_NAME.size())));
  resize(1060, 700);
}

void MainWindow::closeEvent(QCloseEvent* event) {
  try {
    config_.save();
  } catch (const std::exception&) {
    // The settings stay in memory; nothing else can be done on the way out.
  }
  event->accept();
}

}  // namespace trellin::ui
