#pragma once
// Typed environment lookups: a value that does not convert falls back to the caller's default.
// Every lookup sees the process environment first, then the "settings" file of the storage directory
// (SettingsFile.hpp), so a name may be set in either place. Only the settings code (Settings.cpp, and
// Secret.cpp for a secret named by its caller) reads variables with these; everything else calls the
// typed accessors of Settings.hpp.
#include <optional>
#include <string>

namespace qvn::kernel {

// The raw value of a variable (environment, else settings file), or nullopt when it is set in neither.
std::optional<std::string> getEnv(const std::string& name);

// The process environment alone: for what locates the settings file (HOME, QVN_STORAGE_LOCATION)
// and for the system's own variables (PATH, locale, display).
std::optional<std::string> getProcessEnv(const std::string& name);

// The variable read as a whole number; nullopt when unset or not a whole number.
std::optional<long long> getEnvInteger(const std::string& name);

// The variable as text, or the default when unset.
std::string getEnv(const std::string& name, const std::string& defaultValue);
std::string getEnv(const std::string& name, const char* defaultValue);

// The variable as a whole number, or the default when unset or not convertible.
long long getEnv(const std::string& name, long long defaultValue);
inline long long getEnv(const std::string& name, int defaultValue) {
  return getEnv(name, static_cast<long long>(defaultValue));
}

// The variable as a floating-point number, or the default when unset or not convertible.
double getEnv(const std::string& name, double defaultValue);

// The variable read as a whole number (non-zero is true), or the default when unset or not convertible.
bool getEnv(const std::string& name, bool defaultValue);

// True only when the variable is exactly "True" (how every boolean switch is read).
bool isEnvTrue(const std::string& name);

// Parses a whole number the way the program reads them everywhere: optional blanks and sign, digits only.
std::optional<long long> parseWholeNumber(const std::string& text);

}  // namespace qvn::kernel
