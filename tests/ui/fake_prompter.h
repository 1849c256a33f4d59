// Answers the window's questions in place of a person, and records them.
#pragma once

#include <QStringList>

#include <deque>
#include <functional>
#include <utility>

#include "app/ui/dialogs.h"

struct Asked {
  QString kind;  // information, warning, question, withdrawn, open_files, open_file, save_file, folder, text,
                  // conflict, about, colour, open_folder
  QString title;  // for conflict: the path of the file already there
  QString text;
};

class FakePrompter : public trellin::ui::Prompter {
 public:
  std::vector<Asked> asked;
  std::deque<bool> questions;                 // answers to question(); No when empty
  std::deque<QStringList> files;              // answers to open_files()
  std::deque<QString> paths;                  // answers to open_file(), save_file(), folder()
  std::deque<std::pair<QString, bool>> texts;  // answers to text(): value, accepted
  std::deque<Conflict> conflicts;             // answers to conflict(); abort when empty
  QStringList starts;                         // the start folders of open_files() and open_file()

  void information(QWidget*, const QString& title, const QString& text) override {
    asked.push_back({"information", title, text});
  }
  void warning(QWidget*, const QString& title, const QString& text) override {
    asked.push_back({"warning", title, text});
  }
  // Runs while a question is open, before it is answered (as events do while a person reads it).
  std::function<void()> while_asking;
  bool withdrawn = false;  // the open question was taken away (then answered No)
  bool question(QWidget*, const QString& title, const QString& text) override {
    asked.push_back({"question", title, text});
    withdrawn = false;
    if (auto during = std::exchange(while_asking, nullptr)) during();
    const bool answer = pop(questions, false);
    return answer && !withdrawn;
  }
  void withdraw_question() override {
    asked.push_back({"withdrawn", {}, {}});
    withdrawn = true;
  }
  bool folder_opens = true;  // what open_folder() answers
  bool open_folder(const QString& path) override {
    asked.push_back({"open_folder", {}, path});
    return folder_opens;
  }
  QStringList open_files(QWidget*, const QString& caption, const QString& filter, const QString& start) override {
    asked.push_back({"open_files", caption, filter});
    starts.push_back(start);
    return pop(files, QStringList());
  }
  QString open_file(QWidget*, const QString& caption, const QString& filter, const QString& start) override {
    asked.push_back({"open_file", caption, filter});
    starts.push_back(start);
    return pop(paths, QString());
  }
  QString save_file(QWidget*, const QString& caption, const QString& suggested, const QString&) override {
    asked.push_back({"save_file", caption, suggested});
    return pop(paths, QString());
  }
  QString folder(QWidget*, const QString& caption, const QString& start) override {
    asked.push_back({"folder", caption, start});
    return pop(paths, QString());
  }
  QString text(QWidget*, const QString& title, const QString&, const QString& value, bool* ok) override {
    asked.push_back({"text", title, value});
    auto [v, accepted] = pop(texts, std::make_pair(QString(), false));
    *ok = accepted;
    return v;
  }
  Conflict conflict(QWidget*, const trellin::i18n::Translator&, const QString& filename,
                    const QString& existing) override {
    asked.push_back({"conflict", existing, filename});
    return pop(conflicts, Conflict{trellin::ui::ConflictDialog::ABORT, false});
  }
  void about(QWidget*, const trellin::i18n::Translator&) override { asked.push_back({"about", {}, {}}); }
  std::deque<bool> opens;  // answers to summary(): true for its open button; OK when empty
  QString open_label;      // the last summary's open button
  bool summary(QWidget*, const QString& title, const QString& text, bool failed, const QString& open) override {
    asked.push_back({failed ? "warning" : "information", title, text});
    open_label = open;
    return pop(opens, false);
  }
  std::deque<QColor> colours;  // answers to colour(); cancelled when empty
  QColor colour(QWidget*, const QString& title, const QColor& initial, bool* ok) override {
    asked.push_back({"colour", title, initial.name()});
    *ok = !colours.empty();
    return pop(colours, QColor());
  }

  int count(const QString& kind) const {
    int n = 0;
    for (const auto& a : asked) n += a.kind == kind;
    return n;
  }
  void clear() { asked.clear(); }

 private:
  template <typename T>
  static T pop(std::deque<T>& q, T fallback) {
    if (q.empty()) return fallback;
    T v = q.front();
    q.pop_front();
    return v;
  }
};
