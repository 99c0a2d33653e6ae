#include "addons/API/HttpTransport.hpp"

#include <curl/curl.h>

#include <cmath>
#include <mutex>

#include "bases/crypto/CryptoInterface.hpp"
#include "bases/kernel/Settings.hpp"
#include "bases/kernel/curl/CurlHandles.hpp"
#include "bases/util/AsciiText.hpp"

namespace qvn::addons::api {

namespace {

// Explicit ranges keep the result independent of the locale, and bytes above 127 fall through to
// percent-encoding.
bool isUnreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

std::string quotePlus(const std::string& text) {
  static constexpr char DIGITS[] = "0123456789ABCDEF";
  std::string out;
  // The bytes must be unsigned: a negative char would give a bad index into DIGITS after the
  // shift. As an example, "a b&" becomes "a+b%26".
  for (const unsigned char c : text) {
    if (isUnreserved(c)) {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(DIGITS[c >> 4]);
      out.push_back(DIGITS[c & 0x0f]);
    }
  }
  return out;
}

// Each (name, value) pair of the fields in order; a list value gives one pair per element.
template <typename Visit>
void eachField(const nlohmann::json& fields, const Visit& visit) {
  if (!fields.is_object()) return;
  for (const auto& [name, value] : fields.items()) {
    // A null field is left out altogether, so callers can pass null for "not set". A null inside a
    // list is not skipped and is written as "null".
    if (value.is_null()) continue;
    if (value.is_array()) {
      for (const auto& element : value) visit(name, formValue(element));
    } else {
      visit(name, formValue(value));
    }
  }
}

std::string multipartBody(const std::string& boundary, const nlohmann::json& fields,
                          const std::vector<FormFile>& files) {
  std::string body;
  eachField(fields, [&](const std::string& name, const std::string& value) {
    body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + name + "\"\r\n\r\n" + value + "\r\n";
  });
  for (const auto& file : files) {
    body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + file.field + "\"; filename=\"" +
            file.fileName + "\"\r\nContent-Type: " + file.contentType + "\r\n\r\n" + file.content + "\r\n";
  }
  // The closing delimiter differs from the part delimiters by its trailing "--", and it is written
  // even when there are no parts.
  body += "--" + boundary + "--\r\n";
  return body;
}

std::string randomBoundary() {
  // Sixteen random bytes give 32 hex digits. The content is not searched for the boundary; its
  // randomness is what makes a collision improbable.
  const auto bytes = crypto::CryptoInterface().randomBytes(16);
  static constexpr char DIGITS[] = "0123456789abcdef";
  std::string out;
  for (const auto b : bytes) {
    out.push_back(DIGITS[b >> 4]);
    out.push_back(DIGITS[b & 0x0f]);
  }
  return out;
}

void setDefault(util::HeaderList& headers, const char* name, std::string value) {
  if (!headers.has(name)) headers.set(name, std::move(value));
}

}  // namespace

void raiseTransportError(int curlCode, const std::string& url, const char* detail) {
  const auto code = static_cast<CURLcode>(curlCode);
  const std::string message = std::string(curl_easy_strerror(code)) + (detail && *detail ? ": " : "") +
                              (detail ? detail : "") + " (" + url + ")";
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT:
      throw RequestTimeoutError(message);
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_USE_SSL_FAILED:
      throw RequestTLSError(message);
    case CURLE_COULDNT_CONNECT:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL:
      throw RequestConnectionError(message);
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
    case CURLE_PARTIAL_FILE:
    case CURLE_GOT_NOTHING:
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
    case CURLE_HTTP3:
    case CURLE_BAD_CONTENT_ENCODING:
      throw RequestProtocolError(message);
    default:
      throw RequestError(message);
  }
}

namespace {

std::size_t collectBody(char* data, std::size_t size, std::size_t count, void* target) {
  // libcurl delivers the body in pieces, hence the append. Returning any other count than the one
  // received would make it abort the transfer.
  static_cast<std::string*>(target)->append(data, size * count);
  return size * count;
}

}  // namespace

// Keeps the headers of the last response only (a redirect's or 100's head is dropped).
std::size_t collectResponseHeader(char* data, std::size_t size, std::size_t count, void* target) {
  auto& headers = *static_cast<util::HeaderList*>(target);
  const std::string_view line(data, size * count);
  if (line.rfind("HTTP/", 0) == 0) {
    headers = util::HeaderList();
  } else if (const auto colon = line.find(':'); colon != std::string_view::npos) {
    headers.add(std::string(util::asciiTrim(line.substr(0, colon))),
                std::string(util::asciiTrim(line.substr(colon + 1))));
  }
  return size * count;
}

std::string formValue(const nlohmann::json& value) {
  // Booleans and strings are handled before dump, which would write true in lower case and put
  // quotes around a string.
  if (value.is_boolean()) return value.get<bool>() ? "True" : "False";
  if (value.is_string()) return value.get<std::string>();
  return value.dump();
}

std::string formEncode(const nlohmann::json& fields) {
  std::string out;
  eachField(fields, [&](const std::string& name, const std::string& value) {
    // A pair adds its separator when something precedes it: {"q": "a b", "tag": ["x", "y"]} gives
    // "q=a+b&tag=x&tag=y".
    if (!out.empty()) out += '&';
    out += quotePlus(name) + "=" + quotePlus(value);
  });
  return out;
}

