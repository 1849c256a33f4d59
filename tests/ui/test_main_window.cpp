#include <QCheckBox>
#include <QPlainTextEdit>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QSignalSpy>
#include <QSlider>
#include <QSpinBox>
#include <QSplitter>
#include <QStyle>
#include <QStyleOptionComboBox>
#include <QTemporaryDir>
#include <QElapsedTimer>
#include <QListWidgetItem>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QRegularExpression>
#include <QScrollArea>
#include <QScrollBar>
#include <QTimer>
#include <QWheelEvent>
#include <QtTest>
#include <vips/vips8>

#include <fstream>

#include "app/config/marks.h"
#include "app/processing/processing.h"
#include "app/ui/main_window.h"
#include "app/ui/panels/run_panel.h"
#include "app/ui/preview_canvas.h"
#include "app/ui/widgets.h"
#include "fake_prompter.h"
#include "image_files.h"
#include "named_controls.h"
#include "window_controls.h"

using namespace trellin;
using trellin::ui::MainWindow;

namespace {

void write_text(const QString& path, const QByteArray& text) {
  QFile f(path);
  QVERIFY(f.open(QIODevice::WriteOnly));
  f.write(text);
}

QByteArray read(const QString& path) {
  QFile f(path);
  return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

}  // namespace

class WindowTests : public QObject {
  Q_OBJECT

  std::unique_ptr<QTemporaryDir> home;
  std::unique_ptr<config::Config> cfg;
  std::shared_ptr<FakePrompter> ask;
  std::unique_ptr<MainWindow> w;

  QString data_dir() const { return home->filePath("trellin"); }
  QString settings_file() const { return home->filePath("trellin/config.json"); }
  MainWindow& open() {
    w = std::make_unique<MainWindow>(*cfg, ask);
    return *w;
  }
  // The list of presets and the New button, found by their names in the
  // window's language, as a screen reader finds them.
  QComboBox* preset_list(MainWindow& m) { return named<QComboBox>(&m, text_of("preset", cfg->language.c_str())); }
  QPushButton* new_preset_button(MainWindow& m) {
    return named<QPushButton>(&m, text_of("preset_new", cfg->language.c_str()));
  }
  // Reloads the store from disk, as a new start of the program would.
  void restart() {
    w.reset();
    cfg = std::make_unique<config::Config>(config::Config::load());
  }

 private Q_SLOTS:
  void init() {
    home = std::make_unique<QTemporaryDir>();
    qputenv("APPDATA", home->path().toUtf8());
    cfg = std::make_unique<config::Config>(config::Config::load());
    ask = std::make_shared<FakePrompter>();
  }
  void cleanup() { w.reset(); }

  // ---- frame

  void firstStartAndClose() {
    MainWindow& m = open();
    m.show();
    QVERIFY(QFileInfo(data_dir()).isDir());
    QVERIFY(!QFile::exists(settings_file()));
    QCOMPARE(m.size(), QSize(1060, 724));
    QCOMPARE(m.windowTitle(), QString("Trellin"));
    const QList<int> sizes = m.findChild<QSplitter*>()->sizes();
    QVERIFY(std::abs(sizes[0] * 570.0 / sizes[1] - 430) < 15);
    m.close();
    const auto doc = config::Json::parse(read(settings_file()).toStdString());
    QCOMPARE(doc["presets"].size(), size_t(1));
    QCOMPARE(QString::fromStdString(doc["presets"][0]["name"]), QString("プリセット1"));
    QVERIFY(!doc["window_geometry"].get<std::string>().empty());
    QVERIFY(!doc["splitter_state"].get<std::string>().empty());
  }

  // The first start's preset takes its name in the language chosen then;
  // later starts keep a stored name.
  void defaultPresetNamedInTheLanguage() {
    {
      MainWindow& m = open();
      control<QComboBox>(m, "language")->setCurrentIndex(1);
      QCOMPARE(QString::fromStdString(cfg->presets.front().name()), QString("Preset 1"));
      QCOMPARE(preset_list(m)->currentText(), QString("Preset 1"));
      control<QComboBox>(m, "language")->setCurrentIndex(0);
      QCOMPARE(preset_list(m)->currentText(), QString("プリセット1"));
      control<QComboBox>(m, "language")->setCurrentIndex(1);
    }
    restart();
    MainWindow& m = open();
    QCOMPARE(preset_list(m)->currentText(), QString("Preset 1"));
    control<QComboBox>(m, "language")->setCurrentIndex(0);
    QCOMPARE(preset_list(m)->currentText(), QString("Preset 1"));
  }

  void geometryRoundTripAndBadValues() {
    {
      MainWindow& m = open();
      m.show();
      m.resize(900, 600);
      m.findChild<QSplitter*>()->setSizes({500, 400});
      m.close();
    }
    restart();
    MainWindow& m = open();
    m.show();
    QCOMPARE(m.size(), QSize(900, 600));
    QCOMPARE(m.findChild<QSplitter*>()->sizes().at(0), 500);
    // A later show does not apply the stored state again.
    m.findChild<QSplitter*>()->setSizes({420, 480});
    m.hide();
    m.show();
    QCOMPARE(m.findChild<QSplitter*>()->sizes().at(0), 420);

    for (const char* bad : {"!!not base64!!", "AAAA"}) {
      w.reset();
      cfg->window_geometry = bad;
      cfg->splitter_state = "%%%";
      MainWindow& b = open();
      b.show();
      QCOMPARE(b.size(), QSize(1060, 724));
    }
  }

  void languageSwitchKeepsValues() {
    MainWindow& m = open();
    control<QComboBox>(m, "wm_anchor")->setCurrentIndex(3);
    control<QDoubleSpinBox>(m, "wm_margin_x")->setValue(12.5);
    auto* resize_mode = named<QComboBox>(&m, text_of("resize_mode"));
    resize_mode->setCurrentIndex(2);
    file_list(m)->add_paths({});
    QPushButton* run = named<QPushButton>(&m, "実行");
    control<QComboBox>(m, "language")->setCurrentIndex(1);
    QCOMPARE(run->text(), QString("Run"));
    QCOMPARE(spoken_name(run), QString("Run"));
    QCOMPARE(control<QComboBox>(m, "wm_anchor")->itemText(3), QString("Center-Left"));
    QCOMPARE(control<QComboBox>(m, "wm_anchor")->currentIndex(), 3);
    QCOMPARE(control<QDoubleSpinBox>(m, "wm_margin_x")->value(), 12.5);
    QCOMPARE(resize_mode->currentIndex(), 2);
    QCOMPARE(resize_mode->accessibleName(), QString("Basis"));  // the names follow the language
    QCOMPARE(control<QLabel>(m, "files_count")->text(), QString("0 file(s)"));
    QCOMPARE(control<QPushButton>(m, "support")->text(), QString("♥ Support development"));
    // "&" is shown as itself, not taken as a shortcut mark.
    QCOMPARE((&m.files_panel())->title(), QString("Images to process (drag && drop to add)"));
    QCOMPARE(cfg->language, std::string("en"));
    QVERIFY(read(settings_file()).contains("\"language\": \"en\""));
    control<QComboBox>(m, "language")->setCurrentIndex(0);
    QCOMPARE((&m.watermark_panel())->title(), QString("透かし"));
  }

  // ---- settings panel

  void showingAPresetSavesNothingAndOneChangeWritesAll() {
    config::Preset& p = cfg->presets.front();
    p.set("resize_px", 0);
    p.set("wm_margin_x", 12.3456);
    p.set("quality", 1);
    MainWindow& m = open();
    QVERIFY(!QFile::exists(settings_file()));
    QCOMPARE(control<QLabel>(m, "quality_value")->text(), QString("1"));
    auto* resize_px = named<QSpinBox>(&m, text_of("resize_px"));
    QCOMPARE(resize_px->value(), 1200);  // outside its range: the default
    control<QComboBox>(m, "wm_anchor")->setCurrentIndex(0);
    QVERIFY(QFile::exists(settings_file()));
    const config::Preset& saved = cfg->presets.front();
    QCOMPARE(saved.json()["resize_px"].get<int>(), 1200);
    QCOMPARE(saved.json()["wm_margin_x"].get<double>(), 12.35);
    QCOMPARE(QString::fromStdString(saved.json()["wm_anchor"]), QString("tl"));
    QVERIFY(saved.json()["quality"].is_number_integer());

    // The two enabling rules.
    control<QComboBox>(m, "out_format")->setCurrentIndex(2);  // bmp
    QVERIFY(!control<QSlider>(m, "quality")->isEnabled());
    QVERIFY(!label_of(control<QSlider>(m, "quality"))->isEnabled());  // beside the slider, greyed with it
    control<QComboBox>(m, "out_format")->setCurrentIndex(1);  // jpg
    QVERIFY(control<QSlider>(m, "quality")->isEnabled() && label_of(control<QSlider>(m, "quality"))->isEnabled());
    auto* resize_enabled = named<QCheckBox>(&m, text_of("resize_enabled"));
    resize_enabled->setChecked(false);
    QVERIFY(!resize_px->isEnabled() && !label_of(named<QComboBox>(&m, text_of("resize_mode")))->isEnabled());
    QVERIFY(resize_enabled->isEnabled());
  }

  void oddStoredValuesShowDefaults() {
    config::Preset& p = cfg->presets.front();
    p.set("wm_anchor", "middle");
    p.set("resize_px", "big");
    p.set("out_format", 7);
    p.set("wm_margin_y_basis", config::Json::array());
    MainWindow& m = open();
    QCOMPARE(control<QComboBox>(m, "wm_anchor")->currentIndex(), 8);
    QCOMPARE(named<QSpinBox>(&m, text_of("resize_px"))->value(), 1200);
    QCOMPARE(control<QComboBox>(m, "out_format")->currentIndex(), 0);
    QCOMPARE(control<QComboBox>(m, "wm_margin_y_basis")->currentIndex(), 1);
    control<QSpinBox>(m, "wm_opacity")->setValue(50);
    QCOMPARE(cfg->presets.front().json()["wm_opacity"].get<int>(), 50);
    QCOMPARE(QString::fromStdString(cfg->presets.front().json()["wm_anchor"]), QString("br"));
  }

  void suffixCleanupWarnsOnce() {
    MainWindow& m = open();
    control<QLineEdit>(m, "suffix")->setText("_a:b?");
    Q_EMIT control<QLineEdit>(m, "suffix")->editingFinished();
    QCOMPARE(ask->count("warning"), 1);
    QCOMPARE(control<QLineEdit>(m, "suffix")->text(), QString("_ab"));
    QCOMPARE(m.current_preset().json()["suffix"].get<std::string>(), std::string("_ab"));
    control<QLineEdit>(m, "suffix")->setText("");
    Q_EMIT control<QLineEdit>(m, "suffix")->editingFinished();
    QCOMPARE(ask->count("warning"), 1);
    QCOMPARE(m.current_preset().json()["suffix"].get<std::string>(), std::string());
  }

  void failingSaveIsShownOnceAndKeptInMemory() {
    MainWindow& m = open();
    QDir().mkpath(home->filePath("trellin/config.json.tmp/x"));
    control<QSpinBox>(m, "wm_opacity")->setValue(40);
    control<QSpinBox>(m, "wm_opacity")->setValue(30);
    QCOMPARE(ask->count("warning"), 1);
    // In the window's language, with the system's reason after it.
    QVERIFY(ask->asked.back().text.startsWith("設定を保存できませんでした。\n"));
    QVERIFY(ask->asked.back().text.size() > QString("設定を保存できませんでした。\n").size());
    QCOMPARE(cfg->presets.front().json()["wm_opacity"].get<int>(), 30);
    QDir(home->filePath("trellin/config.json.tmp")).removeRecursively();
    control<QSpinBox>(m, "wm_opacity")->setValue(20);
    QVERIFY(read(settings_file()).contains("\"wm_opacity\": 20"));
  }

  // ---- presets and watermark

