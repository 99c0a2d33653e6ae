/*
 * Cuts a line into words in one pass from left to right, adding to the current word until an
 * unquoted blank or the end of the line closes it. Quoted and bare pieces that touch join into one
 * word, so a'b c'd gives the single word ab cd.
 */
#include "addons/GUI/ShellWords.hpp"

namespace qvn::addons::gui {

namespace {

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

}  // namespace

std::vector<std::string> splitShellWords(const std::string& line) {
  std::vector<std::string> words;
  std::string word;
  bool inWord = false;
  for (std::size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (isBlank(c)) {
      if (inWord) words.push_back(std::move(word));
      word.clear();
      inWord = false;
      continue;
    }
    // Set before quotes are looked at, so that '' yields an empty word instead of none.
    inWord = true;
    if (c == '\\') {
      if (++i == line.size()) throw ShellSyntaxError("No escaped character");
      word.push_back(line[i]);
    } else if (c == '\'') {
      const std::size_t end = line.find('\'', i + 1);
      if (end == std::string::npos) throw ShellSyntaxError("No closing quotation");
      word.append(line, i + 1, end - i - 1);
      i = end;
    } else if (c == '"') {
      for (++i;; ++i) {
        if (i >= line.size()) throw ShellSyntaxError("No closing quotation");
        if (line[i] == '"') break;
        // Inside double quotes a backslash escapes only what the shell gives meaning there.
        if (line[i] == '\\' && i + 1 < line.size() && std::string_view("\\\"$`").find(line[i + 1]) != std::string::npos)
          ++i;
        // A backslash before any other character stays, so "\n" keeps both the backslash and the
        // n.
        word.push_back(line[i]);
      }
    } else {
      word.push_back(c);
    }
  }
  if (inWord) words.push_back(std::move(word));
  return words;
}

}  // namespace qvn::addons::gui
