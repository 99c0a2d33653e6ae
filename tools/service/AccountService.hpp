#pragma once
// The account routes: e-mail login with one-time codes, the login poll and the encrypted silent
// authorization, device binding, the server key, account data, version and the browser pages.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <spdlog/logger.h>

#include "tools/service/HttpServer.hpp"
#include "tools/service/KeyRing.hpp"
#include "tools/service/Mailer.hpp"
#include "tools/service/RequestSignature.hpp"
#include "tools/service/SessionTokens.hpp"
#include "tools/service/Store.hpp"
#include "tools/service/WebForms.hpp"

namespace qvn::service {

struct ServiceConfig {
  std::string publicUrl;
  std::string version;
  std::string minimumVersion;
  std::int64_t sessionLifetime = 24 * 3600;
  std::int64_t bindLifetime = 600;
  std::int64_t codeLifetime = 600;
  int maxCodeAttempts = 5;
  int maxLiveCodes = 5;  // codes one e-mail may have pending, against mail floods
  bool secureCookies = false;
  std::int64_t allowedSkew = 300;
};

class AccountService {
 public:
  AccountService(ServiceConfig config, Store& store, KeyRing& keys, Mailer& mailer, std::string formKey,
                 std::shared_ptr<spdlog::logger> log);

  Response handle(const Request& request);

  // Tests and the bench replace the clock; Unix seconds.
  std::function<std::int64_t()> clock;

 private:
  Response loginPage(const Request& request);
  Response loginSubmit(const Request& request);
  Response otpPage(const Request& request);
  Response otpSubmit(const Request& request);
  Response registerPage(const Request& request);
  Response pollAuthentication(const Request& request);
  Response authorizeDevice(const Request& request);
  Response bindDevice(const Request& request);
  Response serverKey();
  Response userData(const std::string& serialNumber);
  Response version(const Request& request);
  Response settingsPage();

  // A bind token with its voucher, for a verified login or an authorized device.
  Response loginResult(const std::string& email, const std::string& serialNumber, const std::string& deviceId);
  std::string codeDigest(const std::string& queryToken, const std::string& code) const;
  std::string formPage(const Request& request, const std::string& title, const std::string& action,
                       const std::string& fieldsHtml, Response& response);

  ServiceConfig config_;
  Store& store_;
  KeyRing& keys_;
  Mailer& mailer_;
  FormGuard forms_;
  SessionTokens tokens_;
  RequestSignature signatures_;
  std::shared_ptr<spdlog::logger> log_;
};

}  // namespace qvn::service
