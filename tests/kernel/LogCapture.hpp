/*
 * Adds an in-memory sink to a logger shared by name and takes it out again on destruction, so a
 * test can search or dump what was logged in between.
 */
#pragma once
// Keeps the lines one named logger writes during a scope, at debug level and above.
#include <memory>
#include <string>

#include <spdlog/sinks/ringbuffer_sink.h>

#include "bases/kernel/Logging.hpp"

namespace qvn::test {

class LogCapture {
 public:
  explicit LogCapture(const std::string& name) : logger_(kernel::getLogger(name)) {
    // Holds the latest 4000 messages; beyond that the oldest drop out and can no longer be found.
    sink_ = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(4000);
    sink_->set_pattern("%S.%e %l %v");
    // spdlog does not lock this vector, so no other thread may log here while a capture starts or
    // ends.
    logger_->sinks().push_back(sink_);
    previous_ = logger_->level();
    logger_->set_level(spdlog::level::debug);
  }
  ~LogCapture() {
    auto& sinks = logger_->sinks();
    for (auto it = sinks.begin(); it != sinks.end(); ++it) {
      // Matching by pointer leaves other sinks, including another capture's, in place.
      if (*it == sink_) {
        sinks.erase(it);
        break;
      }
    }
    logger_->set_level(previous_);
  }
  bool contains(const std::string& text) const {
    // Each line carries time and level before the message, so a search for "warning disk" matches
    // both.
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

}  // namespace qvn::test
