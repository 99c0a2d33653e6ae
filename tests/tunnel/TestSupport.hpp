#pragma once
// Helpers shared by the tunnel tests: driving a loop, capturing log lines, environment guards.
#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "bases/kernel/Logging.hpp"
#include "bases/tunnel/EventLoop.hpp"
#include "tests/kernel/LogCapture.hpp"

namespace qvn::test {

using namespace std::chrono_literals;

// Runs the loop on the calling thread until the condition holds or the time runs out.
inline bool runUntil(tunnel::EventLoop& loop, const std::function<bool()>& done,
                     std::chrono::milliseconds timeout = 10000ms) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  // The condition is tested before the deadline, so one that already holds gives true even with a
  // zero timeout. A callback that blocks inside uv_run delays both checks.
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    uv_run(loop.raw(), UV_RUN_NOWAIT);
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// Sets (or with nullopt unsets) an environment variable for one scope.
class EnvGuard {
 public:
  EnvGuard(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
    // The old value is copied before setenv, which may invalidate the pointer getenv returned. An
    // unset variable leaves old_ empty, which the destructor tells apart from one set to an empty
    // string.
    if (const char* old = std::getenv(name_.c_str())) old_ = old;
    if (value) {
      setenv(name_.c_str(), value->c_str(), 1);
    } else {
      unsetenv(name_.c_str());
    }
  }
  ~EnvGuard() {
    if (old_) {
      setenv(name_.c_str(), old_->c_str(), 1);
    } else {
      unsetenv(name_.c_str());
    }
  }

 private:
  std::string name_;
  std::optional<std::string> old_;
};

}  // namespace qvn::test
