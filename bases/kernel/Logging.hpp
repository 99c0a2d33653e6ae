#pragma once
// Named loggers on spdlog; silent on the console until a level is configured; every logger also feeds the
// error-reporting client when SENTRY_DSN is known.
#include <memory>
#include <optional>
#include <string>

#include <spdlog/spdlog.h>
#include <nlohmann/json.hpp>

#include "bases/kernel/Constants.hpp"

namespace qvn::kernel {

// The logger of one component, created on first use and shared afterwards; the first call while the
// error-reporting key is known starts error reporting.
std::shared_ptr<spdlog::logger> getLogger(const std::string& name, const std::string& version = PUBLIC_VERSION);

// Sets the process-wide level; the first call adds the console handler on standard error, whose lines read
// "{time} [{LEVEL}] {logger}: {message}".
void configureGlobalLogLevel(spdlog::level::level_enum level);

// The current process-wide level (WARNING until configured).
spdlog::level::level_enum globalLogLevel();

// DEBUG, INFO, WARNING, ERROR (any case) to their levels; nullopt for anything else.
std::optional<spdlog::level::level_enum> parseLogLevel(const std::string& name);

// The name written in console lines: "DEBUG", "INFO", "WARNING", "ERROR", "CRITICAL".
std::string levelName(spdlog::level::level_enum level);

// Whether a console handler exists (a level or configuration has been applied).
bool hasConsoleHandler();

// The error a logging configuration is rejected with.
class LoggingConfigError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Applies a logging configuration in the dictionary schema (version 1; formatters, handlers, loggers, root).
// Handler classes: logging.StreamHandler (stream ext://sys.stdout or ext://sys.stderr), logging.FileHandler
// (filename, mode), logging.NullHandler. Throws LoggingConfigError when the configuration is rejected.
void applyLoggingConfig(const nlohmann::json& config);

// Back to the start-up state: no console handler, WARNING, no configuration, the error-reporting key
// read again on the next getLogger (tests only).
void resetLoggingForTests();

// Lowers the level of chatty third-party loggers after a configuration file is applied.
void quietenNoisyLoggers();

}  // namespace qvn::kernel