  // Several marks: the rows edit the mark chosen in the list; a mark is
  // added as an image (asked for) or a text, moved, hidden and removed, and
  // each change lands in that mark only, its image with it.
  void marksListEditsTheChosenMark() {
    MainWindow& m = open();
    write_png(home->filePath("logo.png"), 40, 20, {200, 10, 10, 255});
    auto* marks = control<QComboBox>(m, "marks");
    QAction* add_text = control<QAction>(m, "marks_add_text");
    QAction* add_image = control<QAction>(m, "marks_add_image");
    QCOMPARE(marks->count(), 1);
    QVERIFY(!control<QPushButton>(m, "marks_remove")->isEnabled());

    add_text->trigger();
    QCOMPARE(marks->count(), 2);
    QCOMPARE(m.watermark_panel().selected_mark(), 1);
    control<QPlainTextEdit>(m, "wm_text")->setPlainText("Second");
    control<QComboBox>(m, "wm_anchor")->setCurrentIndex(0);  // tl
    config::Preset& p = m.current_preset();
    QCOMPARE(config::mark_count(p), 2);
    QCOMPARE(config::mark_at(p, 1).text(config::Field::wm_text), std::string("Second"));
    QCOMPARE(config::mark_at(p, 1).text(config::Field::wm_anchor), std::string("tl"));
    QCOMPARE(p.text(config::Field::wm_anchor), std::string("br"));  // the first mark keeps its place
    QCOMPARE(p.text(config::Field::wm_kind), std::string("image"));

    // The first mark shows its own values again.
    marks->setCurrentIndex(0);
    QCOMPARE(control<QComboBox>(m, "wm_anchor")->currentIndex(), 8);
    QCOMPARE(control<QComboBox>(m, "wm_kind")->currentIndex(), 0);

    // An image mark: asked for, copied, and named in the list.
    ask->paths = {home->filePath("logo.png")};
    add_image->trigger();
    QCOMPARE(config::mark_count(p), 3);
    const std::string stored = config::mark_at(p, 2).wm_file();
    QVERIFY(!stored.empty());
    QVERIFY(QFileInfo::exists(QString::fromStdString(config::watermark_dir() + "/" + stored)));
    QVERIFY(marks->currentText().contains(QString::fromStdString(stored)));
    // Cancelled: no mark is added.
    add_image->trigger();
    QCOMPARE(config::mark_count(p), 3);

    // Up: the image mark is drawn before the text; hidden, it says so.
    click(m, "marks_up");
    QCOMPARE(m.watermark_panel().selected_mark(), 1);
    QCOMPARE(config::mark_at(p, 1).wm_file(), stored);
    QCOMPARE(config::mark_at(p, 2).text(config::Field::wm_text), std::string("Second"));
    control<QCheckBox>(m, "wm_visible")->setChecked(false);
    QVERIFY(!config::mark_at(p, 1).usable_flag(config::Field::wm_visible));
    QVERIFY(marks->itemText(1).endsWith(QString::fromUtf8("(非表示)")));

    // Removed, after a question, with its image; kept when the answer is No.
    ask->questions = {false};
    click(m, "marks_remove");
    QCOMPARE(config::mark_count(p), 3);
    ask->questions = {true};
    click(m, "marks_remove");
    QCOMPARE(config::mark_count(p), 2);
    QVERIFY(!QFileInfo::exists(QString::fromStdString(config::watermark_dir() + "/" + stored)));
    QCOMPARE(config::mark_at(p, 1).text(config::Field::wm_text), std::string("Second"));

    // All of it is in the settings file.
    restart();
    QCOMPARE(config::mark_count(cfg->presets.front()), 2);
    QCOMPARE(config::mark_at(cfg->presets.front(), 1).text(config::Field::wm_anchor), std::string("tl"));
  }

  // Run draws every shown mark of the preset, each where it is placed.
  void runDrawsEveryMark() {
    write_png(home->filePath("pic.png"), 400, 300, {0, 0, 255});
    write_png(home->filePath("red.png"), 40, 20, {255, 0, 0});
    write_png(home->filePath("green.png"), 40, 20, {0, 255, 0});
    config::Preset& p = cfg->presets.front();
    p.set("out_format", "png");
    cfg->set_watermark_image(p.id(), home->filePath("red.png").toStdString());
    config::Preset second = config::new_mark(false);
    second.set(config::Field::wm_anchor, "tl");
    config::set_mark(p, 1, second);
    cfg->set_mark_image(p.id(), 1, home->filePath("green.png").toStdString());
    MainWindow& m = open();
    file_list(m)->add_paths({home->filePath("pic.png")});
    QDir(home->path()).mkpath("out");
    control<QLineEdit>(m, "out_dir")->setText(home->filePath("out"));
    trigger(m, "run");
    QTRY_VERIFY_WITH_TIMEOUT(!m.batch_running(), 30000);
    const QImage out(home->filePath("out/pic_sukasi.png"));
    QVERIFY(!out.isNull());
    // 20 % of 400 wide: 80 x 40, 10 % margins (8 and 4 pixels).
    QCOMPARE(QColor(out.pixel(400 - 8 - 40, 300 - 4 - 20)), QColor(255, 0, 0));
    QCOMPARE(QColor(out.pixel(8 + 40, 4 + 20)), QColor(0, 255, 0));
    QCOMPARE(QColor(out.pixel(200, 150)), QColor(0, 0, 255));
  }

  // The frame's rows are greyed while it is off; its text is stored as typed.
  void frameRowsFollowTheSwitch() {
    MainWindow& m = open();
    auto* on = control<QCheckBox>(m, "frame_enabled");
    auto* text = control<QLineEdit>(m, "frame_text");
    QVERIFY(!text->isEnabled());
    on->setChecked(true);
    QVERIFY(text->isEnabled());
    QVERIFY(m.current_preset().flag(config::Field::frame_enabled));
    text->setText("{model}  {iso}");
    Q_EMIT text->editingFinished();
    QCOMPARE(m.current_preset().text(config::Field::frame_text), std::string("{model}  {iso}"));
    control<QComboBox>(m, "frame_mode")->setCurrentIndex(1);
    QCOMPARE(m.current_preset().text(config::Field::frame_mode), std::string("outside"));
  }

  void presetCommands() {
    MainWindow& m = open();
    for (int i = 0; i < 9; ++i) click(m, "preset_new");
    QCOMPARE(cfg->presets.size(), size_t(10));
    QCOMPARE(preset_list(m)->currentText(), QString("プリセット10"));
    QCOMPARE(preset_list(m)->currentIndex(), 9);
    QVERIFY(!new_preset_button(m)->isEnabled());  // ten: New is off
    click(m, "preset_new");
    QCOMPARE(cfg->presets.size(), size_t(10));

    ask->texts = {{"  Summer  ", true}, {QString::fromUtf8("\u3000 \u3000"), true}, {"x", false}};
    click(m, "preset_rename");
    QCOMPARE(preset_list(m)->currentText(), QString("Summer"));
    click(m, "preset_rename");
    click(m, "preset_rename");
    QCOMPARE(QString::fromStdString(m.current_preset().name()), QString("Summer"));
    // Another preset's name is refused; the preset's own name is not.
    ask->clear();
    ask->texts = {{" プリセット3 ", true}, {"Summer", true}};
    click(m, "preset_rename");
    QCOMPARE(ask->asked.back().kind, QString("warning"));
    QCOMPARE(ask->asked.back().text,
             QString("「プリセット3」という名前のプリセットは既にあります。別の名前にしてください。"));
    QCOMPARE(QString::fromStdString(m.current_preset().name()), QString("Summer"));
    click(m, "preset_rename");
    QCOMPARE(ask->asked.back().kind, QString("text"));

    ask->questions = {false};
    click(m, "preset_delete");
    QCOMPARE(cfg->presets.size(), size_t(10));
    // One fewer: New is on again, and a new preset takes a name no other has.
    preset_list(m)->setCurrentIndex(1);
    ask->questions = {true};
    click(m, "preset_delete");
    QVERIFY(new_preset_button(m)->isEnabled());
    click(m, "preset_new");
    QCOMPARE(preset_list(m)->currentText(), QString("プリセット2"));
    while (cfg->presets.size() > 1) {
      ask->questions = {true};
      click(m, "preset_delete");
    }
    const std::string last = cfg->presets.front().id();
    ask->questions = {true};
    click(m, "preset_delete");
    QCOMPARE(cfg->presets.size(), size_t(1));
    QVERIFY(cfg->presets.front().id() != last);
    QCOMPARE(preset_list(m)->currentText(), QString("プリセット1"));
    QCOMPARE(cfg->last_preset_id, cfg->presets.front().id());
  }

  void watermarkRegistrationAndCopies() {
    MainWindow& m = open();
    const QString img = home->filePath("logo.PNG");
    write_png(img, 40, 10, {255, 0, 0, 128});
    m.watermark_panel().set_image(img);
    QVERIFY(!control<ui::WatermarkDrop>(m, "wm_image")->image().isNull());
    const std::string first = m.current_preset().wm_file();
    QCOMPARE(QString::fromStdString(first), QString::fromStdString(m.current_preset().id()) + ".png");

    // A text file with an image extension is refused; the earlier image stays.
    write_text(home->filePath("fake.png"), "not an image");
    m.watermark_panel().set_image(home->filePath("fake.png"));
    QVERIFY(ask->asked.back().text.startsWith("透かし画像を読み込めませんでした。\n"));
    QCOMPARE(m.current_preset().wm_file(), first);

    // A copy has its own file: clearing one leaves the other's.
    click(m, "preset_new");
    const std::string copy = m.current_preset().wm_file();
    QVERIFY(copy != first && !copy.empty());
    m.watermark_panel().clear_image();
    QVERIFY(control<ui::WatermarkDrop>(m, "wm_image")->image().isNull());
    QVERIFY(QFile::exists(home->filePath("trellin/watermarks/" + QString::fromStdString(first))));

    // Choosing through the dialog; a cancelled dialog changes nothing.
    ask->paths = {QString()};
    m.watermark_panel().choose_image();
    QCOMPARE(m.current_preset().wm_file(), std::string());
    ask->paths = {img};
    m.watermark_panel().choose_image();
    QVERIFY(!m.current_preset().wm_file().empty());
  }

  // ---- files, output folder, preview

  // The output folder box proposes the last output folder used (a run or
  // Browse remembers it, across restarts), never a folder the files come from.
  void outputFolderProposedButNeverASource() {
    QDir(home->path()).mkpath("x/sub");
    QDir(home->path()).mkpath("y");
    QDir(home->path()).mkpath("out");
    write_png(home->filePath("x/a.png"), 4, 4, {1, 2, 3});
    write_png(home->filePath("x/sub/c.png"), 4, 4, {1, 2, 3});
    write_png(home->filePath("y/b.png"), 4, 4, {1, 2, 3});
    write_png(home->filePath("out/o.png"), 4, 4, {1, 2, 3});
    {
      MainWindow& m = open();
      QCOMPARE(control<QLineEdit>(m, "out_dir")->text(), QString());
      ask->paths = {home->filePath("x")};
      m.files_panel().choose_folder();  // "Add folder..." proposes nothing: the folder is a source
      QCOMPARE(file_list(m)->count(), 1);
      QCOMPARE(control<QLineEdit>(m, "out_dir")->text(), QString());
      QCOMPARE(control<QLabel>(m, "files_count")->text(), QString("1 件"));
      file_list(m)->clear_all();
      QCOMPARE(control<QLabel>(m, "files_count")->text(), QString("0 件"));
      // Browse starts in the first file's folder without one; a cancelled dialog changes nothing.
      file_list(m)->add_paths({home->filePath("y/b.png")});
      click(m, "out_dir_browse");
      QCOMPARE(ask->asked.back().text, home->filePath("y"));
      QCOMPARE(control<QLineEdit>(m, "out_dir")->text(), QString());
      QVERIFY(!m.output_folder().chosen_by_user());
      ask->paths = {home->filePath("out")};
      click(m, "out_dir_browse");
      QCOMPARE(control<QLineEdit>(m, "out_dir")->text(), home->filePath("out"));
    }
    restart();
    {
      MainWindow& m = open();
      QCOMPARE(control<QLineEdit>(m, "out_dir")->text(), home->filePath("out"));
      // Files from that folder: it is a source now, and no longer proposed; it
      // comes back when they go.
      file_list(m)->add_paths({home->filePath("out/o.png")});
      QCOMPARE(control<QLineEdit>(m, "out_dir")->text(), QString());
      file_list(m)->clear_all();
      QCOMPARE(control<QLineEdit>(m, "out_dir")->text(), home->filePath("out"));
      // A folder added with its subfolders is a source too.
      control<QCheckBox>(m, "include_subfolders")->setChecked(true);
      cfg->last_folders["output"] = home->filePath("x").toStdString();
      m.add_dropped({home->filePath("x")});
      QCOMPARE(file_list(m)->folder_of(home->filePath("x/sub/c.png")), QString("sub"));
      file_list(m)->remove_selected();
      file_list(m)->setCurrentRow(0);
      file_list(m)->item(0)->setSelected(true);
      file_list(m)->remove_selected();  // only x/sub/c.png is left
      QCOMPARE(file_list(m)->paths(), QStringList({home->filePath("x/sub/c.png")}));
      QCOMPARE(control<QLineEdit>(m, "out_dir")->text(), QString());
      // Once the user has typed in the box, it is theirs.
      file_list(m)->clear_all();
      QCOMPARE(control<QLineEdit>(m, "out_dir")->text(), home->filePath("x"));
      QTest::keyClick(control<QLineEdit>(m, "out_dir"), Qt::Key_A, Qt::ControlModifier);
      QTest::keyClicks(control<QLineEdit>(m, "out_dir"), "/tmp");
      QVERIFY(m.output_folder().chosen_by_user());
      file_list(m)->add_paths({home->filePath("y/b.png")});
      QCOMPARE(control<QLineEdit>(m, "out_dir")->text(), QString("/tmp"));
    }
  }

