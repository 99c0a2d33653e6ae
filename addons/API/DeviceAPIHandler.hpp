#pragma once
// The device client: every request carries the session token and a signature made with the device's
// private key; the service's refusals come back as UnauthenticatedError and UnauthorizedError.
#include <optional>
#include <string>

#include "addons/API/DefaultAPIHandler.hpp"
#include "app/api/APIError.hpp"

namespace qvn::addons::api {

// The error a device client raises for a status error: UnauthenticatedError for 400 and 401,
// UnauthorizedError for 403, absent for any other status (the status error stands).
std::optional<APIError> mapStatusError(const HTTPStatusError& error);
// Raises the mapped error, or rethrows the status error unchanged.
[[noreturn]] void raiseMapped(const HTTPStatusError& error);

class DeviceAPIHandler : public DefaultAPIHandler {
 public:
  // Fails at once when any credential is absent, empty or zero.
  DeviceAPIHandler(std::optional<std::string> baseUrl, DeviceCredentials credentials);

  nlohmann::json handle(const std::string& method, const std::string& endpoint, const std::string& ns,
                        HttpSession* session, const RequestOptions& options) override;

  // The headers a request signed at timestamp carries (before the caller's own).
  util::HeaderList signedHeaders(const std::string& method, const std::string& endpoint, const std::string& ns,
                                 const RequestOptions& options, long long timestamp) const;

 private:
  DeviceCredentials credentials_;
  crypto::CryptoInterface crypto_;
};

}  // namespace qvn::addons::api
