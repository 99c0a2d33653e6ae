#pragma once
// What the login asks of the person at the console: lines typed after a prompt, and a browser page.
#include <optional>
#include <string>

namespace qvn::addons::auth {

class LoginConsole {
 public:
  virtual ~LoginConsole() = default;
  // A line typed after the prompt, without its line break; absent at the end of input.
  virtual std::optional<std::string> readLine(const std::string& prompt) = 0;
  // Opens the address in the browser; the reason when that was not possible.
  virtual std::optional<std::string> openBrowser(const std::string& address) = 0;
};

// Standard input and output (a pipe works as well as a terminal), and the system's URL opener.
class TerminalLoginConsole : public LoginConsole {
 public:
  std::optional<std::string> readLine(const std::string& prompt) override;
  std::optional<std::string> openBrowser(const std::string& address) override;
};

}  // namespace qvn::addons::auth
