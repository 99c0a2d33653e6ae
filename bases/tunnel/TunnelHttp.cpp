#include "bases/tunnel/TunnelHttp.hpp"

#include <cstdlib>
#include <memory>

#include <curl/curl.h>

#include "bases/kernel/Settings.hpp"
#include "bases/kernel/cli/Interrupt.hpp"
#include "bases/kernel/curl/CurlHandles.hpp"
#include "bases/tunnel/RelayAddress.hpp"
#include "bases/tunnel/TunnelErrors.hpp"

namespace qvn::tunnel {

namespace {

// Returning less than it was given makes curl fail the transfer, so a body that would pass 1 MiB
// (1 << 20 = 1048576 bytes) reaches the caller as a TunnelConnectionError, not as a truncated
// answer.
size_t collect(char* data, size_t size, size_t count, void* user) {
  auto* body = static_cast<std::string*>(user);
  // Bodies we read here are small; refuse anything absurd.
  if (body->size() + size * count > (1u << 20)) return 0;
  body->append(data, size * count);
  return size * count;
}

// Nonzero makes curl stop with CURLE_ABORTED_BY_CALLBACK, which httpsGet turns into UserInterrupt.
int progress(void*, curl_off_t, curl_off_t, curl_off_t, curl_off_t) { return kernel::interruptRequested() ? 1 : 0; }

void initCurlOnce() {
  // A static local is initialised once even when several threads arrive together.
  static const bool done = [] { return curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK; }();
  (void)done;
}

}  // namespace

std::string connectTarget(const std::string& url, const std::string& relayHost) {
  const std::string host = urlHost(url);
  if (auto target = relayAddressOverride(); target && isRelayName(host, relayHost)) {
    // An IPv6 literal needs brackets to keep its colons apart from the port: ::1 with port 7835
    // becomes [::1]:7835.
    const std::string address = target->host.find(':') != std::string::npos ? "[" + target->host + "]" : target->host;
    return host + " at " + address + ":" + std::to_string(target->port) + " (QVN_RELAY_ADDRESS)";
  }
  std::string authority = url.substr(url.find("://") == std::string::npos ? 0 : url.find("://") + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  if (const auto at = authority.rfind('@'); at != std::string::npos) authority = authority.substr(at + 1);
  // The search for a port colon starts after the bracket, so [::1] counts as having no port and
  // gets the default, while [::1]:8443 is returned as it is.
  const auto close = authority.find(']');
  const bool hasPort = authority.find(':', close == std::string::npos ? 0 : close) != std::string::npos;
  if (hasPort) return authority;
  return authority + (url.rfind("http://", 0) == 0 ? ":80" : ":443");
}

HttpAnswer httpsGet(const std::string& url, std::chrono::milliseconds timeout, const std::string& relayHost) {
  initCurlOnce();
  kernel::CurlEasy curl(curl_easy_init());
  if (!curl) throw TunnelConnectionError("cannot create an HTTP client");
  HttpAnswer answer;
  char error[CURL_ERROR_SIZE] = {};
  CURL* h = curl.get();
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(timeout.count()));
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &collect);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &answer.body);
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &progress);
  curl_easy_setopt(h, CURLOPT_USERAGENT, "qvn-tunnel");
  if (const auto bundle = kernel::sslCertFileSetting(); bundle && !bundle->empty()) {
    curl_easy_setopt(h, CURLOPT_CAINFO, bundle->c_str());
  }
  kernel::CurlList connectTo;
  std::string host = urlHost(url);
  if (auto target = relayAddressOverride(); target && isRelayName(host, relayHost)) {
    std::string address = target->host.find(':') != std::string::npos ? "[" + target->host + "]" : target->host;
    std::string rule = host + "::" + address + ":" + std::to_string(target->port);
    connectTo.reset(curl_slist_append(nullptr, rule.c_str()));
    curl_easy_setopt(h, CURLOPT_CONNECT_TO, connectTo.get());
  }
  CURLcode rc = curl_easy_perform(h);
  if (rc != CURLE_OK) {
    if (rc == CURLE_ABORTED_BY_CALLBACK) throw kernel::UserInterrupt();
    throw TunnelConnectionError(*error ? error : curl_easy_strerror(rc));
  }
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &answer.status);
  return answer;
}

}  // namespace qvn::tunnel
