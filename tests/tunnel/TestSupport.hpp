/*
 * Polls a libuv loop on the calling thread, records what a named logger writes, and overrides
 * environment variables for a scope. LogCapture and EnvGuard change state that outlives them and
 * put it back in their destructors, so two guards on one variable must end in reverse order of
 * creation. runUntil only drives the loop it is given; work on other threads needs a different
 * wait.
 */
#pragma once
// Helpers shared by the tunnel tests: driving a loop, capturing log lines, environment guards.
#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <spdlog/sinks/ringbuffer_sink.h>

#include "bases/kernel/Logging.hpp"
#include "bases/tunnel/EventLoop.hpp"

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

class LogCapture {
 public:
  explicit LogCapture(const std::string& name) : logger_(kernel::getLogger(name)) {
    // Only the newest 4000 messages are kept, so contains can miss an early line after very heavy
    // logging.
    sink_ = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(4000);
    sink_->set_pattern("%S.%e %l %v");
    logger_->sinks().push_back(sink_);
    previous_ = logger_->level();
    logger_->set_level(spdlog::level::debug);
  }
  ~LogCapture() {
    // The sink list has no lock of its own, so a capture must begin and end while no other thread
    // logs through this logger.
    auto& sinks = logger_->sinks();
    for (auto it = sinks.begin(); it != sinks.end(); ++it) {
      if (*it == sink_) {
        sinks.erase(it);
        break;
      }
    }
    logger_->set_level(previous_);
  }
  bool contains(const std::string& text) const {
    for (const auto& line : sink_->last_formatted()) {
      if (line.find(text) != std::string::npos) return true;
    }
    return false;
  }
  std::string all() const {
    std::string out;
    for (const auto& line : sink_->last_formatted()) out += line + "\n";
    return out;
  }

 private:
  std::shared_ptr<spdlog::logger> logger_;
  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_;
  spdlog::level::level_enum previous_;
};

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