  void previewCommand() {
    MainWindow& m = open();
    m.preview_panel().update_asked();
    QCOMPARE(ask->asked.back().kind, QString("information"));

    write_text(home->filePath("note.png"), "text");
    write_png(home->filePath("clear.png"), 40, 30, {0, 0, 0, 0});
    write_png(home->filePath("red.png"), 20, 10, {255, 0, 0});
    file_list(m)->add_paths({home->filePath("clear.png"), home->filePath("red.png")});
    control<QComboBox>(m, "out_format")->setCurrentIndex(1);  // jpg: white where transparent
    m.preview_panel().update_asked();
    QCOMPARE(canvas(m)->status(), QString("プレビューを作成中..."));
    QTRY_VERIFY(!m.preview_panel().renderer().busy());
    QVERIFY(canvas(m)->status().isEmpty());
    QImage shown = canvas(m)->image().toImage();
    QCOMPARE(shown.size(), QSize(40, 30));  // nothing selected: the first file
    QCOMPARE(shown.pixelColor(5, 5), QColor(255, 255, 255));
    control<QComboBox>(m, "out_format")->setCurrentIndex(0);  // png: transparency kept
    m.preview_panel().update_asked();
    QTRY_VERIFY(!m.preview_panel().renderer().busy());
    QCOMPARE(canvas(m)->image().toImage().pixelColor(5, 5).alpha(), 0);

    // The selected file is previewed.
    file_list(m)->item(1)->setSelected(true);
    m.preview_panel().update_asked();
    QTRY_VERIFY(!m.preview_panel().renderer().busy());
    QCOMPARE(canvas(m)->image().size(), QSize(20, 10));

    file_list(m)->add_paths({home->filePath("note.png")});
    file_list(m)->clearSelection();
    file_list(m)->item(2)->setSelected(true);
    m.preview_panel().update_asked();
    QTRY_VERIFY(!m.preview_panel().renderer().busy());
    QCOMPARE(ask->asked.back().text, QString("画像を開けませんでした: note.png"));
    QVERIFY(!canvas(m)->image().isNull());  // the earlier preview stays
    // With no file left, no preview.
    file_list(m)->clear_all();
    QVERIFY(canvas(m)->image().isNull());
  }

  // Compare: a click shows the picture without the watermark and the next the
  // result again, the button saying which; Space held over the preview too.
  void compareTogglesAndShowsItsState() {
    MainWindow& m = open();
    m.show();
    QVERIFY(QTest::qWaitForWindowExposed(&m));
    const QString off = control<QPushButton>(m, "preview_compare")->text();
    QCOMPARE(off, QString("比較"));
    QTest::mouseClick(control<QPushButton>(m, "preview_compare"), Qt::LeftButton);
    QVERIFY(canvas(m)->showing_source());
    QVERIFY(control<QPushButton>(m, "preview_compare")->isChecked());
    QCOMPARE(control<QPushButton>(m, "preview_compare")->text(), QString("元画像を表示中"));
    QTest::mouseClick(control<QPushButton>(m, "preview_compare"), Qt::LeftButton);
    QVERIFY(!canvas(m)->showing_source());
    QCOMPARE(control<QPushButton>(m, "preview_compare")->text(), off);
    QTest::keyClick(control<QPushButton>(m, "preview_compare"), Qt::Key_Space);  // the button by the keyboard
    QVERIFY(canvas(m)->showing_source());
    QTest::keyClick(control<QPushButton>(m, "preview_compare"), Qt::Key_Space);
    QVERIFY(!canvas(m)->showing_source());
    QTest::keyPress(canvas(m), Qt::Key_Space);
    QVERIFY(control<QPushButton>(m, "preview_compare")->isChecked());
    QTest::keyRelease(canvas(m), Qt::Key_Space);
    QVERIFY(!control<QPushButton>(m, "preview_compare")->isChecked());
    QVERIFY(!canvas(m)->showing_source());
    control<QComboBox>(m, "language")->setCurrentIndex(1);
    QTest::mouseClick(control<QPushButton>(m, "preview_compare"), Qt::LeftButton);
    QCOMPARE(control<QPushButton>(m, "preview_compare")->text(), QString("Showing original"));
  }

  // A newer preview request supersedes an older one: only the newest result
  // is shown, and the window keeps answering while a big one renders.
  void previewRendersOffTheWindowThread() {
    MainWindow& m = open();
    write_png(home->filePath("big.png"), 6000, 6000, {0, 0, 255});
    write_png(home->filePath("small.png"), 30, 20, {0, 255, 0});
    file_list(m)->add_paths({home->filePath("big.png"), home->filePath("small.png")});
    QElapsedTimer clock;
    clock.start();
    m.preview_panel().update_asked();
    QVERIFY(clock.elapsed() < 1000);  // returns at once, while the big file renders
    file_list(m)->item(1)->setSelected(true);
    m.preview_panel().update_asked();
    QTRY_VERIFY_WITH_TIMEOUT(!m.preview_panel().renderer().busy(), 30000);
    QCOMPARE(canvas(m)->image().size(), QSize(30, 20));
    QTest::qWait(100);
    QCOMPARE(canvas(m)->image().size(), QSize(30, 20));
  }

  // Add folder, the keys, and the folders remembered across restarts.
  void foldersAndKeys() {
    QDir(home->path()).mkpath("in");
    QDir(home->path()).mkpath("wm");
    write_png(home->filePath("in/b.png"), 6, 4, {1, 2, 3});
    write_png(home->filePath("in/a.png"), 6, 4, {1, 2, 3});
    write_png(home->filePath("wm/logo.png"), 6, 4, {1, 2, 3, 255});
    {
      MainWindow& m = open();
      m.show();
      QVERIFY(QTest::qWaitForWindowExposed(&m));
      ask->paths = {home->filePath("in")};
      QTest::mouseClick(control<QPushButton>(m, "folder_add"), Qt::LeftButton);
      QCOMPARE(ask->asked.back().kind, QString("folder"));
      QCOMPARE(file_list(m)->paths(), QStringList({home->filePath("in/a.png"), home->filePath("in/b.png")}));
      ask->paths = {home->filePath("wm/logo.png"), home->filePath("in")};
      m.watermark_panel().choose_image();
      click(m, "out_dir_browse");
      // F5 renders the preview again; Ctrl+O asks for files; Ctrl+Return runs.
      QTRY_VERIFY(!m.preview_panel().renderer().busy());
      const auto requests = m.preview_panel().renderer().requests();
      QTest::keyClick(&m, Qt::Key_F5);
      QCOMPARE(m.preview_panel().renderer().requests(), requests + 1);
      ask->clear();
      QTest::keyClick(&m, Qt::Key_O, Qt::ControlModifier);
      QCOMPARE(ask->asked.back().kind, QString("open_files"));
      QCOMPARE(ask->starts.back(), home->filePath("in"));
      ask->clear();
      ask->questions = {false};
      control<QLineEdit>(m, "out_dir")->setText(home->filePath("in"));
      QTest::keyClick(&m, Qt::Key_Return, Qt::ControlModifier);
      QVERIFY(m.batch_running());
      QTRY_COMPARE_WITH_TIMEOUT(ask->count("information"), 1, 30000);  // the summary
    }
    restart();
    MainWindow& m = open();
    ask->starts.clear();
    m.files_panel().choose_files();
    m.watermark_panel().choose_image();
    QCOMPARE(ask->starts, QStringList({home->filePath("in"), home->filePath("wm")}));
    ask->paths = {QString()};
    click(m, "out_dir_browse");
    QCOMPARE(ask->asked.back().text, home->filePath("in"));  // the output folder's start
    // A remembered folder that has gone is not offered.
    QDir(home->filePath("wm")).removeRecursively();
    m.watermark_panel().choose_image();
    QCOMPARE(ask->starts.back(), QString());
  }

  // The batch's commands in a menu with their keys; Tab goes as the eye does.
  void keyboardMenuAndTabOrder() {
    MainWindow& m = open();
    m.show();
    QVERIFY(QTest::qWaitForWindowActive(&m));
    QStringList items;
    for (QAction* a : control<QMenu>(m, "menu_batch")->actions()) {
      if (!a->isSeparator()) items << a->text() + " " + a->shortcut().toString(QKeySequence::PortableText);
    }
    QCOMPARE(items, QStringList({"追加... Ctrl+O", "フォルダ追加... Ctrl+Shift+O", "プレビュー更新 F5", "実行 Ctrl+Return"}));
    QCOMPARE(control<QMenu>(m, "menu_batch")->title(), QString("処理(&B)"));
    ask->clear();
    QTest::keyClick(&m, Qt::Key_O, Qt::ControlModifier | Qt::ShiftModifier);
    QCOMPARE(ask->asked.back().kind, QString("folder"));
    control<QComboBox>(m, "language")->setCurrentIndex(1);
    QCOMPARE(control<QMenu>(m, "menu_batch")->title(), QString("&Batch"));
    // The focus chain: the language box, then the preset list; "Include
    // subfolders" before the list under it.
    QList<QWidget*> chain;
    for (QWidget* w = control<QComboBox>(m, "language")->nextInFocusChain(); w != control<QComboBox>(m, "language"); w = w->nextInFocusChain()) {
      if (w->focusPolicy() & Qt::TabFocus) chain << w;
    }
    QCOMPARE(chain.front(), static_cast<QWidget*>(preset_list(m)));
    QVERIFY(chain.indexOf(control<QCheckBox>(m, "include_subfolders")) < chain.indexOf(file_list(m)));
    QVERIFY(chain.indexOf(file_list(m)) < chain.indexOf(control<QPushButton>(m, "files_add")));
    control<QComboBox>(m, "language")->setFocus();
    QTRY_VERIFY(control<QComboBox>(m, "language")->hasFocus());
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    QVERIFY(preset_list(m)->hasFocus());
  }

  // ---- batch run

  void runChecksInOrder() {
    MainWindow& m = open();
    trigger(m, "run");
    QCOMPARE(ask->asked.back().text, QString("処理する画像がありません。"));
    QCOMPARE(ask->asked.size(), size_t(1));
    write_png(home->filePath("a.png"), 4, 4, {1, 2, 3});
    file_list(m)->add_paths({home->filePath("a.png")});
    control<QLineEdit>(m, "out_dir")->setText("   ");
    trigger(m, "run");
    QCOMPARE(ask->asked.back().text, QString("出力先フォルダを指定してください。"));
    control<QLineEdit>(m, "out_dir")->setText(home->filePath("a.png"));
    trigger(m, "run");
    QCOMPARE(ask->asked.back().text, QString("出力先フォルダが存在しません。"));
    control<QLineEdit>(m, "out_dir")->setText(home->path());
    ask->questions = {false};  // no watermark: "No" cancels
    trigger(m, "run");
    QCOMPARE(ask->asked.back().kind, QString("question"));
    QVERIFY(!m.batch_running());
  }

  // An output that would replace one of the batch's own files is never
  // written, and the run says so before it starts, naming the files, instead
  // of asking about a clash.
  void outputsThatWouldReplaceTheirSourceStopTheRunFirst() {
    MainWindow& m = open();
    write_png(home->filePath("a.png"), 30, 20, {10, 200, 30});
    write_png(home->filePath("b.jpg"), 30, 20, {200, 10, 30});
    const QByteArray before = read(home->filePath("a.png"));
    control<QLineEdit>(m, "suffix")->setText("");
    Q_EMIT control<QLineEdit>(m, "suffix")->editingFinished();
    file_list(m)->add_paths({home->filePath("b.jpg"), home->filePath("a.png")});
    control<QLineEdit>(m, "out_dir")->setText(home->path());
    ask->questions = {true};  // no watermark: run anyway
    trigger(m, "run");
    QCOMPARE(ask->count("conflict"), 0);
    QCOMPARE(ask->asked.back().kind, QString("warning"));
    QCOMPARE(ask->asked.back().text, QString::fromUtf8("次のファイルは出力が元の画像を上書きしてしまいます。"
                                                       "出力先フォルダか末尾文字列を変えてください:\na.png"));
    QVERIFY(!m.batch_running());
    QCOMPARE(read(home->filePath("a.png")), before);
    QVERIFY(!QFileInfo::exists(home->filePath("b.png")));
  }

  // Ctrl+Return in the suffix box runs with the suffix it shows, though the
  // key does not end the box's editing.
  void runByKeyTakesTheSuffixBeingTyped() {
    MainWindow& m = open();
    m.show();
    QVERIFY(QTest::qWaitForWindowExposed(&m));
    write_png(home->filePath("a.png"), 30, 20, {10, 200, 30});
    file_list(m)->add_paths({home->filePath("a.png")});
    control<QLineEdit>(m, "out_dir")->setText(home->path());
    m.activateWindow();
    control<QLineEdit>(m, "suffix")->setFocus();
    QTRY_VERIFY(control<QLineEdit>(m, "suffix")->hasFocus());
    control<QLineEdit>(m, "suffix")->selectAll();
    QTest::keyClick(control<QLineEdit>(m, "suffix"), Qt::Key_Backspace);
    ask->questions = {true};  // no watermark: run anyway
    QTest::keyClick(control<QLineEdit>(m, "suffix"), Qt::Key_Return, Qt::ControlModifier);
    QCOMPARE(m.current_preset().text("suffix"), std::string());
    QCOMPARE(ask->asked.back().kind, QString("warning"));
    QVERIFY(ask->asked.back().text.endsWith("\na.png"));
    QVERIFY(!m.batch_running());
    QVERIFY(!QFileInfo::exists(home->filePath("a_sukasi.png")));
  }

