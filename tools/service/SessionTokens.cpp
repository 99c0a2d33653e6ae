/*
 * Turns claims into signed tokens and back, and signs vouchers that tie a token to a server public
 * key. Verification looks in a shared cache first and runs the signature check only for a token
 * not found there. The claims then pass the expiry test, whichever way they were obtained. Times
 * are integers in memory and text inside the token, so issuing and checking rely on the two date
 * functions being inverses.
 */
#include "tools/service/SessionTokens.hpp"

#include <ctime>

#include "bases/crypto/CryptoInterface.hpp"
#include "bases/crypto/Paseto.hpp"

namespace qvn::service {

std::string rfc3339(std::int64_t unixSeconds) {
  std::time_t t = static_cast<std::time_t>(unixSeconds);
  std::tm utc{};
  gmtime_r(&t, &utc);
  char text[32];
  std::strftime(text, sizeof(text), "%Y-%m-%dT%H:%M:%SZ", &utc);
  return text;
}

// The whole text must match, so fractional seconds or a numeric offset give -1. timegm reads the
// fields as UTC, where mktime would apply the local time zone.
std::int64_t parseRfc3339(const std::string& text) {
  std::tm utc{};
  const char* end = strptime(text.c_str(), "%Y-%m-%dT%H:%M:%SZ", &utc);
  if (!end || *end != '\0') return -1;
  return static_cast<std::int64_t>(timegm(&utc));
}

std::string SessionTokens::issue(const TokenClaims& claims) const {
  nlohmann::ordered_json body = {
      {"email", claims.email},          {"deviceId", claims.deviceId},
      {"nonce", claims.nonce},          {"serialNumber", claims.serialNumber},
      {"purpose", claims.purpose},      {"iat", rfc3339(claims.issuedAt)},
      {"exp", rfc3339(claims.expires)},
  };
  return crypto::paseto::sign(endorsement_.privateKey, body.dump());
}

// The lock is not held during the signature check, so a slow check does not hold up other threads.
// Two threads may check the same new token at once; the second emplace then changes nothing. A
// refused token throws before it reaches the cache.
TokenClaims SessionTokens::verify(const std::string& token, std::int64_t now) const {
  TokenClaims claims;
  bool cached = false;
  {
    std::lock_guard lock(cacheMutex_);
    if (auto it = verified_.find(token); it != verified_.end()) {
      claims = it->second;
      cached = true;
    }
  }
  if (!cached) {
    claims = checkSignature(token);
    std::lock_guard lock(cacheMutex_);
    // Emptying the whole cache bounds its size and costs no more than checking the live tokens
    // again.
    if (verified_.size() >= CACHE_LIMIT) verified_.clear();
    verified_.emplace(token, claims);
  }
  // A token is already expired in the second its expiry names.
  if (claims.expires <= now) throw TokenRefused("Session token expired");
  return claims;
}

TokenClaims SessionTokens::checkSignature(const std::string& token) const {
  std::string message;
  try {
    message = crypto::paseto::verify(endorsement_.publicKey, token);
  } catch (const std::exception&) {
    throw TokenRefused("Invalid session token");
  }
  auto body = nlohmann::json::parse(message, nullptr, false);
  if (!body.is_object()) throw TokenRefused("Invalid session token");
  // A missing or non-string member reads as empty, which parseRfc3339 in turn makes -1.
  auto text = [&](const char* name) {
    auto it = body.find(name);
    return it != body.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  TokenClaims claims{text("email"),
                     text("deviceId"),
                     text("nonce"),
                     text("serialNumber"),
                     text("purpose"),
                     parseRfc3339(text("iat")),
                     parseRfc3339(text("exp"))};
  // Only the device, the serial number and the expiry are required here; the other claims may come
  // back empty, or -1 for the issue time.
  if (claims.deviceId.empty() || claims.serialNumber.empty() || claims.expires < 0)
    throw TokenRefused("Invalid session token");
  return claims;
}

// The raw 32-byte digest, not its hex form, is the message that signMessage receives, so a
// verifier has to rebuild it from the token directly followed by the key text.
std::string SessionTokens::voucher(const std::string& token, const std::string& serverPublicKey) const {
  crypto::CryptoInterface crypto;
  crypto::Bytes digest = crypto.sha256(token + serverPublicKey);
  return crypto.signMessage(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()),
                            endorsement_.privateKey);
}

}  // namespace qvn::service
