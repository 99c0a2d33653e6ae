#include "addons/auth/AuthenticationManager.hpp"

#include <sys/time.h>

#include <cstdio>
#include <ctime>

#include "addons/auth/AuthError.hpp"
#include "addons/auth/AuthPoller.hpp"
#include "addons/auth/SessionToken.hpp"
#include "app/api/APIError.hpp"
#include "bases/kernel/Logging.hpp"
#include "bases/kernel/Print.hpp"
#include "bases/kernel/cli/Interrupt.hpp"
#include "bases/util/AsciiText.hpp"

namespace qvn::addons::auth {

namespace {

std::shared_ptr<spdlog::logger> logger() { return kernel::getLogger("AuthenticationManager"); }

// A local static is created on first use, so the lock exists however early obtain is called. It
// guards the pointer returned by instance().
std::mutex& instanceMutex() {
  static std::mutex mutex;
  return mutex;
}

std::shared_ptr<AuthenticationManager>& instance() {
  static std::shared_ptr<AuthenticationManager> manager;
  return manager;
}

std::string trim(const std::string& text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return {};
  // A character other than white space was found above, so the search from the end cannot fail.
  return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

// Turns a missing member, one that is not a string and a reply that is not an object into the same
// empty text, so callers test only for empty.
std::string textMember(const nlohmann::json& object, const char* name) {
  if (!object.is_object()) return {};
  const auto found = object.find(name);
  return found != object.end() && found->is_string() ? found->get<std::string>() : std::string();
}

std::string hex(const crypto::Bytes& bytes) {
  static constexpr char DIGITS[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (std::uint8_t b : bytes) {
    // The high half of the byte comes first: 0x2f gives "2" and then "f".
    out.push_back(DIGITS[b >> 4]);
    out.push_back(DIGITS[b & 0x0f]);
  }
  return out;
}

}  // namespace

// Without a server key the endorsement key takes its place. It is copied rather than moved there,
// because endorsementPublicKey_ needs it as well.
AuthenticationManager::AuthenticationManager(AuthenticationSetup setup)
    : service_(std::move(setup.service)),
      credentials_(std::move(setup.credentials)),
      console_(setup.console ? std::move(setup.console) : std::make_shared<TerminalLoginConsole>()),
      clientVersion_(std::move(setup.clientVersion)),
      deviceId_(std::move(setup.deviceId)),
      email_(std::move(setup.email)),
      serverPublicKey_(setup.serverPublicKey ? std::move(setup.serverPublicKey) : setup.endorsementPublicKey),
      privateKey_(std::move(setup.privateKey)),
      publicKey_(std::move(setup.publicKey)),
      serialNumber_(std::move(setup.serialNumber)),
      endorsementPublicKey_(std::move(setup.endorsementPublicKey)),
      signUpAddress_(std::move(setup.signUpAddress)),
      pollInterval_(setup.pollInterval),
      loginWait_(setup.loginWait) {
  if (!service_) throw std::invalid_argument("AuthenticationManager needs a login service");
  // Requests to the service carry this hash as the device id, while the credential store is also
  // given deviceId_ itself.
  publicDeviceId_ = shortHash(crypto_, deviceId_);
  // A private key alone is enough, since the public half can be computed from it.
  if (privateKey_ && !publicKey_) publicKey_ = crypto_.derivePublicKeyFromPrivate(*privateKey_);
}

// makeSetup runs only when there is no instance yet, and under the lock, so it must not call
// obtain or existing itself. If it throws, the instance stays empty and the next call tries again.
std::shared_ptr<AuthenticationManager> AuthenticationManager::obtain(
    const std::function<AuthenticationSetup()>& makeSetup) {
  std::lock_guard lock(instanceMutex());
  if (!instance()) instance() = std::make_shared<AuthenticationManager>(makeSetup());
  return instance();
}

// Null until obtain has succeeded; it never creates the manager.
std::shared_ptr<AuthenticationManager> AuthenticationManager::existing() {
  std::lock_guard lock(instanceMutex());
  return instance();
}

// Drops only the shared reference; whoever still holds the manager keeps it alive.
void AuthenticationManager::resetForTests() {
  std::lock_guard lock(instanceMutex());
  instance().reset();
}

std::string AuthenticationManager::shortHash(const crypto::CryptoInterface& crypto, const std::string& text) {
  return hex(crypto.blake2b(text, 16));
}

// Hashes the local time down to the microsecond, so that two logins started within the same second
// get different ids.
std::string AuthenticationManager::loginWindowId(const crypto::CryptoInterface& crypto) {
  timeval now{};
  ::gettimeofday(&now, nullptr);
  std::tm local{};
  ::localtime_r(&now.tv_sec, &local);
  char text[64];
  const std::size_t length = std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
  // Appends the fraction where strftime stopped, padded to six digits: 42 microseconds become
  // ".000042".
  std::snprintf(text + length, sizeof text - length, ".%06ld", static_cast<long>(now.tv_usec));
  return shortHash(crypto, text);
}

std::string AuthenticationManager::encodeQueryValue(const std::string& text) { return util::percentEncode(text, "/"); }

// An empty result means that the browser did not open. The address is then printed, so the login
// can go on by hand and callers need not give up.
std::optional<std::string> AuthenticationManager::openPage(const std::string& path) {
  const std::string address = service_->serverURL() + "/" + path;
  if (auto error = console_->openBrowser(address)) {
    logger()->warn("[WEB-AUTH] Failed to open browser: {}", *error);
    kernel::flushPrint("Please manually visit: " + address);
    return std::nullopt;
  }
  return address;
}

// Asks for a code to be issued and returns the query token that ties the later polls to this
// request; none when the reply lacks it.
std::optional<std::string> AuthenticationManager::emailStep(const std::string& email) {
  const std::string token = textMember(service_->requestLoginCode(email), "token");
  if (token.empty()) return std::nullopt;
  return token;
}

// Asks again until the service accepts a code or the input ends; there is no limit on attempts
// here. Errors thrown by the service call pass through to the caller.
bool AuthenticationManager::codeStep(const std::string& email) {
  for (;;) {
    const auto line = console_->readLine("Enter OTP code: ");
    // The end of input leaves nobody to ask again.
    if (!line) return false;
    const std::string code = trim(*line);
    if (code.empty()) {
      kernel::flushPrint("[ERROR] OTP code cannot be empty. Please try again.");
      continue;
    }
    const nlohmann::json reply = service_->submitLoginCode(email, code);
    if (reply.is_object() && reply.value("success", false) == true) {
      kernel::flushPrint("[OK] OTP verification successful");
      return true;
    }
    const std::string message = textMember(reply, "message");
    kernel::flushPrint("[ERROR] " + (message.empty() ? std::string("Invalid OTP code") : message));
    kernel::flushPrint("   Please try again...");
  }
}

// Any mode other than "web" means the terminal. The first part obtains the e-mail and the query
// token in one of three ways, the second has the code entered, and the last waits for the login
// result and binds the device.
bool AuthenticationManager::authenticate(const std::optional<std::string>& givenEmail, const std::string& mode) {
  const bool web = mode == "web";
  bool pageOpened = false;
  std::string email;
  std::optional<std::string> queryToken;
  if (!givenEmail && web) {
    const std::string windowId = loginWindowId(crypto_);
    pageOpened = openPage("device/register?deviceId=" + publicDeviceId_ + "&session=" + windowId).has_value();
    // This poller has no token or e-mail yet, so it accepts only a reply that brings both. It
    // carries the same window id as the page just opened, which links the two.
    AuthPoller poller(*service_, {publicDeviceId_, clientVersion_, std::nullopt, std::nullopt, windowId},
                      pollInterval_);
    poller.start();
    const auto result = poller.waitForResult(loginWait_);
    if (!result) return false;
    email = textMember(*result, "email");
    queryToken = textMember(*result, "token");
  } else if (!givenEmail) {
    kernel::flushPrint("💡 No account? Register at " + signUpAddress_);
    kernel::flushPrint("Please input your email:");
    std::optional<std::string> line;
    try {
      line = console_->readLine("Email: ");
    } catch (const kernel::UserInterrupt&) {
      return false;
    }
    // The end of input is treated like an empty line.
    email = trim(line.value_or(""));
    if (email.empty()) {
      kernel::flushPrint("Email cannot be empty");
      return false;
    }
    queryToken = emailStep(email);
    if (!queryToken) return false;
  } else {
    email = *givenEmail;
    queryToken = emailStep(email);
    if (!queryToken) return false;
  }
  // Set before the result is processed, because verifySessionToken needs the e-mail when it has to
  // update a stored server key.
  email_ = email;

  if (web) {
    // If the registration page opened, the user is already in the browser and no second page is
    // needed.
    if (!pageOpened) openPage("user/login/otp?email=" + encodeQueryValue(email));
    kernel::flushPrint("OTP page should open automatically in browser");
    kernel::flushPrint("Please input OTP in the web page...");
  } else {
    kernel::flushPrint("[CLI-AUTH] Please check your email for OTP code");
    if (!codeStep(email)) return false;
  }

  std::optional<nlohmann::json> result;
  {
    // With token and e-mail given, a reply that holds "token" is enough. The block ends the
    // poller's life, and so joins its thread, before the result is used.
    AuthPoller poller(*service_, {publicDeviceId_, clientVersion_, queryToken, email, std::nullopt}, pollInterval_);
    poller.start();
    try {
      result = poller.waitForResult(loginWait_);
    } catch (const kernel::UserInterrupt&) {
      return false;
    }
  }
  if (!result || !processLoginResult(*result)) return false;
  if (!bindDevice()) {
    logger()->error(web ? "[WEB-AUTH] Device binding failed" : "[CLI-AUTH] Device binding failed");
    return false;
  }
  // A failed save is logged there but does not undo the login: the device is bound and the session
  // usable in this process.
  saveCredentials();
  return true;
}

// Checks from cheap to costly: both texts present, token decodable, required claims there, then
// the voucher. A changed server key is taken over only after all of these passed.
bool AuthenticationManager::verifySessionToken(const std::string& token, const std::string& serverKey,
                                               const std::string& voucher) {
  if (token.empty() || serverKey.empty()) {
    logger()->error("[ERROR] Missing session token or server public key");
    return false;
  }
  nlohmann::json claims;
  try {
    claims = decodeSessionClaims(token);
  } catch (const AuthError& e) {
    logger()->error("{}", e.what());
    logger()->error("[ERROR] Failed to decode session token");
    return false;
  }
  // Collects every absent name for a single log line; without "deviceId" and "nonce" it reads
  // "deviceId, nonce".
  std::string missing;
  for (const char* name : {"email", "deviceId", "nonce"})
    if (!claims.contains(name)) missing += (missing.empty() ? "" : ", ") + std::string(name);
  if (!missing.empty()) {
    logger()->error("[ERROR] Missing required claims: {}", missing);
    return false;
  }
  try {
    if (!crypto_.verifyVoucher(token, serverKey, voucher, endorsementPublicKey_)) {
      logger()->error("[VERIFY] [ERROR] Voucher/signature verification failed");
      return false;
    }
  } catch (const std::exception& e) {
    logger()->error("[VERIFY] [ERROR] Verification failed: {}", e.what());
    return false;
  }
  // An absent key also differs from a given one, so the first key received takes this branch too.
  if (serverPublicKey_ != serverKey) {
    logger()->info("[KEY-ROTATION] Server public key updated");
    logger()->info("[KEY-ROTATION] Old key length: {}", serverPublicKey_ ? serverPublicKey_->size() : 0);
    logger()->info("[KEY-ROTATION] New key length: {}", serverKey.size());
    // Must be read before the assignment below. Only the replacement of an earlier key goes to the
    // store from here; a first key is left to saveCredentials.
    const bool hadKey = serverPublicKey_ && !serverPublicKey_->empty();
    serverPublicKey_ = serverKey;
    if (hadKey) {
      if (!email_) {
        logger()->error("[CREDENTIAL] [ERROR] No email set for credential update");
      } else if (credentials_) {
        try {
          // A failure of the store is logged and does not fail the verification, as the new key
          // already counts in memory.
          credentials_->updateServerPublicKey(deviceId_, *email_, serverKey);
        } catch (const std::exception& e) {
          logger()->error("[CREDENTIAL] [ERROR] Server key update failed: {}", e.what());
        }
      }
    }
  }
  return true;
}

// Returns false when the token is not accepted, but throws AuthError when an accepted token has no
// serial number, so callers must expect both.
bool AuthenticationManager::processLoginResult(const nlohmann::json& result) {
  const std::string token = textMember(result, "token");
  const std::string serverKey = textMember(result, "serverPublicKey");
  const std::string voucher = textMember(result, "voucher");
  if (const std::string privateKey = textMember(result, "privateKey"); !privateKey.empty()) {
    privateKey_ = privateKey;
    const std::string publicKey = textMember(result, "publicKey");
    // The two halves must belong together: when the reply brings only the private key, the public
    // one is derived from it instead of keeping the previous one.
    publicKey_ = publicKey.empty() ? crypto_.derivePublicKeyFromPrivate(privateKey) : publicKey;
  }
  if (!verifySessionToken(token, serverKey, voucher)) {
    logger()->error("[ERROR] Session token verification failed");
    return false;
  }
  // Stored for bindDevice, which takes the nonce from it and sends it along with its request.
  sessionToken_ = token;
  serverPublicKey_ = serverKey;
  const auto serial = claimText(decodeSessionClaims(token), "serialNumber");
  if (!serial) throw AuthError("[ERROR] No serialNumber found in token claims");
  serialNumber_ = *serial;
  return true;
}

// Proves possession of the private key by signing the nonce of the session token. Needs the token
// that processLoginResult stored; without one there is no nonce and it returns false.
bool AuthenticationManager::bindDevice() {
  // If either half is missing, both are replaced, so that a new key is never combined with an old
  // one.
  if (!privateKey_ || !publicKey_) {
    crypto::ECKeyPair pair = crypto_.generateKeyPair();
    privateKey_ = std::move(pair.privateKey);
    publicKey_ = std::move(pair.publicKey);
  }
  const auto nonce = sessionToken_ ? claimText(decodeSessionClaims(*sessionToken_), "nonce") : std::nullopt;
  if (!nonce) {
    logger()->error("[ERROR] Could not extract nonce from session token");
    return false;
  }
  const std::string serial = serialNumber_.value_or("");
  // The parts are joined without separators: nonce "n1", id "ab" and serial "7" are signed as
  // "n1ab7". The body below must carry the same id and serial, with an absent serial as empty text
  // in both.
  const std::string signature = crypto_.signMessage(*nonce + publicDeviceId_ + serial, *privateKey_);
  const nlohmann::json body = {{"deviceId", publicDeviceId_},
                               {"clientPublicKey", *publicKey_},
                               {"signature", signature},
                               {"serialNumber", serial}};
  const nlohmann::json reply = service_->bindDevice(body, *sessionToken_);
  const std::string token = textMember(reply, "token");
  const auto time = reply.is_object() ? reply.find("serverTime") : reply.end();
  // Both members are required before either is stored, so a poor reply leaves the login token and
  // the earlier time untouched.
  if (token.empty() || time == reply.end() || !time->is_number()) {
    logger()->error("[ERROR] Device binding reply lacks token or serverTime");
    return false;
  }
  sessionToken_ = token;
  // A time with a fraction is cut off, not rounded: 12.9 becomes 12.
  serverTime_ = time->is_number_integer() ? time->get<long long>() : static_cast<long long>(time->get<double>());
  return true;
}

// Without a store there is nothing to do, and that counts as success. Otherwise both keys and the
// server key must be present; a missing e-mail or serial number is saved as empty text.
bool AuthenticationManager::saveCredentials() {
  if (!credentials_) return true;
  if (!privateKey_ || !publicKey_ || !serverPublicKey_) {
    logger()->error("[CREDENTIAL] [ERROR] Missing credentials to save");
    return false;
  }
  bool saved = false;
  try {
    // A false result and an exception both leave saved false and meet in the log line after the
    // catch.
    saved = credentials_->saveCredentials(deviceId_, publicDeviceId_, email_.value_or(""), *privateKey_, *publicKey_,
                                          serialNumber_.value_or(""), *serverPublicKey_);
  } catch (const std::exception& e) {
    logger()->error("[CREDENTIAL] [ERROR] {}", e.what());
  }
  if (!saved) logger()->error("[CREDENTIAL] [ERROR] Failed to save credentials");
  return saved;
}

// Replaces the key in memory only when the reply holds one. Errors of the request itself are left
// to the caller, which is why authorize wraps the call.
bool AuthenticationManager::fetchServerKey() {
  const std::string key = textMember(service_->fetchServerKey(), "serverPublicKey");
  if (key.empty()) {
    logger()->error("[KEY-ROTATION] [ERROR] No server public key in response");
    return false;
  }
  serverPublicKey_ = key;
  logger()->info("[KEY-ROTATION] Updated to latest server key: {}...", key.substr(0, 30));
  return true;
}

// Signs in without a user, from keys kept since an earlier binding. A missing private key or
// server key gives false before anything is sent.
bool AuthenticationManager::authorize(const std::optional<std::string>& email) {
  // bindDevice sets the time together with its token, so both being present means the device is
  // already bound; no request is made and the given e-mail is ignored.
  if (sessionToken_ && serverTime_) return true;
  if (email) email_ = email;
  if (!privateKey_) {
    logger()->error("[ERROR] No stored private key (device not previously bound)");
    return false;
  }
  if (!serverPublicKey_ || serverPublicKey_->empty()) {
    logger()->error("[ERROR] No server public key available for encryption");
    return false;
  }
  if (!publicKey_) publicKey_ = crypto_.derivePublicKeyFromPrivate(*privateKey_);
  // The second round is for a changed server key only. A 403 in round 0 fetches the new key and
  // encrypts again with it; a 403 in round 1 gives up. Every other outcome ends in the round where
  // it occurs.
  for (int attempt = 0; attempt < 2; ++attempt) {
    // Joined with colons: id "ab", serial "7", version "1.0" and key "K" give "ab:7:1.0:K". An
    // absent serial leaves an empty field, so the positions stay the same.
    const std::string payload =
        publicDeviceId_ + ":" + serialNumber_.value_or("") + ":" + clientVersion_ + ":" + *publicKey_;
    std::string encrypted;
    try {
      encrypted = crypto_.encryptWithPublicKey(payload, *serverPublicKey_);
    } catch (const std::exception& e) {
      // Leaves encrypted empty, so an exception and an empty result are both handled by the check
      // below.
      logger()->error("[ERROR] {}", e.what());
    }
    if (encrypted.empty()) {
      logger()->error("[ERROR] Failed to encrypt payload with server public key");
      return false;
    }
    // The signature covers the encrypted text, not the payload, so it has to be made anew in each
    // round.
    const std::string signature = crypto_.signMessage(encrypted, *privateKey_);
    nlohmann::json reply;
    try {
      reply = service_->authorizeDevice({{"encryptedPayload", encrypted}, {"signature", signature}});
    } catch (const ServiceStatusError& e) {
      if (e.status() == 403) {
        logger()->warn("[KEY-ROTATION] Server returned 403 - key rotation detected");
        if (attempt > 0) {
          logger()->error("[ERROR] Still getting 403 after key update - authentication failed");
          return false;
        }
        bool fetched = false;
        try {
          fetched = fetchServerKey();
        } catch (const std::exception& fetchError) {
          logger()->error("[KEY-ROTATION] [ERROR] {}", fetchError.what());
        }
        if (!fetched) {
          logger()->error("[ERROR] Failed to fetch latest server key");
          return false;
        }
        continue;
      }
      // These two statuses become UnauthorizedError, so callers can tell a refused device from
      // other failures, which are passed on unchanged.
      if (e.status() == 400 || e.status() == 401)
        throw UnauthorizedError("Unauthorized operation", e.status(), e.body());
      throw;
    }
    if (!processLoginResult(reply)) {
      logger()->error("[ERROR] Voucher verification failed");
      return false;
    }
    // The login token is only a step on the way: success depends on the binding, which supplies
    // the final token and the server time.
    return bindDevice();
  }
  return false;
}

}  // namespace qvn::addons::auth
