#include "addons/Upload/UploadAPIHandler.hpp"

#include "addons/API/HttpTransport.hpp"
#include "addons/Upload/EndpointText.hpp"
#include "bases/kernel/Logging.hpp"
#include "bases/kernel/Settings.hpp"
#include "bases/kernel/SettingsGetter.hpp"

namespace qvn::addons::upload {

namespace {

constexpr double MIB = 1048576.0;

std::string headerOr(const HTTPResponse& response, const char* name) {
  const auto value = response.headers.get(name);
  return value && !value->empty() ? std::string(*value) : std::string("N/A");
}

bool isLinuxSystem() {
#ifdef __linux__
  return true;
#else
  return false;
#endif
}

}  // namespace

long long calculateStallTimeoutMs(std::optional<std::uint64_t> chunkSize, long long minStallTimeoutSeconds,
                                  double stallSpeedThresholdMbps) {
  const double floorSeconds = static_cast<double>(minStallTimeoutSeconds);
  if (!chunkSize || stallSpeedThresholdMbps <= 0) return static_cast<long long>(floorSeconds * 1000);
  const double atSlowest = static_cast<double>(*chunkSize) / (stallSpeedThresholdMbps * MIB);
  return static_cast<long long>(std::max(floorSeconds, atSlowest) * 1000);
}

UploadAPIHandler::UploadAPIHandler(std::optional<std::uint64_t> chunkSize, std::optional<long long> stallTimeoutMs,
                                   std::optional<std::string> baseUrl)
    : DefaultAPIHandler(std::move(baseUrl)),
      chunkSize_(chunkSize),
      adapter_(stallTimeoutMs ? *stallTimeoutMs
                              : calculateStallTimeoutMs(chunkSize, kernel::uploadSettings().minStallTimeoutSeconds,
                                                        kernel::uploadSettings().stallSpeedThresholdMbps),
               isLinuxSystem(), kernel::uploadSettings().tls12Workaround) {}

std::string UploadAPIHandler::endpointURL(const std::string& endpoint, const std::string& ns) const {
  if (endpoint.rfind("http", 0) == 0) return endpoint;
  return buildURL(endpoint, ns);
}

nlohmann::json UploadAPIHandler::handle(const std::string& method, const std::string& endpoint, const std::string& ns,
                                        api::HttpSession*, const RequestOptions& options) {
  const api::PreparedRequest prepared = api::prepareRequest(method, endpointURL(endpoint, ns), options);
  TransportRequest request;
  request.method = prepared.method;
  request.url = prepared.url;
  request.headers = prepared.headers;
  request.timeout = prepared.timeout;
  if (prepared.body) request.body = std::vector<std::string_view>{*prepared.body};
  return send(std::move(request));
}

nlohmann::json UploadAPIHandler::send(TransportRequest request) const {
  HTTPResponse response = adapter_.send(request);
  if (response.status >= 400) throw HTTPStatusError(endpointForText(request.url), std::move(response));
  // An object store acknowledges a part PUT to a pre-signed URL with its ETag and no body.
  const auto etag = response.headers.get("etag");
  if (request.method == "PUT" && response.status >= 200 && response.status < 300 && response.body.empty() && etag &&
      !etag->empty())
    return {{"success", true}, {"etag", *etag}};
  auto parsed = nlohmann::json::parse(response.body, nullptr, false);
  if (parsed.is_discarded()) {
    kernel::getLogger("UploadAPIHandler")
        ->debug("JSON decode error for {} {}: status={}, cf-ray={}, content-type={}, response={}", request.method,
                endpointForText(request.url), response.status, headerOr(response, "cf-ray"),
                headerOr(response, "content-type"),
                response.body.empty() ? std::string("Empty response") : response.body.substr(0, 200));
    throw ResponseDecodingError("the answer of " + endpointForText(request.url) + " (status " +
                                std::to_string(response.status) + ") is not JSON");
  }
  return parsed;
}

}  // namespace qvn::addons::upload
