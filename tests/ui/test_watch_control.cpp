// The window's Watch beside Run: it watches the folders of the listed files,
// lists each file done, says how far it is in the status bar and the title,
// and stops on a second click, on close (after asking) or when a watched
// folder disappears (said in a message).
#include <QAction>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QLineEdit>
#include <QListWidgetItem>
#include <QPushButton>
#include <QStatusBar>
#include <QTemporaryDir>
#include <QtTest/QtTest>

#include <memory>

#include "app/config/config.h"
#include "app/processing/processing.h"
#include "app/ui/main_window.h"
#include "app/ui/watch_runner.h"
#include "app/ui/widgets.h"
#include "fake_prompter.h"
#include "named_controls.h"
#include "window_controls.h"
#include "image_files.h"

using namespace trellin;
using trellin::ui::MainWindow;

// Qt Test runs each private slot as one test, with init() before it and cleanup() after it, so
// every test gets its own folders, configuration and window.
class WatchTests : public QObject {
  Q_OBJECT

  std::unique_ptr<QTemporaryDir> home;
  std::unique_ptr<config::Config> cfg;
  // Shared with the window: a test pushes the answers to coming questions into `questions`, then
  // reads what was said from `asked`.
  std::shared_ptr<FakePrompter> ask;
  // Built from *cfg, so it is declared after cfg and destroyed before it.
  std::unique_ptr<MainWindow> w;
  QString in, out;

  // A window with one file of `in` listed and `out` as the output folder, in English.
  MainWindow& open() {
    w = std::make_unique<MainWindow>(*cfg, ask);
    // Index 1 is English and 0 is Japanese. The tests compare exact wording, so the language is
    // fixed here.
    control<QComboBox>(*w, "language")->setCurrentIndex(1);
    // The file has to exist before add_paths(), which skips paths that aren't there.
    write_png(in + "/first.png", 24, 16, {200, 40, 40, 255});
    file_list(*w)->add_paths({in + "/first.png"});
    control<QLineEdit>(*w, "out_dir")->setText(out);
    return *w;
  }
  // Starts the watch, agreeing to go without a watermark.
  void start(MainWindow& m) {
    // The answer is queued before the click, because the question may come up while the click is
    // still being handled.
    ask->questions.push_back(true);
    QTest::mouseClick(m.watch().button(), Qt::LeftButton);
  }
  // A row counts as done once it has an icon and its tooltip starts with the output folder. A path
  // with no row yet gives false instead of failing, so the tests can poll this.
  bool done_in_list(MainWindow& m, const QString& path) {
    const auto items = file_list(m)->findItems(path, Qt::MatchExactly);
    return !items.isEmpty() && !items.front()->icon().isNull() && items.front()->toolTip().startsWith(out);
  }

 private Q_SLOTS:
  void init() {
    home = std::make_unique<QTemporaryDir>();
    // Set before Config::load(), so that the load runs with APPDATA pointing at this test's
    // temporary folder.
    qputenv("APPDATA", home->path().toUtf8());
    cfg = std::make_unique<config::Config>(config::Config::load());
    ask = std::make_shared<FakePrompter>();
    in = home->filePath("in");
    out = home->filePath("out");
    QDir().mkpath(in);
    QDir().mkpath(out);
  }
  // The window goes first, while the configuration and folders it was built with still exist; the
  // next init() replaces them.
  void cleanup() { w.reset(); }

