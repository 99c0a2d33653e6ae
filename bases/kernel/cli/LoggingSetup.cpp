/*
 * Decides whether the text names a configuration file or a level, and applies it. A regular file
 * is tried first; if it cannot be read or parsed, the same text is then tried as a level name,
 * with WARNING as the last resort.
 */
#include "bases/kernel/cli/LoggingSetup.hpp"

#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "bases/kernel/Logging.hpp"
#include "bases/kernel/Print.hpp"

namespace qvn::kernel {

namespace {

// Reads and applies a configuration file; false (after the two fallback lines) when it cannot be read.
bool configureFromFile(const std::string& path) {
  nlohmann::json config;
  try {
    std::ifstream in(path);
    // Thrown inside the try so that a file that cannot be opened takes the same fallback as
    // malformed JSON.
    if (!in) throw std::runtime_error("cannot open file");
    config = nlohmann::json::parse(in);
  } catch (const std::exception& error) {
    flushPrintError("Failed to load logging config from " + path + ": " + error.what());
    flushPrintError("Falling back to default logging level configuration");
    return false;
  }
  applyLoggingConfig(config);  // a rejected configuration reaches the top level
  getLogger("cli")->info("Logging configured from file: {}", path);
  return true;
}

}  // namespace

void configureLogging(const std::string& levelOrFile) {
  std::error_code error;
  // The error_code overload makes a path that cannot be examined count as no file instead of
  // throwing.
  const bool isFile = std::filesystem::is_regular_file(levelOrFile, error);
  if (!isFile || !configureFromFile(levelOrFile)) {
    if (const auto level = parseLogLevel(levelOrFile)) {
      configureGlobalLogLevel(*level);
      getLogger("cli")->info("Logging level set to {}", levelOrFile);
    } else {
      configureGlobalLogLevel(spdlog::level::warn);
      getLogger("cli")->warn("Invalid logging level '{}', using WARNING as default", levelOrFile);
    }
  }
  quietenNoisyLoggers();
}

}  // namespace qvn::kernel
