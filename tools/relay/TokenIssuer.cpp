/*
 * Issues and checks expiring tokens whose own text carries what a check needs, so no list of
 * issued tokens is kept. The constructor fixes one key, issue() signs an expiry and a random nonce
 * with it, and accepts() recomputes that MAC before it reads the expiry.
 */
#include "tools/relay/TokenIssuer.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <stdexcept>

namespace qvn::relay {

namespace {
std::string hex(const unsigned char* data, std::size_t size) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < size; ++i) {
    out += digits[data[i] >> 4];
    out += digits[data[i] & 15];
  }
  return out;
}

// CRYPTO_memcmp takes the same time wherever the bytes differ. The sizes are compared first
// because it reads a.size() bytes from both.
bool equal(const std::string& a, const std::string& b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}
}  // namespace

TokenIssuer::TokenIssuer(const std::optional<std::string>& secret, std::int64_t lifetimeSeconds)
    : secret_(secret), lifetime_(lifetimeSeconds) {
  if (secret) {
    std::string material = "qvn-relay-token:" + *secret;
    unsigned int len = 0;
    EVP_Digest(material.data(), material.size(), key_.data(), &len, EVP_sha256(), nullptr);
  } else if (RAND_bytes(key_.data(), static_cast<int>(key_.size())) != 1) {
    throw std::runtime_error("random source failed");
  }
}

std::string TokenIssuer::mac(const std::string& body) const {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key_.data(), static_cast<int>(key_.size()), reinterpret_cast<const unsigned char*>(body.data()),
       body.size(), out, &len);
  return hex(out, len);
}

std::string TokenIssuer::issue(std::int64_t now) const {
  unsigned char nonce[12];
  if (RAND_bytes(nonce, sizeof(nonce)) != 1) throw std::runtime_error("random source failed");
  // With now 1000 and a lifetime of 600 the body is "v1.1600." and 24 hex digits.
  std::string body = "v1." + std::to_string(now + lifetime_) + "." + hex(nonce, sizeof(nonce));
  return body + "." + mac(body);
}

bool TokenIssuer::accepts(const std::string& token, std::int64_t now) const {
  if (secret_ && equal(token, *secret_)) return true;
  auto last = token.rfind('.');
  if (token.rfind("v1.", 0) != 0 || last == std::string::npos) return false;
  std::string body = token.substr(0, last);
  if (!equal(token.substr(last + 1), mac(body))) return false;
  auto second = body.find('.', 3);
  if (second == std::string::npos) return false;
  try {
    // The last second still counts: expiry 1600 passes at now 1600 and fails at 1601. Text that is
    // no number, or too large, throws and is refused.
    return std::stoll(body.substr(3, second - 3)) >= now;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace qvn::relay
