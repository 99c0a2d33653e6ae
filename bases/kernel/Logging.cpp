#include "bases/kernel/Logging.hpp"

#include <mutex>

#include <spdlog/sinks/null_sink.h>

namespace qvn {

std::shared_ptr<spdlog::logger> getLogger(const std::string& name) {
  static std::mutex mutex;
  std::lock_guard lock(mutex);
  if (auto existing = spdlog::get(name)) return existing;
  auto logger = std::make_shared<spdlog::logger>(name, std::make_shared<spdlog::sinks::null_sink_mt>());
  spdlog::register_logger(logger);
  return logger;
}

}  // namespace qvn
