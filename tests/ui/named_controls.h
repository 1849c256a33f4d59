// Finds the window's controls as a screen reader does: by the name Qt's
// accessibility interface gives them, in the window's language (the
// catalogue's text of a key), and a control's label by its buddy.
#pragma once

#include <QAccessible>
#include <QLabel>
#include <QWidget>

#include <string_view>

#include "app/i18n/i18n.h"

// The catalogue's text of `key` in `lang`.
inline QString text_of(std::string_view key, const char* lang = "ja") {
  return QString::fromStdString(trellin::i18n::Translator(lang).tr(key));
}

// What a screen reader says a control is: the name set for it, else the label
// that labels it (its buddy), else the name Qt gives it (a button's words).
// (On Linux Qt reports a combo box's current item as its name, and the
// reader takes its label from the relation; a name set for it is what the
// window means it to be called.)
inline QString spoken_name(QWidget* control) {
  if (!control->accessibleName().trimmed().isEmpty()) return control->accessibleName().trimmed();
  QAccessibleInterface* a = QAccessible::queryAccessibleInterface(control);
  if (!a) return QString();
  for (const auto& [label, relation] : a->relations(QAccessible::Label)) {
    const QString text = label->text(QAccessible::Name).trimmed();
    if (!text.isEmpty()) return text;
  }
  return a->text(QAccessible::Name).trimmed();
}

// The one control of type Control under `root` named `name`; a test that asks
// for a name no control or several controls carry stops there, saying so.
template <class Control>
Control* named(QWidget* root, const QString& name) {
  Control* found = nullptr;
  for (Control* c : root->findChildren<Control*>()) {
    if (spoken_name(c) != name) continue;
    if (found) qFatal("two controls are named \"%s\"", qPrintable(name));
    found = c;
  }
  if (!found) qFatal("no %s is named \"%s\"", Control::staticMetaObject.className(), qPrintable(name));
  return found;
}

// The label whose buddy `control` is; null when it has none.
inline QLabel* label_of(QWidget* control) {
  for (QLabel* l : control->window()->findChildren<QLabel*>()) {
    if (l->buddy() == control) return l;
  }
  return nullptr;
}
