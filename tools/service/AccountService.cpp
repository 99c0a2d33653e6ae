/*
 * Proves that a user controls an e-mail address with a one-time code, then turns that proof into
 * tokens for one device. handle() routes each request. A login is created by loginSubmit, verified
 * by otpSubmit, collected by pollAuthentication and finished by bindDevice, which trades a
 * short-lived bind token for a session token. A device that is already bound skips the mail
 * through authorizeDevice, and both ways meet in loginResult. The steps share their state through
 * the store, under the login's query token and the binding's nonce, so they work only in that
 * order.
 */
#include "tools/service/AccountService.hpp"

#include <chrono>

#include <nlohmann/json.hpp>

#include "bases/crypto/CryptoInterface.hpp"
#include "bases/util/AsciiText.hpp"
#include "bases/util/Hex.hpp"
#include "tools/service/Ecies.hpp"
#include "tools/service/Replies.hpp"

namespace qvn::service {

namespace {

using nlohmann::json;

// The text is twice as long as the argument: 16 bytes give 32 characters, 32 bytes give 64.
std::string randomHex(std::size_t bytes) { return util::toHex(crypto::CryptoInterface().randomBytes(bytes)); }

// Six uniform digits: values at or above the largest multiple of a million are drawn again.
std::string drawCode() {
  crypto::CryptoInterface crypto;
  // Without the redraw, the 967,296 values from 4,294,000,000 up to the top of the 32-bit range
  // would give the codes 000000 to 967295 one extra chance each.
  constexpr std::uint32_t LIMIT = 4294000000u;  // 4,294 × 1,000,000
  for (;;) {
    crypto::Bytes b = crypto.randomBytes(4);
    // Each byte is widened before its shift; as a promoted signed int, a first byte of 128 or more
    // would be shifted into the sign bit.
    std::uint32_t v = (std::uint32_t(b[0]) << 24) | (std::uint32_t(b[1]) << 16) | (std::uint32_t(b[2]) << 8) | b[3];
    if (v >= LIMIT) continue;
    std::string code = std::to_string(v % 1000000);
    // A remainder has at most six digits, so the subtraction cannot wrap. For v = 1000042 the
    // remainder is 42, and four zeros make it 000042.
    return std::string(6 - code.size(), '0') + code;
  }
}

// A check of shape, not of existence, which the mailed code proves. The shortest address it takes
// has one character on each side of the @.
bool validEmail(const std::string& email) {
  if (email.size() < 3 || email.size() > 254) return false;
  auto at = email.find('@');
  if (at == std::string::npos || at == 0 || at + 1 == email.size() || email.find('@', at + 1) != std::string::npos)
    return false;
  // The unsigned type matters: as negative chars, bytes above 0x7f would count as below the space
  // and non-ASCII addresses would be refused. Control characters are kept out because the address
  // goes on to the mailer and into log lines.
  for (unsigned char c : email)
    if (c <= ' ' || c == 0x7f || c == '<' || c == '>' || c == '"' || c == '\\' || c == ',') return false;
  return true;
}

// Accepts the form that randomHex(16) produces, lower case only. registerPage relies on this
// strictness when it writes the session into HTML without escaping it.
bool isHexId(const std::string& text) {
  if (text.size() != 32) return false;
  for (char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

bool sixDigits(const std::string& code) {
  if (code.size() != 6) return false;
  for (char c : code)
    if (c < '0' || c > '9') return false;
  return true;
}

std::string trim(const std::string& text) { return std::string(util::asciiTrim(text, util::ASCII_WHITESPACE)); }

// An absent field and an empty one look the same to the callers, which treat both as not given.
std::string field(const std::map<std::string, std::string>& form, const std::string& name) {
  auto it = form.find(name);
  return it == form.end() ? "" : it->second;
}

// A member of another JSON type counts as absent, so a number sent as deviceId ends in the
// caller's refusal and not in a type exception.
std::string stringMember(const json& body, const char* name) {
  auto it = body.find(name);
  return it != body.end() && it->is_string() ? it->get<std::string>() : "";
}

// The pages here carry source=web as a hidden input; a post without it is answered in JSON.
bool wantsPage(const std::map<std::string, std::string>& form) { return field(form, "source") == "web"; }

}  // namespace

// Members are built in the order the class declares them, config_ first. The later ones must read
// config_, since the parameter has been moved from, and signatures_ needs tokens_ to exist
// already.
AccountService::AccountService(ServiceConfig config, Store& store, KeyRing& keys, Mailer& mailer, std::string formKey,
                               std::shared_ptr<spdlog::logger> log)
    : config_(std::move(config)),
      store_(store),
      keys_(keys),
      mailer_(mailer),
      forms_(std::move(formKey), config_.secureCookies),
      tokens_(keys.endorsement()),
      signatures_(tokens_, store, config_.allowedSkew),
      log_(std::move(log)) {
  // Whole seconds, so the lifetimes in config_ can be added to them directly.
  clock = [] {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
  };
}

Response AccountService::handle(const Request& request) {
  // Trailing slashes are dropped, so /version/ reaches the same route as /version, while the size
  // test keeps the root path from becoming empty.
  std::string path = request.path;
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  const std::string& m = request.method;
  bool get = m == "GET" || m == "HEAD";
  bool post = m == "POST";
  // A Refusal thrown by a route becomes a JSON reply with its own status; exceptions of other
  // types pass through to the caller.
  try {
    // The first three paths answer 405 to a method they don't serve. The routes below test the
    // method along with the path, so a mismatch there falls through to the 404 at the end.
    if (path == "/user/login")
      return get ? loginPage(request) : post ? loginSubmit(request) : jsonRefusal(405, "Method not allowed");
    if (path == "/user/login/otp")
      return get ? otpPage(request) : post ? otpSubmit(request) : jsonRefusal(405, "Method not allowed");
    if (path == "/user/authentication")
      return get    ? pollAuthentication(request)
             : post ? authorizeDevice(request)
                    : jsonRefusal(405, "Method not allowed");
    if (path == "/device/register" && get) return registerPage(request);
    if (path == "/api/device/login" && post) return bindDevice(request);
    if (path == "/api/server/key" && get) return serverKey();
    if (path == "/version" && get) return version(request);
    if (path == "/user/settings" && get) return settingsPage();
    static const std::string USER = "/api/user/";
    // At least one character must follow the prefix; that rest is the serial number. A bare
    // /api/user/ has already lost its slash above and ends as 404.
    if (get && path.size() > USER.size() && path.compare(0, USER.size(), USER) == 0)
      return userData(path.substr(USER.size()));
  } catch (const Refusal& refusal) {
    log_->info("event=refused method={} path={} status={} reason=\"{}\" peer={}", m, path, refusal.status,
               refusal.message, request.peer);
    return jsonRefusal(refusal.status, refusal.message);
  }
  return jsonRefusal(404, "Not found");
}

// The cookie and the hidden input come from the same issue() call, and the submit handlers hand
// both to forms_.accepts. The caller must therefore return the very response passed in here.
// fieldsHtml is inserted as it is, so callers escape any value they put into it.
std::string AccountService::formPage(const Request& request, const std::string& title, const std::string& action,
                                     const std::string& fieldsHtml, Response& response) {
  auto issued = forms_.issue(request);
  forms_.setCookie(response, issued);
  return page(title, "<form method=\"post\" action=\"" + util::htmlEscape(action) +
                         "\">\n<input type=\"hidden\" name=\"csrfmiddlewaretoken\" value=\"" + issued.token + "\">\n" +
                         fieldsHtml + "\n</form>");
}

// The response is made first with an empty body because formPage has to set its cookie on it
// before the HTML is known.
Response AccountService::loginPage(const Request& request) {
  Response response = htmlReply(200, "");
  response.body = formPage(request, "Log in", "/user/login",
                           "<label>E-mail <input type=\"email\" name=\"email\" required></label>\n"
                           "<input type=\"hidden\" name=\"source\" value=\"web\">\n"
                           "<button type=\"submit\">Send me a code</button>",
                           response);
  return response;
}

// Opens the login that a waiting terminal polls for. The session travels as a hidden input to
// loginSubmit, which stores it as windowSession, where pollAuthentication looks for it. deviceId
// is only checked for its form here; the poll names the device itself.
Response AccountService::registerPage(const Request& request) {
  std::string deviceId = request.queryValue("deviceId");
  std::string session = request.queryValue("session");
  if (!isHexId(deviceId) || !isHexId(session))
    return htmlReply(400, page("Bad request", "<p>Invalid device link.</p>"));
  Response response = htmlReply(200, "");
  response.body = formPage(request, "Log in this device", "/user/login",
                           "<label>E-mail <input type=\"email\" name=\"email\" required></label>\n"
                           "<input type=\"hidden\" name=\"source\" value=\"web\">\n"
                           "<input type=\"hidden\" name=\"session\" value=\"" +
                               session + "\">\n<button type=\"submit\">Send me a code</button>",
                           response);
  return response;
}

// Starts a login. The checks run from the form token to the limit on live codes, so a refused post
// stores nothing and sends no mail.
Response AccountService::loginSubmit(const Request& request) {
  auto form = parseForm(request.body);
  if (!forms_.accepts(request, form)) return jsonRefusal(403, "Missing or invalid form token");
  std::string email = trim(field(form, "email"));
  if (!validEmail(email)) return jsonRefusal(400, "Invalid e-mail address");
  std::string session = field(form, "session");
  // An empty session is allowed: it means that the login was not opened from a device link.
  if (!session.empty() && !isHexId(session)) return jsonRefusal(400, "Invalid login window");

  std::int64_t now = clock();
  // The count is taken before the new login is added: with the default limit of 5, a request that
  // finds four goes on and one that finds five gets 429.
  if (store_.countLiveLogins(email, now) >= config_.maxLiveCodes) {
    log_->info("event=code_throttled email={}", email);
    return jsonRefusal(429, "Too many codes were requested for this e-mail; try again in a few minutes");
  }
  // The query token identifies this login in the store. A JSON client receives it below and polls
  // with it; the browser page does not contain it, and a terminal gets it through its session
  // instead.
  std::string queryToken = randomHex(32);
  std::string code = drawCode();
  Login login;
  login.queryToken = queryToken;
  login.email = email;
  // The store receives the digest, not the code, which leaves this method only in the mail.
  login.codeDigest = codeDigest(queryToken, code);
  login.expires = now + config_.codeLifetime;
  login.windowSession = session;
  // Stored before the mail goes out, so the code can already be checked when it arrives.
  store_.insertLogin(login);
  try {
    mailer_.sendCode(email, code);
  } catch (const std::exception& e) {
    log_->error("event=mail_failed email={} error=\"{}\"", email, e.what());
    // The client gets a general message, while the mailer's own error text stays in the log.
    return jsonRefusal(502, "Could not send the code; try again later");
  }
  log_->info("event=code_sent email={} source={}", email, field(form, "source"));
  if (wantsPage(form)) {
    Response response = htmlReply(200, "");
    response.body = formPage(request, "Enter your code", "/user/login/otp",
                             "<p>We sent a six-digit code to " + util::htmlEscape(email) +
                                 ".</p>\n<input type=\"hidden\" name=\"email\" value=\"" + util::htmlEscape(email) +
                                 "\">\n<input type=\"hidden\" name=\"source\" value=\"web\">\n"
                                 "<label>Code <input name=\"otp\" inputmode=\"numeric\" autocomplete=\"one-time-code\" "
                                 "required></label>\n<button type=\"submit\">Verify</button>",
                             response);
    return response;
  }
  return jsonReply(200, {{"success", true}, {"token", queryToken}, {"message", "A code was sent to " + email}});
}

// Shows the code form without sending a code. The e-mail comes from the query string, so it is
// escaped before it goes into the attribute.
Response AccountService::otpPage(const Request& request) {
  std::string email = request.queryValue("email");
  Response response = htmlReply(200, "");
  response.body = formPage(request, "Enter your code", "/user/login/otp",
                           "<input type=\"hidden\" name=\"email\" value=\"" + util::htmlEscape(email) +
                               "\">\n<input type=\"hidden\" name=\"source\" value=\"web\">\n"
                               "<label>Code <input name=\"otp\" inputmode=\"numeric\" autocomplete=\"one-time-code\" "
                               "required></label>\n<button type=\"submit\">Verify</button>",
                           response);
  return response;
}

// SHA-256 over the token, a colon and the code, as 64 hex characters. Mixing in the token gives
// equal codes of two logins different digests. loginSubmit and otpSubmit must build it alike, so a
// change of format makes codes that are already mailed unusable.
std::string AccountService::codeDigest(const std::string& queryToken, const std::string& code) const {
  return util::toHex(crypto::CryptoInterface().sha256(queryToken + ":" + code));
}

// Checks a typed code against the pending login the store finds for the e-mail, since the form
// carries no query token. Success marks that login verified; the tokens are handed out later, to
// the poll.
Response AccountService::otpSubmit(const Request& request) {
  auto form = parseForm(request.body);
  if (!forms_.accepts(request, form)) return jsonRefusal(403, "Missing or invalid form token");
  std::string email = trim(field(form, "email"));
  std::string code = trim(field(form, "otp"));
  bool page = wantsPage(form);
  // A refused code is status 400 for a browser but 200 with success false for a JSON client, which
  // must read the flag. The local variable page hides the function of that name, hence the
  // qualified call.
  auto answer = [&](bool success, const std::string& message) {
    if (page)
      return htmlReply(success ? 200 : 400, qvn::service::page(success ? "Logged in" : "Code refused",
                                                               "<p>" + util::htmlEscape(message) + "</p>"));
    return jsonReply(200, {{"success", success}, {"message", message}});
  };
  std::int64_t now = clock();
  auto login = store_.latestOpenLogin(email, now);
  if (!login || login->verified) return answer(false, "No code is pending for this e-mail; ask for a new one");
  // With the default of 5, guesses that find 0 to 4 earlier attempts go on, and one that finds 5
  // is refused even if its code is right.
  if (login->attempts >= config_.maxCodeAttempts) return answer(false, "Too many attempts; ask for a new code");
  // Every guess costs an attempt, the right one included, so the limit holds under concurrent posts.
  store_.recordFailedAttempt(login->queryToken);
  // Malformed input becomes 64 times x, as long as a real digest but never equal to one, because x
  // is not a hex digit. It takes the same path as a wrong code and costs an attempt too.
  std::string presented = sixDigits(code) ? codeDigest(login->queryToken, code) : std::string(64, 'x');
  if (!crypto::CryptoInterface().constantTimeEquals(presented, login->codeDigest)) {
    // login was read before the attempt was recorded, so one is added to number this guess.
    log_->info("event=code_refused email={} attempt={}", email, login->attempts + 1);
    return answer(false, "Invalid OTP code");
  }
  store_.markLoginVerified(login->queryToken);
  // The serial drawn here is only offered to the store; what counts is the one in the account that
  // comes back.
  Account account = store_.ensureAccount(email, randomHex(16), now);
  log_->info("event=code_verified email={} serial={}", email, account.serialNumber);
  return answer(true, page ? "You are logged in. You can close this page and return to the terminal." : "OTP verified");
}

// The shared end of both login ways. It issues a token good only for binding, and stores its
// nonce, device, serial and expiry as a binding that bindDevice takes once.
Response AccountService::loginResult(const std::string& email, const std::string& serialNumber,
                                     const std::string& deviceId) {
  std::int64_t now = clock();
  // Token and binding share one expiry: issued at 1000 with the default lifetime of 600, both
  // carry 1600.
  TokenClaims claims{email, deviceId, randomHex(16), serialNumber, "bind", now, now + config_.bindLifetime};
  store_.insertBinding({claims.nonce, serialNumber, deviceId, claims.expires});
  std::string token = tokens_.issue(claims);
  // Copied once, so the key in the reply and the key the voucher covers are the same even if the
  // key ring changes in between.
  std::string serverPublicKey = keys_.server().publicKey;
  return jsonReply(200, {{"success", true},
                         {"email", email},
                         {"token", token},
                         {"serverPublicKey", serverPublicKey},
                         {"voucher", tokens_.voucher(token, serverPublicKey)}});
}

// Serves two kinds of poll. With a session alone, it tells the waiting terminal the e-mail and
// query token of a verified login. With token and email, it consumes that login and returns the
// bind token. A terminal that started with a session therefore polls once more in the second form.
Response AccountService::pollAuthentication(const Request& request) {
  std::string deviceId = request.queryValue("deviceId");
  if (!isHexId(deviceId)) return jsonRefusal(400, "Invalid device identifier");
  std::string token = request.queryValue("token");
  std::string email = request.queryValue("email");
  std::string session = request.queryValue("session");
  std::int64_t now = clock();
  if (!token.empty() && !email.empty()) {
    auto login = store_.findLogin(token);
    // The three cases share one message, so the reply doesn't tell which of them applied. A login
    // is expired from the second of its expiry on.
    if (!login || login->email != email || login->expires <= now) return jsonRefusal(401, "Unknown or expired login");
    // This comes before the login is consumed, so polling while the user still types the code
    // doesn't use it up.
    if (!login->verified) return jsonReply(200, {{"status", "pending"}});
    // Of repeated polls with the same token, one that gets false here receives no second bind
    // token.
    if (!store_.consumeLogin(token)) return jsonRefusal(401, "This login was already used");
    auto account = store_.findAccountByEmail(email);
    if (!account) return jsonRefusal(401, "Unknown account");
    log_->info("event=login_complete email={} device={}", email, deviceId);
    return loginResult(email, account->serialNumber, deviceId);
  }
  if (isHexId(session)) {
    // Nothing is consumed here, so a terminal that lost the reply can ask again. A missing or
    // malformed session is not an error and reads as pending.
    if (auto login = store_.findVerifiedLoginForWindow(session, now))
      return jsonReply(200, {{"email", login->email}, {"token", login->queryToken}});
  }
  return jsonReply(200, {{"status", "pending"}});
}

// Lets a bound device log in again without a mailed code. The payload sealed to the server key
// names the device and account, and the signature proves possession of the registered private key.
// The result is again a bind token, so the device still has to go through bindDevice.
Response AccountService::authorizeDevice(const Request& request) {
  // With exceptions switched off, invalid JSON yields a discarded value, which is not an object
  // and so gets the same 400 as a wrong type.
  auto body = json::parse(request.body, nullptr, false);
  if (!body.is_object()) return jsonRefusal(400, "Expected a JSON object");
  std::string encrypted = stringMember(body, "encryptedPayload");
  std::string signature = stringMember(body, "signature");
  if (encrypted.empty() || signature.empty()) return jsonRefusal(400, "encryptedPayload and signature are required");
  std::string payload;
  try {
    payload = eciesDecrypt(encrypted, keys_.server().privateKey);
  } catch (const std::exception&) {
    // Most often sealed to a server key that has since been rotated; the client fetches the new one.
    return jsonRefusal(403, "Payload not sealed to the current server key");
  }
  // deviceId ":" serialNumber ":" clientVersion ":" publicKey (base64 has no colon).
  std::vector<std::string> parts;
  std::size_t start = 0;
  // Three splits, and the rest is the key. For d1:s1:1.2:KEY, start moves to 3, 6 and 10, leaving
  // the parts d1, s1, 1.2 and KEY.
  for (int i = 0; i < 3; ++i) {
    std::size_t colon = payload.find(':', start);
    if (colon == std::string::npos) return jsonRefusal(400, "Malformed payload");
    parts.push_back(payload.substr(start, colon - start));
    start = colon + 1;
  }
  parts.push_back(payload.substr(start));
  // These references are taken after the last push_back, since growth of the vector would have
  // moved the strings and left them dangling.
  const std::string& deviceId = parts[0];
  const std::string& serialNumber = parts[1];
  const std::string& publicKey = parts[3];
  auto account = store_.findAccountBySerial(serialNumber);
  if (!account) return jsonRefusal(401, "Unknown account");
  auto device = store_.findDevice(deviceId, serialNumber);
  // The key inside the payload must equal the stored one, so a device that has since been bound
  // with another key is turned away.
  if (!device || device->publicKey != publicKey) return jsonRefusal(401, "Unknown device");
  bool valid = false;
  try {
    // The signature covers the encrypted text as received, not the decrypted payload. If
    // verification throws, valid stays false and the reply is the same 401 as for a wrong
    // signature.
    valid = crypto::CryptoInterface().verifySignature(encrypted, signature, device->publicKey);
  } catch (const std::exception&) {
  }
  if (!valid) return jsonRefusal(401, "Invalid signature");
  log_->info("event=device_authorized device={} serial={} client={}", deviceId, serialNumber, parts[2]);
  return loginResult(account->email, serialNumber, deviceId);
}

// Trades a bind token for a session token and registers the device's public key. The token, the
// body and the signature are checked before the binding is taken, so a request that fails one of
// them doesn't use up the token.
Response AccountService::bindDevice(const Request& request) {
  std::string token = bearerToken(request);
  if (token.empty()) return jsonRefusal(401, "Missing bearer token");
  std::int64_t now = clock();
  TokenClaims claims;
  try {
    claims = tokens_.verify(token, now);
  } catch (const TokenRefused& e) {
    return jsonRefusal(401, e.what());
  }
  // Session tokens are issued by the same tokens_ object, so the purpose is what tells the two
  // kinds apart.
  if (claims.purpose != "bind") return jsonRefusal(401, "This token cannot bind a device");
  auto body = json::parse(request.body, nullptr, false);
  if (!body.is_object()) return jsonRefusal(400, "Expected a JSON object");
  std::string deviceId = stringMember(body, "deviceId");
  std::string publicKey = stringMember(body, "clientPublicKey");
  std::string signature = stringMember(body, "signature");
  std::string serialNumber = stringMember(body, "serialNumber");
  if (deviceId.empty() || publicKey.empty() || signature.empty() || serialNumber.empty())
    return jsonRefusal(400, "deviceId, clientPublicKey, signature and serialNumber are required");
  if (deviceId != claims.deviceId || serialNumber != claims.serialNumber)
    return jsonRefusal(403, "The session token was issued to another device");
  bool valid = false;
  try {
    // The client signs nonce, device and serial joined in this order without separators. The check
    // uses the key from the request itself: it proves that the sender holds the private half of
    // the key about to be stored, and the nonce ties the proof to this token.
    valid = crypto::CryptoInterface().verifySignature(claims.nonce + deviceId + serialNumber, signature, publicKey);
  } catch (const std::exception&) {
  }
  if (!valid) return jsonRefusal(401, "Invalid signature");
  // Taking the binding makes the token single-use: a repeated request finds none for its nonce and
  // stops before the device is written.
  auto binding = store_.takeBinding(claims.nonce, now);
  if (!binding || binding->deviceId != deviceId || binding->serialNumber != serialNumber)
    return jsonRefusal(401, "This session token was already used");
  // From here on authorizeDevice accepts this key for the device and serial.
  store_.upsertDevice({deviceId, serialNumber, publicKey, now});
  // The session token gets a fresh nonce and no binding row; by default it lasts 86,400 seconds
  // from the same now that is returned as serverTime.
  TokenClaims session{
      claims.email, deviceId, randomHex(16), serialNumber, "session", now, now + config_.sessionLifetime};
  log_->info("event=device_bound device={} serial={}", deviceId, serialNumber);
  return jsonReply(200, {{"success", true}, {"token", tokens_.issue(session)}, {"serverTime", now}});
}

// Clients seal the payload for authorizeDevice to this key and fetch it again when that route
// answers 403.
Response AccountService::serverKey() { return jsonReply(200, {{"serverPublicKey", keys_.server().publicKey}}); }

// The user name is not stored but cut from the e-mail, as the part before the @. The 404 here uses
// the result flag of this route in place of the usual refusal body.
Response AccountService::userData(const std::string& serialNumber) {
  auto account = store_.findAccountBySerial(serialNumber);
  if (!account) return jsonReply(404, {{"result", false}, {"message", "Unknown account"}});
  std::string name = account->email.substr(0, account->email.find('@'));
  return jsonReply(200, {{"result", true}, {"user", name}, {"email", account->email}});
}

// Plain text with a newline unless format is exactly json; only the JSON form includes the minimum
// version.
Response AccountService::version(const Request& request) {
  if (request.queryValue("format") == "json")
    return jsonReply(200, {{"version", config_.version}, {"minimum", config_.minimumVersion}});
  return {200, "text/plain; charset=utf-8", config_.version + "\n", {}};
}

// A fixed text that reads neither the request nor the store, so it is the same for everyone.
Response AccountService::settingsPage() {
  return htmlReply(200, page("User Settings",
                             "<p>Your account is managed from the command line: <code>qvn login</code>, "
                             "<code>qvn logout</code>, <code>qvn status</code>.</p>"));
}

}  // namespace qvn::service
