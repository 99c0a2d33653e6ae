#include "bases/kernel/Clipboard.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include "bases/kernel/Env.hpp"
#include "bases/kernel/Logging.hpp"
#include "bases/kernel/Print.hpp"

extern char** environ;

namespace qvn {

namespace {

struct FdGuard {
  int fd = -1;
  ~FdGuard() { reset(); }
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

// Processes whose command name is `name`.
std::set<pid_t> processesNamed(const std::string& name) {
  std::set<pid_t> pids;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string pidText = entry.path().filename().string();
    if (pidText.empty() || pidText.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream comm(entry.path() / "comm");
    std::string command;
    if (std::getline(comm, command) && command == name) pids.insert(static_cast<pid_t>(std::stol(pidText)));
  }
  return pids;
}

// Runs the tool with the text on its standard input; false when the tool does not exist.
bool runTool(const std::vector<std::string>& command, const std::string& text) {
  int pipeFds[2];
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
  FdGuard readEnd{pipeFds[0]};
  FdGuard writeEnd{pipeFds[1]};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, readEnd.fd, STDIN_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  std::vector<char*> argv;
  for (const auto& part : command) argv.push_back(const_cast<char*>(part.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc == ENOENT) return false;
  if (rc != 0) throw std::runtime_error(command[0] + ": " + std::strerror(rc));
  readEnd.reset();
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
  int status = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  while (true) {
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) break;
    if (done < 0) throw std::runtime_error(command[0] + ": lost track of the process");
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGTERM);
      ::waitpid(pid, &status, 0);
      throw std::runtime_error(command[0] + " did not finish in time");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    throw std::runtime_error(command[0] + " failed with status " + std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -1));
  return true;
}

std::vector<std::vector<std::string>> clipboardTools() {
#if defined(__APPLE__)
  return {{"pbcopy"}};
#else
  std::vector<std::vector<std::string>> tools;
  if (getEnv("WAYLAND_DISPLAY")) tools.push_back({"wl-copy"});
  tools.push_back({"xclip", "-selection", "clipboard"});
  tools.push_back({"xsel", "--clipboard", "--input"});
  return tools;
#endif
}

}  // namespace

void copy2Clipboard(const std::string& text) {
  if (text.empty()) return;
  try {
#if defined(__APPLE__)
    ::setenv("PATH", ("/usr/bin:" + getEnv("PATH", std::string())).c_str(), 1);
#endif
    const std::set<pid_t> before = processesNamed("xclip");
    bool copied = false;
    std::string lastError = "no clipboard tool found (wl-copy, xclip or xsel)";
    for (const auto& tool : clipboardTools()) {
      try {
        if (runTool(tool, text)) {
          copied = true;
          break;
        }
      } catch (const std::exception& e) {
        lastError = e.what();
      }
    }
    // xclip stays behind to serve the selection; the ones this copy started are ended.
    for (pid_t pid : processesNamed("xclip"))
      if (!before.count(pid)) ::kill(pid, SIGTERM);
    if (!copied) throw std::runtime_error(lastError);
    flushPrint("The link has been copied to the clipboard.");
  } catch (const std::exception& e) {
    getLogger("Clipboard")->error("Clipboard error: {}", e.what());
  }
}

}  // namespace qvn
