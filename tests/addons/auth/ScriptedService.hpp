/*
 * Stands in for the login service, the console and the credential store, so a test sets the
 * answers beforehand and inspects what was asked afterwards. Service requests pass through one
 * private function that stores the request under a mutex and then runs the callback the test
 * assigned for that call. The key holder builds the token, server key and voucher that such
 * callbacks can return. The console and the keeper append to plain public vectors without a lock,
 * so read them once the login code has finished using them.
 */
#pragma once
// A service for device-login tests: it mints session tokens with the PASETO layer under its own
// key, vouches for them with an endorsement key, and answers each call from a script, recording what
// it was sent.
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "addons/auth/LoginConsole.hpp"
#include "addons/auth/LoginService.hpp"
#include "bases/crypto/CryptoInterface.hpp"
#include "bases/crypto/Paseto.hpp"

namespace qvn::test {

struct ServiceKeys {
  crypto::CryptoInterface crypto;
  // Both pairs are generated by the crypto member, which must stay declared above them because
  // members initialise in declaration order. Each instance has fresh keys.
  crypto::ECKeyPair endorsement = crypto.generateKeyPair();
  crypto::ECKeyPair server = crypto.generateKeyPair();

  // Taking the signer as a parameter lets a test mint a token under a key other than the server's.
  std::string mint(const nlohmann::json& claims, const crypto::ECKeyPair& signer) const {
    return crypto::paseto::sign(signer.privateKey, claims.dump());
  }
  std::string mint(const nlohmann::json& claims) const { return mint(claims, server); }
  // The digest covers the token followed directly by the server key, so changing either one gives
  // a different voucher. The raw 32 digest bytes, not a hex form, are what gets signed.
  std::string voucher(const std::string& token, const std::string& serverKey, const crypto::ECKeyPair& endorser) const {
    const crypto::Bytes digest = crypto.sha256(token + serverKey);
    return crypto.signMessage(std::string(digest.begin(), digest.end()), endorser.privateKey);
  }
  std::string voucher(const std::string& token, const std::string& serverKey) const {
    return voucher(token, serverKey, endorsement);
  }
  // A login result as the service sends it.
  nlohmann::json loginResult(const nlohmann::json& claims) const {
    // The token is minted once and reused, so the voucher covers exactly the string that is sent.
    const std::string token = mint(claims);
    return {{"token", token}, {"serverPublicKey", server.publicKey}, {"voucher", voucher(token, server.publicKey)}};
  }
  static nlohmann::json claims(const std::string& serial = "SN-1") {
    return {{"email", "ada@example.org"}, {"deviceId", "d"}, {"nonce", "n-42"}, {"serialNumber", serial}};
  }
};

class ScriptedService : public addons::auth::LoginService {
 public:
  using Reply = std::function<nlohmann::json(const nlohmann::json&)>;

  // This is not recorded, so it leaves no entry in calls().
  std::string serverURL() override { return "http://127.0.0.1:1"; }
  nlohmann::json requestLoginCode(const std::string& email) override {
    return record("login", {{"email", email}}, onLogin);
  }
  nlohmann::json submitLoginCode(const std::string& email, const std::string& code) override {
    return record("otp", {{"email", email}, {"otp", code}}, onCode);
  }
  nlohmann::json pollAuthentication(const nlohmann::json& query) override { return record("poll", query, onPoll); }
  nlohmann::json bindDevice(const nlohmann::json& body, const std::string& token) override {
    nlohmann::json sent = body;
    // The token is stored under "bearer" in a copy of the body, so a test can check it along with
    // the other fields.
    sent["bearer"] = token;
    return record("bind", sent, onBind);
  }
  nlohmann::json authorizeDevice(const nlohmann::json& body) override { return record("authorize", body, onAuthorize); }
  nlohmann::json fetchServerKey() override { return record("key", nlohmann::json::object(), onKey); }

  // Names come back in call order, with repeated calls kept.
  std::vector<std::string> calls() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> names;
    for (const auto& [name, body] : sent_) names.push_back(name);
    return names;
  }
  std::vector<nlohmann::json> sent(const std::string& name) const {
    std::lock_guard lock(mutex_);
    std::vector<nlohmann::json> bodies;
    for (const auto& [n, body] : sent_)
      if (n == name) bodies.push_back(body);
    return bodies;
  }

  // A callback left empty makes its call throw. The callbacks are read without the lock, so assign
  // them before another thread starts using the service.
  Reply onLogin, onCode, onPoll, onBind, onAuthorize, onKey;

 private:
  nlohmann::json record(const std::string& name, const nlohmann::json& body, const Reply& reply) {
    {
      // The lock ends before the callback runs, so a callback may itself use calls() or sent()
      // without deadlocking on this non-recursive mutex. Storing first means a call that then
      // throws is still recorded.
      std::lock_guard lock(mutex_);
      sent_.emplace_back(name, body);
    }
    if (!reply) throw std::runtime_error("unexpected call " + name);
    return reply(body);
  }

  mutable std::mutex mutex_;
  std::vector<std::pair<std::string, nlohmann::json>> sent_;
};

class ScriptedConsole : public addons::auth::LoginConsole {
 public:
  std::deque<std::string> lines;
  std::vector<std::string> prompts;
  std::vector<std::string> opened;
  bool browserWorks = true;

  std::optional<std::string> readLine(const std::string& prompt) override {
    prompts.push_back(prompt);
    // Running out of scripted lines gives nullopt instead of blocking, and the prompt has been
    // recorded by then.
    if (lines.empty()) return std::nullopt;
    std::string line = lines.front();
    lines.pop_front();
    return line;
  }
  std::optional<std::string> openBrowser(const std::string& address) override {
    opened.push_back(address);
    // An empty result means the browser opened; a string is the reason it did not.
    if (browserWorks) return std::nullopt;
    return std::string("no display");
  }
};

class RecordingKeeper : public addons::auth::CredentialKeeper {
 public:
  std::vector<nlohmann::json> saved;
  std::vector<nlohmann::json> updated;
  bool saveCredentials(const std::string& deviceId, const std::string& publicDeviceId, const std::string& email,
                       const std::string& privateKey, const std::string& publicKey, const std::string& serialNumber,
                       const std::string& serverPublicKey) override {
    saved.push_back({{"deviceId", deviceId},
                     {"publicDeviceId", publicDeviceId},
                     {"email", email},
                     {"privateKey", privateKey},
                     {"publicKey", publicKey},
                     {"serialNumber", serialNumber},
                     {"serverPublicKey", serverPublicKey}});
    return true;
  }
  bool updateServerPublicKey(const std::string& deviceId, const std::string& email,
                             const std::string& serverPublicKey) override {
    updated.push_back({{"deviceId", deviceId}, {"email", email}, {"serverPublicKey", serverPublicKey}});
    return true;
  }
};

}  // namespace qvn::test
