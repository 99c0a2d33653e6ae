/*
 * Sends HTTP requests through libcurl, one new handle for each transfer, and turns what goes wrong
 * into C++ exceptions. The public entry points fill a Transfer with borrowed options and handlers,
 * and perform configures the handle, runs it on the calling thread and sorts the outcome. While
 * libcurl runs, its callbacks talk to perform through that Transfer: they collect headers, pass on
 * body bytes, watch for Ctrl+C and silence, and park exceptions to be rethrown later. The host
 * helpers at the end decide whether the connection goes to a configured relay address instead of
 * the host in the URL.
 */
#include "bases/downloader/HttpClient.hpp"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>

#include <curl/curl.h>

#include "bases/kernel/Settings.hpp"
#include "bases/kernel/cli/Interrupt.hpp"
#include "bases/kernel/curl/CurlHandles.hpp"
#include "bases/util/AsciiText.hpp"

namespace qvn::downloader {

namespace {

constexpr std::size_t STREAM_BUFFER_SIZE = 262144;

// libcurl's global setup has to precede the first easy handle. call_once makes concurrent first
// transfers wait until it has finished.
void ensureCurlInitialised() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Adds one line to a list that owns its nodes. On a failed append libcurl leaves the old list as
// it was, so it still belongs to the caller's handle when the exception leaves.
void appendSlist(kernel::CurlList& list, const std::string& line) {
  curl_slist* grown = curl_slist_append(list.get(), line.c_str());
  if (!grown) throw HttpClientError("Out of memory building request headers");
  (void)list.release();
  // The returned head normally is the old head, so the owner had to let go of it first; a plain
  // reset would free the very nodes it is about to hold.
  list.reset(grown);
}

// State shared with libcurl's callbacks during one transfer.
struct Transfer {
  // The three pointers are borrowed: what they point to must outlive perform.
  const HttpRequestOptions* options = nullptr;
  const HeadersHandler* onHeaders = nullptr;
  const BodyHandler* onBody = nullptr;
  bool headersOnly = false;
  bool stopAfterHeaders = false;  // headers-only GET: the first body byte ends the transfer
  long status = 0;
  HttpHeaders headers;
  bool headersDelivered = false;
  // An exception raised inside a callback is kept here, since it must not unwind through libcurl's
  // C frames; perform rethrows it.
  std::exception_ptr failure;
  // The read time-out: the last moment a byte moved in either direction.
  std::chrono::steady_clock::time_point lastActivity = std::chrono::steady_clock::now();
  curl_off_t lastDown = 0;
  curl_off_t lastUp = 0;
  bool timedOut = false;
};

// Hands status and headers to the handler once per transfer. It runs at the first body data, or
// from perform when there was no body, and not at the end of a header block, because a redirect or
// interim response may still be followed by another block.
void deliverHeaders(Transfer& t) {
  if (t.headersDelivered) return;
  // Set before the call, so a handler that throws is not called a second time.
  t.headersDelivered = true;
  if (t.onHeaders && *t.onHeaders) (*t.onHeaders)(t.status, t.headers);
}

// Called by libcurl with one header line at a time. Returning less than the given length would
// abort the transfer, so lines that are not understood are still reported as consumed.
std::size_t onHeaderLine(char* data, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const std::size_t length = size * count;
  t.lastActivity = std::chrono::steady_clock::now();
  const std::string line(data, length);
  if (line.rfind("HTTP/", 0) == 0) {
    // A new response begins (after a redirect or an interim 1xx): forget the previous headers.
    t.headers.clear();
    const auto space = line.find(' ');
    // The number after the first space is the status: "HTTP/1.1 206 Partial Content" gives 206. A
    // line without a space gives 0.
    t.status = space == std::string::npos ? 0 : std::strtol(line.c_str() + space + 1, nullptr, 10);
    return length;
  }
  // Only the first colon separates, so a Location value keeps its own colons. The blank line that
  // ends the headers has none and is skipped.
  const auto colon = line.find(':');
  if (colon != std::string::npos)
    t.headers.add(std::string(util::asciiTrim(line.substr(0, colon))),
                  std::string(util::asciiTrim(line.substr(colon + 1))));
  return length;
}

// Passes body bytes on. Returning 0 for a non-empty piece makes libcurl stop with
// CURLE_WRITE_ERROR; perform then tells a stored exception from the intended stop of a
// headers-only request.
std::size_t onBodyData(char* data, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const std::size_t length = size * count;
  if (t.failure) return 0;
  try {
    deliverHeaders(t);
    if (t.stopAfterHeaders) return 0;
    if (length > 0 && t.onBody && *t.onBody) (*t.onBody)(data, length);
  } catch (...) {
    t.failure = std::current_exception();
    return 0;
  }
  return length;
}

// libcurl calls this regularly even while no data moves, which is what lets Ctrl+C and the read
// time-out end a stalled transfer. A non-zero return aborts it. The time-out limits silence and
// not total duration: with readTimeout 30, a slow download may run for hours, but 31 seconds
// without a byte end it.
int onProgressTick(void* user, curl_off_t, curl_off_t downloaded, curl_off_t, curl_off_t uploaded) {
  auto& t = *static_cast<Transfer*>(user);
  if (kernel::interruptRequested()) {
    if (!t.failure) t.failure = std::make_exception_ptr(kernel::UserInterrupt());
    return 1;
  }
  const auto now = std::chrono::steady_clock::now();
  if (downloaded != t.lastDown || uploaded != t.lastUp) {
    t.lastDown = downloaded;
    t.lastUp = uploaded;
    t.lastActivity = now;
  } else if (std::chrono::duration<double>(now - t.lastActivity).count() > t.options->readTimeout) {
    t.timedOut = true;
    return 1;
  }
  return 0;
}

// Sets up the handle from the options in t. libcurl keeps pointers to t, both lists and
// errorBuffer without copying them, so the caller must keep them alive until the transfer is over.
void configure(CURL* curl, const std::string& url, Transfer& t, kernel::CurlList& headerList,
               kernel::CurlList& connectTo, char* errorBuffer) {
  const auto& o = *t.options;
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  // Keeps libcurl from using signals for its time-outs, which would not suit a process with
  // several threads.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, o.followRedirects ? 1L : 0L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 30L);
  // Converted to milliseconds so that fractions survive: 2.5 seconds become 2500.
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(o.connectTimeout * 1000));
  curl_easy_setopt(curl, CURLOPT_BUFFERSIZE, static_cast<long>(STREAM_BUFFER_SIZE));
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errorBuffer);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, onHeaderLine);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, onBodyData);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &t);
  // Progress calls are off by default; without this line onProgressTick would not run, and neither
  // Ctrl+C nor the read time-out would take effect.
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, onProgressTick);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &t);
  if (const auto caFile = kernel::sslCertFileSetting(); caFile && !caFile->empty()) {
    curl_easy_setopt(curl, CURLOPT_CAINFO, caFile->c_str());
  }
  // The connection alone is redirected. The Host header and the name checked in the TLS
  // certificate still come from the URL.
  if (auto route = relayConnectTo(hostOfURL(url))) {
    appendSlist(connectTo, *route);
    curl_easy_setopt(curl, CURLOPT_CONNECT_TO, connectTo.get());
  }

  const std::string method = o.method.empty() ? "GET" : o.method;
  if (method == "HEAD") {
    // NOBODY, not just another method word, tells libcurl that no body follows; with CUSTOMREQUEST
    // "HEAD" it would wait for the announced bytes.
    curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
  } else if (method == "POST") {
    curl_easy_setopt(curl, CURLOPT_POST, 1L);
    // A POST without a body is sent with an empty one, since libcurl would otherwise ask its read
    // callback for the data.
    const std::string& body = o.body ? *o.body : std::string();
    // The size must be set before COPYPOSTFIELDS, which copies that many bytes at once. Without it
    // the body would end at its first zero byte. The copy also lets the local string go out of
    // scope.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(curl, CURLOPT_COPYPOSTFIELDS, body.c_str());
  } else if (method != "GET") {
    // This replaces only the method word in the request. A body given with GET does not reach this
    // branch and is not sent.
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
    if (o.body) {
      curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(o.body->size()));
      curl_easy_setopt(curl, CURLOPT_COPYPOSTFIELDS, o.body->c_str());
    }
  }

  // libcurl adds "Expect: 100-continue" to larger bodies; plain servers gain nothing from it.
  appendSlist(headerList, "Expect:");
  for (const auto& [name, value] : o.headers) appendSlist(headerList, name + ": " + value);
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headerList.get());
}

