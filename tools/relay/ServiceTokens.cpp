#include "tools/relay/ServiceTokens.hpp"

#include <ctime>

#include <nlohmann/json.hpp>

#include "bases/crypto/Paseto.hpp"

namespace qvn::relay {

namespace {

// The text the service binds into every relay token's signature (see tools/service/TunnelTokens).
constexpr const char* RELAY_TOKEN_ASSERTION = "qvn-relay-token/v1";

std::int64_t parseRfc3339(const std::string& text) {
  std::tm utc{};
  const char* end = strptime(text.c_str(), "%Y-%m-%dT%H:%M:%SZ", &utc);
  if (!end || *end != '\0') return -1;
  return static_cast<std::int64_t>(timegm(&utc));
}

}  // namespace

ServiceTokens::ServiceTokens(const std::string& publicKey, std::string relayName)
    : key_(crypto::paseto::loadPublicKey(publicKey)), relayName_(std::move(relayName)) {}

std::string ServiceTokens::refusal(const std::string& token, std::int64_t now) const {
  if (token.rfind(crypto::paseto::HEADER, 0) != 0) return "not a service token";
  std::string message;
  try {
    message = crypto::paseto::verify(key_.get(), token, {}, crypto::ByteView(RELAY_TOKEN_ASSERTION));
  } catch (const std::exception&) {
    return "signature does not verify";
  }
  auto claims = nlohmann::json::parse(message, nullptr, false);
  if (!claims.is_object() || !claims.contains("exp") || !claims["exp"].is_string() || !claims.contains("relays") ||
      !claims["relays"].is_array())
    return "malformed claims";
  const std::int64_t expires = parseRfc3339(claims["exp"].get<std::string>());
  if (expires < 0 || expires <= now) return "expired";
  for (const auto& name : claims["relays"])
    if (name.is_string() && name.get<std::string>() == relayName_) return "";
  return "issued for another relay";
}

}  // namespace qvn::relay
