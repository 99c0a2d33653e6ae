#pragma once
// The downloader's HTTP client: blocking libcurl requests with connect and idle time-outs,
// per-request redirect control, streamed bodies, and relay routing for local test setups.
#include <cstddef>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "bases/util/HeaderList.hpp"

namespace qvn::downloader {

// Sets name to value, replacing an entry of the same name (case-insensitive).
void setHeader(util::HeaderList& headers, const std::string& name, const std::string& value);

// Response headers with case-insensitive lookup; the last occurrence of a name wins.
class HttpHeaders {
 public:
  void add(std::string name, std::string value);
  void clear() { entries_.clear(); }
  std::string get(const std::string& name, const std::string& fallback = "") const;
  bool has(const std::string& name) const;
  const std::vector<std::pair<std::string, std::string>>& entries() const { return entries_; }

 private:
  std::vector<std::pair<std::string, std::string>> entries_;
};

// Any failure of the client itself; the message is what users see after the download prefix.
class HttpClientError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Connection refused, name resolution, TLS, time-out, connection lost mid-body.
class HttpNetworkError : public HttpClientError {
 public:
  explicit HttpNetworkError(const std::string& message) : HttpClientError(message) {}
};

// A status of 400 or above where the caller asked for that to raise.
class HttpStatusError : public HttpClientError {
 public:
  HttpStatusError(long status, const std::string& url, HttpHeaders headers = {});
  long status() const { return status_; }
  // The headers of the answer, to tell whose answer it was.
  const HttpHeaders& headers() const { return headers_; }

 private:
  long status_;
  HttpHeaders headers_;
};

// A URL the client cannot use (bad scheme, no host).
class HttpURLError : public HttpClientError {
 public:
  explicit HttpURLError(const std::string& message) : HttpClientError(message) {}
};

struct HttpRequestOptions {
  std::string method = "GET";
  util::HeaderList headers;
  std::optional<std::string> body;
  double connectTimeout = 10.0;  // seconds
  double readTimeout = 30.0;     // seconds without any byte arriving
  bool followRedirects = true;
  bool raiseForStatus = false;  // statuses >= 400 raise HttpStatusError
};

struct HttpResponse {
  long status = 0;
  HttpHeaders headers;
  std::string body;
};

// Called once the final response's headers are in, before any body byte; may throw to abort.
using HeadersHandler = std::function<void(long status, const HttpHeaders& headers)>;
// Called with each piece of the body as it arrives; may throw to abort.
using BodyHandler = std::function<void(const char* data, std::size_t size)>;

// A complete request; the body is collected. A HEAD method reads no body.
HttpResponse httpRequest(const std::string& url, const HttpRequestOptions& options);

// GET whose headers are read and whose body is not: the connection is closed once headers arrive.
HttpResponse httpHeadersOnly(const std::string& url, const HttpRequestOptions& options);

// A streamed request: headers to onHeaders, the body piece by piece to onBody. Returns the status.
// Exceptions thrown by the handlers abort the transfer and propagate unchanged.
long httpStream(const std::string& url, const HttpRequestOptions& options, const HeadersHandler& onHeaders,
                const BodyHandler& onBody);

// Where QVN_RELAY_ADDRESS sends connections to host: "host::ADDR:PORT" for libcurl's connect-to,
// when host is the relay host (BUILTIN_TUNNEL) or one of its subdomains; absent otherwise.
std::optional<std::string> relayConnectTo(const std::string& host);

// Whether host is the relay host (BUILTIN_TUNNEL or the built-in one) or one of its subdomains.
bool isRelayHost(const std::string& host);

// Host part of an http(s) URL, lowercase, without port or brackets; empty when there is none.
std::string hostOfURL(const std::string& url);

}  // namespace qvn::downloader
