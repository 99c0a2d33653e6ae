#pragma once
// CRC-32 of the ZIP polynomial, with zlib's crc32() semantics: crc32Update(0, data, n) is the CRC of data,
// and feeding pieces one after another gives the CRC of their concatenation.
#include <cstddef>
#include <cstdint>

namespace qvn::reader {

// Carry-less multiplication folding where the CPU has it (several GB/s), zlib otherwise.
std::uint32_t crc32Update(std::uint32_t crc, const void* data, std::size_t length);

}  // namespace qvn::reader
