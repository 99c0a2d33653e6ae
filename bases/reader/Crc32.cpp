/*
 * Updates a running CRC-32 by one of two routes. When at least 64 bytes arrive and the CPU has the
 * instructions, crc32Update gives the largest multiple of 16 to foldCrc32 and the 0 to 15 bytes
 * left over to zlib; otherwise zlib gets the whole input. Both routes continue from the same
 * finished CRC value, so data may be cut at any point between calls. foldCrc32 works on the
 * inverted value, and the inversion is done around its call.
 */
#include "bases/reader/Crc32.hpp"

#include <zlib.h>

#include <initializer_list>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define QVN_CRC32_CLMUL 1
#endif

namespace qvn::reader {

namespace {

// crc32_z takes a size_t length, where plain crc32 takes a 32-bit one, so a large buffer is not
// cut short.
std::uint32_t zlibCrc32(std::uint32_t crc, const unsigned char* data, std::size_t length) {
  return static_cast<std::uint32_t>(::crc32_z(crc, data, static_cast<z_size_t>(length)));
}

#ifdef QVN_CRC32_CLMUL

// Folds 64-byte blocks with PCLMULQDQ, then reduces to 32 bits (Barrett). The constants are powers of x
// modulo the bit-reflected ZIP polynomial. state is the inverted running CRC; length >= 64, a multiple of 16.
__attribute__((target("pclmul,sse4.1"))) std::uint32_t foldCrc32(const unsigned char* buf, std::size_t length,
                                                                 std::uint32_t state) {
  alignas(16) static const std::uint64_t k1k2[] = {0x0154442bd4, 0x01c6e41596};
  alignas(16) static const std::uint64_t k3k4[] = {0x01751997d0, 0x00ccaa009e};
  alignas(16) static const std::uint64_t k5k0[] = {0x0163cd6124, 0x0000000000};
  alignas(16) static const std::uint64_t poly[] = {0x01db710641, 0x01f7011641};
  auto load = [](const unsigned char* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); };

  __m128i x1 = load(buf), x2 = load(buf + 16), x3 = load(buf + 32), x4 = load(buf + 48);
  // XORing the state into the first four bytes carries on from the data before; without it each
  // call would start a fresh CRC.
  x1 = _mm_xor_si128(x1, _mm_cvtsi32_si128(static_cast<int>(state)));
  __m128i x0 = _mm_load_si128(reinterpret_cast<const __m128i*>(k1k2));
  buf += 64;
  length -= 64;
  // Each pass moves the four lanes 64 bytes ahead, multiplying the two halves of a lane separately
  // and mixing in the 16 bytes now at its place. With length 160, 64 bytes are loaded above, one
  // pass takes 64, and the last 32 go through the 16-byte loop below.
  while (length >= 64) {
    __m128i x5 = _mm_clmulepi64_si128(x1, x0, 0x00);
    __m128i x6 = _mm_clmulepi64_si128(x2, x0, 0x00);
    __m128i x7 = _mm_clmulepi64_si128(x3, x0, 0x00);
    __m128i x8 = _mm_clmulepi64_si128(x4, x0, 0x00);
    x1 = _mm_clmulepi64_si128(x1, x0, 0x11);
    x2 = _mm_clmulepi64_si128(x2, x0, 0x11);
    x3 = _mm_clmulepi64_si128(x3, x0, 0x11);
    x4 = _mm_clmulepi64_si128(x4, x0, 0x11);
    x1 = _mm_xor_si128(_mm_xor_si128(x1, x5), load(buf));
    x2 = _mm_xor_si128(_mm_xor_si128(x2, x6), load(buf + 16));
    x3 = _mm_xor_si128(_mm_xor_si128(x3, x7), load(buf + 32));
    x4 = _mm_xor_si128(_mm_xor_si128(x4, x8), load(buf + 48));
    buf += 64;
    length -= 64;
  }
  // Four lanes into one.
  x0 = _mm_load_si128(reinterpret_cast<const __m128i*>(k3k4));
  // x1 holds the earliest bytes, so it is folded onto x2, that result onto x3, then x4. The order
  // is part of the result.
  for (__m128i next : {x2, x3, x4}) {
    __m128i x5 = _mm_clmulepi64_si128(x1, x0, 0x00);
    x1 = _mm_clmulepi64_si128(x1, x0, 0x11);
    x1 = _mm_xor_si128(_mm_xor_si128(x1, next), x5);
  }
  while (length >= 16) {
    __m128i x5 = _mm_clmulepi64_si128(x1, x0, 0x00);
    x1 = _mm_clmulepi64_si128(x1, x0, 0x11);
    x1 = _mm_xor_si128(_mm_xor_si128(x1, load(buf)), x5);
    buf += 16;
    length -= 16;
  }
  // 128 bits to 64.
  __m128i x2f = _mm_clmulepi64_si128(x1, x0, 0x10);
  // Keeps 32-bit words 0 and 2, so that the multiplications after it see only the low 32 bits of
  // each 64-bit half.
  const __m128i mask = _mm_setr_epi32(~0, 0, ~0, 0);
  x1 = _mm_xor_si128(_mm_srli_si128(x1, 8), x2f);
  x0 = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(k5k0));
  x2f = _mm_srli_si128(x1, 4);
  x1 = _mm_and_si128(x1, mask);
  x1 = _mm_clmulepi64_si128(x1, x0, 0x00);
  x1 = _mm_xor_si128(x1, x2f);
  // Barrett reduction to 32 bits.
  x0 = _mm_load_si128(reinterpret_cast<const __m128i*>(poly));
  x2f = _mm_and_si128(x1, mask);
  x2f = _mm_clmulepi64_si128(x2f, x0, 0x10);
  x2f = _mm_and_si128(x2f, mask);
  x2f = _mm_clmulepi64_si128(x2f, x0, 0x00);
  x1 = _mm_xor_si128(x1, x2f);
  // The reduced value ends up in the second 32-bit word, not the lowest.
  return static_cast<std::uint32_t>(_mm_extract_epi32(x1, 1));
}

// The CPU is asked once; later calls read the stored answer.
bool cpuHasClmul() {
  static const bool has = __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse4.1");
  return has;
}

#endif

}  // namespace

std::uint32_t crc32Update(std::uint32_t crc, const void* data, std::size_t length) {
  auto bytes = static_cast<const unsigned char*>(data);
#ifdef QVN_CRC32_CLMUL
  if (length >= 64 && cpuHasClmul()) {
    // For 100 bytes, folded is 96 and the remaining 4 go to zlib.
    const std::size_t folded = length & ~static_cast<std::size_t>(15);
    crc = ~foldCrc32(bytes, folded, ~crc);
    bytes += folded;
    length -= folded;
  }
#endif
  // zlib answers a null buffer with 0, so skipping the call when nothing is left keeps the running
  // CRC.
  return length ? zlibCrc32(crc, bytes, length) : crc;
}

}  // namespace qvn::reader
