// The one main window of the program.
#pragma once

#include <QMainWindow>

namespace trellin::config {
class Config;
}

namespace trellin::ui {

class MainWindow : public QMainWindow {
  Q_OBJECT

 public:
  explicit MainWindow(config::Config& config, QWidget* parent = nullptr);

  config::Config& config() { return config_; }

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  config::Config& config_;
};

}  // namespace trellin::ui
