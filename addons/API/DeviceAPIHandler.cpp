/*
 * Adds authentication to the plain client by overriding its handle step, so get, post and put are
 * signed without code of their own. Each call takes the current time, hashes the body text, signs
 * the canonical string with the private key and passes the extended headers to the base class. On
 * the way back, status errors 400, 401 and 403 become API errors carrying the service's message,
 * and other failures pass through unchanged.
 */
#include "addons/API/DeviceAPIHandler.hpp"

#include <chrono>
#include <stdexcept>

#include "addons/API/RequestSigning.hpp"

namespace qvn::addons::api {

namespace {

// Runs inside the constructor's initializer list, so a missing crypto object is refused before
// crypto_ is built by dereferencing it. That relies on credentials_ being declared ahead of
// crypto_.
const DeviceCredentials& checked(const DeviceCredentials& credentials) {
  if (credentials.sessionToken.empty() || credentials.deviceId.empty() || credentials.privateKey.empty() ||
      !credentials.crypto || credentials.serverTime == 0)
    throw std::runtime_error("DeviceAPIHandler initialized with missing credentials - some requests may fail");
  return credentials;
}

long long unixSecondsNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// The body as the service will see it: parsed when it is JSON, else the text.
nlohmann::json responseBody(const HTTPResponse& response) {
  auto parsed = nlohmann::json::parse(response.body, nullptr, false);
  // Text that is not JSON is kept as a JSON string, so the error still carries what the service
  // said.
  return parsed.is_discarded() ? nlohmann::json(response.body) : parsed;
}

}  // namespace

std::optional<APIError> mapStatusError(const HTTPStatusError& error) {
  const long status = error.status();
  if (status != 400 && status != 401 && status != 403) return std::nullopt;
  const nlohmann::json body = responseBody(error.response());
  std::string message;
  if (body.is_object()) {
    const auto found = body.find("message");
    // An object without "message" gives "Request failed", and a message that is not a string is
    // shown as its JSON text. A body that is not an object gives, for example, "HTTP 401 error".
    message = found == body.end() ? "Request failed" : (found->is_string() ? found->get<std::string>() : found->dump());
  } else {
    message = "HTTP " + std::to_string(status) + " error";
  }
  const int code = static_cast<int>(status);
  // The return type holds a plain APIError, so the specific error class is lost here and
  // raiseMapped has to choose it again from the status.
  if (status == 403) return UnauthorizedError(message, code, body);
  return UnauthenticatedError(message, code, body);
}

void raiseMapped(const HTTPStatusError& error) {
  const long status = error.status();
  const auto mapped = mapStatusError(error);
  if (!mapped) throw error;
  if (status == 403) throw UnauthorizedError(mapped->what(), mapped->statusCode(), mapped->response());
  throw UnauthenticatedError(mapped->what(), mapped->statusCode(), mapped->response());
}

DeviceAPIHandler::DeviceAPIHandler(std::optional<std::string> baseUrl, DeviceCredentials credentials)
    : DefaultAPIHandler(std::move(baseUrl)), credentials_(checked(credentials)), crypto_(*credentials_.crypto) {}

util::HeaderList DeviceAPIHandler::signedHeaders(const std::string& method, const std::string& endpoint,
                                                 const std::string& ns, const RequestOptions& options,
                                                 long long timestamp) const {
  // Leaving out the base URL makes the signed path independent of the host: "/files?x=1" in
  // namespace "api" is signed as "/api/files".
  const std::string path = buildURL(endpoint, ns, false);
  // The query is not signed: an endpoint that carries one is signed by its path alone.
  const std::string signedPath = path.substr(0, path.find('?'));
  const std::string hash = bodyHash(crypto_, signedBodyText(method, options));
  const std::string signature =
      crypto_.signMessage(canonicalString(method, signedPath, timestamp, hash), credentials_.privateKey);
  return {{"Authorization", "Bearer " + credentials_.sessionToken},
          {"X-QVN-Timestamp", std::to_string(timestamp)},
          {"X-QVN-Signature", signature},
          {"Content-Type", "application/json"}};
}

nlohmann::json DeviceAPIHandler::handle(const std::string& method, const std::string& endpoint, const std::string& ns,
                                        HttpSession* session, const RequestOptions& options) {
  RequestOptions signedOptions = options;
  // The signature is made from the options as the caller passed them, with a fresh timestamp for
  // each call.
  util::HeaderList headers = signedHeaders(method, endpoint, ns, options, unixSecondsNow());
  // The caller's headers are applied after the signed ones, so this order decides which value
  // stands when both name the same header.
  for (const auto& [name, value] : options.headers) headers.set(name, value);
  signedOptions.headers = std::move(headers);
  try {
    return DefaultAPIHandler::handle(method, endpoint, ns, session, signedOptions);
  } catch (const HTTPStatusError& error) {
    // This does not return, which is why no value follows the catch. Transport and decoding errors
    // are not caught here and reach the caller as they are.
    raiseMapped(error);
  }
}

}  // namespace qvn::addons::api
