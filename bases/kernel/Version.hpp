#pragma once
// Version comparison and the compatibility check against the service.
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace qvn::kernel {

// -1, 0 or 1 comparing dotted whole numbers, the shorter padded with zeros; a version that does not parse
// logs "Invalid version format: {version}" and counts as 0.
int compareVersions(const std::string& a, const std::string& b);

// The version check's outcome.
struct VersionCompatibility {
  bool serverIsNewer = false;  // the service's latest version is newer than this one
  bool compatible = true;      // this version may use the service
  std::string serverVersion;   // the service's latest version
  std::string minimumVersion;  // the oldest version the service accepts
};

// Asks the feature manager's checkCompatibility (the fallback always passes).
VersionCompatibility checkVersionCompatibility();

// False after reporting "⚠️ VERSION INCOMPATIBLE: Please update to continue using the service." and opening
// the download page when this version is not compatible; true otherwise.
bool validateCompatibleWithServer(const std::function<void(std::string_view)>& report = {});

// Starts the desktop's opener (xdg-open) for url and returns why it failed, or nothing. With a
// wait limit, an opener still running after it counts as started.
std::optional<std::string> runBrowserOpener(const std::string& url, std::optional<std::chrono::milliseconds> waitLimit);

// Opens an address in the desktop's web browser; failures are logged only.
void openInBrowser(const std::string& url);

}  // namespace qvn::kernel
