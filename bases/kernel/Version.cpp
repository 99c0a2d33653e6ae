#include "bases/kernel/Version.hpp"

#include <spawn.h>
#include <sys/wait.h>

#include <fcntl.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <cstring>
#include <optional>
#include <vector>

#include "bases/kernel/Constants.hpp"
#include "bases/kernel/Logging.hpp"
#include "bases/kernel/Print.hpp"
#include "bases/kernel/SettingsGetter.hpp"

extern char** environ;

namespace qvn::kernel {

namespace {

// Splits at dots and trims spaces and tabs: " 1. 2" gives {1, 2}. An empty part, trailing text or
// a number too large for long long rejects the whole version, as in "", "1..2" or "1.2b".
std::optional<std::vector<long long>> parseVersion(const std::string& version) {
  std::vector<long long> parts;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = version.find('.', start);
    std::string part = version.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
    const auto first = part.find_first_not_of(" \t");
    const auto last = part.find_last_not_of(" \t");
    part = first == std::string::npos ? "" : part.substr(first, last - first + 1);
    // from_chars accepts no leading plus, so one is removed first.
    if (!part.empty() && part.front() == '+') part.erase(0, 1);
    long long value = 0;
    const auto [ptr, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
    if (part.empty() || ec != std::errc() || ptr != part.data() + part.size()) return std::nullopt;
    parts.push_back(value);
    if (dot == std::string::npos) return parts;
    start = dot + 1;
  }
}

std::vector<long long> versionParts(const std::string& version) {
  if (auto parts = parseVersion(version)) return *parts;
  getLogger("Version")->warn("Invalid version format: {}", version);
  return {0};
}

}  // namespace

// Compares numbers, not text: "1.10" is above "1.9", and "1.2" equals "1.2.0".
int compareVersions(const std::string& a, const std::string& b) {
  auto left = versionParts(a);
  auto right = versionParts(b);
  const std::size_t length = std::max(left.size(), right.size());
  left.resize(length, 0);
  right.resize(length, 0);
  for (std::size_t i = 0; i < length; ++i)
    if (left[i] != right[i]) return left[i] < right[i] ? -1 : 1;
  return 0;
}

VersionCompatibility checkVersionCompatibility() {
  const CompatibilityInfo info = SettingsGetter::getInstance().getFeatureManager().checkCompatibility();
  return {compareVersions(info.serverVersion, PUBLIC_VERSION) == 1, info.compatible, info.serverVersion,
          info.minimumVersion};
}

std::optional<std::string> runBrowserOpener(const std::string& url,
                                            std::optional<std::chrono::milliseconds> waitLimit) {
#if defined(__APPLE__)
  const char* tool = "open";
#else
  const char* tool = "xdg-open";
#endif
  std::vector<char*> argv = {const_cast<char*>(tool), const_cast<char*>(url.c_str()), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, tool, &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return std::string(tool) + ": " + std::strerror(rc);
  int status = 0;
  if (waitLimit) {
    // The opener hands the address to the browser and exits; a stuck one is not waited for.
    const auto deadline = std::chrono::steady_clock::now() + *waitLimit;
    for (;;) {
      const pid_t done = ::waitpid(pid, &status, WNOHANG);
      if (done < 0) return std::string(tool) + ": " + std::strerror(errno);
      if (done != 0) break;
      if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
      usleep(50000);
    }
  } else if (::waitpid(pid, &status, 0) < 0) {
    return std::string(tool) + ": " + std::strerror(errno);
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::string(tool) + " could not open the address";
  return std::nullopt;
}

void openInBrowser(const std::string& url) {
  try {
    if (const auto error = runBrowserOpener(url, std::chrono::milliseconds(1000)))
      getLogger("Version")->debug("Could not open the web browser: {}", *error);
  } catch (const std::exception& e) {
    getLogger("Version")->debug("Could not open the web browser: {}", e.what());
  }
}

bool validateCompatibleWithServer(const std::function<void(std::string_view)>& report) {
  if (checkVersionCompatibility().compatible) return true;
  const char* message = "⚠️ VERSION INCOMPATIBLE: Please update to continue using the service.";
  if (report)
    report(message);
  else
    flushPrint(message);
  openInBrowser(downloadPageUrl());
  return false;
}

}  // namespace qvn::kernel
