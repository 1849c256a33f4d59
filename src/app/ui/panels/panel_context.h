// What every panel of the settings form works with: the settings store, the
// preset the form shows, the binder that ties controls to the preset's
// fields, the window's language and the questions it asks. The window makes
// one and hands it to each panel; a panel changes the preset through it and
// writes the settings file through save(), which shows a failure once and
// keeps the change in memory.
#pragma once

#include <QString>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "app/config/config.h"
#include "app/i18n/i18n.h"

namespace trellin::ui {

class FieldBinder;
class Prompter;

struct PanelContext {
  config::Config& cfg;
  FieldBinder& binder;
  const i18n::Translator& t;
  Prompter& prompter;
  std::function<config::Preset&()> preset;  // the preset the form shows
  std::function<bool()> save;               // writes the settings file

  // The catalogue's text of `key` in the window's language.
  QString tr(std::string_view key, const std::vector<i18n::Arg>& args = {}) const;
  // The folder last used for `purpose` ("files", "output", "watermark",
  // "backup"), kept across restarts; empty when it is gone. Remembering one
  // writes the settings file when it changes.
  QString last_folder(const std::string& purpose) const;
  void remember_folder(const std::string& purpose, const QString& folder) const;
};

// A button's, group's or check box's text: "&" marks a shortcut there, so a
// text's own "&" ("drag & drop") is doubled.
QString plain(const QString& text);

}  // namespace trellin::ui
