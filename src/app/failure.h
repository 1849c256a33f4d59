// A failure as a value: a key of the i18n catalogue ("fail_read", ...) with
// named arguments, and the detail a library gave in its own words (never
// translated). The engine throws it as Failed and hands it on as a Problem
// (a batch's failures and notes); the window and the command-line tool word
// it in their language where they show it (i18n::Translator::text). No part
// of the program reads meaning back out of a wording.
//
// Failed::what() is the English wording, the one the command-line tool
// prints, for code that only knows std::exception.
#pragma once

#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace trellin {

// One named argument of a text: a text, or a whole number written in decimal.
struct MessageArg {
  std::string name;
  std::string value;
  MessageArg(std::string n, std::string v) : name(std::move(n)), value(std::move(v)) {}
  MessageArg(std::string n, const char* v) : name(std::move(n)), value(v) {}
  MessageArg(std::string n, long long v) : name(std::move(n)), value(std::to_string(v)) {}
  MessageArg(std::string n, int v) : name(std::move(n)), value(std::to_string(v)) {}
  MessageArg(std::string n, std::size_t v) : name(std::move(n)), value(std::to_string(v)) {}
};

struct Problem {
  std::string key;                // a catalogue key; "" for no problem
  std::vector<MessageArg> args;   // the named arguments its texts use
  std::string detail = {};        // a library's own words: shown after the text, in parentheses; "" for none

  bool empty() const { return key.empty(); }
  // A text that has no code of its own (a library's message, said as it is).
  static Problem plain(std::string text) { return {"fail_other", {{"text", std::move(text)}}}; }
};

class Failed : public std::runtime_error {
 public:
  // Defined with the catalogue (i18n.cpp), which gives the English wording.
  explicit Failed(Problem problem);
  const Problem& problem() const { return problem_; }

 private:
  Problem problem_;
};

// The Problem of a caught exception: a Failed's own, else its text as said.
inline Problem problem_of(const std::exception& e) {
  if (const auto* f = dynamic_cast<const Failed*>(&e)) return f->problem();
  return Problem::plain(e.what());
}

}  // namespace trellin
