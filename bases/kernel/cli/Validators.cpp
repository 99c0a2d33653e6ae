/*
 * Checks the text of command-line options and converts it to the value the program keeps, throwing
 * ArgumentTypeError with a message for the user otherwise. The numeric validators parse to long
 * long first, test the range there and narrow to int last, so a huge number cannot wrap into an
 * accepted one.
 */
#include "bases/kernel/cli/Validators.hpp"

#include <algorithm>
#include <cctype>
#include <climits>
#include <filesystem>
#include <optional>

#include "bases/kernel/Constants.hpp"
#include "bases/kernel/Env.hpp"
#include "bases/util/AsciiText.hpp"

namespace qvn::kernel {

namespace {

// Values beyond int are far past any useful limit; they are held at the largest int.
int clampToInt(long long value) { return static_cast<int>(std::clamp<long long>(value, INT_MIN, INT_MAX)); }

// The rejected text is appended to message, so message must end with its own separator.
long long wholeNumberOr(const std::string& text, const std::string& message) {
  const std::optional<long long> value = parseWholeNumber(text);
  if (!value) throw ArgumentTypeError(message + text);
  return *value;
}

}  // namespace

int validatePort(const std::string& text) {
  const long long port = wholeNumberOr(text, "Invalid port number: ");
  // Tested before narrowing: 1023 and 65536 are refused, 1024 and 65535 pass.
  if (port < 1024 || port > 65535) {
    throw ArgumentTypeError("Port " + std::to_string(port) + " is out of valid range (1024-65535)");
  }
  return static_cast<int>(port);
}

int validateTimeout(const std::string& text) {
  const long long timeout = wholeNumberOr(text, "Invalid timeout value: ");
  if (timeout < 0) throw ArgumentTypeError("Timeout " + std::to_string(timeout) + " cannot be negative");
  // Negatives are gone by now, so only the upper limit can apply: 3000000000 becomes 2147483647.
  return clampToInt(timeout);
}

int validateMaxDownloads(const std::string& text) {
  const long long count = wholeNumberOr(text, "Invalid max downloads value: ");
  if (count < 0) throw ArgumentTypeError("Max downloads " + std::to_string(count) + " cannot be negative");
  return clampToInt(count);
}

int validateInteger(const std::string& text) {
  const std::optional<long long> value = parseWholeNumber(text);
  if (!value) throw ArgumentTypeError("invalid int value: '" + text + "'");
  return clampToInt(*value);
}

std::string validateLogLevel(const std::string& text) {
  std::error_code error;
  // An existing path wins over a level name, so a file called "debug" in the working directory is
  // returned as it stands; without one, "debug" becomes "DEBUG".
  if (!text.empty() && std::filesystem::exists(text, error)) return text;
  const std::string upper = util::asciiUpper(text);
  for (const char* level : {"DEBUG", "INFO", "WARNING", "ERROR", "CRITICAL"}) {
    if (upper == level) return upper;
  }
  throw ArgumentTypeError("Invalid log level '" + text + "'. Valid levels are: DEBUG, INFO, WARNING, ERROR, CRITICAL");
}

std::string validateRetention(const std::string& text) {
  std::string choices;
  // The list for the error message grows while searching: labels a and b give 'a', 'b'. The match
  // is exact, including case.
  for (const auto& [label, duration] : retentionTimes()) {
    if (label == text) return text;
    choices += (choices.empty() ? "'" : ", '") + label + "'";
  }
  throw ArgumentTypeError("invalid choice: '" + text + "' (choose from " + choices + ")");
}

}  // namespace qvn::kernel
