#pragma once
// Session tokens (PASETO v3.public signed with the endorsement key) and their vouchers.
// A "bind" token only serves the device binding that follows a login or an authorization; the
// "session" token that binding returns is what signed requests carry.
#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "tools/service/KeyRing.hpp"

namespace qvn::service {

struct TokenClaims {
  std::string email;
  std::string deviceId;
  std::string nonce;
  std::string serialNumber;
  std::string purpose;  // "bind" or "session"
  std::int64_t issuedAt = 0;
  std::int64_t expires = 0;
};

// Why a presented token was refused.
class TokenRefused : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class SessionTokens {
 public:
  explicit SessionTokens(KeyPair endorsement) : endorsement_(std::move(endorsement)) {}
  SessionTokens(const SessionTokens&) = delete;
  SessionTokens& operator=(const SessionTokens&) = delete;

  std::string issue(const TokenClaims& claims) const;
  // The claims of a token this service signed that has not expired at now; raises TokenRefused.
  TokenClaims verify(const std::string& token, std::int64_t now) const;
  // Base64 DER ECDSA P-384 / SHA-256 signature over SHA-256(token || serverPublicKey).
  std::string voucher(const std::string& token, const std::string& serverPublicKey) const;

 private:
  TokenClaims checkSignature(const std::string& token) const;

  KeyPair endorsement_;
  // Tokens whose signature was checked: a device presents the same one on every request, and the
  // P-384 check is most of a signed request's cost. Expiry is still checked on every use.
  static constexpr std::size_t CACHE_LIMIT = 10000;
  mutable std::mutex cacheMutex_;
  mutable std::unordered_map<std::string, TokenClaims> verified_;
};

// RFC 3339 in UTC, as PASETO's registered claims want them, and back; -1 when unparsable.
std::string rfc3339(std::int64_t unixSeconds);
std::int64_t parseRfc3339(const std::string& text);

}  // namespace qvn::service
