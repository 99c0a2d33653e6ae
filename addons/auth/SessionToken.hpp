#pragma once
// The session token as the client reads it: a PASETO v3.public token whose claims name the account,
// the device and the binding nonce. The client never checks the token's own signature (the voucher
// vouches for it); it only reads the claims.
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace qvn::addons::auth {

// The claims object of a token. Raises AuthError with "[ERROR] No token provided", "[ERROR] Invalid
// PASETO v3 public token format" or "[ERROR] Payload too short, invalid v3.public token"; claims that
// are not a JSON object are "[ERROR] Failed to decode session token".
nlohmann::json decodeSessionClaims(std::string_view token);

// A claim as text, absent when missing or not text.
std::optional<std::string> claimText(const nlohmann::json& claims, const std::string& name);

}  // namespace qvn::addons::auth
