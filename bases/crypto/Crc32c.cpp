/*
 * Runs CRC-32C over a byte range with one of two interchangeable loops, picked by a processor
 * check whose answer is kept after the first call. Both loops work on the raw, uninverted
 * register; the public functions invert it on the way in and out, so a loop must not do so itself.
 * The lookup tables are compile-time constants, so checksums may be taken even during static
 * initialization.
 */
#include "bases/crypto/Crc32c.hpp"

#include <array>
#include <cstring>

namespace qvn::crypto {
namespace {

constexpr std::uint32_t POLYNOMIAL = 0x82F63B78u;  // reflected Castagnoli polynomial

// Slicing-by-8 tables: tables[k][b] is the CRC of byte b followed by k zero bytes.
using Tables = std::array<std::array<std::uint32_t, 256>, 8>;

constexpr Tables makeTables() {
  Tables tables{};
  for (std::uint32_t b = 0; b < 256; ++b) {
    std::uint32_t crc = b;
    for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ ((crc & 1u) ? POLYNOMIAL : 0u);
    tables[0][b] = crc;
  }
  for (std::size_t k = 1; k < 8; ++k) {
    for (std::uint32_t b = 0; b < 256; ++b) {
      const std::uint32_t prev = tables[k - 1][b];
      // Row k feeds one more zero byte through row k - 1, so row 0 must be complete first.
      tables[k][b] = (prev >> 8) ^ tables[0][prev & 0xFFu];
    }
  }
  return tables;
}

constexpr Tables TABLES = makeTables();

std::uint32_t updatePortable(std::uint32_t crc, const std::uint8_t* p, std::size_t n) {
  while (n >= 8) {
    std::uint32_t low = 0;
    std::uint32_t high = 0;
    std::memcpy(&low, p, 4);
    std::memcpy(&high, p + 4, 4);
    low ^= crc;  // little-endian: the running value folds into the first four bytes
    // The first of the eight bytes still has seven behind it, hence table 7; the last has none and
    // uses table 0.
    crc = TABLES[7][low & 0xFFu] ^ TABLES[6][(low >> 8) & 0xFFu] ^ TABLES[5][(low >> 16) & 0xFFu] ^
          TABLES[4][low >> 24] ^ TABLES[3][high & 0xFFu] ^ TABLES[2][(high >> 8) & 0xFFu] ^
          TABLES[1][(high >> 16) & 0xFFu] ^ TABLES[0][high >> 24];
    p += 8;
    n -= 8;
  }
  while (n-- > 0) crc = (crc >> 8) ^ TABLES[0][(crc ^ *p++) & 0xFFu];
  return crc;
}

#if defined(__x86_64__)
// Only this function is built with SSE4.2, so call it only after crc32cHasHardware() returns true;
// elsewhere the instruction would fault.
__attribute__((target("sse4.2"))) std::uint32_t updateHardware(std::uint32_t crc, const std::uint8_t* p,
                                                               std::size_t n) {
  std::uint64_t wide = crc;
  while (n >= 8) {
    std::uint64_t word = 0;
    std::memcpy(&word, p, 8);
    wide = __builtin_ia32_crc32di(wide, word);
    p += 8;
    n -= 8;
  }
  auto narrow = static_cast<std::uint32_t>(wide);
  while (n-- > 0) narrow = __builtin_ia32_crc32qi(narrow, *p++);
  return narrow;
}

bool detectHardware() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("sse4.2") != 0;
}
#else
std::uint32_t updateHardware(std::uint32_t crc, const std::uint8_t* p, std::size_t n) {
  return updatePortable(crc, p, n);
}
bool detectHardware() { return false; }
#endif

}  // namespace

bool crc32cHasHardware() {
  static const bool has = detectHardware();
  return has;
}

std::uint32_t crc32cPortable(std::span<const std::uint8_t> data, std::uint32_t previous) {
  // Inverting previous restores the earlier call's register: 0 starts at 0xFFFFFFFF, and empty
  // data returns previous unchanged.
  return ~updatePortable(~previous, data.data(), data.size());
}

std::uint32_t crc32c(std::span<const std::uint8_t> data, std::uint32_t previous) {
  if (!crc32cHasHardware()) return crc32cPortable(data, previous);
  return ~updateHardware(~previous, data.data(), data.size());
}

std::uint32_t crc32c(std::string_view data, std::uint32_t previous) {
  return crc32c(std::span(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()), previous);
}

}  // namespace qvn::crypto
