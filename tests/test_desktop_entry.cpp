// The desktop entry: "Open with Trellin" is offered for every image type the
// batch accepts, with MIME types the system's database knows.
#include <gtest/gtest.h>

#include <QMimeDatabase>
#include <QMimeType>
#include <QString>
#include <QStringList>
#include <fstream>
#include <sstream>
#include <string>

#include "app/processing/processing.h"

namespace {

// The value of `key` in the desktop entry (the first such line), or "".
std::string entry_value(const std::string& key) {
  std::ifstream in(TRELLIN_DESKTOP_ENTRY);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key + "=", 0) == 0) return line.substr(key.size() + 1);
  }
  return "";
}

}  // namespace

TEST(DesktopEntry, OpensFilesOfEveryAcceptedType) {
  EXPECT_EQ(entry_value("Exec"), "trellin %F");
  const QString value = QString::fromStdString(entry_value("MimeType"));
  ASSERT_TRUE(value.endsWith(';')) << value.toStdString();
  const QStringList listed = value.split(';', Qt::SkipEmptyParts);

  QMimeDatabase db;
  for (const QString& name : listed) {
    EXPECT_TRUE(db.mimeTypeForName(name).isValid()) << name.toStdString();
  }
  int typed = 0;
  std::vector<std::string> extensions;
  for (const trellin::processing::InputFormat& f : trellin::processing::input_formats()) {
    for (std::string_view ext : f.extensions) extensions.emplace_back(ext);
  }
  for (const std::string& ext : extensions) {
    const QMimeType type = db.mimeTypeForFile(QString::fromStdString("x" + ext), QMimeDatabase::MatchExtension);
    if (type.isDefault()) continue;  // an extension no MIME type claims (.im, .msp)
    ++typed;
    bool found = listed.contains(type.name());
    for (const QString& alias : type.aliases()) found = found || listed.contains(alias);
    EXPECT_TRUE(found) << ext << " is " << type.name().toStdString();
  }
  EXPECT_GT(typed, 10);  // the database knows the common image types
}
