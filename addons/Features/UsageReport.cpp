/*
 * Sends up to two reports per download: usage to the service for its own domains, then an
 * analytics event carrying a size category. Each request uses a fresh client and short time-outs,
 * and its failure is only logged, so callers on transfer or reporting threads are not disturbed.
 */
#include "addons/Features/UsageReport.hpp"

#include "bases/kernel/Logging.hpp"

#ifndef QVN_ANALYTICS_SITE_ID
#define QVN_ANALYTICS_SITE_ID ""
#endif
#ifndef QVN_ANALYTICS_HOST
#define QVN_ANALYTICS_HOST ""
#endif
#ifndef QVN_SERVICE_DOMAIN
#define QVN_SERVICE_DOMAIN "quorvane.app"
#endif

namespace qvn::addons::features {

namespace {

constexpr std::uint64_t MIB = 1024ull * 1024;
constexpr std::uint64_t GIB = 1024ull * MIB;

// No limit of its own would keep a dead analytics host from holding up the WebRTC sender's thread.
RequestOptions reportOptions() {
  RequestOptions options;
  options.timeout = RequestTimeout{5, 10};
  return options;
}

}  // namespace

ReportSettings ReportSettings::fromBuild() { return {QVN_ANALYTICS_SITE_ID, QVN_ANALYTICS_HOST, QVN_SERVICE_DOMAIN}; }

// Counts the bounds strictly below the size, so a size equal to a bound stays in the lower
// category: exactly 100 MiB exceeds only the first bound, giving index 1 and "1MB ~ 100MB".
std::string sizeCategory(std::uint64_t bytes) {
  const std::uint64_t bounds[] = {MIB, 100 * MIB, 500 * MIB, GIB};
  int index = 0;
  for (std::uint64_t bound : bounds)
    if (bound < bytes) ++index;
  switch (index) {
    case 0:
      return "≤ 1MB";
    case 1:
      return "1MB ~ 100MB";
    case 2:
      return "100MB ~ 500MB";
    case 3:
      return "500MB ~ 1GB";
    default:
      // Integer division rounds down, so 2.5 GiB reads "> 2GB".
      return "> " + std::to_string(bytes / GIB) + "GB";
  }
}

UsageReporter::UsageReporter(ReportSettings settings, ClientFactory clientFor)
    : settings_(std::move(settings)), clientFor_(std::move(clientFor)) {}

void UsageReporter::trackDownload(const std::string& domain, std::uint64_t size) {
  // An empty service domain would be found in any string, so it is ruled out first.
  if (!settings_.serviceDomain.empty() && domain.find(settings_.serviceDomain) != std::string::npos) {
    try {
      clientFor_("")->post("tunnel/" + domain + "/usage", nlohmann::json::object(), nlohmann::json{{"usage", size}},
                           DEFAULT_API_NAMESPACE, false, reportOptions());
    } catch (const std::exception& e) {
      kernel::getLogger("FeatureManager")->debug("Usage report failed: {}", e.what());
    }
  }
  trackDownloadUmamiEvent("P2P download", domain, size);
}

void UsageReporter::trackDownloadUmamiEvent(const std::string& eventName, const std::string& domain,
                                            std::uint64_t size) {
  // For domain "d" and 5 MiB the value is "d: 1MB ~ 100MB"; the exact size is not sent.
  sendUmamiEvent(eventName, {{"bandwidth usage", domain + ": " + sizeCategory(size)}});
}

void UsageReporter::sendUmamiEvent(const std::string& eventName, const nlohmann::json& data) {
  if (settings_.analyticsSiteId.empty() || settings_.analyticsHost.empty()) return;
  try {
    // nlohmann::json turns a list of pairs that each begin with a string into an object, not an
    // array; a new entry must keep that shape.
    const nlohmann::json body = {{"payload",
                                  {{"hostname", "localhost"},
                                   {"url", "/"},
                                   {"language", "zh-TW"},
                                   {"website", settings_.analyticsSiteId},
                                   {"name", eventName},
                                   {"data", data}}},
                                 {"type", "event"}};
    RequestOptions options = reportOptions();
    options.headers.set("User-Agent", "Mozilla/5.0 AppleWebKit/537.36");
    clientFor_(settings_.analyticsHost)
        ->post("send", nlohmann::json::object(), body, DEFAULT_API_NAMESPACE, false, options);
  } catch (const std::exception& e) {
    kernel::getLogger("FeatureManager")->warn("Send umami event failed: {}", e.what());
  }
}

}  // namespace qvn::addons::features
