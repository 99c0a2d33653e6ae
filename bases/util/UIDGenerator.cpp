/*
 * Builds ids by rejection sampling over OpenSSL random bytes: generate is the overridable entry
 * with the default length, randomId does the work.
 */
#include "bases/util/UIDGenerator.hpp"

#include <array>
#include <stdexcept>

#include <openssl/rand.h>

namespace qvn::util {

std::string UIDGenerator::generate() { return randomId(UID_LEN); }

std::string UIDGenerator::randomId(std::size_t length) {
  // 248 = 4 * 62: bytes at or above it are rejected so every character is equally likely.
  constexpr unsigned limit = 256 - 256 % ALPHABET.size();
  std::string id;
  id.reserve(length);
  std::array<unsigned char, 32> pool{};
  while (id.size() < length) {
    if (RAND_bytes(pool.data(), static_cast<int>(pool.size())) != 1)
      throw std::runtime_error("Secure random source unavailable");
    for (unsigned char byte : pool) {
      // Byte 247 gives 247 % 62 = 61, the last character; 248 would wrap to 0 and favour the first
      // ones.
      if (byte >= limit) continue;
      id.push_back(ALPHABET[byte % ALPHABET.size()]);
      if (id.size() == length) break;
    }
  }
  return id;
}

}  // namespace qvn::util