std::string withQuery(const std::string& url, const nlohmann::json& params) {
  const std::string query = formEncode(params);
  // Returning early avoids a dangling "?" when there are no parameters or they are all null.
  // Otherwise "/p?a=1" with {"b": 2} becomes "/p?a=1&b=2".
  if (query.empty()) return url;
  return url + (url.find('?') == std::string::npos ? "?" : "&") + query;
}

PreparedRequest prepareRequest(const std::string& method, const std::string& url, const RequestOptions& options) {
  PreparedRequest request{.method = util::asciiUpper(method),
                          .url = withQuery(url, options.params),
                          .headers = options.headers,
                          .body = std::nullopt,
                          .timeout = options.timeout};
  // An empty object does not count as form fields. post passes one by default, and it must not
  // hide a JSON or raw body further down the chain.
  const bool hasFields = options.data.is_object() && !options.data.empty();
  if (!options.files.empty()) {
    const std::string boundary = randomBoundary();
    request.body = multipartBody(boundary, options.data, options.files);
    setDefault(request.headers, "Content-Type", "multipart/form-data; boundary=" + boundary);
  } else if (hasFields) {
    request.body = formEncode(options.data);
    setDefault(request.headers, "Content-Type", "application/x-www-form-urlencoded");
  } else if (options.json) {
    request.body = options.json->dump();
    setDefault(request.headers, "Content-Type", "application/json");
  } else if (options.body) {
    // A raw body gets no Content-Type here, since its format is unknown; the caller names it in
    // the headers.
    request.body = *options.body;
  }
  return request;
}

// Defined here so that the header does not need curl's own. The null check matters when
// curl_easy_init fails: the constructor throws and this destructor still runs.
struct HttpSession::Handle {
  CURL* curl = nullptr;
  ~Handle() {
    if (curl) curl_easy_cleanup(curl);
  }
};

HttpSession::HttpSession() : handle_(std::make_unique<Handle>()) {
  static std::once_flag once;
  // Global initialization must happen once per process; call_once makes sessions created at the
  // same time on other threads wait for it.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  handle_->curl = curl_easy_init();
  if (!handle_->curl)
    throw RequestError(std::string("cannot start a request: ") + curl_easy_strerror(CURLE_FAILED_INIT));
  // An empty cookie file turns the cookie engine on without reading any file.
  curl_easy_setopt(handle_->curl, CURLOPT_COOKIEFILE, "");
}

// Defaulted here rather than in the header because unique_ptr needs the complete Handle type to
// delete it.
HttpSession::~HttpSession() = default;

HTTPResponse HttpSession::send(const PreparedRequest& request) {
  CURL* curl = handle_->curl;
  HTTPResponse response;
  char errorText[CURL_ERROR_SIZE] = {0};

  util::HeaderList headers = request.headers;
  // A body goes at once rather than after a 100 Continue that not every server sends.
  setDefault(headers, "Expect", "");
  curl_slist* rawList = nullptr;
  for (const auto& [name, value] : headers)
    rawList = curl_slist_append(rawList, value.empty() ? (name + ";").c_str() : (name + ": " + value).c_str());
  const kernel::CurlList list(rawList);

  curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errorText);
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list.get());
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collectBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &response.body);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, collectResponseHeader);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &response.headers);
  if (const auto caFile = kernel::sslCertFileSetting(); caFile && !caFile->empty())
    curl_easy_setopt(curl, CURLOPT_CAINFO, caFile->c_str());

  curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, static_cast<const char*>(nullptr));
  curl_easy_setopt(curl, CURLOPT_NOBODY, 0L);
  if (request.body || request.method == "POST" || request.method == "PUT") {
    static const std::string NO_BODY;
    // libcurl reads the body during perform: it must be the request's own, not a temporary.
    const std::string& body = request.body ? *request.body : NO_BODY;
    curl_easy_setopt(curl, CURLOPT_POST, 1L);
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
    if (request.method != "POST") curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  } else {
    curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
    if (request.method == "HEAD") curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
    if (request.method != "GET" && request.method != "HEAD")
      curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }

  long connectMs = 0;
  long lowSpeedSeconds = 0;
  if (request.timeout) {
    connectMs = static_cast<long>(std::ceil(request.timeout->connect * 1000));
    lowSpeedSeconds = static_cast<long>(std::ceil(request.timeout->read));
  }
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, connectMs);
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, lowSpeedSeconds > 0 ? 1L : 0L);
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, lowSpeedSeconds);

  const CURLcode code = curl_easy_perform(curl);
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, static_cast<curl_slist*>(nullptr));
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, static_cast<char*>(nullptr));
  // The body the handle points at belongs to the request.
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, static_cast<const char*>(nullptr));
  if (code != CURLE_OK) raiseTransportError(code, request.url, errorText);
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &response.status);
  return response;
}

HTTPResponse sendOnce(const PreparedRequest& request) {
  HttpSession session;
  return session.send(request);
}

}  // namespace qvn::addons::api
