// Every control of the window that takes focus is named for a screen reader,
// in the window's language, as Qt's accessibility interface reports it; no two
// controls share a name; Tab visits the controls in the order the eye reads
// them. Run in both languages, and again after a switch of language.
#include <QAccessible>
#include <QAbstractButton>
#include <QComboBox>
#include <QLabel>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QSplitter>
#include <QtTest>

#include <map>
#include <memory>

#include "app/config/config.h"
#include "app/ui/main_window.h"
#include "fake_prompter.h"
#include "named_controls.h"

using namespace trellin;
using trellin::ui::MainWindow;

namespace {

// The controls a user reaches with Tab or a click: focusable, not the inner
// editor of a spin box or combo box (whose box takes its focus), not in a
// window of their own (menus, dialogs).
QList<QWidget*> focusable_controls(QWidget* window) {
  QList<QWidget*> controls;
  for (QWidget* w : window->findChildren<QWidget*>()) {
    if (w->window() != window || w->focusPolicy() == Qt::NoFocus || w->focusProxy()) continue;
    controls << w;
  }
  return controls;
}

// Whether the control carries a name of its own: one set for it, a label
// that is its buddy, or a button's words. Qt otherwise falls back on the
// title of the group around it or on a combo box's current item, which tell
// a listener nothing about the control.
bool named_by_itself(QWidget* w) {
  if (!w->accessibleName().trimmed().isEmpty() || label_of(w)) return true;
  if (auto* button = qobject_cast<QAbstractButton*>(w)) {
    return button->text().contains(QRegularExpression("\\w", QRegularExpression::UseUnicodePropertiesOption));
  }
  return false;
}

QString describe(QWidget* w) {
  return QString("%1 \"%2\"").arg(w->metaObject()->className(), w->objectName());
}

struct NameCount {
  int focusable = 0;
  int named = 0;
  QStringList unnamed;
  QStringList duplicates;
};

NameCount count_names(QWidget* window) {
  NameCount count;
  std::map<QString, QWidget*> by_name;
  for (QWidget* w : focusable_controls(window)) {
    ++count.focusable;
    const QString name = spoken_name(w);
    if (name.isEmpty() || !named_by_itself(w)) {
      count.unnamed << describe(w);
      continue;
    }
    ++count.named;
    auto [at, fresh] = by_name.emplace(name, w);
    if (!fresh) count.duplicates << QString("%1 and %2 both \"%3\"").arg(describe(at->second), describe(w), name);
  }
  return count;
}

// The focus chain from the first control Tab reaches, once round.
QList<QWidget*> tab_chain(QWidget* window) {
  QList<QWidget*> chain;
  QWidget* start = window->nextInFocusChain();
  QWidget* w = start;
  do {
    if (w->window() == window && (w->focusPolicy() & Qt::TabFocus) && w->isVisibleTo(window) && w->isEnabled() &&
        !w->focusProxy()) {
      chain << w;
    }
    w = w->nextInFocusChain();
  } while (w && w != start);
  return chain;
}

// Where a control is, as the eye reads the window: the corner row of the menu
// bar first, then the settings pane, then the work pane; within a pane, row
// by row from the top, and left to right within a row (controls whose middles
// are within half the smaller height of each other share a row).
struct Place {
  int pane;
  QRect rect;
};

Place place_of(QWidget* window, QSplitter* panes, QWidget* w) {
  int pane = 0;
  for (int i = 0; i < panes->count(); ++i) {
    if (panes->widget(i)->isAncestorOf(w)) pane = i + 1;
  }
  return {pane, QRect(w->mapTo(window, QPoint(0, 0)), w->size())};
}

bool reads_before(const Place& a, const Place& b) {
  if (a.pane != b.pane) return a.pane < b.pane;
  const int tolerance = std::min(a.rect.height(), b.rect.height()) / 2;
  if (std::abs(a.rect.center().y() - b.rect.center().y()) <= tolerance) return a.rect.x() < b.rect.x();
  return a.rect.center().y() < b.rect.center().y();
}

}  // namespace

class AccessibilityTests : public QObject {
  Q_OBJECT

  std::unique_ptr<QTemporaryDir> home;
  std::unique_ptr<config::Config> cfg;
  std::shared_ptr<FakePrompter> ask;

