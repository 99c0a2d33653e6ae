/*
 * Turns a session token into its claims and reads single claims from them. Decoder failures of
 * every standard exception type are mapped to AuthError, so callers deal with one error type and
 * fixed messages.
 */
#include "addons/auth/SessionToken.hpp"

#include "addons/auth/AuthError.hpp"
#include "bases/crypto/Paseto.hpp"

namespace qvn::addons::auth {

nlohmann::json decodeSessionClaims(std::string_view token) {
  namespace paseto = crypto::paseto;
  if (token.empty()) throw AuthError("[ERROR] No token provided");
  paseto::Decoded decoded;
  try {
    decoded = paseto::decodeUnverified(token);
  } catch (const paseto::PasetoError& e) {
    switch (e.kind()) {
      case paseto::PasetoError::Kind::NoToken:
        throw AuthError("[ERROR] No token provided");
      case paseto::PasetoError::Kind::TooShort:
        throw AuthError("[ERROR] Payload too short, invalid v3.public token");
      default:
        throw AuthError("[ERROR] Invalid PASETO v3 public token format");
    }
  } catch (const std::exception&) {
    // Not base64url at all.
    throw AuthError("[ERROR] Invalid PASETO v3 public token format");
  }
  // Parsing does not throw here; a failed parse gives a discarded value, which is not an object,
  // so the check below covers broken JSON as well as valid non-objects such as [1].
  nlohmann::json claims = nlohmann::json::parse(decoded.message, nullptr, false);
  if (!claims.is_object()) throw AuthError("[ERROR] Failed to decode session token");
  return claims;
}

std::optional<std::string> claimText(const nlohmann::json& claims, const std::string& name) {
  const auto found = claims.find(name);
  if (found == claims.end() || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

}  // namespace qvn::addons::auth
