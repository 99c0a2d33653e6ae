#include "addons/Features/FeatureManager.hpp"

#include "addons/Features/EnhancedDownloadHandler.hpp"
#include "addons/Features/EnhancedTunnelRunner.hpp"
#include "addons/Features/EnhancedUIDGenerator.hpp"
#include "addons/auth/CredentialStore.hpp"
#include "addons/auth/CredentialStoreKeeper.hpp"
#include "addons/auth/DeviceIdentifier.hpp"
#include "addons/auth/ServiceLoginService.hpp"
#include "app/api/RequestError.hpp"
#include "app/api/ServiceClient.hpp"
#include "bases/kernel/Constants.hpp"
#include "bases/kernel/Logging.hpp"
#include "bases/kernel/Print.hpp"
#include "bases/kernel/SendException.hpp"
#include "bases/kernel/Settings.hpp"
#include "bases/kernel/StorageLocator.hpp"
#include "bases/kernel/Version.hpp"
#include "bases/tunnel/TunnelRunner.hpp"
#include "bases/util/BoundedJson.hpp"

#ifdef QVN_FEATURES_WITH_WEBRTC
#include "addons/Features/EnhancedWebRTCManager.hpp"
#endif

namespace qvn::addons::features {

namespace {

std::shared_ptr<spdlog::logger> logger() { return kernel::getLogger("FeatureManager"); }

// Gives nullopt for a missing or null field and for a reply that is not an object. Other
// non-string values come back as JSON text, so the number 12 becomes "12".
std::optional<std::string> textOf(const nlohmann::json& reply, const char* name) {
  if (!reply.is_object() || !reply.contains(name) || reply[name].is_null()) return std::nullopt;
  return reply[name].is_string() ? reply[name].get<std::string>() : reply[name].dump();
}

}  // namespace

FeatureManager::FeatureManager(FeatureSetup setup)
    : setup_(std::move(setup)), reporter_(std::make_shared<UsageReporter>(setup_.reports, setup_.plainClient)) {
  // The error_code overload reports a failure through its argument, so a directory that cannot be
  // created does not stop construction.
  std::error_code ignored;
  std::filesystem::create_directories(setup_.storageDir, ignored);
}

auth::AuthenticationSetup FeatureManager::authSetup() const {
  auth::AuthenticationSetup s;
  auto plainClient = setup_.plainClient;
  s.service = std::make_shared<auth::ServiceLoginService>([plainClient] { return plainClient(""); });
  // Login writes to storageDir, while resolveIdentifier() and logout() open the file that
  // credentialLookup() finds.
  s.credentials = std::make_shared<auth::CredentialStoreKeeper>(
      std::make_shared<auth::CredentialStore>(crypto::CryptoInterface(), setup_.storageDir));
  s.console = setup_.console;
  s.clientVersion = kernel::PUBLIC_VERSION;
  s.deviceId = setup_.deviceId;
  s.endorsementPublicKey = kernel::endorsementKeySetting();
  s.signUpAddress = s.service->serverURL() + "/device/register";
  return s;
}

std::shared_ptr<auth::AuthenticationManager> FeatureManager::obtainAuthManager(const auth::AuthenticationSetup& s) {
  if (setup_.obtainAuthManager) return setup_.obtainAuthManager(s);
  return auth::AuthenticationManager::obtain([&s] { return s; });
}

void FeatureManager::resolveIdentifier() {
  // Set before the work, so that each early return below also counts as resolved and the store is
  // not read again until reset().
  identifierResolved_ = true;
  auth::CredentialStore store(crypto::CryptoInterface(), std::nullopt, setup_.credentialLookup());
  if (!store.hasCredentials()) return;
  const auto info = store.getCredentialInfo();
  // The e-mail is needed along with the device identifier to load the credentials, so a record
  // without one is treated as no account.
  if (!info || info->email.empty()) return;
  const auto stored = store.loadCredentials(setup_.deviceId, info->email);
  if (!stored) {
    logger()->info("[CREDENTIAL] Credential decryption failed - treating as first-time user");
    return;
  }
  user_.serialNumber_ = stored->serialNumber;
  auth::AuthenticationSetup s = authSetup();
  s.email = info->email;
  s.serverPublicKey = stored->serverPublicKey;
  s.privateKey = stored->clientPrivateKey;
  s.publicKey = stored->clientPublicKey;
  s.serialNumber = stored->serialNumber;
  // The manager gets the stored keys and serial number, so getDeviceAPIHandler() can work in a new
  // process without another login.
  authManager_ = obtainAuthManager(s);
}

void FeatureManager::loadUserData() {
  userDataLoaded_ = true;
  // Without a serial number there is nothing to look up, so an anonymous user costs no request.
  // The flag above is already set, so a failed request is not repeated on every user() call
  // either.
  if (!user_.serialNumber_) return;
  const char* action = "Please report this issue and serial number to us by email.";
  nlohmann::json reply;
  try {
    reply = setup_.plainClient("")->get("user/" + *user_.serialNumber_);
  } catch (const std::exception& e) {
    kernel::sendException(logger(), e);
    kernel::sendException(logger(), std::string("Error getting user information: ") + e.what(), action);
    return;
  }
  // A null or missing name or e-mail stays unset, which leaves the account unregistered even
  // though its serial number is known.
  if (reply.is_object() && reply.value("result", false) == true) {
    user_.name_ = textOf(reply, "user");
    user_.email_ = textOf(reply, "email");
    return;
  }
  kernel::sendException(logger(), textOf(reply, "message").value_or("Error getting user information"), action);
}

// Forgets the account record and both lazy steps, but keeps authManager_ and alias_.
void FeatureManager::reset() {
  identifierResolved_ = false;
  userDataLoaded_ = false;
  user_ = AccountUser();
}

// The identifier must be resolved first, because loadUserData() needs the serial number it stores.
// The result refers to user_ itself, so a later reset() also changes what an earlier caller holds.
const kernel::User& FeatureManager::user() {
  if (!identifierResolved_) resolveIdentifier();
  if (!userDataLoaded_) loadUserData();
  return user_;
}

bool FeatureManager::isRegisteredUser() { return user().isRegistered(); }

kernel::CompatibilityInfo FeatureManager::checkCompatibility() {
  nlohmann::json reply;
  try {
    reply = setup_.plainClient("")->get("version?format=json", nlohmann::json::object(), "");
  } catch (const RequestError& e) {
    // An unreachable service says nothing about this version: the report and the share go on offline.
    logger()->debug("Version check failed: {}", e.what());
    return {true, "", ""};
  }
  const auto version = textOf(reply, "version");
  const auto minimum = textOf(reply, "minimum");
  // Unlike an unreachable service, a reply lacking either field is an error, since there is
  // nothing to compare with.
  if (!version || !minimum) throw std::runtime_error("Server version endpoint returned invalid response");
  logger()->debug("Version check - Current: {}, Server: {}, Required: {}", kernel::PUBLIC_VERSION, *version, *minimum);
  // Only the minimum decides; the server's own version is just passed along.
  return {kernel::compareVersions(kernel::PUBLIC_VERSION, *minimum) >= 0, *version, *minimum};
}

util::UIDGeneratorFactory FeatureManager::getUIDGeneratorClass(util::UIDGeneratorFactory base) {
  // alias_ is read when the factory runs, so an alias set after this call still takes effect.
  // Capturing this means the manager must outlive the factory.
  return [this, base]() -> std::unique_ptr<util::UIDGenerator> {
    return std::make_unique<EnhancedUIDGenerator>(base ? base() : nullptr, alias_);
  };
}

server::HandlerChain FeatureManager::getDownloadHandlerClass(server::HandlerChain base) {
  return base.with(std::make_shared<EnhancedDownloadHandler>(reporter_));
}

server::WebRTCSenderFactory FeatureManager::getWebRTCManagerClass(server::WebRTCSenderFactory base) {
#ifdef QVN_FEATURES_WITH_WEBRTC
  // A set base factory is replaced, not wrapped, because the enhanced sender already derives from
  // the base manager. An empty one stays empty, so this never switches WebRTC on by itself.
  if (base) return EnhancedWebRTCManager::factory(reporter_);
#endif
  return base;
}

tunnel::TunnelRunnerChain FeatureManager::getTunnelRunnerClass(tunnel::TunnelRunnerChain base) {
  RelaySource source;
  source.listRelays = [this](std::uint64_t size) { return listRelays(size); };
  source.tunnelToken = [this](const std::string& relay) { return getTunnelToken(relay); };
  return base.with(std::make_shared<EnhancedTunnelRunner>(std::move(source)));
}

std::optional<std::string> FeatureManager::getTunnelToken(const std::optional<std::string>& relay) {
  return tunnel::fetchTunnelToken(relay);
}

bool FeatureManager::deviceLoggedIn() { return user().email() && authManager_ && authManager_->privateKey(); }

nlohmann::json FeatureManager::listRelays(std::uint64_t size) {
  std::unique_ptr<APIHandler> client = deviceLoggedIn() ? getDeviceAPIHandler() : setup_.plainClient("");
  RequestOptions options;
  // A service that does not answer must not hold the share up: the built-in relay is the fallback.
  options.timeout = RequestTimeout{10, 10};
  try {
    return client->get("tunnels", {{"size", size}}, DEFAULT_API_NAMESPACE, options);
  } catch (const HTTPStatusError& e) {
    auto answer = util::parseBoundedJsonOrDiscarded(e.response().body);
    if (answer.is_object() && answer.contains("message")) return answer;
    throw;
  }
}

std::unique_ptr<APIHandler> FeatureManager::getDeviceAPIHandler() {
  // user() has to come first: resolving the account is what creates authManager_ from stored
  // credentials, and the checks after it look at that manager.
  if (!user().email() || !authManager_ || !authManager_->privateKey())
    throw std::runtime_error("You need to use this feature after login. (Please run qvn login)");
  if (!authManager_->authorize(user().email())) throw std::runtime_error("Authorize failed! Please try login again.");
  DeviceCredentials credentials;
  // The token and server time are read only after authorize() has succeeded.
  credentials.sessionToken = authManager_->sessionToken().value_or("");
  credentials.deviceId = authManager_->publicDeviceId();
  credentials.privateKey = authManager_->privateKey().value_or("");
  credentials.crypto = authManager_->crypto();
  credentials.serverTime = authManager_->serverTime().value_or(0);
  return setup_.deviceClient(credentials);
}

bool FeatureManager::login(const std::optional<std::string>& email, const std::string& mode) {
  // A manager left by resolveIdentifier() or an earlier login is reused; otherwise one is made
  // without any account data.
  if (!authManager_) authManager_ = obtainAuthManager(authSetup());
  if (!authManager_->authenticate(email, mode)) {
    kernel::flushPrint("Login failed!");
    return false;
  }
  kernel::flushPrint("Login successful.");
  // If user() had already run before this login, it cached an account without a serial number.
  // Resetting makes the next call read the credentials again.
  if (!user().serialNumber()) reset();
  return true;
}

bool FeatureManager::logout() {
  kernel::flushPrint("Logging out and clearing credentials");
  auth::CredentialStore(crypto::CryptoInterface(), std::nullopt, setup_.credentialLookup()).deleteCredentials();
  kernel::flushPrint("Logout successful.");
  // Comes after the deletion, because the next user() call reads the store afresh.
  reset();
  return true;
}

// May read the store and ask the service, through user(). Returns true even when nobody is logged
// in; only the printed text tells the difference.
bool FeatureManager::getStatus() {
  const kernel::User& account = user();
  kernel::flushPrint("Authentication Status:");
  kernel::flushPrint("   User: " + account.name().value_or("Not logged in"));
  kernel::flushPrint("   Email: " + account.email().value_or("Not set"));
  kernel::flushPrint(std::string("   Registered: ") + (account.isRegistered() ? "Yes" : "No"));
  return true;
}

// Leaves obtainAuthManager and console unset, so the manager falls back to
// AuthenticationManager::obtain() and the terminal.
FeatureSetup defaultFeatureSetup() {
  FeatureSetup s;
  s.storageDir = kernel::StorageLocator::getInstance().ensureStorageDir();
  s.deviceId = auth::Device::generateId();
  s.plainClient = [](const std::string& baseUrl) {
    APIHandlerOptions options;
    // An empty address keeps the default base in the options, which is how plainClient("") reaches
    // the service.
    if (!baseUrl.empty()) options.baseUrl = baseUrl;
    return getAPIHandler("default", options);
  };
  s.deviceClient = [](const DeviceCredentials& credentials) {
    APIHandlerOptions options;
    options.credentials = credentials;
    return getAPIHandler("device", options);
  };
  s.reports = ReportSettings::fromBuild();
  // Searched anew on each call, so a credential file that appears later in the process can still
  // be found.
  s.credentialLookup = [] { return kernel::StorageLocator::getInstance().findStorage(auth::CREDENTIAL_FILE_NAME); };
  return s;
}

}  // namespace qvn::addons::features