// Prefers the detailed text in the buffer, which callers start off empty, and falls back to
// libcurl's general text for the code.
std::string describe(CURLcode code, const char* errorBuffer) {
  std::string detail = errorBuffer && *errorBuffer ? errorBuffer : curl_easy_strerror(code);
  while (!detail.empty() && (detail.back() == '\n' || detail.back() == '\r')) detail.pop_back();
  return detail;
}

// "host:port" of a URL as the user wrote it (the scheme's port when none is written).
std::string addressOf(const std::string& url) {
  kernel::CurlUrl parsed(curl_url());
  if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return url;
  char* host = nullptr;
  char* port = nullptr;
  std::string address;
  if (curl_url_get(parsed.get(), CURLUPART_HOST, &host, 0) == CURLUE_OK && host) address = host;
  // CURLU_DEFAULT_PORT fills in the scheme's port, so an https URL without a port yields
  // "host:443".
  if (curl_url_get(parsed.get(), CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK && port) {
    address += std::string(":") + port;
  }
  curl_free(host);
  curl_free(port);
  return address.empty() ? url : address;
}

// Subject and issuer of the certificate a server presents, read over a second handshake that does
// not verify it (nothing is sent on it); empty when that fails too.
std::string presentedCertificate(const std::string& url, const Transfer& original) {
  kernel::CurlEasy curl(curl_easy_init());
  if (!curl) return "";
  // A separate Transfer keeps the probe's callbacks away from the original's state. The fresh
  // options carry over the connect time-out but not the request's headers or credentials.
  Transfer t;
  HttpRequestOptions options;
  options.connectTimeout = original.options->connectTimeout;
  t.options = &options;
  kernel::CurlList headerList;
  kernel::CurlList connectTo;
  char errorBuffer[CURL_ERROR_SIZE] = {0};
  configure(curl.get(), url, t, headerList, connectTo, errorBuffer);
  // These settings come after configure and stop the transfer once the connection is made, before
  // a request goes out.
  curl_easy_setopt(curl.get(), CURLOPT_CONNECT_ONLY, 1L);
  curl_easy_setopt(curl.get(), CURLOPT_SSL_VERIFYPEER, 0L);
  curl_easy_setopt(curl.get(), CURLOPT_SSL_VERIFYHOST, 0L);
  curl_easy_setopt(curl.get(), CURLOPT_CERTINFO, 1L);
  if (curl_easy_perform(curl.get()) != CURLE_OK) return "";
  curl_certinfo* info = nullptr;
  if (curl_easy_getinfo(curl.get(), CURLINFO_CERTINFO, &info) != CURLE_OK || !info || info->num_of_certs < 1) return "";
  std::string subject;
  std::string issuer;
  // Entry 0 is the server's own certificate; the rest of its chain follows. The list belongs to
  // the handle and is not freed here.
  for (curl_slist* field = info->certinfo[0]; field; field = field->next) {
    const std::string line = field->data;
    if (line.rfind("Subject:", 0) == 0) subject = util::asciiTrim(line.substr(8));
    if (line.rfind("Issuer:", 0) == 0) issuer = util::asciiTrim(line.substr(7));
  }
  if (subject.empty()) return "";
  return "the server presented a certificate for " + subject + (issuer.empty() ? "" : ", issued by " + issuer);
}

// A transport failure in words a user can act on: the address tried and why it failed.
std::string describeNetworkFailure(CURL* curl, CURLcode code, const char* errorBuffer, const std::string& url,
                                   const Transfer& t) {
  const std::string address = addressOf(url);
  std::string tried;
  char* ip = nullptr;
  long port = 0;
  if (curl_easy_getinfo(curl, CURLINFO_PRIMARY_IP, &ip) == CURLE_OK && ip && *ip &&
      curl_easy_getinfo(curl, CURLINFO_PRIMARY_PORT, &port) == CURLE_OK && port > 0) {
    const std::string actual = std::string(ip) + ":" + std::to_string(port);
    // The address really dialled is added when it differs from the one in the URL, as after a name
    // lookup or when a relay address took over.
    if (actual != address) tried = " (at " + actual + ")";
  }
  long osErrno = 0;
  curl_easy_getinfo(curl, CURLINFO_OS_ERRNO, &osErrno);
  switch (code) {
    case CURLE_COULDNT_RESOLVE_HOST:
      return "Failed to connect server " + address + ": host name not found (" + describe(code, errorBuffer) + ")";
    case CURLE_COULDNT_CONNECT:
      // The system's reason, such as "Connection refused", says more than libcurl's text and is
      // used when an error number is known.
      return "Failed to connect server " + address + tried + ": " +
             (osErrno != 0 ? std::string(std::strerror(static_cast<int>(osErrno))) : describe(code, errorBuffer));
    case CURLE_OPERATION_TIMEDOUT:
      // "No answer" is claimed only if no status line came in. Read time-outs do not get here,
      // because perform reports them itself.
      if (!t.headersDelivered && t.status == 0) {
        return "Failed to connect server " + address + tried + ": no answer (" + describe(code, errorBuffer) + ")";
      }
      break;
    case CURLE_PEER_FAILED_VERIFICATION: {
      const std::string certificate = presentedCertificate(url, t);
      return "Failed to connect server " + address + tried + ": TLS certificate verification failed (" +
             describe(code, errorBuffer) + (certificate.empty() ? "" : "; " + certificate) + ")";
    }
    default:
      break;
  }
  return describe(code, errorBuffer);
}

// Runs one transfer; returns the status or raises the matching client error.
long perform(const std::string& url, Transfer& t) {
  ensureCurlInitialised();
  kernel::CurlEasy curl(curl_easy_init());
  if (!curl) throw HttpClientError("Cannot create an HTTP client handle");
  kernel::CurlList headerList;
  kernel::CurlList connectTo;
  char errorBuffer[CURL_ERROR_SIZE] = {0};
  configure(curl.get(), url, t, headerList, connectTo, errorBuffer);
  // The silence clock starts here, so the time spent connecting also counts towards the read
  // time-out.
  t.lastActivity = std::chrono::steady_clock::now();
  const CURLcode code = curl_easy_perform(curl.get());
  // Stored causes are checked before the code, because libcurl reports them merely as a write
  // error or an aborted callback.
  if (t.failure) std::rethrow_exception(t.failure);
  if (t.timedOut) {
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%g", t.options->readTimeout);
    throw HttpNetworkError(std::string("Read timed out after ") + seconds + " seconds: " + url);
  }
  // A stored exception has been rethrown by now, so a write error on a headers-only request means
  // that onBodyData stopped it.
  if (code == CURLE_WRITE_ERROR && t.stopAfterHeaders) {
    // Ended on purpose at the first body byte.
  } else if (code == CURLE_URL_MALFORMAT || code == CURLE_UNSUPPORTED_PROTOCOL) {
    throw HttpURLError("Invalid URL '" + url + "': " + describe(code, errorBuffer));
  } else if (code != CURLE_OK) {
    throw HttpNetworkError(describeNetworkFailure(curl.get(), code, errorBuffer, url, t));
  }
  long status = 0;
  curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &status);
  if (status != 0) t.status = status;
  // A response without a body has not triggered the handler yet; after one with a body this does
  // nothing. An exception from the handler leaves directly here.
  deliverHeaders(t);
  return t.status;
}

}  // namespace

