#pragma once
// Short-lived relay tokens, verifiable without state: "v1.<expiry>.<nonce>.<mac>".
#include <array>
#include <cstdint>
#include <optional>
#include <string>

namespace qvn::relay {

class TokenIssuer {
 public:
  // With a secret, tokens survive restarts and the secret itself is accepted as a token;
  // without one, a random key signs them.
  TokenIssuer(const std::optional<std::string>& secret, std::int64_t lifetimeSeconds);
  std::string issue(std::int64_t now) const;
  bool accepts(const std::string& token, std::int64_t now) const;
  std::int64_t lifetime() const { return lifetime_; }

 private:
  std::string mac(const std::string& body) const;
  std::array<unsigned char, 32> key_{};
  std::optional<std::string> secret_;
  std::int64_t lifetime_;
};

}  // namespace qvn::relay