  void runAThreeFileBatch() {
    MainWindow& m = open();
    QDir(home->path()).mkpath("out");
    for (const char* n : {"a.png", "b.png", "a.jpg"}) write_png(home->filePath(n), 30, 20, {10, 200, 30});
    file_list(m)->add_paths({home->filePath("a.png"), home->filePath("b.png"), home->filePath("a.jpg")});
    control<QLineEdit>(m, "out_dir")->setText(home->filePath("out"));
    ask->questions = {true};
    QStringList titles;
    connect(&m, &QWidget::windowTitleChanged, this, [&](const QString& title) { titles << title; });
    QPushButton* run = named<QPushButton>(&m, "実行");
    QPushButton* cancel = named<QPushButton>(&m, "キャンセル");
    QPushButton* watch = named<QPushButton>(&m, "監視");
    trigger(m, "run");
    QVERIFY(m.batch_running());
    // Cancel takes Run's place while the batch runs; no watch starts meanwhile.
    QVERIFY(!run->isVisibleTo(&m));
    QVERIFY(!watch->isVisibleTo(&m));
    QVERIFY(cancel->isVisibleTo(&m));
    QVERIFY(m.run_panel().running_shown());
    QTRY_VERIFY_WITH_TIMEOUT(!m.batch_running(), 30000);
    // The title showed the progress, and is plain again.
    QVERIFY(titles.contains(QString::fromUtf8("Trellin — 1/3")));
    QCOMPARE(m.windowTitle(), QString("Trellin"));
    QCOMPARE(ask->open_label, QString("出力先フォルダを開く"));
    QVERIFY(run->isVisibleTo(&m));
    QVERIFY(watch->isVisibleTo(&m));
    QVERIFY(!cancel->isVisibleTo(&m));
    QVERIFY(!m.run_panel().running_shown());
    QCOMPARE(run->text(), QString("実行"));
    QCOMPARE(ask->asked.back().kind, QString("information"));
    QCOMPARE(ask->asked.back().text.split('\n').front(), QString("成功: 3 件 / 失敗: 0 件 / スキップ: 0 件"));
    QStringList out = QDir(home->filePath("out")).entryList(QDir::Files);
    QCOMPARE(out, QStringList({"a_sukasi.png", "a_sukasi_1.png", "b_sukasi.png"}));

    // Every name exists now: a sticky Skip skips all three, and no worker starts.
    ask->questions = {true};
    ask->conflicts = {{ui::ConflictDialog::SKIP, true}};
    trigger(m, "run");
    QCOMPARE(ask->count("conflict"), 1);
    QCOMPARE(ask->asked[ask->asked.size() - 2].title, home->filePath("out/a_sukasi.png"));
    QVERIFY(!m.batch_running());
    QCOMPARE(ask->asked.back().text, QString("成功: 0 件 / 失敗: 0 件 / スキップ: 3 件"));

    // Abort (even with apply-all) ends silently; the next run asks again.
    ask->clear();
    ask->questions = {true, true};
    ask->conflicts = {{ui::ConflictDialog::ABORT, false}};
    trigger(m, "run");
    QCOMPARE(ask->asked.back().kind, QString("conflict"));
    QVERIFY(!m.batch_running());
    trigger(m, "run");
    QCOMPARE(ask->count("conflict"), 2);
  }

  // "Include subfolders": remembered; folders added with it give the images
  // of their subfolders, whose outputs go to the same subfolders; a folder
  // with no image is named.
  void subfoldersRememberedAndMirrored() {
    QDir(home->path()).mkpath("photos/2026/trip");
    QDir(home->path()).mkpath("photos/.hidden");
    QDir(home->path()).mkpath("bare/sub");
    for (const char* n : {"photos/a.png", "photos/2026/b.png", "photos/2026/trip/c.png", "photos/.hidden/d.png"}) {
      write_png(home->filePath(n), 30, 20, {10, 200, 30});
    }
    {
      MainWindow& m = open();
      QVERIFY(!control<QCheckBox>(m, "include_subfolders")->isChecked());
      control<QCheckBox>(m, "include_subfolders")->setChecked(true);
      QCOMPARE(control<QCheckBox>(m, "include_subfolders")->text(), QString("サブフォルダも含める"));
    }
    QVERIFY(config::Json::parse(read(settings_file()).toStdString())["include_subfolders"].get<bool>());
    restart();
    MainWindow& m = open();
    QVERIFY(control<QCheckBox>(m, "include_subfolders")->isChecked());
    ask->paths = {home->filePath("photos")};
    m.files_panel().choose_folder();
    QCOMPARE(file_list(m)->paths(), QStringList({home->filePath("photos/a.png"), home->filePath("photos/2026/b.png"),
                                                home->filePath("photos/2026/trip/c.png")}));
    QCOMPARE(file_list(m)->folder_of(home->filePath("photos/2026/trip/c.png")), QString("2026/trip"));
    m.add_dropped({home->filePath("bare")});
    QTRY_COMPARE(ask->count("information"), 1);
    QCOMPARE(ask->asked.back().text,
             QString::fromUtf8("次のフォルダには画像がありません:\n") + home->filePath("bare"));
    control<QLineEdit>(m, "out_dir")->setText(home->filePath("out"));
    ask->questions = {true, true};  // no watermark; make the folder
    trigger(m, "run");
    QTRY_VERIFY_WITH_TIMEOUT(!m.batch_running(), 30000);
    QCOMPARE(ask->asked.back().text.split('\n').front(), QString("成功: 3 件 / 失敗: 0 件 / スキップ: 0 件"));
    for (const char* n : {"out/a_sukasi.png", "out/2026/b_sukasi.png", "out/2026/trip/c_sukasi.png"}) {
      QVERIFY2(QFile::exists(home->filePath(n)), n);
    }
    QVERIFY(!QDir(home->filePath("out/.hidden")).exists());
    // Unchecked, a folder gives its own files only.
    control<QCheckBox>(m, "include_subfolders")->setChecked(false);
    file_list(m)->clear_all();
    m.add_dropped({home->filePath("photos")});
    QCOMPARE(file_list(m)->paths(), QStringList({home->filePath("photos/a.png")}));
    QVERIFY(!config::Json::parse(read(settings_file()).toStdString()).contains("include_subfolders"));
  }

  // The name template: stored as typed, its variables a click away, and the
  // name it gives the selected file shown as it is typed; "Same as source"
  // in the format list.
  void nameTemplateAndExample() {
    MainWindow& m = open();
    QCOMPARE(control<QLineEdit>(m, "name_template")->text(), QString("{file}{suffix}"));
    QCOMPARE(control<QLabel>(m, "name_example")->text(), QString::fromUtf8("→ IMG_0042_sukasi.png"));
    write_png(home->filePath("x.png"), 30, 20, {10, 200, 30});
    write_png(home->filePath("y.png"), 30, 20, {10, 200, 30});
    file_list(m)->add_paths({home->filePath("x.png"), home->filePath("y.png")});
    file_list(m)->item(1)->setSelected(true);
    QCOMPARE(control<QLabel>(m, "name_example")->text(), QString::fromUtf8("→ y_sukasi.png"));
    QTest::keyClicks(control<QLineEdit>(m, "name_template"), "_");
    for (QAction* a : control<QToolButton>(m, "name_variables")->menu()->actions()) {
      if (a->data().toString() == "{n:000}") a->trigger();
    }
    QCOMPARE(control<QLineEdit>(m, "name_template")->text(), QString("{file}{suffix}_{n:000}"));
    QCOMPARE(control<QLabel>(m, "name_example")->text(), QString::fromUtf8("→ y_sukasi_002.png"));
    QCOMPARE(m.current_preset().text("name_template"), std::string("{file}{suffix}_{n:000}"));
    control<QComboBox>(m, "out_format")->setCurrentIndex(control<QComboBox>(m, "out_format")->count() - 1);
    QCOMPARE(control<QComboBox>(m, "out_format")->currentText(), QString::fromUtf8("元と同じ"));
    QCOMPARE(m.current_preset().text("out_format"), std::string("keep"));
    QVERIFY(control<QSlider>(m, "quality")->isEnabled());
    control<QComboBox>(m, "language")->setCurrentIndex(1);
    QCOMPARE(control<QComboBox>(m, "out_format")->currentText(), QString("Same as source"));
    QCOMPARE(control<QLabel>(m, "name_example")->text(), QString::fromUtf8("→ y_sukasi_002.png"));
    QStringList vars;
    for (QAction* a : control<QToolButton>(m, "name_variables")->menu()->actions()) vars << a->data().toString();
    QCOMPARE(vars, QStringList({"{file}", "{suffix}", "{n}", "{n:000}", "{date}", "{taken}", "{width}", "{height}",
                                "{preset}", "{format}", "{make}", "{model}", "{lens}", "{focal}", "{aperture}",
                                "{shutter}", "{iso}"}));
    QCOMPARE(control<QToolButton>(m, "name_variables")->menu()->actions()[5]->text(), QString("{taken}\tdate taken (else modified)"));
    // What no file name may hold is left out of the example, as of the names.
    control<QLineEdit>(m, "name_template")->setText("a:b/{width}x{height}");
    Q_EMIT control<QLineEdit>(m, "name_template")->textEdited(control<QLineEdit>(m, "name_template")->text());
    QCOMPARE(control<QLabel>(m, "name_example")->text(), QString::fromUtf8("→ ab30x20.png"));
    restart();
    MainWindow& again = open();
    QCOMPARE(control<QLineEdit>(again, "name_template")->text(), QString("{file}{suffix}_{n:000}"));
    QCOMPARE(control<QComboBox>(again, "out_format")->currentIndex(), control<QComboBox>(again, "out_format")->count() - 1);
  }

  // A name template without {suffix} leaves the suffix out: its box is off
  // and says so; the example follows the template and the suffix as typed.
  void suffixUnusedWithoutItsVariable() {
    MainWindow& m = open();
    m.show();
    const struct {
      const char* name_template;
      bool used;
      const char* example;
    } cases[] = {
        {"{file}{suffix}", true, "→ IMG_0042_sukasi.png"},
        {"{file}_{n}", false, "→ IMG_0042_1.png"},
        {"{suffix}", true, "→ _sukasi.png"},
        {"{file}{suffix:x}", false, "→ IMG_0042{suffixx}.png"},  // no such variable; ":" is no file name character
        {"", false, "→ IMG_0042.png"},
    };
    for (const auto& c : cases) {
      control<QLineEdit>(m, "name_template")->selectAll();
      QTest::keyClicks(control<QLineEdit>(m, "name_template"), QString::fromUtf8(c.name_template));
      if (*c.name_template == 0) QTest::keyClick(control<QLineEdit>(m, "name_template"), Qt::Key_Delete);
      QCOMPARE(control<QLineEdit>(m, "name_template")->text(), QString::fromUtf8(c.name_template));
      QCOMPARE(control<QLineEdit>(m, "suffix")->isEnabled(), c.used);
      QCOMPARE(control<QLabel>(m, "suffix_unused")->isVisible(), !c.used);
      QCOMPARE(control<QLabel>(m, "name_example")->text(), QString::fromUtf8(c.example));
    }
    QCOMPARE(control<QLabel>(m, "suffix_unused")->text(), QString("未使用"));
    QVERIFY(control<QLineEdit>(m, "suffix")->toolTip().contains("{suffix}"));
    // Typing in the suffix shows in the example at once.
    control<QLineEdit>(m, "name_template")->setText("{file}{suffix}");
    QTest::keyClicks(control<QLineEdit>(m, "name_template"), "-");
    QTest::keyClicks(control<QLineEdit>(m, "suffix"), "2");
    QCOMPARE(control<QLabel>(m, "name_example")->text(), QString::fromUtf8("→ IMG_0042_sukasi2-.png"));
    QVERIFY(control<QLineEdit>(m, "suffix")->isEnabled());
    QVERIFY(!control<QLabel>(m, "suffix_unused")->isVisible());
    control<QComboBox>(m, "language")->setCurrentIndex(1);
    control<QLineEdit>(m, "name_template")->setText("{n}");
    Q_EMIT control<QLineEdit>(m, "name_template")->textEdited("{n}");
    QCOMPARE(control<QLabel>(m, "suffix_unused")->text(), QString("unused"));
    QCOMPARE(control<QLineEdit>(m, "suffix")->toolTip(), QString("The file name has no {suffix}, so the suffix is not used."));
  }

