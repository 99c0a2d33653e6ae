/*
 * Starts a program, then lets its owner read the output by lines, ask for the exit code and stop
 * it. The constructor returns only once exec has succeeded; a second pipe, closed by that exec,
 * tells it so. readLine fills buffer_ from the output pipe and hands out one line at a time.
 * exitCode, waitFor and stop share status_, so a child already reaped is not waited for again.
 * Nothing here locks, so threads that share an object must take turns.
 */
#include "addons/Tunnels/ChildProcess.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <thread>

namespace qvn::addons::tunnels {

namespace {

// An exit with 3 gives 3, while an end by SIGKILL, signal 9, gives -9.
int decodeStatus(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return -WTERMSIG(status);
  return status;
}

// In the child between fork and exec: only calls that are safe there. Writes errno to report and
// ends when the program cannot be run.
[[noreturn]] void execChild(const char* program, char* const* argv, int output, int report, pid_t parent) {
  // Ended with us even when we are killed and cannot stop it ourselves.
  prctl(PR_SET_PDEATHSIG, SIGTERM);
  // The parent may have ended before prctl took effect, and then no signal would come; a changed
  // parent id reveals that.
  if (getppid() != parent) _exit(127);
  // A group of its own: stopping it reaches the helpers it starts; the terminal's Ctrl+C is ours.
  setpgid(0, 0);
  // Blocked and ignored signals survive exec, so both are reset; otherwise the program might never
  // notice the SIGTERM that stop sends.
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  for (int sig : {SIGPIPE, SIGINT, SIGTERM}) signal(sig, SIG_DFL);
  const int devNull = open("/dev/null", O_RDONLY);
  if (devNull >= 0) dup2(devNull, STDIN_FILENO);
  // Copies made by dup2 do not close on exec, so these two stay open in the program while the
  // original pipe ends close.
  dup2(output, STDOUT_FILENO);
  dup2(output, STDERR_FILENO);
  execv(program, argv);
  const int error = errno;
  [[maybe_unused]] const ssize_t written = write(report, &error, sizeof(error));
  _exit(127);
}

}  // namespace

ChildProcess::ChildProcess(const std::string& program, const std::vector<std::string>& arguments) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
  util::UniqueFd readEnd(fds[0]);
  util::UniqueFd writeEnd(fds[1]);
  // Closed by a successful exec; carries errno when exec fails.
  if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
  util::UniqueFd reportRead(fds[0]);
  util::UniqueFd reportWrite(fds[1]);

  // Built before the fork, because allocating memory in the child can deadlock when another thread
  // held the allocator's lock.
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  const pid_t parent = getpid();
  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error(std::string("fork: ") + std::strerror(errno));
  if (pid_ == 0) execChild(program.c_str(), argv.data(), writeEnd.get(), reportWrite.get(), parent);
  // Both sides set the group, so that a stop right after the fork reaches it.
  setpgid(pid_, pid_);
  // Our copies of the write ends must go first: with reportWrite still open, the read below would
  // block forever after a successful exec.
  writeEnd.reset();
  reportWrite.reset();
  int error = 0;
  ssize_t got;
  while ((got = ::read(reportRead.get(), &error, sizeof(error))) < 0 && errno == EINTR) {
  }
  if (got == static_cast<ssize_t>(sizeof(error))) {
    // Reaped here because the destructor does not run for an object whose constructor throws.
    int status = 0;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    throw std::runtime_error("cannot run " + program + ": " + std::strerror(error));
  }
  output_ = std::move(readEnd);
}

ChildProcess::~ChildProcess() {
  try {
    stop(std::chrono::seconds(5));
  } catch (...) {
    // A destructor reports nothing; stop already reaped what it could.
  }
}

std::optional<int> ChildProcess::exitCode() {
  // Once reaped, the pid may be given to another process, so the kept status answers from then on.
  if (status_ || pid_ < 0) return status_;
  int status = 0;
  const pid_t done = waitpid(pid_, &status, WNOHANG);
  if (done == pid_) status_ = decodeStatus(status);
  return status_;
}

std::optional<int> ChildProcess::waitFor(std::chrono::milliseconds wait) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  while (!exitCode()) {
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return status_;
}

std::optional<std::string> ChildProcess::readLine(std::chrono::milliseconds wait) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    // One read can bring several lines: from "a\nb\nc" this returns a, then b, and keeps c until
    // its newline or the end of the output arrives.
    if (const auto end = buffer_.find('\n'); end != std::string::npos) {
      std::string line = buffer_.substr(0, end);
      buffer_.erase(0, end + 1);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return line;
    }
    if (ended_) {
      if (buffer_.empty()) return std::nullopt;
      return std::exchange(buffer_, std::string());
    }
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // The cast rounds toward zero, so a deadline missed by less than 1 ms counts as 0 and still
    // allows one poll that does not block.
    if (left.count() < 0) return std::nullopt;
    pollfd ready{output_.get(), POLLIN, 0};
    const int polled = poll(&ready, 1, static_cast<int>(left.count()));
    if (polled < 0 && errno == EINTR) continue;
    if (polled < 0) throw std::runtime_error(std::string("poll: ") + std::strerror(errno));
    if (polled == 0) return std::nullopt;
    char chunk[4096];
    const ssize_t got = ::read(output_.get(), chunk, sizeof(chunk));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) throw std::runtime_error(std::string("read: ") + std::strerror(errno));
    if (got == 0) {
      ended_ = true;
      output_.reset();
    } else {
      buffer_.append(chunk, static_cast<std::size_t>(got));
    }
  }
}

void ChildProcess::stop(std::chrono::milliseconds grace) {
  if (pid_ < 0) return;
  if (!exitCode()) {
    ::kill(-pid_, SIGTERM);
    if (!waitFor(grace)) {
      ::kill(-pid_, SIGKILL);
      int status = 0;
      while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
      }
      status_ = decodeStatus(status);
    }
  }
  // Makes a later stop, the destructor's included, return at once, while status_ still answers
  // exitCode.
  pid_ = -1;
  output_.reset();
}

}  // namespace qvn::addons::tunnels
