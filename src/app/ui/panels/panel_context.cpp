/*
 * Gives the panels translated texts as Qt strings and keeps the last folder used for each purpose.
 */
#include "app/ui/panels/panel_context.h"

#include <QFileInfo>

namespace trellin::ui {

QString PanelContext::tr(std::string_view key, const std::vector<i18n::Arg>& args) const {
  return QString::fromStdString(t.tr(key, args));
}

QString PanelContext::last_folder(const std::string& purpose) const {
  const auto it = cfg.last_folders.find(purpose);
  if (it == cfg.last_folders.end()) return QString();
  const QString folder = QString::fromStdString(it->second);
  // A folder that is gone gives an empty answer but keeps its entry, so it is offered again once
  // it is back.
  return QFileInfo(folder).isDir() ? folder : QString();
}

void PanelContext::remember_folder(const std::string& purpose, const QString& folder) const {
  const std::string value = folder.toStdString();
  // Looking up a new purpose adds an empty entry, which cannot equal the folder, as that is not
  // empty.
  if (folder.isEmpty() || cfg.last_folders[purpose] == value) return;
  cfg.last_folders[purpose] = value;
  save();
}

QString plain(const QString& text) {
  QString out = text;
  return out.replace('&', "&&");
}

}  // namespace trellin::ui
