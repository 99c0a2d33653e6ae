/*
 * Writes two digits per byte, high half first, so 0x0A becomes "0a"; empty input gives empty text.
 */
#include "bases/util/Hex.hpp"

namespace qvn::util {

std::string toHex(std::span<const std::uint8_t> bytes) {
  static constexpr char DIGITS[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (auto b : bytes) {
    out.push_back(DIGITS[b >> 4]);
    out.push_back(DIGITS[b & 15]);
  }
  return out;
}

}  // namespace qvn::util
