#include <QApplication>
#include <QFileInfo>
#include <QIcon>
#include <iostream>
#include <string_view>

#include "app/app.h"
#include "app/config/config.h"
#include "app/fsutil.h"
#include "app/processing/processing.h"
#include "app/ui/main_window.h"

int main(int argc, char* argv[]) {
  // Answered before the window is set up, so that it needs no display.
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--version") {
      std::cout << "trellin " << trellin::APP_VERSION << "\n";
      return 0;
    }
  }
  QApplication app(argc, argv);
  // A batch ended by a signal leaves none of its temporary files.
  trellin::fsutil::remove_temporaries_on_signals();
  QApplication::setApplicationName(QString::fromUtf8(trellin::APP_NAME.data(),
                                                     static_cast<int>(trellin::APP_NAME.size())));
  QApplication::setDesktopFileName(QStringLiteral("trellin"));  // its icon and name on Wayland
  const QString icon = QString::fromStdString(trellin::resource_path("assets/icon.ico"));
  if (QFileInfo(icon).isFile()) QApplication::setWindowIcon(QIcon(icon));

  try {
    trellin::processing::setup();
  } catch (const std::exception&) {
    // Without the image library every file fails to open; the window still works.
  }

  trellin::config::Config config = trellin::config::Config::load();
  trellin::ui::MainWindow window(config);
  window.show();
  // Files and folders named on the command line join the list, as a drop would.
  window.add_dropped(QApplication::arguments().mid(1));
  return QApplication::exec();
}
