#pragma once
// Answers the relay's challenge: HMAC-SHA256 keyed with SHA-256 of the secret, over the UUID's bytes.
#include <array>
#include <optional>
#include <string>

namespace qvn::tunnel {

class Authenticator {
 public:
  explicit Authenticator(const std::string& secret);
  // 64 lowercase hex digits; throws TunnelValueError when the text is not a UUID.
  std::string answer(const std::string& challengeUuid) const;
  // Constant-time check of an answer (the relay's side of the exchange).
  bool validate(const std::string& challengeUuid, const std::string& answer) const;

 private:
  std::array<unsigned char, 32> key_{};
};

// The 16 bytes of a UUID in text form (hyphens and surrounding braces optional).
std::optional<std::array<unsigned char, 16>> parseUuid(const std::string& text);
// A fresh random UUID (version 4) in canonical text form.
std::string randomUuid();

}  // namespace qvn::tunnel
