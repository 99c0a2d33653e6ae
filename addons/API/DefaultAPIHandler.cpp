/*
 * Turns get, post and put calls into one path: each merges its arguments into a copy of the
 * caller's options and hands them to the virtual handle, which builds the URL, sends the request
 * and parses the JSON answer. A subclass that overrides handle therefore changes all three verbs
 * at once. A post that needs a form token first fetches the page at the same URL and then posts on
 * the same session.
 */
#include "addons/API/DefaultAPIHandler.hpp"

#include <regex>

#include "addons/API/ServiceURL.hpp"
#include "bases/kernel/Logging.hpp"

namespace qvn::addons::api {

std::optional<std::string> findFormToken(const std::string& page) {
  // Compiled once and reused. The match needs the name attribute directly followed by one space
  // and a double-quoted value; the lazy group stops at the first closing quote.
  static const std::regex PATTERN(R"xx(name="csrfmiddlewaretoken" value="(.+?)")xx");
  std::smatch match;
  if (!std::regex_search(page, match, PATTERN)) return std::nullopt;
  return match[1].str();
}

// An empty string still counts as a given base URL; just an absent one falls back to the
// service's. It should not end in a slash, since buildURL adds its own.
DefaultAPIHandler::DefaultAPIHandler(std::optional<std::string> baseUrl)
    : baseUrl_(baseUrl ? std::move(*baseUrl) : serviceBaseURL()) {}

std::string DefaultAPIHandler::getServerURL() { return serviceBaseURL(); }

std::string DefaultAPIHandler::buildURL(const std::string& endpoint, const std::string& ns, bool withBaseURL) const {
  // One slash is dropped: "/files" in namespace "api" gives "/api/files" after the base, while
  // "//files" would keep its second slash.
  const std::string trimmed = !endpoint.empty() && endpoint.front() == '/' ? endpoint.substr(1) : endpoint;
  const std::string path = ns.empty() ? trimmed : ns + "/" + trimmed;
  return (withBaseURL ? baseUrl_ : std::string()) + "/" + path;
}

nlohmann::json DefaultAPIHandler::handle(const std::string& method, const std::string& endpoint, const std::string& ns,
                                         HttpSession* session, const RequestOptions& options) {
  const std::string url = buildURL(endpoint, ns);
  const PreparedRequest request = prepareRequest(method, url, options);
  HTTPResponse response = session ? session->send(request) : sendOnce(request);
  // The status is checked before parsing, so an error page that is not JSON still surfaces as
  // HTTPStatusError with its response attached.
  if (response.status >= 400) throw HTTPStatusError(url, std::move(response));
  // With exceptions off, a parse failure gives a discarded value. An empty body fails too, so even
  // a successful answer must carry JSON.
  auto parsed = nlohmann::json::parse(response.body, nullptr, false);
  if (parsed.is_discarded())
    throw ResponseDecodingError("the answer of " + url + " (status " + std::to_string(response.status) +
                                ") is not JSON");
  return parsed;
}

nlohmann::json DefaultAPIHandler::get(const std::string& endpoint, const nlohmann::json& params, const std::string& ns,
                                      const RequestOptions& options) {
  RequestOptions request = options;
  // Named arguments are written over options.params, so on a duplicate name the argument wins. A
  // params value that is not an object is ignored.
  if (params.is_object())
    for (const auto& [name, value] : params.items()) request.params[name] = value;
  return handle("GET", endpoint, ns, nullptr, request);
}

nlohmann::json DefaultAPIHandler::post(const std::string& endpoint, const nlohmann::json& data,
                                       const std::optional<nlohmann::json>& json, const std::string& ns, bool csrf,
                                       const RequestOptions& options) {
  RequestOptions request = options;
  if (data.is_object())
    for (const auto& [name, value] : data.items()) request.data[name] = value;
  if (json) request.json = json;
  if (csrf) return postWithFormToken(endpoint, ns, std::move(request));
  return handle("POST", endpoint, ns, nullptr, request);
}

nlohmann::json DefaultAPIHandler::put(const std::string& endpoint, const std::string& body, const std::string& ns,
                                      const RequestOptions& options) {
  RequestOptions request = options;
  // A body already in the options wins over the argument. It has to travel in the options because
  // handle, and the signing in the device client, read it from there.
  if (!request.body) request.body = body;
  return handle("PUT", endpoint, ns, nullptr, request);
}

nlohmann::json DefaultAPIHandler::postWithFormToken(const std::string& endpoint, const std::string& ns,
                                                    RequestOptions options) {
  const std::string url = buildURL(endpoint, ns);
  // The page and the post share one connection, so the cookie the page sets goes with the post.
  HttpSession session;
  // This goes straight to the session rather than through handle, because the page is HTML and
  // would fail the JSON parse. Its status is not checked; what counts is whether a token is found.
  const HTTPResponse page = session.send(prepareRequest("GET", url, RequestOptions{.timeout = options.timeout}));
  const auto token = findFormToken(page.body);
  if (!token) {
    kernel::getLogger("API")->warn("Unable to find CSRF token in {}", url);
    // Without a token the post still goes out, on a fresh connection and so without the page's
    // cookies.
    return handle("POST", endpoint, ns, nullptr, options);
  }
  options.data["csrfmiddlewaretoken"] = *token;
  options.headers.set("Referer", url);
  return handle("POST", endpoint, ns, &session, options);
}

}  // namespace qvn::addons::api
