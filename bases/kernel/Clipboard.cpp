#include "bases/kernel/Clipboard.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#include "bases/kernel/Logging.hpp"
#include "bases/kernel/Print.hpp"
#include "bases/kernel/Settings.hpp"

extern char** environ;

namespace qvn::kernel {

namespace {

struct FdGuard {
  int fd = -1;
  ~FdGuard() { reset(); }
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

// A clipboard tool: the command that takes the text on its standard input, the one that prints
// the clipboard back, and whether the first must keep running to serve the text.
struct ClipboardTool {
  std::vector<std::string> copy;
  std::vector<std::string> paste;
  bool servesSelection;
};

std::vector<ClipboardTool> clipboardTools() {
#if defined(__APPLE__)
  return {{{"pbcopy"}, {"pbpaste"}, false}};
#else
  // On X and Wayland the clipboard is served by its owner for as long as it runs: each tool is
  // kept in the foreground, so that this program owns it and can end it.
  std::vector<ClipboardTool> tools;
  if (!waylandDisplaySetting().empty())
    tools.push_back({{"wl-copy", "--foreground"}, {"wl-paste", "--no-newline"}, true});
  if (!displaySetting().empty()) {
    tools.push_back({{"xclip", "-quiet", "-selection", "clipboard"}, {"xclip", "-selection", "clipboard", "-o"}, true});
    tools.push_back({{"xsel", "--nodetach", "--clipboard", "--input"}, {"xsel", "--clipboard", "--output"}, true});
  }
  return tools;
#endif
}

// A child process; ended (TERM, then reaped) when the object goes, unless released.
class Child {
 public:
  Child() = default;
  explicit Child(pid_t pid) : pid_(pid) {}
  Child(Child&& other) noexcept : pid_(std::exchange(other.pid_, -1)) {}
  Child& operator=(Child&& other) noexcept {
    if (this != &other) {
      end();
      pid_ = std::exchange(other.pid_, -1);
    }
    return *this;
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() { end(); }

  explicit operator bool() const { return pid_ > 0; }
  // The exit status once the child has ended; nothing while it runs.
  std::optional<int> poll() {
    if (pid_ <= 0) return exitStatus_;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) != pid_) return std::nullopt;
    pid_ = -1;
    exitStatus_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return exitStatus_;
  }
  void end() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  std::optional<int> exitStatus_;
};

// The tools that serve the copied link: they stay until the program ends (endClipboardCopies), so
// that the link can be pasted while the share runs and no clipboard process of ours outlives it.
std::vector<Child>& selectionOwners() {
  static std::vector<Child> owners;
  return owners;
}

// Starts the command with stdin and stdout as given (-1: /dev/null); nothing when it does not exist.
Child spawn(const std::vector<std::string>& command, int stdinFd, int stdoutFd) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (stdinFd >= 0)
    posix_spawn_file_actions_adddup2(&actions, stdinFd, STDIN_FILENO);
  else
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  if (stdoutFd >= 0)
    posix_spawn_file_actions_adddup2(&actions, stdoutFd, STDOUT_FILENO);
  else
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  std::vector<char*> argv;
  for (const auto& part : command) argv.push_back(const_cast<char*>(part.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc == ENOENT) return Child();
  if (rc != 0) throw std::runtime_error(command[0] + ": " + std::strerror(rc));
  return Child(pid);
}

void makePipe(FdGuard& readEnd, FdGuard& writeEnd) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
  readEnd.fd = fds[0];
  writeEnd.fd = fds[1];
}

// What the paste command prints, or nothing when it fails or takes too long.
std::optional<std::string> readBack(const std::vector<std::string>& paste) {
  FdGuard readEnd, writeEnd;
  makePipe(readEnd, writeEnd);
  Child child = spawn(paste, -1, writeEnd.fd);
  writeEnd.reset();
  if (!child) return std::nullopt;
  std::string out;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  char buffer[4096];
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd pfd{readEnd.fd, POLLIN, 0};
    if (::poll(&pfd, 1, static_cast<int>(left.count())) <= 0) continue;
    const ssize_t n = ::read(readEnd.fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  while (!child.poll()) {
    if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (*child.poll() != 0) return std::nullopt;
  return out;
}

// Copies with one tool; true once the clipboard reads back the text. A tool that is missing, fails
// or cannot be read back counts as not copied.
bool copyWith(const ClipboardTool& tool, const std::string& text, std::string& error) {
  FdGuard readEnd, writeEnd;
  makePipe(readEnd, writeEnd);
  Child child = spawn(tool.copy, readEnd.fd, -1);
  readEnd.reset();
  if (!child) {
    error = tool.copy[0] + " not found";
    return false;
  }
  // A tool that stops reading early must not end the program with SIGPIPE.
  const sighandler_t previous = ::signal(SIGPIPE, SIG_IGN);
  std::size_t written = 0;
  while (written < text.size()) {
    const ssize_t n = ::write(writeEnd.fd, text.data() + written, text.size() - written);
    if (n <= 0) break;
    written += static_cast<std::size_t>(n);
  }
  ::signal(SIGPIPE, previous);
  writeEnd.reset();
  // The owner takes the selection once it has read everything; until then the old content shows.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  while (std::chrono::steady_clock::now() < deadline) {
    const std::optional<int> status = child.poll();
    if (status && *status != 0) {
      error = tool.copy[0] + " failed with status " + std::to_string(*status);
      return false;
    }
    // A tool that has ended may have handed the text to a clipboard manager: it is read back once.
    if ((status || tool.servesSelection) && readBack(tool.paste) == text) {
      if (child) selectionOwners().push_back(std::move(child));
      return true;
    }
    if (status) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  error = tool.copy[0] + ": the clipboard does not hold the text";
  return false;
}

}  // namespace

void endClipboardCopies() { selectionOwners().clear(); }

void copy2Clipboard(const std::string& text) {
  if (text.empty()) return;
  try {
#if defined(__APPLE__)
    ::setenv("PATH", ("/usr/bin:" + pathSetting()).c_str(), 1);
#endif
    bool copied = false;
    std::string lastError = "no clipboard to copy to (no display, or none of wl-copy, xclip, xsel)";
    for (const auto& tool : clipboardTools()) {
      if (copyWith(tool, text, lastError)) {
        copied = true;
        break;
      }
    }
    if (!copied) throw std::runtime_error(lastError);
    flushPrint("The link has been copied to the clipboard.");
  } catch (const std::exception& e) {
    getLogger("Clipboard")->error("Clipboard error: {}", e.what());
  }
}

}  // namespace qvn::kernel
