#pragma once
// QVN_RELAY_ADDRESS=HOST:PORT sends every connection to a relay (and its subdomains) to that
// address, while names stay as they are for SNI and certificate checks.
#include <optional>
#include <string>

namespace qvn::tunnel {

struct RelayEndpoint {
  std::string host;
  int port = 0;
};

// "HOST:PORT", "[V6]:PORT"; absent when unset or malformed.
std::optional<RelayEndpoint> parseRelayEndpoint(const std::string& text);
std::optional<RelayEndpoint> relayAddressOverride();
// True for relayHost itself and any name ending in "." + relayHost (case-insensitive).
bool isRelayName(const std::string& host, const std::string& relayHost);
// The host part of an http(s) URL, lowercased; empty when there is none.
std::string urlHost(const std::string& url);

}  // namespace qvn::tunnel