  std::unique_ptr<MainWindow> open(const std::string& lang) {
    home = std::make_unique<QTemporaryDir>();
    qputenv("APPDATA", home->path().toUtf8());
    cfg = std::make_unique<config::Config>(config::Config::load());
    cfg->language = lang;
    ask = std::make_shared<FakePrompter>();
    auto w = std::make_unique<MainWindow>(*cfg, ask);
    w->show();
    return w;
  }

  void check_names(QWidget* window, const char* lang) {
    const NameCount count = count_names(window);
    qInfo("%s: %d focusable controls, %d named", lang, count.focusable, count.named);
    QVERIFY2(count.unnamed.isEmpty(), qPrintable("unnamed: " + count.unnamed.join(", ")));
    QVERIFY2(count.duplicates.isEmpty(), qPrintable(count.duplicates.join("; ")));
    QVERIFY(count.focusable > 40);
  }

 private Q_SLOTS:
  void everyControlNamed_data() {
    QTest::addColumn<QString>("lang");
    QTest::newRow("ja") << "ja";
    QTest::newRow("en") << "en";
  }
  void everyControlNamed() {
    QFETCH(QString, lang);
    auto w = open(lang.toStdString());
    check_names(w.get(), qPrintable(lang));
  }

  // Switching the language renames every control at once: the names are those
  // of a window opened in that language.
  void namesFollowTheLanguage() {
    auto names = [](QWidget* window) {
      QStringList out;
      for (QWidget* w : focusable_controls(window)) out << spoken_name(w);
      return out;
    };
    const QStringList english = names(open("en").get());
    auto w = open("ja");
    const QStringList japanese = names(w.get());
    QVERIFY(japanese != english);
    named<QComboBox>(w.get(), text_of("language", "ja"))->setCurrentIndex(1);
    QCOMPARE(names(w.get()), english);
    check_names(w.get(), "ja then en");
  }

  // The preview says where the watermark is and how to move it, and follows
  // the anchor chosen.
  void previewDescribesTheWatermark() {
    auto w = open("en");
    QWidget* preview = named<QWidget>(w.get(), "Preview");
    QAccessibleInterface* a = QAccessible::queryAccessibleInterface(preview);
    QVERIFY(a->text(QAccessible::Description).contains("Bottom-Right"));
    QVERIFY(a->text(QAccessible::Description).contains("arrow keys"));
    named<QComboBox>(w.get(), "Anchor")->setCurrentIndex(0);
    QVERIFY(a->text(QAccessible::Description).contains("Top-Left"));
  }

  // Tab goes through the visible controls in the order the eye reads them,
  // in either language, and round to where it started.
  void tabFollowsTheVisualOrder_data() { everyControlNamed_data(); }
  void tabFollowsTheVisualOrder() {
    QFETCH(QString, lang);
    auto w = open(lang.toStdString());
    QApplication::processEvents();
    auto* panes = w->findChild<QSplitter*>();
    auto check_chain = [&] {
      QList<QWidget*> chain = tab_chain(w.get());
      QVERIFY(chain.size() > 25);
      // The chain is a ring: it is read from the control the eye meets first.
      int first = 0;
      for (int i = 1; i < chain.size(); ++i) {
        if (reads_before(place_of(w.get(), panes, chain[i]), place_of(w.get(), panes, chain[first]))) first = i;
      }
      std::rotate(chain.begin(), chain.begin() + first, chain.end());
      for (int i = 1; i < chain.size(); ++i) {
        const Place before = place_of(w.get(), panes, chain[i - 1]);
        const Place after = place_of(w.get(), panes, chain[i]);
        QVERIFY2(reads_before(before, after),
                 qPrintable(QString("Tab goes from %1 (%2) to %3 (%4)")
                                .arg(spoken_name(chain[i - 1]))
                                .arg(QString("%1,%2").arg(before.rect.x()).arg(before.rect.y()))
                                .arg(spoken_name(chain[i]))
                                .arg(QString("%1,%2").arg(after.rect.x()).arg(after.rect.y()))));
      }
    };
    check_chain();
    // The text watermark's rows in place of the image's.
    named<QComboBox>(w.get(), text_of("wm_kind", qPrintable(lang)))->setCurrentIndex(1);
    QApplication::processEvents();
    check_chain();
  }
};

QTEST_MAIN(AccessibilityTests)
#include "test_accessibility.moc"
