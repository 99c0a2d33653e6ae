#pragma once
// Constants shared by every subsystem; the settings that override some of them are in Settings.hpp.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "bases/kernel/Settings.hpp"
#include "bases/util/Units.hpp"

namespace qvn::kernel {

inline constexpr const char* PUBLIC_VERSION = "3.7.0";
inline constexpr const char* DEFAULT_AUTH_USER_NAME = "qvn";
inline constexpr const char* DEFAULT_STATIC_ROOT = "static";
// The application name used for storage directories.
inline constexpr const char* APP_NAME = "quorvane";

// Size units in bytes.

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

}  // namespace qvn::kernel