  void batchProgressAndSummaryLines() {
    std::vector<processing::Job> jobs;
    for (int i = 0; i < 3; ++i) {
      write_text(home->filePath(QString("bad%1.png").arg(i)), "no");
      jobs.push_back({home->filePath(QString("bad%1.png").arg(i)).toStdString(), home->filePath("o").toStdString()});
    }
    {
      ui::BatchRunner runner;
      QSignalSpy progress(&runner, &ui::BatchRunner::progress);
      QSignalSpy finished(&runner, &ui::BatchRunner::finished);
      runner.start(jobs, config::default_preset("p"), processing::Marks(), 1);
      QTRY_COMPARE_WITH_TIMEOUT(finished.count(), 1, 30000);
      QCOMPARE(progress.count(), 4);
      for (int i = 0; i < 4; ++i) QCOMPARE(progress.at(i).at(0).toInt(), i);
      QCOMPARE(finished.at(0).at(1).value<ui::FailureList>().size(), 3);
      QCOMPARE(finished.at(0).at(2).toInt(), 0);
    }

    MainWindow& m = open();
    ui::FailureList many;
    for (int i = 0; i < 25; ++i) many.append({QString("f%1.png").arg(i), Problem::plain("broken")});
    m.show_summary(1, many);
    const Asked& box = ask->asked.back();
    QCOMPARE(box.kind, QString("warning"));
    const QStringList lines = box.text.split('\n');
    QCOMPARE(lines[0], QString("成功: 1 件 / 失敗: 25 件 / スキップ: 0 件"));
    QCOMPARE(lines[2], QString("失敗したファイル:"));
    QCOMPARE(lines.size(), 3 + 20 + 1);
    QCOMPARE(lines[3 + 19], QString("f19.png: broken"));
    QCOMPARE(lines.last(), QString("…ほか 5 件"));
    control<QComboBox>(m, "language")->setCurrentIndex(1);
    m.show_summary(1, many);
    QCOMPARE(ask->asked.back().text.split('\n').last(), QString("…and 5 more"));
    // Exactly twenty: no such line.
    many.resize(20);
    m.show_summary(1, many);
    QCOMPARE(ask->asked.back().text.split('\n').last(), QString("f19.png: broken"));
  }

  // The summary names the output folder and the time taken; its button opens
  // the folder, and says so with the folder when no file manager can.
  void summaryNamesTheFolderAndTheTime() {
    MainWindow& m = open();
    write_png(home->filePath("one.png"), 40, 30, {10, 20, 30});
    file_list(m)->add_paths({home->filePath("one.png")});
    control<QLineEdit>(m, "out_dir")->setText(home->filePath("out"));
    ask->questions = {true, true};  // no watermark; make the folder
    ask->opens = {true};
    ask->folder_opens = false;
    trigger(m, "run");
    QTRY_VERIFY_WITH_TIMEOUT(!m.batch_running(), 30000);
    QTRY_COMPARE(ask->count("open_folder"), 1);
    const Asked& summary = ask->asked[ask->asked.size() - 3];
    const QStringList lines = summary.text.split('\n');
    QCOMPARE(lines[0], QString("成功: 1 件 / 失敗: 0 件 / スキップ: 0 件"));
    QCOMPARE(lines[1], "出力先: " + home->filePath("out"));
    QVERIFY2(QRegularExpression("^所要時間: [0-9]+(\\.[0-9])? 秒$").match(lines[2]).hasMatch(), qPrintable(lines[2]));
    QCOMPARE(ask->asked[ask->asked.size() - 2].text, home->filePath("out"));
    QCOMPARE(ask->asked.back().kind, QString("warning"));
    QCOMPARE(ask->asked.back().text, "出力先フォルダを開けませんでした (ファイルマネージャーが見つかりません)。\n" +
                                         home->filePath("out"));
    // A folder that opens says nothing more.
    ask->clear();
    ask->opens = {true};
    ask->folder_opens = true;
    m.show_summary(1, {});
    QCOMPARE(ask->asked.back().kind, QString("open_folder"));
    // The time in either language.
    const struct {
      qint64 ms;
      const char* ja;
      const char* en;
    } times[] = {{400, "0.4 秒", "0.4 s"}, {9949, "9.9 秒", "9.9 s"}, {42000, "42 秒", "42 s"},
                 {59600, "1 分 0 秒", "1 min 0 s"}, {125000, "2 分 5 秒", "2 min 5 s"}};
    for (const auto& c : times) QCOMPARE(QString::fromStdString(ui::duration_text(m.translator(), c.ms)), QString::fromUtf8(c.ja));
    control<QComboBox>(m, "language")->setCurrentIndex(1);
    for (const auto& c : times) QCOMPARE(QString::fromStdString(ui::duration_text(m.translator(), c.ms)), QString::fromUtf8(c.en));
  }

  // The metadata rows store the mode, author and copyright; BMP and GIF say
  // they carry none; the summary lists what outputs could not carry.
  void metadataRowsAndNotes() {
    MainWindow& m = open();
    QCOMPARE(control<QComboBox>(m, "meta_mode")->currentIndex(), 0);  // "strip" by default
    QVERIFY(!control<QLabel>(m, "meta_note")->isVisibleTo(&m));
    control<QComboBox>(m, "meta_mode")->setCurrentIndex(2);
    control<QLineEdit>(m, "meta_author")->setText("  Ann Author ");
    Q_EMIT control<QLineEdit>(m, "meta_author")->editingFinished();
    control<QLineEdit>(m, "meta_copyright")->setText(QString::fromUtf8("© 2026 Ann"));
    Q_EMIT control<QLineEdit>(m, "meta_copyright")->editingFinished();
    const config::Preset& p = m.current_preset();
    QCOMPARE(QString::fromStdString(p.text_or("meta_mode", "")), QString("keep"));
    QCOMPARE(QString::fromStdString(p.text_or("meta_author", "")), QString("Ann Author"));
    QCOMPARE(QString::fromStdString(p.text_or("meta_copyright", "")), QString::fromUtf8("© 2026 Ann"));
    // Stored, and shown again after a restart.
    restart();
    MainWindow& again = open();
    QCOMPARE(control<QComboBox>(again, "meta_mode")->currentIndex(), 2);
    QCOMPARE(control<QLineEdit>(again, "meta_author")->text(), QString("Ann Author"));
    // BMP: said next to the choice, in the window's language.
    control<QComboBox>(again, "out_format")->setCurrentIndex(2);
    QVERIFY(control<QLabel>(again, "meta_note")->isVisibleTo(&again));
    QCOMPARE(control<QLabel>(again, "meta_note")->text(), QString::fromUtf8("BMP ファイルにはメタデータを書き込めません"));
    control<QComboBox>(again, "language")->setCurrentIndex(1);
    QCOMPARE(control<QLabel>(again, "meta_note")->text(), QString("BMP files cannot carry metadata"));
    QCOMPARE(control<QComboBox>(again, "meta_mode")->itemText(2), QString("Keep (minus private data)"));
    control<QComboBox>(again, "meta_mode")->setCurrentIndex(0);
    QVERIFY(!control<QLabel>(again, "meta_note")->isVisibleTo(&again));
    // Notes follow the failures in the summary, translated.
    const Problem unreadable = {"fail_meta_unreadable", {}, "bad IFD"};
    again.show_summary(2, {}, 0, {{"a.jpg", unreadable}});
    const QStringList lines = ask->asked.back().text.split('\n');
    QCOMPARE(ask->asked.back().kind, QString("information"));
    QCOMPARE(lines.mid(2), QStringList({"Notes:", "a.jpg: the source's metadata cannot be read (bad IFD)"}));
    control<QComboBox>(again, "language")->setCurrentIndex(0);
    again.show_summary(2, {}, 0, {{"a.jpg", unreadable}});
    QCOMPARE(ask->asked.back().text.split('\n').last(), QString::fromUtf8("a.jpg: 元の画像のメタデータを読み込めません (bad IFD)"));
  }

  // The engine's failures are codes with arguments, worded in the window's
  // language; what a library adds stays as it is.
  void failureTextsInBothLanguages() {
    const struct {
      Problem problem;
      const char* ja;
      const char* en;
    } cases[] = {
        {{"fail_create_output", {}, "Permission denied"}, "出力ファイルを作成できません (Permission denied)",
         "cannot create the output file (Permission denied)"},
        {{"fail_unsupported", {}}, "対応していない画像か、破損した画像です", "not a supported image, or a damaged one"},
        {{"fail_too_large", {{"format", "GIF"}}}, "画像が大きすぎて書き出せません: GIF", "image too large for GIF"},
        {{"fail_name_too_long", {{"bytes", 261}, {"most", 255}}}, "出力ファイル名が長すぎます (261 バイト。上限は 255 バイト)",
         "the output name is too long (261 bytes; a name may have at most 255)"},
        {{"fail_gif_frame", {}, "frame 3 of 3: Image is defective, decoding aborted"},
         "GIF のフレームを読み込めません (frame 3 of 3: Image is defective, decoding aborted)",
         "a frame of the GIF cannot be read (frame 3 of 3: Image is defective, decoding aborted)"},
        // A library's own text is said as it is, even when it reads like one of ours.
        {Problem::plain("cannot read the image"), "cannot read the image", "cannot read the image"},
    };
    i18n::Translator ja("ja"), en("en");
    for (const auto& c : cases) {
      QCOMPARE(QString::fromStdString(ja.text(c.problem)), QString::fromUtf8(c.ja));
      QCOMPARE(QString::fromStdString(en.text(c.problem)), QString::fromUtf8(c.en));
    }
    MainWindow& m = open();
    m.show_summary(0, {{"a.png", {"fail_unsupported", {}}}});
    QVERIFY(ask->asked.back().text.endsWith("a.png: 対応していない画像か、破損した画像です"));
  }

  // A missing output folder is made when the user agrees; one that takes no
  // files stops the run before it starts.
  void outputFolderCheckedBeforeTheRun() {
    MainWindow& m = open();
    write_png(home->filePath("a.png"), 4, 4, {1, 2, 3});
    file_list(m)->add_paths({home->filePath("a.png")});
    const QString missing = home->filePath("new/deeper");
    control<QLineEdit>(m, "out_dir")->setText(missing);
    ask->questions = {false};
    trigger(m, "run");
    QCOMPARE(ask->asked.back().kind, QString("question"));
    QVERIFY(ask->asked.back().text.startsWith("出力先フォルダが存在しません。作成しますか？"));
    QVERIFY(!QFileInfo::exists(missing));
    ask->clear();
    ask->questions = {true, false};  // create it; then No at "no watermark"
    trigger(m, "run");
    QVERIFY(QFileInfo(missing).isDir());
    QCOMPARE(ask->count("question"), 2);
    QVERIFY(!m.batch_running());
    // A folder on a read-only file system (root or not).
    ask->clear();
    control<QLineEdit>(m, "out_dir")->setText("/proc");
    trigger(m, "run");
    QCOMPARE(ask->asked.back().kind, QString("warning"));
    QCOMPARE(ask->asked.back().text, QString("出力先フォルダに書き込めません。\n/proc"));
    QCOMPARE(ask->asked.size(), size_t(1));
  }

  // Closing during a batch asks first; No keeps the window and the batch.
  // Yes cancels it and ends quietly: the files under way are finished, none
  // is left half-written, and no box comes after the window has gone.
  void closingDuringABatchCancelsItQuietly() {
    MainWindow& m = open();
    m.show();
    QDir(home->path()).mkpath("out");
    QStringList files;
    for (int i = 0; i < 12; ++i) {
      write_png(home->filePath(QString("p%1.png").arg(i)), 900, 700, {10, 20, 30});
      files << home->filePath(QString("p%1.png").arg(i));
    }
    file_list(m)->add_paths(files);
    control<QLineEdit>(m, "out_dir")->setText(home->filePath("out"));
    ask->questions = {true};
    trigger(m, "run");
    QVERIFY(m.batch_running());
    ask->clear();
    QVERIFY(!m.close());  // No, the default
    QVERIFY(m.isVisible());
    QVERIFY(m.batch_running());
    QCOMPARE(ask->asked.size(), size_t(1));
    QCOMPARE(ask->asked.back().kind, QString("question"));
    QCOMPARE(ask->asked.back().text, QString("処理を実行中です。中止して終了しますか？"));
    ask->clear();
    ask->questions = {true};
    QVERIFY(m.close());
    QTest::qWait(300);
    QCOMPARE(ask->asked.size(), size_t(1));  // the question, nothing after it
    const QStringList out = QDir(home->filePath("out")).entryList(QDir::Files | QDir::Hidden);
    QVERIFY(out.size() <= 12);
    for (const QString& name : out) {
      QVERIFY2(!name.startsWith('.'), qPrintable(name));
      QVERIFY(processing::can_open_image(home->filePath("out/" + name).toStdString()));
    }
    QVERIFY(QFile::exists(settings_file()));
  }

