#pragma once
// Named loggers on spdlog; silent on the console until a level is configured.
#include <memory>
#include <string>

#include <spdlog/spdlog.h>

namespace qvn {

// The logger of one component, created on first use and shared afterwards.
std::shared_ptr<spdlog::logger> getLogger(const std::string& name);

}  // namespace qvn
