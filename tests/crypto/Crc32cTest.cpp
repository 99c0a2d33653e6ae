/*
 * Checks that crc32c and crc32cPortable give the same checksums, first against fixed values and
 * then against each other on random data. Both take an earlier checksum as an optional second
 * argument, and the tests use that to confirm that hashing a stream in pieces equals hashing it
 * whole.
 */
#include "bases/crypto/Crc32c.hpp"

#include <gtest/gtest.h>

#include <numeric>
#include <random>
#include <string>
#include <vector>

namespace qvn::crypto {
namespace {

struct Vector {
  const char* name;
  std::vector<std::uint8_t> data;
  std::uint32_t expected;
};

// Each byte is first plus i steps, cut to 8 bits. With 0x1F and step -1, 32 bytes run from 31 down
// to 0.
std::vector<std::uint8_t> ascending(std::size_t n, std::uint8_t first, int step) {
  std::vector<std::uint8_t> out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(first + step * static_cast<int>(i));
  return out;
}

// iSCSI's published vectors (RFC 3720, B.4) and the usual check value.
std::vector<Vector> knownVectors() {
  const std::string check = "123456789";
  return {
      {"empty", {}, 0x00000000u},
      {"check", std::vector<std::uint8_t>(check.begin(), check.end()), 0xE3069283u},
      {"32 zeros", std::vector<std::uint8_t>(32, 0x00), 0x8A9136AAu},
      {"32 ones", std::vector<std::uint8_t>(32, 0xFF), 0x62A8AB43u},
      {"ascending", ascending(32, 0x00, 1), 0x46DD794Eu},
      {"descending", ascending(32, 0x1F, -1), 0x113FDB5Cu},
  };
}

TEST(Crc32cTest, MatchesPublishedVectorsOnBothPaths) {
  for (const auto& v : knownVectors()) {
    EXPECT_EQ(crc32c(v.data), v.expected) << v.name;
    EXPECT_EQ(crc32cPortable(v.data), v.expected) << v.name;
  }
}

TEST(Crc32cTest, PathsAgreeOnUnalignedSlicesAndChainOverAStream) {
  // The fixed seed repeats the same bytes in every run, so a failure can be reproduced.
  std::mt19937 rng(7);
  std::vector<std::uint8_t> data(70000);
  for (auto& b : data) b = static_cast<std::uint8_t>(rng());
  const std::span<const std::uint8_t> all(data);
  const std::uint32_t whole = crc32cPortable(all);
  for (std::size_t offset : {0u, 1u, 3u, 7u}) {
    // The lengths lie around the 8-byte word size and beyond 64 KiB. The furthest slice ends at 7
    // + 65537 = 65544, within the 70000 bytes, as subspan requires.
    for (std::size_t length : {0u, 1u, 7u, 8u, 9u, 4095u, 65537u}) {
      const auto slice = all.subspan(offset, length);
      EXPECT_EQ(crc32c(slice), crc32cPortable(slice)) << offset << "+" << length;
    }
  }
  // Split at every kind of boundary: the chained value equals the one-shot value.
  for (std::size_t cut : {0u, 1u, 5u, 8u, 4096u, 69999u}) {
    const std::uint32_t first = crc32c(all.first(cut));
    // The first part's checksum is passed on unchanged. A cut at 0 passes on the checksum of no
    // data, which must act like a fresh start.
    EXPECT_EQ(crc32c(all.subspan(cut), first), whole) << cut;
    EXPECT_EQ(crc32cPortable(all.subspan(cut), crc32cPortable(all.first(cut))), whole) << cut;
  }
}

TEST(Crc32cTest, TextOverloadHashesTheSameBytes) {
  EXPECT_EQ(crc32c(std::string_view("123456789")), 0xE3069283u);
  EXPECT_EQ(crc32c(std::string_view("6789"), crc32c(std::string_view("12345"))), 0xE3069283u);
}

}  // namespace
}  // namespace qvn::crypto
