#pragma once
// Splitting one line into words the way a POSIX shell does: blanks separate, single and double quotes
// group, a backslash escapes outside single quotes.
#include <stdexcept>
#include <string>
#include <vector>

namespace qvn::addons::gui {

// A line that cannot be split: an unclosed quote, or a backslash at its very end.
class ShellSyntaxError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

std::vector<std::string> splitShellWords(const std::string& line);

}  // namespace qvn::addons::gui
