#pragma once
// Constants shared by every subsystem, with their environment overrides.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "bases/util/Units.hpp"

namespace qvn {

inline constexpr const char* PUBLIC_VERSION = "3.7.0";
inline constexpr const char* DEFAULT_AUTH_USER_NAME = "qvn";
inline constexpr const char* DEFAULT_STATIC_ROOT = "static";
inline constexpr std::size_t DEFAULT_TRANSFER_CHUNK_SIZE = 262144;
// The service's base address unless STATIC_SERVER says otherwise.
inline constexpr const char* DEFAULT_STATIC_SERVER = "https://quorvane.app";
// The application name used for storage directories.
inline constexpr const char* APP_NAME = "quorvane";

// Size units in bytes.

// A setting from the environment that cannot be used; start-up refuses to go on.
class InvalidSettingError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Block size of every transfer; TRANSFER_CHUNK_SIZE overrides it. Throws InvalidSettingError when it is not
// a positive whole number.
std::size_t transferChunkSize();

// Base address of the service that also hosts the page scripts; STATIC_SERVER overrides it.
const std::string& staticServer();

// The fallback account record's server: equal to staticServer().
const std::string& defaultServer();

// The service's support page: the base address with the path "/support/".
const std::string& supportUrl();

// The service's page offering the latest version for download.
const std::string& downloadPageUrl();

// Interface languages besides English (none).
const std::vector<std::string>& languages();

// The interface language: the system locale when it is one of languages(), otherwise "english".
std::string detectOSLanguage();

// Upload retention choices in their fixed order: label → duration.
const std::vector<std::pair<std::string, std::chrono::hours>>& retentionTimes();

// Reads every override once and throws InvalidSettingError with a clear message for an unusable one;
// start-up calls it before anything else so a bad value stops the program at once.
void validateSettingsEnvironment();

}  // namespace qvn
