#pragma once
// A program started directly (fork and exec, no shell) in a process group of its own, its standard
// output and standard error merged into one pipe we read. Destroying it stops the group and reaps the
// child; it also gets SIGTERM when the thread that started it ends.
#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "bases/util/UniqueFd.hpp"

namespace qvn::addons::tunnels {

class ChildProcess {
 public:
  // program is a path; arguments exclude it. Throws std::runtime_error when it cannot be started.
  ChildProcess(const std::string& program, const std::vector<std::string>& arguments);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  // The exit code once the child ended (minus the signal number when a signal ended it).
  std::optional<int> exitCode();
  // Waits up to wait for the child to end; its exit code, or absent while it still runs.
  std::optional<int> waitFor(std::chrono::milliseconds wait);
  // One line of output without its line end, waiting at most wait for it; absent when none is
  // complete in time. At the end of the output the unfinished rest comes as a last line.
  std::optional<std::string> readLine(std::chrono::milliseconds wait);
  // True once the pipe reached its end and every line was returned.
  bool outputEnded() const { return ended_ && buffer_.empty(); }
  // SIGTERM to the group, then SIGKILL after grace; returns once the child is reaped.
  void stop(std::chrono::milliseconds grace);

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
  util::UniqueFd output_;
  std::string buffer_;
  bool ended_ = false;
};

}  // namespace qvn::addons::tunnels
