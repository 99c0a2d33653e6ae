#pragma once
// Download reports: the usage report to our own service for its relays, and the analytics event. The
// analytics site and host are build settings; while either is empty no analytics request is made.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "app/api/APIHandler.hpp"

namespace qvn::addons::features {

// Where reports go.
struct ReportSettings {
  std::string analyticsSiteId;  // the analytics site identifier
  std::string analyticsHost;    // the analytics server's base address; events go to <host>/api/send
  std::string serviceDomain;    // the domain of the service and its relays
  // The build's values (QVN_ANALYTICS_SITE_ID, QVN_ANALYTICS_HOST, QVN_SERVICE_DOMAIN).
  static ReportSettings fromBuild();
};

// "≤ 1MB", "1MB ~ 100MB", "100MB ~ 500MB", "500MB ~ 1GB", or "> nGB".
std::string sizeCategory(std::uint64_t bytes);

class UsageReporter {
 public:
  // clientFor(base address or empty for the service's) gives a fresh plain client.
  using ClientFactory = std::function<std::unique_ptr<APIHandler>(const std::string& baseUrl)>;
  UsageReporter(ReportSettings settings, ClientFactory clientFor);

  // Reports a download through a tunnel at domain: usage to the service when the domain is its own,
  // then the analytics event. Never throws.
  void trackDownload(const std::string& domain, std::uint64_t size);
  void trackDownloadUmamiEvent(const std::string& eventName, const std::string& domain, std::uint64_t size);
  void sendUmamiEvent(const std::string& eventName, const nlohmann::json& data);

  const ReportSettings& settings() const { return settings_; }

 private:
  ReportSettings settings_;
  ClientFactory clientFor_;
};

}  // namespace qvn::addons::features