  // A batch that ends while the window asks whether to stop it takes the
  // question away (answered No): the summary shows, and the window stays.
  void batchEndingDuringTheQuitQuestionWithdrawsIt() {
    MainWindow& m = open();
    m.show();
    write_png(home->filePath("one.png"), 40, 30, {10, 20, 30});
    file_list(m)->add_paths({home->filePath("one.png")});
    control<QLineEdit>(m, "out_dir")->setText(home->filePath("out"));
    ask->questions = {true, true};  // no watermark; make the folder
    trigger(m, "run");
    QVERIFY(m.batch_running());
    ask->clear();
    ask->questions = {true};  // the person would have said Yes, had the question stayed
    ask->while_asking = [&] { QTRY_VERIFY_WITH_TIMEOUT(!m.batch_running(), 30000); };
    QVERIFY(!m.close());
    QVERIFY(m.isVisible());
    QStringList kinds;
    for (const Asked& a : ask->asked) kinds << a.kind;
    QCOMPARE(kinds, QStringList({"question", "withdrawn", "information"}));
    QVERIFY(ask->asked.back().text.startsWith(QString("成功: 1 件")));
    // Closing now asks nothing.
    ask->clear();
    QVERIFY(m.close());
    QCOMPARE(ask->asked.size(), size_t(0));
  }

  // Cancel: the summary counts what was done and what was cancelled.
  void cancelEndsTheBatchWithASummary() {
    MainWindow& m = open();
    m.show();
    QDir(home->path()).mkpath("out");
    QStringList files;
    for (int i = 0; i < 30; ++i) {
      write_png(home->filePath(QString("c%1.png").arg(i)), 600, 400, {10, 20, 30});
      files << home->filePath(QString("c%1.png").arg(i));
    }
    file_list(m)->add_paths(files);
    control<QLineEdit>(m, "out_dir")->setText(home->filePath("out"));
    ask->questions = {true};
    QPushButton* cancel = named<QPushButton>(&m, "キャンセル");
    trigger(m, "run");
    QVERIFY(cancel->hasFocus() || !QApplication::focusWidget());
    // A language switch during the batch re-texts Cancel and the progress.
    control<QComboBox>(m, "language")->setCurrentIndex(1);
    QVERIFY(m.run_panel().progress_text().startsWith("Processing... "));
    QCOMPARE(cancel->text(), QString("Cancel"));
    control<QComboBox>(m, "language")->setCurrentIndex(0);
    QVERIFY(m.run_panel().progress_text().startsWith("処理中... "));
    QTest::mouseClick(cancel, Qt::LeftButton);
    QTRY_VERIFY_WITH_TIMEOUT(!m.batch_running(), 30000);
    const QStringList lines = ask->asked.back().text.split('\n');
    const int written = QDir(home->filePath("out")).entryList(QDir::Files).size();
    QCOMPARE(lines[0], QString("成功: %1 件 / 失敗: 0 件 / スキップ: 0 件").arg(written));
    if (written < 30) QCOMPARE(lines[1], QString("キャンセル: %1 件").arg(30 - written));
    // Focus goes back to Run, not to the link below it.
    QVERIFY(named<QPushButton>(&m, "実行")->isVisibleTo(&m));
    QVERIFY(!control<QPushButton>(m, "support")->hasFocus());
  }

  // ---- backup, restore, About

  void backupAndRestore() {
    MainWindow& m = open();
    write_png(home->filePath("wm.png"), 20, 10, {1, 2, 3, 255});
    m.watermark_panel().set_image(home->filePath("wm.png"));
    click(m, "preset_new");
    const auto before = cfg->presets;

    ask->paths = {QString()};
    trigger(m, "backup_presets");  // cancelled: nothing written
    QCOMPARE(ask->asked.back().kind, QString("save_file"));
    QCOMPARE(ask->asked.back().text, QString("trellin_presets_backup.zip"));

    const QString zip = home->filePath("b.zip");
    ask->paths = {zip};
    trigger(m, "backup_presets");
    QCOMPARE(ask->asked.back().text, QString("プリセットをバックアップしました。"));

    click(m, "preset_new");
    ask->paths = {zip};
    ask->questions = {false};
    trigger(m, "restore_presets");  // "No": nothing read
    QCOMPARE(cfg->presets.size(), size_t(3));

    write_text(home->filePath("no.zip"), "not a zip");
    ask->paths = {home->filePath("no.zip")};
    ask->questions = {true};
    trigger(m, "restore_presets");
    QVERIFY(ask->asked.back().text.startsWith("復元に失敗しました。"));
    QCOMPARE(cfg->presets.size(), size_t(3));

    ask->paths = {zip};
    ask->questions = {true};
    trigger(m, "restore_presets");
    QCOMPARE(ask->asked.back().text, QString("プリセットを復元しました。"));
    QVERIFY(std::equal(cfg->presets.begin(), cfg->presets.end(), before.begin(), before.end()));
    QCOMPARE(preset_list(m)->count(), 2);
    QCOMPARE(preset_list(m)->currentIndex(), 0);
    QVERIFY(!control<ui::WatermarkDrop>(m, "wm_image")->image().isNull());
    QVERIFY(read(settings_file()).contains(QByteArray::fromStdString(before.back().id())));
  }

  // ---- faults found by trying the window

  // A watermark cut short is refused with the reason, and the earlier one stays.
  void truncatedWatermarkIsRefused() {
    MainWindow& m = open();
    write_png(home->filePath("good.png"), 40, 10, {255, 0, 0, 128});
    m.watermark_panel().set_image(home->filePath("good.png"));
    const std::string stored = m.current_preset().wm_file();
    const QByteArray before = read(home->filePath("trellin/watermarks/" + QString::fromStdString(stored)));
    // Noise does not compress, so half of the file is half of the rows.
    vips::VImage noise = vips::VImage::gaussnoise(300, 300).cast(VIPS_FORMAT_UCHAR);
    noise.bandjoin({noise, noise}).pngsave(home->filePath("cut.png").toUtf8().constData());
    QByteArray whole = read(home->filePath("cut.png"));
    write_text(home->filePath("cut.png"), whole.left(whole.size() / 2));
    QVERIFY(processing::can_open_image(home->filePath("cut.png").toStdString()));  // its header is fine
    m.watermark_panel().set_image(home->filePath("cut.png"));
    QCOMPARE(ask->asked.back().kind, QString("warning"));
    QVERIFY(ask->asked.back().text.startsWith("透かし画像を読み込めませんでした。\n"));
    QCOMPARE(m.current_preset().wm_file(), stored);
    QCOMPARE(read(home->filePath("trellin/watermarks/" + QString::fromStdString(stored))), before);
  }

  // Message boxes show their text as it is, never as markup.
  void messageBoxesShowPlainText() {
    ui::Prompter real;
    QString seen;
    Qt::TextFormat format = Qt::AutoText;
    QTimer::singleShot(0, [&] {
      for (QWidget* top : QApplication::topLevelWidgets()) {
        if (auto* box = qobject_cast<QMessageBox*>(top); box && box->isVisible()) {
          seen = box->text();
          format = box->textFormat();
          box->accept();
        }
      }
    });
    real.information(nullptr, "t", "<b>Logo</b>\n<i>draft</i>.png");
    QCOMPARE(format, Qt::PlainText);
    QCOMPARE(seen, QString("<b>Logo</b>\n<i>draft</i>.png"));
  }

  // After a language switch the combo boxes are as wide as their new texts,
  // and Qt's own texts (standard buttons, file dialogs) follow the language.
  void languageSwitchResizesCombosAndQtTexts() {
    MainWindow& m = open();
    m.show();
    QVERIFY(QTest::qWaitForWindowExposed(&m));
    QVERIFY(QCoreApplication::translate("QPlatformTheme", "&Yes") != QString("&Yes"));
    QCOMPARE(control<QMenu>(m, "menu_file")->title(), QString("ファイル(&F)"));
    control<QComboBox>(m, "language")->setCurrentIndex(1);
    QApplication::processEvents();
    for (QComboBox* c : {control<QComboBox>(m, "wm_margin_x_basis"), control<QComboBox>(m, "wm_margin_y_basis")}) {
      const int text = c->fontMetrics().horizontalAdvance(c->itemText(1));
      QVERIFY2(c->width() >= text + 16, qPrintable(QString("%1 < %2").arg(c->width()).arg(text + 16)));
    }
    QCOMPARE(QCoreApplication::translate("QPlatformTheme", "&Yes"), QString("&Yes"));
    QCOMPARE(control<QMenu>(m, "menu_file")->title(), QString("&File"));
    QCOMPARE(control<QMenu>(m, "menu_help")->title(), QString("&Help"));
    control<QComboBox>(m, "language")->setCurrentIndex(0);
    QVERIFY(QCoreApplication::translate("QPlatformTheme", "&Yes") != QString("&Yes"));
  }

  // The layout: the kind first and only its rows shown; the margins' basis
  // says what it is; the fields stay put when the language changes; the
  // progress bar takes no height from the panes; Output shows at the default size.
  void layoutAtTheDefaultSize() {
    MainWindow& m = open();
    m.show();
    QVERIFY(QTest::qWaitForWindowExposed(&m));
    QCOMPARE(m.size(), QSize(1060, 724));
    auto* form = qobject_cast<QFormLayout*>((&m.watermark_panel())->layout());
    QVERIFY(form);
    // The marks first, then the chosen mark's kind.
    QCOMPARE(form->itemAt(0, QFormLayout::LabelRole)->widget()->objectName(), QString("marks_label"));
    QCOMPARE(form->itemAt(1, QFormLayout::FieldRole)->widget(), static_cast<QWidget*>(control<QComboBox>(m, "wm_kind")));
    auto shown = [&](QWidget* w) { return w->isVisibleTo(&m); };
    QVERIFY(shown(control<ui::WatermarkDrop>(m, "wm_image")) && shown(control<QPushButton>(m, "wm_select")));
    QVERIFY(!shown(control<QPlainTextEdit>(m, "wm_text")) && !shown(control<QPushButton>(m, "wm_text_color")) && !shown(label_of(control<QPushButton>(m, "wm_text_color"))));
    control<QComboBox>(m, "wm_kind")->setCurrentIndex(1);
    QVERIFY(!shown(control<ui::WatermarkDrop>(m, "wm_image")) && !shown(control<QPushButton>(m, "wm_select")));
    QVERIFY(shown(control<QPlainTextEdit>(m, "wm_text")) && shown(control<QPushButton>(m, "wm_text_color")) && shown(control<QComboBox>(m, "wm_font")));
    QVERIFY(shown(label_of(control<QPlainTextEdit>(m, "wm_text"))) && shown(label_of(control<QComboBox>(m, "wm_font"))));
    control<QPlainTextEdit>(m, "wm_text")->setPlainText(QString::fromUtf8("Photo \xf4\x8f\xbf\xbd"));
    QApplication::processEvents();
    // The note under the text box takes its own room; the rows stay apart.
    QVERIFY(control<QLabel>(m, "wm_text_note")->isVisible());
    QVERIFY(label_of(control<QPlainTextEdit>(m, "wm_text"))->height() > 0);
    QVERIFY(control<QPlainTextEdit>(m, "wm_text")->geometry().bottom() < control<QLabel>(m, "wm_text_note")->geometry().top());
    QVERIFY(control<QLabel>(m, "wm_text_note")->geometry().bottom() < control<QComboBox>(m, "wm_font")->geometry().top());
    control<QPlainTextEdit>(m, "wm_text")->setPlainText("Photo");
    QApplication::processEvents();
    QVERIFY(control<QPlainTextEdit>(m, "wm_text")->geometry().bottom() < control<QComboBox>(m, "wm_font")->geometry().top());
    control<QComboBox>(m, "wm_kind")->setCurrentIndex(0);
    QCOMPARE(label_of(control<QComboBox>(m, "wm_margin_x_basis"))->text(), QString("% ／ 透かしの"));

    // Output shows whole, without scrolling.
    QApplication::processEvents();
    auto* area = qobject_cast<QScrollArea*>(m.findChild<QSplitter*>()->widget(0));
    const QRect out((&m.output_panel())->mapTo(area->viewport(), QPoint(0, 0)), (&m.output_panel())->size());
    QVERIFY2(out.bottom() <= area->viewport()->height(),
             qPrintable(QString("%1 > %2").arg(out.bottom()).arg(area->viewport()->height())));

    // The fields keep their place in either language.
    QComboBox* resize_mode = named<QComboBox>(&m, text_of("resize_mode"));
    auto field_x = [&] {
      QList<int> xs;
      for (QWidget* w : std::initializer_list<QWidget*>{control<QComboBox>(m, "wm_kind"), control<QComboBox>(m, "wm_anchor"), control<QDoubleSpinBox>(m, "wm_size_pct"),
                                                        resize_mode, control<QComboBox>(m, "out_format")}) {
        xs << w->mapTo(area->widget(), QPoint(0, 0)).x();
      }
      return xs;
    };
    const QList<int> ja = field_x();
    QCOMPARE(ja.count(ja[0]), ja.size());  // one column for all groups
    control<QComboBox>(m, "language")->setCurrentIndex(1);
    QApplication::processEvents();
    QCOMPARE(field_x(), ja);
    QCOMPARE(label_of(control<QComboBox>(m, "wm_margin_x_basis"))->text(), QString("% of watermark"));
    // Nothing is cut at the side in either language.
    QApplication::processEvents();
    QCOMPARE(area->horizontalScrollBar()->maximum(), 0);
    control<QComboBox>(m, "language")->setCurrentIndex(0);
    QApplication::processEvents();
    QCOMPARE(area->horizontalScrollBar()->maximum(), 0);
    control<QComboBox>(m, "language")->setCurrentIndex(1);

    // A batch: the list and the preview keep their height.
    QDir(home->path()).mkpath("out");
    QStringList files;
    for (int i = 0; i < 8; ++i) {
      write_png(home->filePath(QString("p%1.png").arg(i)), 900, 700, {10, 20, 30});
      files << home->filePath(QString("p%1.png").arg(i));
    }
    file_list(m)->add_paths(files);
    control<QLineEdit>(m, "out_dir")->setText(home->filePath("out"));
    // The layouts settle: the preview of the first file is drawn and shown.
    QTest::qWait(ui::PreviewPanel::PREVIEW_DELAY_MS + 50);
    QTRY_VERIFY_WITH_TIMEOUT(!m.preview_panel().renderer().busy(), 30000);
    QApplication::processEvents();
    const int list_h = file_list(m)->height(), preview_h = canvas(m)->height();
    ask->questions = {true};
    trigger(m, "run");
    QVERIFY(m.batch_running());
    QApplication::processEvents();
    QVERIFY(m.run_panel().running_shown());
    QCOMPARE(file_list(m)->height(), list_h);
    QCOMPARE(canvas(m)->height(), preview_h);
    click(m, "cancel");
    QTRY_VERIFY_WITH_TIMEOUT(!m.batch_running(), 30000);
  }