void setHeader(util::HeaderList& headers, const std::string& name, const std::string& value) {
  headers.set(name, value);
}

void HttpHeaders::add(std::string name, std::string value) { entries_.emplace_back(std::move(name), std::move(value)); }

// Searches from the end, so the last of several headers with the same name wins; the name's case
// does not matter.
std::string HttpHeaders::get(const std::string& name, const std::string& fallback) const {
  for (auto it = entries_.rbegin(); it != entries_.rend(); ++it) {
    if (util::asciiEqualsIgnoreCase(it->first, name)) return it->second;
  }
  return fallback;
}

bool HttpHeaders::has(const std::string& name) const {
  return std::any_of(entries_.begin(), entries_.end(),
                     [&](const auto& entry) { return util::asciiEqualsIgnoreCase(entry.first, name); });
}

HttpStatusError::HttpStatusError(long status, const std::string& url, HttpHeaders headers)
    : HttpClientError(std::to_string(status) + (status >= 500 ? " Server Error" : " Client Error") +
                      " for url: " + url),
      status_(status),
      headers_(std::move(headers)) {}

// Collects the whole body in memory. With raiseForStatus an error reply is read to its end as
// well, but the exception carries only its status, URL and headers.
HttpResponse httpRequest(const std::string& url, const HttpRequestOptions& options) {
  HttpResponse response;
  Transfer t;
  t.options = &options;
  const BodyHandler collect = [&](const char* data, std::size_t size) { response.body.append(data, size); };
  t.onBody = &collect;
  response.status = perform(url, t);
  response.headers = std::move(t.headers);
  if (options.raiseForStatus && response.status >= 400) throw HttpStatusError(response.status, url, response.headers);
  return response;
}

