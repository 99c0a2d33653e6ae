#pragma once
// Relay tokens: PASETO v3.public signed with the service's own tunnel key (tunnel.key in the data
// directory; tunnel.pub beside it is what relays trust), naming the relays a token is good for and
// when it expires. Relays check them offline, so the service is not asked per connection.
#include <cstdint>
#include <string>
#include <vector>

#include "tools/service/KeyRing.hpp"

namespace qvn::service {

class Store;

// Bound into every signature, so that no other token of this key passes as a relay token. The
// relay checks with the same text.
inline constexpr const char* RELAY_TOKEN_ASSERTION = "qvn-relay-token/v1";

class TunnelTokens {
 public:
  // Loads tunnel.key from dataDir, generating it when missing, and writes tunnel.pub.
  TunnelTokens(Store& store, const std::string& dataDir);

  std::string issue(const std::vector<std::string>& relays, std::int64_t now, std::int64_t lifetime) const;
  // Base64 DER SubjectPublicKeyInfo of the tunnel key.
  const std::string& publicKey() const { return keys_.publicKey; }

 private:
  KeyPair keys_;
};

}  // namespace qvn::service