  // Nothing moves or changes size when the language changes, nor (below the
  // kind's own rows) when the watermark kind changes; labels inside a row keep
  // room from their fields.
  void controlsStayPutAcrossLanguagesAndKinds() {
    MainWindow& m = open();
    m.show();
    QVERIFY(QTest::qWaitForWindowExposed(&m));
    control<QComboBox>(m, "out_format")->setCurrentIndex(control<QComboBox>(m, "out_format")->count() - 1);  // the widest item
    const std::initializer_list<QWidget*> controls = {
        preset_list(m), control<QComboBox>(m, "wm_anchor"), control<QDoubleSpinBox>(m, "wm_margin_x"), control<QComboBox>(m, "wm_margin_x_basis"), control<QDoubleSpinBox>(m, "wm_size_pct"), control<QComboBox>(m, "out_basis"),
        control<QSpinBox>(m, "wm_opacity"), control<QComboBox>(m, "out_format"), control<QSlider>(m, "quality"), control<QLineEdit>(m, "suffix"), control<QComboBox>(m, "meta_mode"), control<QLineEdit>(m, "meta_copyright")};
    QWidget* pane = qobject_cast<QScrollArea*>(m.findChild<QSplitter*>()->widget(0))->widget();
    auto places = [&] {
      for (int pass = 0; pass < 6; ++pass) {  // nested layouts settle one level a pass
        QApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
        for (QLayout* l : pane->findChildren<QLayout*>()) l->activate();
        QApplication::processEvents();
      }
      QList<QRect> rects;
      for (QWidget* w : controls) rects << QRect(w->mapTo(pane, QPoint(0, 0)), w->size());
      return rects;
    };
    const QList<QRect> ja = places();
    control<QComboBox>(m, "language")->setCurrentIndex(1);
    QCOMPARE(places(), ja);
    control<QComboBox>(m, "wm_kind")->setCurrentIndex(1);
    QCOMPARE(places(), ja);
    control<QComboBox>(m, "language")->setCurrentIndex(0);
    QCOMPARE(places(), ja);
    // The whole of "Same as source" shows in the format box, in either language.
    for (int lang : {0, 1}) {
      control<QComboBox>(m, "language")->setCurrentIndex(lang);
      QApplication::processEvents();
      QStyleOptionComboBox option;
      option.initFrom(control<QComboBox>(m, "out_format"));
      const QRect text = control<QComboBox>(m, "out_format")->style()->subControlRect(QStyle::CC_ComboBox, &option,
                                                                 QStyle::SC_ComboBoxEditField, control<QComboBox>(m, "out_format"));
      QVERIFY2(text.width() >= control<QComboBox>(m, "out_format")->fontMetrics().horizontalAdvance(control<QComboBox>(m, "out_format")->currentText()),
               qPrintable(control<QComboBox>(m, "out_format")->currentText()));
      // A label inside a row does not touch the field after it.
      for (auto [label, field] : {std::pair<QLabel*, QWidget*>{label_of(control<QLineEdit>(m, "meta_copyright")), control<QLineEdit>(m, "meta_copyright")},
                                  {label_of(control<QSlider>(m, "quality")), control<QSlider>(m, "quality")}}) {
        const int text_end = label->x() + label->contentsMargins().left() +
                             label->fontMetrics().horizontalAdvance(label->text());
        QVERIFY2(field->x() - text_end >= 4, qPrintable(label->text()));
      }
    }
  }

  // Author and copyright are off while nothing is written, and a long text
  // shows from its start.
  void metadataFieldsFollowTheMode() {
    MainWindow& m = open();
    const QString long_text = QString::fromUtf8("© 2026 A Photographer, some rights reserved, see the site");
    m.current_preset().set("meta_copyright", long_text.toStdString());
    m.current_preset().set("meta_author", long_text.toStdString());
    m.show_current_preset();
    QVERIFY(!control<QLineEdit>(m, "meta_author")->isEnabled() && !control<QLineEdit>(m, "meta_copyright")->isEnabled());
    QVERIFY(!label_of(control<QLineEdit>(m, "meta_author"))->isEnabled() && !label_of(control<QLineEdit>(m, "meta_copyright"))->isEnabled());
    for (QLineEdit* e : {control<QLineEdit>(m, "meta_author"), control<QLineEdit>(m, "meta_copyright")}) QCOMPARE(e->cursorPosition(), 0);
    for (int mode : {1, 2}) {
      control<QComboBox>(m, "meta_mode")->setCurrentIndex(mode);
      QVERIFY(control<QLineEdit>(m, "meta_author")->isEnabled() && control<QLineEdit>(m, "meta_copyright")->isEnabled());
    }
    m.show();
    QVERIFY(QTest::qWaitForWindowActive(&m));
    control<QLineEdit>(m, "meta_copyright")->setFocus();
    QTRY_VERIFY(control<QLineEdit>(m, "meta_copyright")->hasFocus());
    control<QLineEdit>(m, "meta_copyright")->end(false);
    QTest::keyClick(control<QLineEdit>(m, "meta_copyright"), Qt::Key_Tab);
    QCOMPARE(control<QLineEdit>(m, "meta_copyright")->cursorPosition(), 0);
    control<QComboBox>(m, "meta_mode")->setCurrentIndex(0);
    QVERIFY(!control<QLineEdit>(m, "meta_copyright")->isEnabled());
    QCOMPARE(m.current_preset().text("meta_copyright"), long_text.toStdString());  // kept for later
  }

  // The placement's words say what each number is a percent of.
  void placementWords() {
    MainWindow& m = open();
    control<QComboBox>(m, "language")->setCurrentIndex(1);
    const QString row = label_of(control<QDoubleSpinBox>(m, "wm_margin_x"))->text() + " 43.75 " + label_of(control<QComboBox>(m, "wm_margin_x_basis"))->text() + " " +
                        control<QComboBox>(m, "wm_margin_x_basis")->currentText();
    QCOMPARE(row, QString("Margin H 43.75 % of watermark width"));
    QCOMPARE(label_of(control<QDoubleSpinBox>(m, "wm_size_pct"))->text() + " 20 " + label_of(control<QComboBox>(m, "out_basis"))->text() + " " + control<QComboBox>(m, "out_basis")->currentText(),
             QString("Size 20 % of output width"));
    QCOMPARE(label_of(control<QComboBox>(m, "wm_basis"))->text() + " " + control<QComboBox>(m, "wm_basis")->currentText(), QString("Applies to watermark width"));
    control<QComboBox>(m, "language")->setCurrentIndex(0);
    QCOMPARE(label_of(control<QComboBox>(m, "wm_basis"))->text(), QString("合わせる透かしの辺"));
  }

  // The wheel over a control without focus scrolls the pane and changes nothing.
  void wheelScrollsThePaneNotTheControls() {
    MainWindow& m = open();
    m.resize(1060, 420);
    m.show();
    QVERIFY(QTest::qWaitForWindowExposed(&m));
    auto* area = qobject_cast<QScrollArea*>(m.findChild<QSplitter*>()->widget(0));
    QVERIFY(area && area->verticalScrollBar()->maximum() > 0);
    const int format = control<QComboBox>(m, "out_format")->currentIndex();
    const int quality = control<QSlider>(m, "quality")->value();
    const double size = control<QDoubleSpinBox>(m, "wm_size_pct")->value();
    const QByteArray saved = read(settings_file());
    for (QWidget* target : std::initializer_list<QWidget*>{control<QComboBox>(m, "out_format"), control<QSlider>(m, "quality"), control<QDoubleSpinBox>(m, "wm_size_pct")}) {
      const QPoint at(target->width() / 2, target->height() / 2);
      QWheelEvent wheel(at, target->mapToGlobal(at), QPoint(), QPoint(0, -120), Qt::NoButton, Qt::NoModifier,
                        Qt::NoScrollPhase, false);
      QApplication::sendEvent(target, &wheel);
    }
    QCOMPARE(control<QComboBox>(m, "out_format")->currentIndex(), format);
    QCOMPARE(control<QSlider>(m, "quality")->value(), quality);
    QCOMPARE(control<QDoubleSpinBox>(m, "wm_size_pct")->value(), size);
    QCOMPARE(read(settings_file()), saved);
    QVERIFY(area->verticalScrollBar()->value() > 0);
    // With focus, the wheel works on the control as usual.
    control<QDoubleSpinBox>(m, "wm_size_pct")->setFocus();
    QTRY_VERIFY(control<QDoubleSpinBox>(m, "wm_size_pct")->hasFocus());
    const QPoint at(control<QDoubleSpinBox>(m, "wm_size_pct")->width() / 2, control<QDoubleSpinBox>(m, "wm_size_pct")->height() / 2);
    QWheelEvent wheel(at, control<QDoubleSpinBox>(m, "wm_size_pct")->mapToGlobal(at), QPoint(), QPoint(0, 120), Qt::NoButton, Qt::NoModifier,
                      Qt::NoScrollPhase, false);
    QApplication::sendEvent(control<QDoubleSpinBox>(m, "wm_size_pct"), &wheel);
    QVERIFY(control<QDoubleSpinBox>(m, "wm_size_pct")->value() != size);
  }

  // Folders dropped on the list add their files in code-point order; Delete
  // removes the selected files.
  void fileListOrderAndDeleteKey() {
    QDir(home->path()).mkpath("in");
    // U+FF5A (fullwidth z) before U+1D49C (script A): UTF-16 units would put them the other way.
    const QStringList names = {"B.png", "a.png", QString::fromUtf8("ｚ.png"), QString::fromUtf8("𝒜.png")};
    for (const QString& n : names) write_png(home->filePath("in/" + n), 2, 2, {1, 2, 3});
    const QStringList got = ui::FileListWidget::collect({home->filePath("in")});
    QStringList expected;
    for (const QString& n : names) expected << home->filePath("in/" + n);
    QCOMPARE(got, expected);

    MainWindow& m = open();
    file_list(m)->add_paths(got);
    file_list(m)->item(1)->setSelected(true);
    file_list(m)->item(2)->setSelected(true);
    QTest::keyClick(file_list(m), Qt::Key_Delete);
    QCOMPARE(file_list(m)->paths(), QStringList({expected[0], expected[3]}));
  }

  // ---- text and tiled watermarks

