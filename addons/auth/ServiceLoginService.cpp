/*
 * Sends each login request through a client made for that call alone, so no client state carries
 * over between requests. Root paths pass an empty namespace; the device and key calls pass
 * DEFAULT_API_NAMESPACE. Only authorizeDevice turns the client's HTTPStatusError into
 * ServiceStatusError; from the other calls it passes through unchanged.
 */
#include "addons/auth/ServiceLoginService.hpp"

#include "app/api/RequestError.hpp"

namespace qvn::addons::auth {

namespace {

RequestOptions withLoginTimeout() {
  RequestOptions options;
  options.timeout = RequestTimeout{10, 10};
  return options;
}

}  // namespace

ServiceLoginService::ServiceLoginService(std::function<std::unique_ptr<APIHandler>()> makeClient)
    : makeClient_(std::move(makeClient)) {}

std::string ServiceLoginService::serverURL() { return makeClient_()->getServerURL(); }

nlohmann::json ServiceLoginService::requestLoginCode(const std::string& email) {
  return makeClient_()->post("user/login", {{"email", email}, {"source", "cli"}}, std::nullopt, "", true,
                             withLoginTimeout());
}

nlohmann::json ServiceLoginService::submitLoginCode(const std::string& email, const std::string& code) {
  return makeClient_()->post("user/login/otp", {{"otp", code}, {"email", email}}, std::nullopt, "", true,
                             withLoginTimeout());
}

nlohmann::json ServiceLoginService::pollAuthentication(const nlohmann::json& query) {
  return makeClient_()->get("user/authentication", query, "", withLoginTimeout());
}

nlohmann::json ServiceLoginService::bindDevice(const nlohmann::json& body, const std::string& sessionToken) {
  // The options are built per call, so the bearer header stays with this request.
  RequestOptions options = withLoginTimeout();
  options.headers.set("Authorization", "Bearer " + sessionToken);
  options.headers.set("Content-Type", "application/json");
  return makeClient_()->post("device/login", nlohmann::json::object(), body, DEFAULT_API_NAMESPACE, false, options);
}

nlohmann::json ServiceLoginService::authorizeDevice(const nlohmann::json& body) {
  try {
    return makeClient_()->post("user/authentication", nlohmann::json::object(), body, "", false, withLoginTimeout());
  } catch (const HTTPStatusError& e) {
    // Parsing with exceptions off yields a discarded value for a non-JSON body instead of throwing
    // out of this handler. The raw text then becomes a JSON string: {"a":1} arrives as an object,
    // a plain "Bad gateway" as that string.
    nlohmann::json reply = nlohmann::json::parse(e.response().body, nullptr, false);
    if (reply.is_discarded()) reply = e.response().body;
    throw ServiceStatusError(static_cast<int>(e.status()), std::move(reply), e.what());
  }
}

nlohmann::json ServiceLoginService::fetchServerKey() {
  return makeClient_()->get("server/key", nlohmann::json::object(), DEFAULT_API_NAMESPACE, withLoginTimeout());
}

}  // namespace qvn::addons::auth
