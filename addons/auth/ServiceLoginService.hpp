#pragma once
// Device login's requests over the plain service client, each with the 10-second limit the login
// gives them; a refusal of the service becomes ServiceStatusError.
#include <functional>
#include <memory>

#include "addons/auth/LoginService.hpp"
#include "app/api/APIHandler.hpp"

namespace qvn::addons::auth {

class ServiceLoginService : public LoginService {
 public:
  // makeClient gives a fresh plain client for each request.
  explicit ServiceLoginService(std::function<std::unique_ptr<APIHandler>()> makeClient);

  std::string serverURL() override;
  nlohmann::json requestLoginCode(const std::string& email) override;
  nlohmann::json submitLoginCode(const std::string& email, const std::string& code) override;
  nlohmann::json pollAuthentication(const nlohmann::json& query) override;
  nlohmann::json bindDevice(const nlohmann::json& body, const std::string& sessionToken) override;
  nlohmann::json authorizeDevice(const nlohmann::json& body) override;
  nlohmann::json fetchServerKey() override;

 private:
  std::function<std::unique_ptr<APIHandler>()> makeClient_;
};

}  // namespace qvn::addons::auth
