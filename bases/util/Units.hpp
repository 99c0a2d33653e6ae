/*
 * Powers of 1024 as 64-bit constants, since ONE_TB, 2^40, does not fit in 32 bits.
 */
#pragma once
// Binary size units.
#include <cstdint>

namespace qvn::util {

inline constexpr std::uint64_t ONE_KB = 1024ULL;
inline constexpr std::uint64_t ONE_MB = 1024ULL * ONE_KB;
inline constexpr std::uint64_t ONE_GB = 1024ULL * ONE_MB;
inline constexpr std::uint64_t ONE_TB = 1024ULL * ONE_GB;

}  // namespace qvn::util
