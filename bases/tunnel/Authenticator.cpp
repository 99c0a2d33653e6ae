/*
 * Computes and checks the answer to a tunnel challenge. The constructor turns the secret into a
 * fixed-size key, answer() parses the challenge into bytes and writes their HMAC as hex, and
 * validate() repeats that calculation to compare. randomUuid() makes text that parseUuid()
 * accepts.
 */
#include "bases/tunnel/Authenticator.hpp"

#include <cctype>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include "bases/tunnel/TunnelErrors.hpp"
#include "bases/util/AsciiText.hpp"

namespace qvn::tunnel {

namespace {

std::string toHex(const unsigned char* data, std::size_t size) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  out.reserve(size * 2);
  for (std::size_t i = 0; i < size; ++i) {
    out += digits[data[i] >> 4];
    out += digits[data[i] & 0x0f];
  }
  return out;
}

}  // namespace

std::optional<std::array<unsigned char, 16>> parseUuid(const std::string& text) {
  std::string s = text;
  if (s.size() >= 2 && s.front() == '{' && s.back() == '}') s = s.substr(1, s.size() - 2);
  std::string hex;
  if (s.size() == 36) {
    for (std::size_t i = 0; i < s.size(); ++i) {
      bool dashPlace = i == 8 || i == 13 || i == 18 || i == 23;
      // Fails both for a hyphen out of place and for another character where a hyphen belongs, so
      // exactly 32 characters are left in hex.
      if (dashPlace != (s[i] == '-')) return std::nullopt;
      if (!dashPlace) hex += s[i];
    }
  } else if (s.size() == 32) {
    hex = s;
  } else {
    return std::nullopt;
  }
  std::array<unsigned char, 16> bytes{};
  for (std::size_t i = 0; i < 16; ++i) {
    int hi = util::hexDigitValue(hex[2 * i]), lo = util::hexDigitValue(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    bytes[i] = static_cast<unsigned char>(hi << 4 | lo);
  }
  return bytes;
}

std::string randomUuid() {
  std::array<unsigned char, 16> b{};
  if (RAND_bytes(b.data(), static_cast<int>(b.size())) != 1) throw TunnelError("random source failed");
  // Version and variant bits replace random ones: 0xff becomes 0x4f here and 0xbf in b[8].
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
  std::string hex = toHex(b.data(), b.size());
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
         hex.substr(20);
}

Authenticator::Authenticator(const std::string& secret) {
  unsigned int len = 0;
  // SHA-256 fills all 32 bytes of key_ whatever the length of the secret.
  EVP_Digest(secret.data(), secret.size(), key_.data(), &len, EVP_sha256(), nullptr);
}

std::string Authenticator::answer(const std::string& challengeUuid) const {
  auto bytes = parseUuid(challengeUuid);
  if (!bytes) throw TunnelValueError("badly formed hexadecimal UUID string");
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int macLen = 0;
  // The MAC covers the parsed bytes, so hyphens and braces do not change the answer.
  HMAC(EVP_sha256(), key_.data(), static_cast<int>(key_.size()), bytes->data(), bytes->size(), mac, &macLen);
  return toHex(mac, macLen);
}

bool Authenticator::validate(const std::string& challengeUuid, const std::string& answerText) const {
  std::string expected;
  try {
    expected = answer(challengeUuid);
  } catch (const TunnelValueError&) {
    // A malformed challenge counts as a failed check, not as an exception.
    return false;
  }
  // Sizes are compared first because CRYPTO_memcmp reads expected.size() bytes from both sides.
  return answerText.size() == expected.size() &&
         CRYPTO_memcmp(answerText.data(), expected.data(), expected.size()) == 0;
}

}  // namespace qvn::tunnel
