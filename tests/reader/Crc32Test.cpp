/*
 * Compares crc32Update with the published check value for "123456789" and with zlib's crc32_z,
 * over aligned and unaligned starts, lengths from zero to 3 MiB, and a checksum carried from piece
 * to piece.
 */
#include <zlib.h>

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "bases/reader/Crc32.hpp"

namespace qvn {
namespace {

TEST(Crc32, CheckValue) { EXPECT_EQ(reader::crc32Update(0, "123456789", 9), 0xCBF43926u); }

TEST(Crc32, AgreesWithZlibForEveryLengthAndAlignment) {
  std::mt19937 gen(42);
  // Sized for the worst case: offset 33 plus 3145728 bytes ends at 3145761, inside the 3145805
  // allocated.
  std::vector<unsigned char> data(3 * 1048576 + 77);
  for (auto& byte : data) byte = static_cast<unsigned char>(gen());
  std::vector<std::size_t> lengths;
  for (std::size_t n = 0; n <= 300; ++n) lengths.push_back(n);
  for (std::size_t n : {1023u, 1024u, 4097u, 65536u, 262144u + 5, 3u * 1048576}) lengths.push_back(n);
  for (std::size_t offset : {0u, 1u, 7u, 16u, 33u}) {
    for (std::size_t n : lengths) {
      const unsigned char* p = data.data() + offset;
      ASSERT_EQ(reader::crc32Update(0, p, n), ::crc32_z(0, p, n)) << "offset " << offset << " length " << n;
    }
  }
  // Pieces chain like zlib's running CRC.
  std::uint32_t running = 0;
  // Ends at 75265, the sum of the pieces.
  std::size_t at = 0;
  for (std::size_t piece : {5u, 64u, 100u, 1000u, 4096u, 70000u}) {
    running = reader::crc32Update(running, data.data() + at, piece);
    at += piece;
  }
  EXPECT_EQ(running, ::crc32_z(0, data.data(), at));
}

}  // namespace
}  // namespace qvn
