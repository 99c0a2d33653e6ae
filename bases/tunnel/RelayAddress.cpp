/*
 * Parses host:port texts and URLs and compares host names, so that a relay address can be
 * overridden and a host matched to its relay. Malformed endpoints give nullopt rather than an
 * exception.
 */
#include "bases/tunnel/RelayAddress.hpp"

#include <algorithm>
#include <cctype>
#include <cstdlib>

#include "bases/kernel/Settings.hpp"
#include "bases/util/AsciiText.hpp"

namespace qvn::tunnel {

std::optional<RelayEndpoint> parseRelayEndpoint(const std::string& text) {
  // The last colon separates the port, so "[::1]:7000" gives "[::1]" and 7000, and the brackets
  // are removed below.
  auto colon = text.rfind(':');
  if (colon == std::string::npos || colon == 0 || colon + 1 >= text.size()) return std::nullopt;
  std::string host = text.substr(0, colon);
  std::string portText = text.substr(colon + 1);
  // Digits only and at most five of them, so stoi can neither throw nor overflow; 99999 gets this
  // far and fails the range check.
  if (!std::all_of(portText.begin(), portText.end(), [](unsigned char c) { return std::isdigit(c); }) ||
      portText.size() > 5) {
    return std::nullopt;
  }
  int port = std::stoi(portText);
  if (port <= 0 || port > 65535) return std::nullopt;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host.empty()) return std::nullopt;
  return RelayEndpoint{host, port};
}

std::optional<RelayEndpoint> relayAddressOverride() {
  const auto value = kernel::relayAddressSetting();
  if (!value || value->empty()) return std::nullopt;
  return parseRelayEndpoint(*value);
}

bool isRelayName(const std::string& host, const std::string& relayHost) {
  std::string h = util::asciiLower(host), r = util::asciiLower(relayHost);
  if (r.empty()) return false;
  if (h == r) return true;
  // A subdomain needs a dot before the suffix: for "relay.test", "a.relay.test" matches and
  // "myrelay.test" does not.
  return h.size() > r.size() + 1 && h.compare(h.size() - r.size(), r.size(), r) == 0 &&
         h[h.size() - r.size() - 1] == '.';
}

std::string urlHost(const std::string& url) {
  auto scheme = url.find("://");
  std::size_t start = scheme == std::string::npos ? 0 : scheme + 3;
  std::size_t end = url.find_first_of("/?#", start);
  std::string authority = url.substr(start, end == std::string::npos ? std::string::npos : end - start);
  if (auto at = authority.rfind('@'); at != std::string::npos) authority = authority.substr(at + 1);
  if (!authority.empty() && authority.front() == '[') {
    auto close = authority.find(']');
    return util::asciiLower(authority.substr(1, close == std::string::npos ? std::string::npos : close - 1));
  }
  return util::asciiLower(authority.substr(0, authority.find(':')));
}

}  // namespace qvn::tunnel
