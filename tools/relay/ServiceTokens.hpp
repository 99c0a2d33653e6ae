#pragma once
// Tokens the service issues for its relays (PASETO v3.public under the service's tunnel key),
// checked here without asking the service: the signature, the expiry, and that this relay is one
// of those the token names.
#include <cstdint>
#include <string>

#include "bases/crypto/OpenSSLHandles.hpp"

namespace qvn::relay {

class ServiceTokens {
 public:
  // publicKey: base64 DER SubjectPublicKeyInfo (the service's tunnel.pub); raises on a bad key.
  ServiceTokens(const std::string& publicKey, std::string relayName);

  // Empty when the token is good for this relay at now; otherwise why not.
  std::string refusal(const std::string& token, std::int64_t now) const;

 private:
  crypto::ossl::Pkey key_;
  std::string relayName_;
};

}  // namespace qvn::relay
