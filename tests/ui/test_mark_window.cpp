// The invisible mark in the window: its row in the Output group (bound to the
// preset's fields, named for screen readers, a code that does not fit
// refused, the key shown and copied under Details) and the dialog of File >
// Check images for a mark (found, none, unreadable; in either language).
#include <QCheckBox>
#include <QClipboard>
#include <QGuiApplication>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QTableWidget>
#include <QTemporaryDir>
#include <QToolButton>
#include <QtTest>
#include <vips/vips8>

#include "app/processing/invisible_mark.h"
#include "app/ui/main_window.h"
#include "app/ui/mark_check_dialog.h"
#include "fake_prompter.h"
#include "image_support.h"
#include "window_controls.h"

using namespace trellin;
namespace mark = trellin::processing::mark;

namespace {

// A textured picture with the mark of `code` under `key`, written as PNG.
void write_marked(const QString& path, const std::string& code, const mark::Key& key) {
  const vips::VImage plain = test::textured(900, 600, 5);
  std::size_t size = 0;
  auto* px = static_cast<std::uint8_t*>(plain.write_to_memory(&size));
  mark::embed(px, plain.width(), plain.height(), plain.bands(), code, key, mark::kDefaultStrength);
  vips::VImage::new_from_memory_steal(px, size, plain.width(), plain.height(), plain.bands(), VIPS_FORMAT_UCHAR)
      .pngsave(path.toUtf8().constData());
}

}  // namespace

class MarkWindowTests : public QObject {
  Q_OBJECT

  std::unique_ptr<QTemporaryDir> home;
  std::unique_ptr<config::Config> cfg;
  std::shared_ptr<FakePrompter> ask;

 private Q_SLOTS:
  void init() {
    home = std::make_unique<QTemporaryDir>();
    qputenv("APPDATA", home->path().toUtf8());
    cfg = std::make_unique<config::Config>(config::Config::load());
    ask = std::make_shared<FakePrompter>();
  }

  void theRowIsBoundNamedAndRefusesACodeThatDoesNotFit() {
    ui::MainWindow m(*cfg, ask);
    auto* on = control<QCheckBox>(m, "mark_enabled");
    auto* code = control<QLineEdit>(m, "mark_text");
    auto* strength = control<QSpinBox>(m, "mark_strength");
    auto* key = control<QLineEdit>(m, "mark_key");
    for (QWidget* c : std::initializer_list<QWidget*>{on, code, strength, key}) {
      QVERIFY2(!c->accessibleName().isEmpty(), qPrintable(c->objectName()));
    }
    QVERIFY(!code->isEnabled());
    on->click();
    QVERIFY(code->isEnabled());
    QCOMPARE(m.current_preset().json()["mark_enabled"].get<bool>(), true);
    strength->setValue(8);
    QCOMPARE(m.current_preset().json()["mark_strength"].get<int>(), 8);
    code->setText("AN{n:00000}");
    Q_EMIT code->editingFinished();
    QCOMPARE(m.current_preset().json()["mark_text"].get<std::string>(), std::string("AN{n:00000}"));
    // Nine characters, and a lowercase letter: refused, the stored code shown again.
    for (const char* bad : {"NINECHARS", "lower"}) {
      code->setText(bad);
      Q_EMIT code->editingFinished();
      QCOMPARE(m.current_preset().json()["mark_text"].get<std::string>(), std::string("AN{n:00000}"));
      QCOMPARE(code->text(), QString("AN{n:00000}"));
    }
    QCOMPARE(ask->count("warning"), 2);
    // The key: the preset's own, shown under Details, read-only, copied whole.
    const QString stored = QString::fromStdString(m.current_preset().json()["mark_key"].get<std::string>());
    QVERIFY(mark::parse_key(stored.toStdString()));
    QCOMPARE(key->text(), stored);
    QVERIFY(key->isReadOnly());
    m.show();
    QVERIFY(!key->isVisible());
    control<QToolButton>(m, "mark_details")->click();
    QVERIFY(key->isVisible());
    click(m, "mark_copy_key");
    QCOMPARE(QGuiApplication::clipboard()->text(), stored);
  }

  void theCheckSaysFoundNoneOrUnreadableForEachFile() {
    const mark::Key key = *mark::parse_key("00112233445566778899aabbccddeeff");
    const QString marked = home->filePath("marked.png"), plain = home->filePath("plain.png"),
                  broken = home->filePath("broken.jpg");
    write_marked(marked, "AN00042", key);
    test::textured(900, 600, 5).pngsave(plain.toUtf8().constData());
    QFile f(broken);
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write("not a picture");
    f.close();
    for (const char* language : {"en", "ja"}) {
      const i18n::Translator t(language);
      ui::MarkCheckDialog dialog(t, *ask, key, home->path());
      ask->files.push_back({marked, plain, broken});
      click(dialog, "check_mark_add");
      QTRY_COMPARE_WITH_TIMEOUT(dialog.pending(), 0, 30000);
      auto* table = control<QTableWidget>(dialog, "check_mark_results");
      QCOMPARE(table->rowCount(), 3);
      QCOMPARE(table->item(0, 0)->text(), QString("marked.png"));
      QCOMPARE(table->item(0, 1)->text(), QString::fromStdString(t.tr("check_mark_found", {{"code", "AN00042"}})));
      QVERIFY(!table->item(0, 2)->text().isEmpty());
      QCOMPARE(table->item(1, 1)->text(), QString::fromStdString(t.tr("check_mark_none")));
      QVERIFY(table->item(1, 2)->text().isEmpty());
      QVERIFY(table->item(2, 1)->text().startsWith(
          QString::fromStdString(t.tr("check_mark_unreadable", {{"reason", ""}}))));
      QCOMPARE(dialog.chosen_folder(), home->path());
    }
    // Without a key nothing can be checked, and the dialog says so.
    const i18n::Translator t("en");
    ui::MarkCheckDialog keyless(t, *ask, std::nullopt, home->path());
    QVERIFY(!control<QPushButton>(keyless, "check_mark_add")->isEnabled());
  }
};

QTEST_MAIN(MarkWindowTests)
#include "test_mark_window.moc"
