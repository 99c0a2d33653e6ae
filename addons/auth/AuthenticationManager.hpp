#pragma once
// Device login: proves the e-mail with a one-time code (browser or console), checks the session
// token's voucher against the endorsement key, binds the device key pair and keeps the credentials;
// on later runs authorizes the device silently with an encrypted, signed request.
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "addons/auth/LoginConsole.hpp"
#include "addons/auth/LoginService.hpp"
#include "bases/crypto/CryptoInterface.hpp"

namespace qvn::addons::auth {

// What the manager starts from; everything is optional.
struct AuthenticationSetup {
  std::shared_ptr<LoginService> service;          // required by the constructor
  std::shared_ptr<CredentialKeeper> credentials;  // absent: nothing is saved
  std::shared_ptr<LoginConsole> console;          // absent: the terminal
  std::string clientVersion;                      // the program's public version
  std::string deviceId;                           // the raw device identifier
  std::optional<std::string> email;
  std::optional<std::string> serverPublicKey;  // absent: starts as the endorsement key
  std::optional<std::string> privateKey;
  std::optional<std::string> publicKey;  // derived from the private key when absent
  std::optional<std::string> serialNumber;
  std::string endorsementPublicKey;  // the key vouchers must verify against
  std::string signUpAddress;         // shown by the console login without an e-mail
  std::chrono::milliseconds pollInterval{2000};
  std::chrono::milliseconds loginWait{std::chrono::seconds(300)};
};

class AuthenticationManager {
 public:
  explicit AuthenticationManager(AuthenticationSetup setup);

  // The process's manager: the first call with a setup creates it, later calls return it unchanged.
  static std::shared_ptr<AuthenticationManager> obtain(const std::function<AuthenticationSetup()>& makeSetup);
  // The process's manager when one was created.
  static std::shared_ptr<AuthenticationManager> existing();
  // Forgets the process's manager (tests only).
  static void resetForTests();

  // Logs in ("web": browser pages; anything else: the console) and binds the device.
  bool authenticate(const std::optional<std::string>& email, const std::string& mode);
  // A valid session token afterwards; raises UnauthorizedError on a refusal of the device.
  bool authorize(const std::optional<std::string>& email = std::nullopt);

  // Checks a login result's token and voucher, adopts a rotated key and the account identifier.
  bool processLoginResult(const nlohmann::json& result);
  // Whether the token's voucher is signed by the endorsement key and its claims are complete; adopts
  // a new server key when it differs.
  bool verifySessionToken(const std::string& token, const std::string& serverKey, const std::string& voucher);
  // Sends the device public key, signed, with the session token; the final token and server time.
  bool bindDevice();
  // The service's current key, in memory only.
  bool fetchServerKey();

  const std::optional<std::string>& sessionToken() const { return sessionToken_; }
  const std::optional<long long>& serverTime() const { return serverTime_; }
  const std::string& deviceId() const { return deviceId_; }
  const std::string& publicDeviceId() const { return publicDeviceId_; }
  const std::optional<std::string>& privateKey() const { return privateKey_; }
  const std::optional<std::string>& publicKey() const { return publicKey_; }
  const std::optional<std::string>& serverPublicKey() const { return serverPublicKey_; }
  const std::optional<std::string>& serialNumber() const { return serialNumber_; }
  const std::optional<std::string>& email() const { return email_; }
  const crypto::CryptoInterface& crypto() const { return crypto_; }

  // lower-case hex of BLAKE2b-128 over the text.
  static std::string shortHash(const crypto::CryptoInterface& crypto, const std::string& text);
  // The login window of the browser page: a hash of the local time to the microsecond.
  static std::string loginWindowId(const crypto::CryptoInterface& crypto);
  // Percent-encoding that leaves "/" and the unreserved characters alone.
  static std::string encodeQueryValue(const std::string& text);

 private:
  std::optional<std::string> emailStep(const std::string& email);
  bool codeStep(const std::string& email);
  std::optional<std::string> openPage(const std::string& path);
  bool saveCredentials();

  crypto::CryptoInterface crypto_;
  std::shared_ptr<LoginService> service_;
  std::shared_ptr<CredentialKeeper> credentials_;
  std::shared_ptr<LoginConsole> console_;
  std::string clientVersion_;
  std::string deviceId_;
  std::string publicDeviceId_;
  std::optional<std::string> email_;
  std::optional<std::string> serverPublicKey_;
  std::optional<std::string> privateKey_;
  std::optional<std::string> publicKey_;
  std::optional<std::string> serialNumber_;
  std::optional<std::string> sessionToken_;
  std::optional<long long> serverTime_;
  std::string endorsementPublicKey_;
  std::string signUpAddress_;
  std::chrono::milliseconds pollInterval_;
  std::chrono::milliseconds loginWait_;
};

}  // namespace qvn::addons::auth
