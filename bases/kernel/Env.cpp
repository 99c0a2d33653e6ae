/*
 * Looks a name up in the process environment, then in the settings file, and converts the text to
 * the type of the caller's default. The typed overloads all start from the one-argument getEnv(),
 * so the order of the two sources is decided there alone.
 */
#include "bases/kernel/Env.hpp"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>

#include "bases/kernel/SettingsFile.hpp"
#include "bases/util/AsciiText.hpp"

namespace qvn::kernel {

namespace {

std::optional<double> parseFloat(const std::string& text) {
  const std::string value(util::asciiTrim(text, util::ASCII_WHITESPACE));
  if (value.empty()) return std::nullopt;
  char* end = nullptr;
  // strtod leaves errno alone on success, so an ERANGE left by an earlier call would reject a good
  // number.
  errno = 0;
  const double parsed = std::strtod(value.c_str(), &end);
  if (end != value.c_str() + value.size() || errno == ERANGE) return std::nullopt;
  return parsed;
}

}  // namespace

std::optional<long long> parseWholeNumber(const std::string& text) {
  std::string value(util::asciiTrim(text, util::ASCII_WHITESPACE));
  // std::from_chars accepts a minus but no plus sign, so "+5" must lose its plus first.
  if (!value.empty() && value.front() == '+') value.erase(0, 1);
  if (value.empty()) return std::nullopt;
  long long parsed = 0;
  const char* begin = value.data();
  const char* end = value.data() + value.size();
  const auto [ptr, ec] = std::from_chars(begin, end, parsed);
  // Rejects both overflow, reported in ec, and trailing text: "12x" stops with ptr at the "x".
  if (ec != std::errc() || ptr != end) return std::nullopt;
  return parsed;
}

std::optional<std::string> getProcessEnv(const std::string& name) {
  const char* raw = std::getenv(name.c_str());
  if (!raw) return std::nullopt;
  return std::string(raw);
}

std::optional<std::string> getEnv(const std::string& name) {
  // A variable set to the empty string still counts as set and hides the settings file's value.
  if (auto value = getProcessEnv(name)) return value;
  return settingsFileValue(name);
}

std::optional<long long> getEnvInteger(const std::string& name) {
  const auto raw = getEnv(name);
  if (!raw) return std::nullopt;
  return parseWholeNumber(*raw);
}

std::string getEnv(const std::string& name, const std::string& defaultValue) {
  return getEnv(name).value_or(defaultValue);
}

// Without this overload a string literal would pick the bool one, since pointer to bool is a
// built-in conversion and beats the one to std::string.
std::string getEnv(const std::string& name, const char* defaultValue) {
  return getEnv(name, std::string(defaultValue ? defaultValue : ""));
}

long long getEnv(const std::string& name, long long defaultValue) { return getEnvInteger(name).value_or(defaultValue); }

double getEnv(const std::string& name, double defaultValue) {
  const auto raw = getEnv(name);
  if (!raw) return defaultValue;
  return parseFloat(*raw).value_or(defaultValue);
}

bool getEnv(const std::string& name, bool defaultValue) {
  const auto parsed = getEnvInteger(name);
  // Words do not convert: "true" gives the default, while "0" gives false and "-1" gives true.
  if (!parsed) return defaultValue;
  return *parsed != 0;
}

bool isEnvTrue(const std::string& name) {
  const auto raw = getEnv(name);
  return raw && *raw == "True";
}

}  // namespace qvn::kernel
