#pragma once
// Session tokens (PASETO v3.public signed with the endorsement key) and their vouchers.
// A "bind" token only serves the device binding that follows a login or an authorization; the
// "session" token that binding returns is what signed requests carry.
#include <cstdint>
#include <string>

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

  std::string issue(const TokenClaims& claims) const;
  // The claims of a token this service signed that has not expired at now; raises TokenRefused.
  TokenClaims verify(const std::string& token, std::int64_t now) const;
  // Base64 DER ECDSA P-384 / SHA-256 signature over SHA-256(token || serverPublicKey).
  std::string voucher(const std::string& token, const std::string& serverPublicKey) const;

 private:
  KeyPair endorsement_;
};

// RFC 3339 in UTC, as PASETO's registered claims want them, and back; -1 when unparsable.
std::string rfc3339(std::int64_t unixSeconds);
std::int64_t parseRfc3339(const std::string& text);

}  // namespace qvn::service
