#include "addons/auth/LoginConsole.hpp"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "bases/kernel/Version.hpp"
#include "bases/kernel/cli/Interrupt.hpp"

namespace qvn::addons::auth {

std::optional<std::string> TerminalLoginConsole::readLine(const std::string& prompt) {
  std::fputs(prompt.c_str(), stdout);
  std::fflush(stdout);
  // Read byte by byte from the descriptor so that Ctrl+C is noticed while nothing is typed and no
  // input beyond the line is swallowed into a buffer.
  std::string line;
  for (;;) {
    pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {kernel::interruptFd(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    // Checked before the read, so an interrupt wins even when typed bytes are already waiting.
    if (fds[1].revents != 0) throw kernel::UserInterrupt();
    char c = 0;
    const ssize_t got = ::read(STDIN_FILENO, &c, 1);
    if (got < 0 && errno == EINTR) continue;
    // Last line without a line break, such as "abc" then end of input, still comes back as "abc";
    // only when nothing was read is the result absent. An empty line gives "", not absent.
    if (got <= 0) return line.empty() ? std::nullopt : std::optional(line);
    if (c == '\n') break;
    line.push_back(c);
  }
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

std::optional<std::string> TerminalLoginConsole::openBrowser(const std::string& address) {
  return kernel::runBrowserOpener(address, std::nullopt);
}

}  // namespace qvn::addons::auth