// Gets the headers without reading the content, also with GET, for servers that do not answer HEAD
// usefully.
HttpResponse httpHeadersOnly(const std::string& url, const HttpRequestOptions& options) {
  HttpResponse response;
  Transfer t;
  t.options = &options;
  t.stopAfterHeaders = true;
  response.status = perform(url, t);
  response.headers = std::move(t.headers);
  if (options.raiseForStatus && response.status >= 400) throw HttpStatusError(response.status, url, response.headers);
  return response;
}

// Error replies pass through the handlers too: onBody receives the body of a 404 before the
// exception is thrown. A caller that must not store it can throw from onHeaders, which sees the
// status first.
long httpStream(const std::string& url, const HttpRequestOptions& options, const HeadersHandler& onHeaders,
                const BodyHandler& onBody) {
  Transfer t;
  t.options = &options;
  t.onHeaders = &onHeaders;
  t.onBody = &onBody;
  const long status = perform(url, t);
  if (options.raiseForStatus && status >= 400) throw HttpStatusError(status, url);
  return status;
}

// Gives the host in lower case, or an empty string for text that does not parse, including a URL
// without a scheme. IPv6 literals lose the brackets libcurl returns them with.
std::string hostOfURL(const std::string& url) {
  kernel::CurlUrl parsed(curl_url());
  if (!parsed) return "";
  if (curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return "";
  char* host = nullptr;
  if (curl_url_get(parsed.get(), CURLUPART_HOST, &host, 0) != CURLUE_OK || !host) return "";
  std::string result = util::asciiLower(host);
  curl_free(host);
  if (result.size() >= 2 && result.front() == '[' && result.back() == ']') result = result.substr(1, result.size() - 2);
  return result;
}

bool isRelayHost(const std::string& host) {
  if (host.empty()) return false;
  std::string relay = util::asciiLower(kernel::builtinTunnelSetting());
  // The setting may carry a port, which plays no part in comparing names.
  if (const auto colon = relay.find(':'); colon != std::string::npos) relay.resize(colon);
  const std::string name = util::asciiLower(host);
  // Accepts the relay's name and its subdomains. For the relay "relay.example", "a.relay.example"
  // matches because the character before the suffix is a dot, while "myrelay.example" has a "y"
  // there. The size check comes first to keep the index from wrapping.
  return name == relay ||
         (name.size() > relay.size() && name.compare(name.size() - relay.size(), relay.size(), relay) == 0 &&
          name[name.size() - relay.size() - 1] == '.');
}

std::optional<std::string> relayConnectTo(const std::string& host) {
  const auto address = kernel::relayAddressSetting();
  if (!address || address->empty() || !isRelayHost(host)) return std::nullopt;
  // libcurl's form is host:port:target-host:target-port, and the empty port matches any. The host
  // "a.relay.example" with the address "gate:8443" gives "a.relay.example::gate:8443".
  return util::asciiLower(host) + "::" + *address;
}

}  // namespace qvn::downloader