  void filesThatArriveAreListedAsDoneUntilASecondClick() {
    MainWindow& m = open();
    QCOMPARE(m.watch().button()->text(), QString("Watch"));
    start(m);
    QVERIFY(m.watch().watching());
    QCOMPARE(m.watch().button()->text(), QString("Stop watching"));
    // Run can be reached by its button and by its menu command, so both must be off during a
    // watch.
    QVERIFY(!named<QPushButton>(&m, "Run")->isEnabled());
    QVERIFY(!control<QAction>(m, "run")->isEnabled());
    // What is there first, then what arrives.
    QTRY_VERIFY_WITH_TIMEOUT(done_in_list(m, in + "/first.png"), 30000);
    // This path is never given to add_paths(), so its row can only come from the watch.
    write_png(in + "/arrived.png", 20, 20, {10, 200, 40, 255});
    QTRY_VERIFY_WITH_TIMEOUT(done_in_list(m, in + "/arrived.png"), 30000);
    // Both files lie in the same folder, hence 1 folder; first.png and arrived.png make 2 done.
    QCOMPARE(m.statusBar()->currentMessage(), QString::fromUtf8("Watching 1 folder — 2 done"));
    QCOMPARE(m.windowTitle(), QString::fromUtf8("Trellin — Watching 1 folder — 2 done"));
    QVERIFY(QFile::exists(out + "/arrived_sukasi.png"));
    // The same words in Japanese.
    control<QComboBox>(m, "language")->setCurrentIndex(0);
    // Checked without waiting: changing the language must reword the running status and the button
    // at once.
    QCOMPARE(m.statusBar()->currentMessage(), QString::fromUtf8("1 個のフォルダを監視中 — 2 件完了"));
    QCOMPARE(m.watch().button()->text(), QString::fromUtf8("監視を停止"));
    control<QComboBox>(m, "language")->setCurrentIndex(1);

    QTest::mouseClick(m.watch().button(), Qt::LeftButton);
    // The watch may end some time after the click, so this polls; the checks below hold only once
    // it has ended.
    QTRY_VERIFY_WITH_TIMEOUT(!m.watch().watching(), 30000);
    QCOMPARE(m.watch().button()->text(), QString("Watch"));
    QVERIFY(named<QPushButton>(&m, "Run")->isEnabled());
    QCOMPARE(m.windowTitle(), QString("Trellin"));
    QCOMPARE(m.statusBar()->currentMessage(), QString::fromUtf8("Stopped watching — 2 done"));
    // Stopped: nothing more is done.
    write_png(in + "/late.png", 20, 20, {10, 20, 240, 255});
    // No signal can tell that nothing happened, so the event loop runs for 1.5 seconds, in which a
    // watch still alive could pick up late.png.
    QTest::qWait(1500);
    QVERIFY(!QFile::exists(out + "/late_sukasi.png"));
  }

  void closingAsksAndNoKeepsTheWatch() {
    MainWindow& m = open();
    m.show();
    start(m);
    QVERIFY(m.watch().watching());
    ask->questions.push_back(false);
    // QWidget::close() returns false when the window refuses to close, which is what the queued
    // "no" must lead to.
    QVERIFY(!m.close());
    QCOMPARE(ask->asked.back().text, QString("Folders are being watched. Stop watching and quit?"));
    QVERIFY(m.watch().watching());
    ask->questions.push_back(true);
    QVERIFY(m.close());
    QVERIFY(!m.watch().watching());
  }

  void aFolderThatDisappearsStopsTheWatchWithAMessage() {
    MainWindow& m = open();
    start(m);
    // Waits until first.png is finished, so that removing the folder doesn't race with the work on
    // it.
    QTRY_VERIFY_WITH_TIMEOUT(done_in_list(m, in + "/first.png"), 30000);
    QVERIFY(QDir(in).removeRecursively());
    QTRY_VERIFY_WITH_TIMEOUT(!m.watch().watching(), 30000);
    QCOMPARE(ask->asked.back().kind, QString("warning"));
    QCOMPARE(ask->asked.back().text,
             "A watched folder has disappeared, so the watch has stopped.\n" + QDir::toNativeSeparators(in));
    QCOMPARE(m.watch().button()->text(), QString("Watch"));
  }

  void theOutputFolderCannotBeAWatchedFolder() {
    MainWindow& m = open();
    // Replaces the output folder set by open() with the one that holds first.png, which is the
    // folder to be watched.
    control<QLineEdit>(m, "out_dir")->setText(in);
    start(m);
    QVERIFY(!m.watch().watching());
    // back() is the latest message, so an earlier question about the watermark doesn't matter.
    QCOMPARE(ask->asked.back().kind, QString("warning"));
    QVERIFY(ask->asked.back().text.startsWith("The watch cannot start.\nthe output folder is a watched folder"));
  }
};

// The application object must exist before any widget is created, and setup() runs once for all
// tests. The exit code is the number of failed tests, so 0 means success.
int main(int argc, char** argv) {
  QApplication app(argc, argv);
  processing::setup();
  WatchTests t;
  return QTest::qExec(&t, argc, argv);
}

#include "test_watch_control.moc"
