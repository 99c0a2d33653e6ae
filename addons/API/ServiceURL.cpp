/*
 * Chooses the service's base URL from a setting, keeps it for the life of the process and offers
 * it as the default tunnel token server.
 */
#include "addons/API/ServiceURL.hpp"

#include "bases/kernel/Logging.hpp"
#include "bases/kernel/Settings.hpp"

namespace qvn::addons::api {

std::string baseURLFor(const std::optional<std::string>& fileshareTest) {
  // The comparison is case-sensitive: "true" selects production.
  if (fileshareTest == "True") return LOCAL_TEST_BASE_URL;
  if (fileshareTest && fileshareTest->find("://") != std::string::npos) return *fileshareTest;
  return PRODUCTION_BASE_URL;
}

const std::string& serviceBaseURL() {
  // Initialized once, even with several threads, so later changes to the setting have no effect.
  static const std::string url = baseURLFor(kernel::fileshareTestSetting());
  return url;
}

void settleServiceURL() {
  const std::string& url = serviceBaseURL();
  if (kernel::defaultTunnelTokenServerUrl(url))
    kernel::getLogger("API")->info("Set TUNNEL_TOKEN_SERVER_URL as {}", url);
}

}  // namespace qvn::addons::api
