/*
 * Handles the login's console side with plain descriptors and a child process. Prompts go out
 * through stdio, while input is taken directly from the standard-input descriptor, watched
 * together with the kernel's interrupt descriptor. Opening a page starts the system's tool and
 * waits for its exit status, so a failure can be reported as text.
 */
#include "addons/auth/LoginConsole.hpp"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "bases/kernel/cli/Interrupt.hpp"

extern char** environ;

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
#if defined(__APPLE__)
  const char* tool = "open";
#else
  const char* tool = "xdg-open";
#endif
  // No shell is involved, so the address arrives as one argument and needs no quoting.
  std::vector<char*> argv = {const_cast<char*>(tool), const_cast<char*>(address.c_str()), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, tool, &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawnp returns its error number, so rc is used here instead of errno.
  if (rc != 0) return std::string(tool) + ": " + std::strerror(rc);
  int status = 0;
  if (::waitpid(pid, &status, 0) < 0) return std::string(tool) + ": " + std::strerror(errno);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::string(tool) + " could not open the address";
  return std::nullopt;
}

}  // namespace qvn::addons::auth
