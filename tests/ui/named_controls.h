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

// The label whose buddy `control` is; null when it has none.
inline QLabel* label_of(QWidget* control) {
  for (QLabel* l : control->window()->findChildren<QLabel*>()) {
    if (l->buddy() == control) return l;
  }
  return nullptr;
}

// What a screen reader says a control is: the name set for it, else the label
// whose buddy it is, else the name Qt gives it (a button's words). (On Linux
// Qt reports a combo box's current item as its name and lets the reader take
// the label from a relation, which also names the group box around a
// control; a name set for it is what the window means it to be called.)
inline QString spoken_name(QWidget* control) {
  if (!control->accessibleName().trimmed().isEmpty()) return control->accessibleName().trimmed();
  if (QLabel* label = label_of(control)) return label->text().remove('&').trimmed();
  QAccessibleInterface* a = QAccessible::queryAccessibleInterface(control);
  return a ? a->text(QAccessible::Name).trimmed() : QString();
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
