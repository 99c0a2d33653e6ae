#pragma once
// The service's side of device login, one call per request the login makes. The manager and the
// poller talk to the service only through it, so they can be driven by a scripted service in tests;
// ServiceLoginService is the real one over the plain API client.
#include <optional>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

namespace qvn::addons::auth {

// The service answered with an HTTP status of 400 or more.
class ServiceStatusError : public std::runtime_error {
 public:
  ServiceStatusError(int status, nlohmann::json body, const std::string& message)
      : std::runtime_error(message), status_(status), body_(std::move(body)) {}
  int status() const { return status_; }
  // The reply body, parsed when it was JSON, else its text.
  const nlohmann::json& body() const { return body_; }

 private:
  int status_;
  nlohmann::json body_;
};

class LoginService {
 public:
  virtual ~LoginService() = default;
  // The service's base address; browser pages are below it.
  virtual std::string serverURL() = 0;
  // "user/login" (root), the form behind the page token: fields "email" and "source" = "cli".
  virtual nlohmann::json requestLoginCode(const std::string& email) = 0;
  // "user/login/otp" (root), the form behind the page token: fields "otp" and "email".
  virtual nlohmann::json submitLoginCode(const std::string& email, const std::string& code) = 0;
  // GET "user/authentication" (root) with these query parameters.
  virtual nlohmann::json pollAuthentication(const nlohmann::json& query) = 0;
  // POST "api/device/login" with the session token as bearer.
  virtual nlohmann::json bindDevice(const nlohmann::json& body, const std::string& sessionToken) = 0;
  // POST "user/authentication" (root) with a JSON body; a refusal raises ServiceStatusError.
  virtual nlohmann::json authorizeDevice(const nlohmann::json& body) = 0;
  // GET "api/server/key".
  virtual nlohmann::json fetchServerKey() = 0;
};

// Where the login keeps what it learnt: the encrypted credential store, or nothing at all.
class CredentialKeeper {
 public:
  virtual ~CredentialKeeper() = default;
  virtual bool saveCredentials(const std::string& deviceId, const std::string& publicDeviceId, const std::string& email,
                               const std::string& privateKey, const std::string& publicKey,
                               const std::string& serialNumber, const std::string& serverPublicKey) = 0;
  virtual bool updateServerPublicKey(const std::string& deviceId, const std::string& email,
                                     const std::string& serverPublicKey) = 0;
};

}  // namespace qvn::addons::auth
