/*
 * Picks the password source and, for "-", reads one line from the terminal with echo off. Terminal
 * holds the changed terminal mode for as long as it lives, while readLine polls the input together
 * with the interrupt pipe so that Ctrl+C can end the wait.
 */
#include "bases/kernel/cli/PasswordInput.hpp"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

#include "bases/kernel/Settings.hpp"
#include "bases/kernel/cli/Interrupt.hpp"

namespace qvn::kernel {

namespace {

// Closes the terminal and puts its echo back on every way out.
class Terminal {
 public:
  // Opens the controlling terminal itself, so the prompt works even when standard input is
  // redirected.
  Terminal() : fd_(::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC)) {
    if (fd_ >= 0 && ::tcgetattr(fd_, &saved_) == 0) {
      termios quiet = saved_;
      quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
      quiet.c_lflag |= ICANON;
      // The old mode is put back only if this change succeeded. TCSAFLUSH also discards anything
      // typed before the prompt.
      restore_ = ::tcsetattr(fd_, TCSAFLUSH, &quiet) == 0;
    }
  }
  ~Terminal() {
    if (restore_) ::tcsetattr(fd_, TCSAFLUSH, &saved_);
    if (fd_ >= 0) ::close(fd_);
  }
  Terminal(const Terminal&) = delete;
  Terminal& operator=(const Terminal&) = delete;

  int fd() const { return fd_; }
  void write(std::string_view text) const {
    if (fd_ >= 0) [[maybe_unused]]
      const ssize_t n = ::write(fd_, text.data(), text.size());
  }

 private:
  int fd_;
  termios saved_{};
  bool restore_ = false;
};

// One line from fd without its line break; Ctrl+C ends the wait.
std::string readLine(int fd) {
  std::string line;
  for (;;) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {interruptFd(), POLLIN, 0}};
    const int ready = ::poll(fds, 2, 200);
    throwIfInterrupted();
    // Hang-up and error count as ready, so that read() can report the end instead of the loop
    // waiting forever.
    if (ready <= 0 || !(fds[0].revents & (POLLIN | POLLHUP | POLLERR))) continue;
    char c;
    // One byte at a time, so input after the line break stays unread for others.
    const ssize_t got = ::read(fd, &c, 1);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0 || c == '\n') break;
    line.push_back(c);
  }
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

}  // namespace

std::optional<std::string> resolveAuthPassword(const std::optional<std::string>& given) {
  if (!given) return authPasswordSetting();
  if (*given != "-") return given;
  Terminal terminal;
  if (terminal.fd() < 0) return readLine(STDIN_FILENO);
  terminal.write("Password: ");
  std::string password;
  try {
    password = readLine(terminal.fd());
  } catch (...) {
    // With echo off the user's Enter is not shown, so the line break is written here, also when an
    // interrupt unwinds.
    terminal.write("\n");
    throw;
  }
  terminal.write("\n");
  return password;
}

}  // namespace qvn::kernel
