#pragma once
// CRC-32C (Castagnoli), the checksum upload chunks carry. Uses the SSE4.2 instruction when the
// processor has it and a table otherwise; both give the same value.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace qvn::crypto {

// The checksum of data; pass the checksum of the bytes before to continue over a stream
// (crc32c(b, crc32c(a)) == crc32c(a + b)).
std::uint32_t crc32c(std::span<const std::uint8_t> data, std::uint32_t previous = 0);
std::uint32_t crc32c(std::string_view data, std::uint32_t previous = 0);

// The table path alone, so that tests can hold the two paths against each other.
std::uint32_t crc32cPortable(std::span<const std::uint8_t> data, std::uint32_t previous = 0);
bool crc32cHasHardware();

}  // namespace qvn::crypto
