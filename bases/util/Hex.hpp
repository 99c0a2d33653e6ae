#pragma once
// Bytes as lower-case hexadecimal text.
#include <cstdint>
#include <span>
#include <string>

namespace qvn::util {

std::string toHex(std::span<const std::uint8_t> bytes);

}  // namespace qvn::util