  void textAndTileControls() {
    MainWindow& m = open();
    m.show();
    // An image preset: the image controls on, the text controls off.
    QCOMPARE(control<QComboBox>(m, "wm_kind")->currentIndex(), 0);
    QVERIFY(control<ui::WatermarkDrop>(m, "wm_image")->isEnabled() && control<QPushButton>(m, "wm_select")->isEnabled());
    QVERIFY(!control<QPlainTextEdit>(m, "wm_text")->isEnabled() && !control<QComboBox>(m, "wm_font")->isEnabled() && !control<QPushButton>(m, "wm_text_color")->isEnabled());
    QVERIFY(!control<QDoubleSpinBox>(m, "wm_tile_gap")->isEnabled());
    QCOMPARE(control<QComboBox>(m, "wm_font")->itemText(0), QString("Noto Sans CJK JP"));

    control<QComboBox>(m, "wm_kind")->setCurrentIndex(1);
    QCOMPARE(m.current_preset().text("wm_kind"), std::string("text"));
    QVERIFY(read(settings_file()).contains("\"wm_kind\": \"text\""));
    QVERIFY(!control<ui::WatermarkDrop>(m, "wm_image")->isEnabled() && !control<QPushButton>(m, "wm_clear")->isEnabled());
    QVERIFY(control<QPlainTextEdit>(m, "wm_text")->isEnabled() && control<QPushButton>(m, "wm_text_color")->isEnabled());

    // Typing reaches the record at once and the file when the typing pauses;
    // the watermark area shows the rendered text.
    control<QPlainTextEdit>(m, "wm_text")->setFocus();
    QTest::keyClicks(control<QPlainTextEdit>(m, "wm_text"), "Photo");
    QCOMPARE(m.current_preset().text("wm_text"), std::string("Photo"));
    QTRY_VERIFY(read(settings_file()).contains("\"wm_text\": \"Photo\""));
    QTRY_VERIFY(!control<ui::WatermarkDrop>(m, "wm_image")->image().isNull());

    ask->colours = {QColor(255, 0, 0)};
    QTest::mouseClick(control<QPushButton>(m, "wm_text_color"), Qt::LeftButton);
    QCOMPARE(m.current_preset().text("wm_text_color"), std::string("#FF0000"));
    QCOMPARE(control<QPushButton>(m, "wm_text_color")->text(), QString("#FF0000"));
    const QImage text = control<ui::WatermarkDrop>(m, "wm_image")->image().toImage();
    bool red = false;
    for (int y = 0; y < text.height() && !red; ++y) {
      for (int x = 0; x < text.width() && !red; ++x) {
        const QColor c = text.pixelColor(x, y);
        red = c.alpha() == 255 && c.red() > 240 && c.green() < 20;
      }
    }
    QVERIFY(red);

    control<QCheckBox>(m, "wm_tile")->setChecked(true);
    QVERIFY(control<QDoubleSpinBox>(m, "wm_tile_gap")->isEnabled());
    control<QDoubleSpinBox>(m, "wm_tile_gap")->setValue(25.5);
    QCOMPARE(m.current_preset().real("wm_tile_gap"), 25.5);
    QVERIFY(m.current_preset().flag("wm_tile"));

    control<QComboBox>(m, "language")->setCurrentIndex(1);
    QCOMPARE(label_of(control<QComboBox>(m, "wm_kind"))->text(), QString("Kind"));
    QCOMPARE(control<QComboBox>(m, "wm_kind")->itemText(1), QString("Text"));
    QCOMPARE(control<QCheckBox>(m, "wm_tile")->text(), QString("Tile over the whole picture"));

    // Another preset shows its own values; an unknown font shows the default.
    click(m, "preset_new");
    m.current_preset().set("wm_font", "No Such Family");
    m.show_current_preset();
    QCOMPARE(control<QComboBox>(m, "wm_font")->currentIndex(), 0);
  }

  // Characters no installed font draws are named under the text box; a
  // stored font that is not installed shows by its name, marked, and the
  // note says which font draws instead.
  void textNotesForMissingGlyphsAndFonts() {
    config::Preset& p = cfg->presets.front();
    p.set("wm_kind", "text");
    p.set("wm_font", "No Such Family 7");
    p.set("wm_text", "A\xf4\x8f\xbf\xbd b");  // U+10FFFD: no font has it
    MainWindow& m = open();
    m.show();
    QVERIFY(control<QLabel>(m, "wm_text_note")->isVisibleTo(&m));
    QCOMPARE(control<QLabel>(m, "wm_text_note")->text(),
             QString::fromUtf8("インストールされたどのフォントにもない文字は四角で描かれます: \xf4\x8f\xbf\xbd"));
    QCOMPARE(control<QComboBox>(m, "wm_font")->currentText(), QString("No Such Family 7 (未インストール)"));
    QVERIFY(control<QLabel>(m, "wm_font_note")->isVisibleTo(&m));
    QVERIFY(control<QLabel>(m, "wm_font_note")->text().contains("Noto Sans CJK JP"));
    // Other changes keep the stored family.
    control<QCheckBox>(m, "wm_tile")->setChecked(true);
    QCOMPARE(m.current_preset().text("wm_font"), std::string("No Such Family 7"));
    // Text that every font draws: no note; another font chosen: no mark.
    control<QPlainTextEdit>(m, "wm_text")->setPlainText("Photo");
    QVERIFY(!control<QLabel>(m, "wm_text_note")->isVisibleTo(&m));
    control<QComboBox>(m, "wm_font")->setCurrentIndex(1);
    QVERIFY(!control<QLabel>(m, "wm_font_note")->isVisibleTo(&m));
    QVERIFY(m.current_preset().text("wm_font") != "No Such Family 7");
    // An image watermark shows neither.
    control<QComboBox>(m, "wm_kind")->setCurrentIndex(0);
    QVERIFY(!control<QLabel>(m, "wm_text_note")->isVisibleTo(&m) && !control<QLabel>(m, "wm_font_note")->isVisibleTo(&m));
  }

  // A text preset with no text has no watermark: the run asks as it does for
  // a preset without an image, in words of a text. A stored image that
  // cannot be decoded is asked about with the reason.
  void runAsksWhenTheWatermarkIsMissingOrBroken() {
    MainWindow& m = open();
    QDir(home->path()).mkpath("out");
    write_png(home->filePath("a.png"), 8, 8, {1, 2, 3});
    file_list(m)->add_paths({home->filePath("a.png")});
    control<QLineEdit>(m, "out_dir")->setText(home->filePath("out"));
    control<QComboBox>(m, "wm_kind")->setCurrentIndex(1);
    ask->questions = {false};
    trigger(m, "run");
    QCOMPARE(ask->asked.back().kind, QString("question"));
    QVERIFY(ask->asked.back().text.startsWith("透かしの文字が空です"));

    control<QComboBox>(m, "wm_kind")->setCurrentIndex(0);
    write_png(home->filePath("wm.png"), 20, 10, {1, 2, 3, 255});
    m.watermark_panel().set_image(home->filePath("wm.png"));
    write_text(QString::fromStdString(*cfg->watermark_path(m.current_preset())), "damaged");
    ask->questions = {false};
    trigger(m, "run");
    QCOMPARE(ask->asked.back().kind, QString("question"));
    QVERIFY(ask->asked.back().text.startsWith("透かし画像を読み込めませんでした。\n"));
    QVERIFY(!m.batch_running());
  }

  // Every blank text asks the same question at Run; a text too long is
  // cut in the text box with the reason, and one stored too long is refused
  // at Run in words of a text; a stored colour that is no colour is refused.
  void textsAndColoursTheRunCannotUse() {
    MainWindow& m = open();
    QDir(home->path()).mkpath("out");
    write_png(home->filePath("a.png"), 8, 8, {1, 2, 3});
    file_list(m)->add_paths({home->filePath("a.png")});
    control<QLineEdit>(m, "out_dir")->setText(home->filePath("out"));
    control<QComboBox>(m, "wm_kind")->setCurrentIndex(1);
    QString question;
    for (const char* blank : {" ", "\n\n", "\u00a0", "\u200b", "\u3000 \u200d\ufeff"}) {
      control<QPlainTextEdit>(m, "wm_text")->setPlainText(QString::fromUtf8(blank));
      ask->questions = {false};
      trigger(m, "run");
      QCOMPARE(ask->asked.back().kind, QString("question"));
      if (question.isEmpty()) question = ask->asked.back().text;
      QCOMPARE(ask->asked.back().text, question);
    }
    QVERIFY(question.startsWith("透かしの文字が空です"));

    // Pasted past the bounds: cut to them, and told.
    ask->clear();
    control<QPlainTextEdit>(m, "wm_text")->setPlainText(QString(2500, 'x'));
    QCOMPARE(m.current_preset().text("wm_text"), std::string(2000, 'x'));
    QCOMPARE(control<QPlainTextEdit>(m, "wm_text")->toPlainText().size(), 2000);
    QCOMPARE(ask->count("warning"), 1);
    QVERIFY(ask->asked.back().text.contains("2000"));
    QVERIFY(ask->asked.back().text.contains("100"));
    // The longest text is drawn.
    m.watermark_panel().refresh_mark();
    QVERIFY(!control<ui::WatermarkDrop>(m, "wm_image")->image().isNull());

    // Stored too long (a hand-edited settings file): the area and Run say why.
    m.current_preset().set("wm_text", std::string(3000, 'y'));
    m.watermark_panel().refresh_mark();
    QVERIFY(control<ui::WatermarkDrop>(m, "wm_image")->image().isNull());
    QVERIFY(control<ui::WatermarkDrop>(m, "wm_image")->status().startsWith("透かしの文字を描画できませんでした。\n文字が長すぎます"));
    ask->questions = {false};
    trigger(m, "run");
    QCOMPARE(ask->asked.back().kind, QString("question"));
    QVERIFY(ask->asked.back().text.startsWith("透かしの文字を描画できませんでした。\n文字が長すぎます（2000 文字・100 行まで）。"));
    QVERIFY(!ask->asked.back().text.contains("画像"));
    QVERIFY(!m.batch_running());

    // A colour that is no colour: refused with the value and the way out.
    m.current_preset().set("wm_text", "ok");
    m.current_preset().set("wm_text_color", "#GGGGGG");
    ask->clear();
    trigger(m, "run");
    QCOMPARE(ask->asked.size(), size_t(1));
    QCOMPARE(ask->asked.back().kind, QString("warning"));
    QVERIFY(ask->asked.back().text.contains("#GGGGGG"));
    QVERIFY(!m.batch_running());
  }

  // The clash dialog: Add number is the default, the existing file's size
  // and date show, and Escape aborts only once the user confirms.
  void conflictDialog() {
    const QString existing = home->filePath("a_sukasi.png");
    write_text(existing, QByteArray(3000, 'x'));
    i18n::Translator t("en");
    ui::ConflictDialog d(t, "a_sukasi.png", existing);
    auto* number = d.findChild<QPushButton*>(ui::ConflictDialog::NUMBER);
    QVERIFY(number && number->isDefault());
    QCOMPARE(d.findChildren<QPushButton*>().size(), 4);
    for (QPushButton* b : d.findChildren<QPushButton*>()) QCOMPARE(b->isDefault(), b == number);
    QVERIFY(d.details);
    QVERIFY(d.folder);
    QCOMPARE(d.folder->text(), "In folder: " + home->path());
    const QLocale en(QLocale::English);
    QCOMPARE(d.details->text(), "Existing file: " + en.formattedDataSize(3000) + ", " +
                                    en.toString(QFileInfo(existing).lastModified(), QLocale::ShortFormat));
    int asked = 0;
    bool agree = false;
    d.confirm_abort = [&] {
      ++asked;
      return agree;
    };
    d.show();
    QTest::keyClick(&d, Qt::Key_Escape);
    QCOMPARE(asked, 1);
    QVERIFY(d.isVisible());
    agree = true;
    QTest::keyClick(&d, Qt::Key_Escape);
    QCOMPARE(asked, 2);
    QVERIFY(!d.isVisible());
    QCOMPARE(d.choice, ui::ConflictDialog::ABORT);
    QCOMPARE(d.result(), int(QDialog::Rejected));
    // Return takes Add number.
    ui::ConflictDialog again(t, "a_sukasi.png", existing);
    again.show();
    QTest::keyClick(&again, Qt::Key_Return);
    QCOMPARE(again.choice, ui::ConflictDialog::NUMBER);
  }

  // The boxes' titles fit their kind; a dialog is as wide as its title.
  void messageTitlesFitTheirKind() {
    MainWindow& m = open();
    trigger(m, "run");  // no files: information
    QCOMPARE(ask->asked.back().kind, QString("information"));
    QCOMPARE(ask->asked.back().title, QString("お知らせ"));
    control<QLineEdit>(m, "suffix")->setText("a/b");
    Q_EMIT control<QLineEdit>(m, "suffix")->editingFinished();
    QCOMPARE(ask->asked.back().kind, QString("warning"));
    QCOMPARE(ask->asked.back().title, QString("注意"));
    for (int i = 0; i < 10; ++i) click(m, "preset_new");
    QCOMPARE(ask->asked.back().title, QString("注意"));
    write_png(home->filePath("a.png"), 4, 4, {1, 2, 3});
    file_list(m)->add_paths({home->filePath("a.png")});
    control<QLineEdit>(m, "out_dir")->setText(home->path());
    trigger(m, "run");  // no watermark: a question
    QCOMPARE(ask->asked.back().kind, QString("question"));
    QCOMPARE(ask->asked.back().title, QString("確認"));
    for (const Asked& a : ask->asked) {
      if (a.kind == "information") QVERIFY(a.title != "確認" && a.title != "注意");
    }

    QDialog d;
    const QString title = QString::fromUtf8("プリセット名の変更");
    ui::fit_title(d, title);
    QCOMPARE(d.windowTitle(), title);
    QVERIFY(d.minimumWidth() > d.fontMetrics().horizontalAdvance(title));
  }

  void aboutDialog() {
    i18n::Translator t("en");
    ui::AboutDialog about(t);
    QCOMPARE(about.windowTitle(), QString("About"));
    auto* info = about.findChild<QLabel*>("info");
    QVERIFY(info);
    QCOMPARE(info->text().count("<br>"), 3);
    QCOMPARE(info->text().count("<a href="), 2);
    auto* close = about.findChild<QPushButton*>();
    QCOMPARE(close->text(), QString("Close"));
  }
};

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  trellin::processing::setup();
  WindowTests t;
  return QTest::qExec(&t, argc, argv);
}

#include "test_main_window.moc"
