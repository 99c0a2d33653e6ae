/*
 * Draws 16 bytes from OpenSSL's random generator and writes them as hexadecimal text, throwing
 * when the draw fails.
 */
#include "bases/webrtc/PeerId.hpp"

#include <array>
#include <cstdio>
#include <stdexcept>

#include <openssl/rand.h>

namespace qvn::webrtc {

std::string makePeerId() {
  std::array<unsigned char, 16> bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
    throw std::runtime_error("Cannot draw a random peer id");
  }
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(32);
  for (unsigned char b : bytes) {
    // The high half goes first, so byte 0x3F becomes "3f".
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 0x0F]);
  }
  return out;
}

}  // namespace qvn::webrtc
