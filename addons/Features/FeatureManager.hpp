#pragma once
// The account addon's feature manager: the logged-in account, resolved lazily from the credential
// store; the account commands; the signed client for the device; the version check; and the
// enhanced download handler, WebRTC sender and link-id generator.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "addons/Features/UsageReport.hpp"
#include "addons/auth/AuthenticationManager.hpp"
#include "app/FeatureManager.hpp"
#include "app/api/APIHandler.hpp"

namespace qvn::addons::features {

// The account record.
class AccountUser : public kernel::User {
 public:
  std::optional<std::string> serialNumber() const override { return serialNumber_; }
  std::optional<std::string> name() const override { return name_; }
  std::optional<std::string> email() const override { return email_; }
  // Registered when both name and e-mail are known.
  bool isRegistered() const override { return name_.has_value() && email_.has_value(); }

  std::optional<std::string> serialNumber_;
  std::optional<std::string> name_;
  std::optional<std::string> email_;
};

// What the manager is built from; tests give their own.
struct FeatureSetup {
  std::filesystem::path storageDir;  // where login saves the credentials
  std::string deviceId;              // this machine's identifier
  // A fresh plain client for a base address (empty: the service's).
  UsageReporter::ClientFactory plainClient;
  // A signed client for the device's credentials.
  std::function<std::unique_ptr<APIHandler>(const DeviceCredentials&)> deviceClient;
  ReportSettings reports;
  // The credential file found by lookup.
  std::function<std::filesystem::path()> credentialLookup;
  // The manager of device login; by default the process's one, created on first need.
  std::function<std::shared_ptr<auth::AuthenticationManager>(const auth::AuthenticationSetup&)> obtainAuthManager;
  std::shared_ptr<auth::LoginConsole> console;  // absent: the terminal
};

class FeatureManager : public qvn::FeatureManager {
 public:
  explicit FeatureManager(FeatureSetup setup);

  const kernel::User& user() override;
  bool isRegisteredUser() override;
  kernel::CompatibilityInfo checkCompatibility() override;
  util::UIDGeneratorFactory getUIDGeneratorClass(util::UIDGeneratorFactory base) override;
  server::HandlerChain getDownloadHandlerClass(server::HandlerChain base) override;
  server::WebRTCSenderFactory getWebRTCManagerClass(server::WebRTCSenderFactory base) override;
  // The service-selected relay over the chain given.
  tunnel::TunnelRunnerChain getTunnelRunnerClass(tunnel::TunnelRunnerChain base) override;

  // A tunnel token from the token service; for one relay when named.
  std::optional<std::string> getTunnelToken(const std::optional<std::string>& relay = std::nullopt);
  // The service's relays for a share of size: signed for a logged-in device, else plain (which the
  // service may refuse). An HTTP refusal gives its JSON answer, "message" included.
  nlohmann::json listRelays(std::uint64_t size);

  // A signed client for the logged-in device; fails when not logged in or not authorized.
  std::unique_ptr<APIHandler> getDeviceAPIHandler();
  bool login(const std::optional<std::string>& email, const std::string& mode = "web") override;
  bool logout();
  bool getStatus();

  void setAlias(std::string alias) { alias_ = std::move(alias); }
  const std::optional<std::string>& alias() const { return alias_; }
  UsageReporter& reporter() { return *reporter_; }
  // The account manager of device login, absent until resolved or logged in.
  const std::shared_ptr<auth::AuthenticationManager>& authManager() const { return authManager_; }

 private:
  bool deviceLoggedIn();
  void resolveIdentifier();
  void loadUserData();
  void reset();
  auth::AuthenticationSetup authSetup() const;
  std::shared_ptr<auth::AuthenticationManager> obtainAuthManager(const auth::AuthenticationSetup& setup);

  FeatureSetup setup_;
  std::shared_ptr<UsageReporter> reporter_;
  AccountUser user_;
  bool identifierResolved_ = false;
  bool userDataLoaded_ = false;
  std::shared_ptr<auth::AuthenticationManager> authManager_;
  std::optional<std::string> alias_;
};

// The process's defaults: the storage directory, this machine's identifier, the API addon's clients.
FeatureSetup defaultFeatureSetup();

}  // namespace qvn::addons::features
