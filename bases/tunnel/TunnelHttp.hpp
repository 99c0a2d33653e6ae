#pragma once
// HTTPS GETs to the relay and the token service over libcurl, honouring QVN_RELAY_ADDRESS
// (kept names for SNI and certificate checks) and SSL_CERT_FILE.
#include <chrono>
#include <string>

namespace qvn::tunnel {

struct HttpAnswer {
  long status = 0;
  std::string body;
};

// Where a GET of the URL connects: "host:port", or "host at ADDRESS (QVN_RELAY_ADDRESS)" when the
// relay address override redirects it.
std::string connectTarget(const std::string& url, const std::string& relayHost);

// Throws TunnelConnectionError with curl's message when no answer arrives. relayHost names the
// relay whose host and subdomains QVN_RELAY_ADDRESS redirects.
HttpAnswer httpsGet(const std::string& url, std::chrono::milliseconds timeout, const std::string& relayHost);

}  // namespace qvn::tunnel
