#pragma once
// The service's base URL, fixed once when the addon loads.
#include <optional>
#include <string>

namespace qvn::addons::api {

// The production service, with no trailing slash.
inline constexpr const char* PRODUCTION_BASE_URL = "https://quorvane.app";
// The service a developer runs on this machine (FILESHARE_TEST=True).
inline constexpr const char* LOCAL_TEST_BASE_URL = "http://127.0.0.1:8000";

// The base URL a FILESHARE_TEST value selects: exactly "True" the local one, a value containing "://"
// itself, anything else (or none) production.
std::string baseURLFor(const std::optional<std::string>& fileshareTest);

// The addon-wide base URL: settled on first use from FILESHARE_TEST.
const std::string& serviceBaseURL();

// What the addon does when it loads: settles the base URL and points TUNNEL_TOKEN_SERVER_URL at it
// when that is set nowhere.
void settleServiceURL();

}  // namespace qvn::addons::api
