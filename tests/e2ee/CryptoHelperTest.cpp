/*
 * Pins the byte layouts of the chunk nonce and the additional authenticated data against values
 * written out by hand, and checks that a commitment depends on each of its inputs. Both ends of a
 * transfer must derive the same bytes, so changing a layout breaks decryption with a peer that
 * still uses the old one. Chunk indexes that do not fit in 4 bytes must raise an error.
 */
#include <gtest/gtest.h>

#include "bases/crypto/CryptoInterface.hpp"
#include "bases/e2ee/CryptoHelper.hpp"

namespace qvn {
namespace {

// Each byte equals its position, so an expected nonce shows directly which base bytes were kept.
crypto::Bytes sequence(std::size_t n) {
  crypto::Bytes out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(i);
  return out;
}

TEST(CryptoHelper, NonceTakesEightBaseBytesAndBigEndianIndex) {
  // Bytes 8 to 11 of the base are dropped and the index takes their place.
  EXPECT_EQ(e2ee::CryptoHelper::buildNonce(sequence(12), 1), (crypto::Bytes{0, 1, 2, 3, 4, 5, 6, 7, 0, 0, 0, 1}));
  EXPECT_EQ(e2ee::CryptoHelper::buildNonce(sequence(12), 0x01020304),
            (crypto::Bytes{0, 1, 2, 3, 4, 5, 6, 7, 1, 2, 3, 4}));
  EXPECT_EQ(e2ee::CryptoHelper::buildNonce(sequence(12), 0xFFFFFFFFu),
            (crypto::Bytes{0, 1, 2, 3, 4, 5, 6, 7, 255, 255, 255, 255}));
  // Cut to 32 bits this index would become 0 and repeat the nonce of chunk 0, which AES-GCM style
  // ciphers do not tolerate under one key.
  EXPECT_THROW(e2ee::CryptoHelper::buildNonce(sequence(12), 0x100000000ull), e2ee::E2EEEncodingError);
}

TEST(CryptoHelper, TextAndPackedAad) {
  EXPECT_EQ(e2ee::CryptoHelper::buildAAD("a.txt", 1024, 3, false), crypto::toBytes("a.txt|1024|3"));
  crypto::Bytes packed = crypto::toBytes("a.txt");
  // The size 1024 is 0x400 in 8 big-endian bytes, followed by index 3 in 4 bytes.
  crypto::Bytes tail = {0, 0, 0, 0, 0, 0, 4, 0, 0, 0, 0, 3};
  packed.insert(packed.end(), tail.begin(), tail.end());
  EXPECT_EQ(e2ee::CryptoHelper::buildAAD("a.txt", 1024, 3), packed);
  // 5 name bytes, 8 for the size and 4 for the index make 17.
  EXPECT_EQ(e2ee::CryptoHelper::buildAAD("a.txt", 1024, 3, true).size(), 17u);
  // Non-ASCII names are their UTF-8 bytes.
  EXPECT_EQ(e2ee::CryptoHelper::buildAAD("\xc3\xa9", 0, 0, false), crypto::toBytes("\xc3\xa9|0|0"));
  EXPECT_THROW(e2ee::CryptoHelper::buildAAD("a", 1, 0x100000000ull, true), e2ee::E2EEEncodingError);
}

TEST(CryptoHelper, CommitmentBindsKeyChunkSizeFileSizeAndName) {
  crypto::CryptoInterface crypto;
  crypto::Bytes key = crypto.randomBytes(32);
  crypto::Bytes commitment = e2ee::CryptoHelper::buildCommitment(key, 262144, 600000, "movie.mkv", crypto);
  ASSERT_EQ(commitment.size(), 32u);
  EXPECT_EQ(e2ee::CryptoHelper::buildCommitment(key, 262144, 600000, "movie.mkv", crypto), commitment);
  EXPECT_TRUE(e2ee::CryptoHelper::verifyCommitment(key, commitment, 262144, 600000, "movie.mkv", crypto));
  struct Case {
    const char* what;
    crypto::Bytes key;
    std::uint64_t chunkSize;
    std::uint64_t fileSize;
    std::string name;
  };
  crypto::Bytes otherKey = key;
  otherKey[31] ^= 0x80;
  // Each case changes exactly one input, down to a trailing space in the name or a single flipped
  // key bit, so a failure names the input that is not bound.
  const Case mismatches[] = {
      {"chunk size", key, 131072, 600000, "movie.mkv"},
      {"file size", key, 262144, 600001, "movie.mkv"},
      {"file name", key, 262144, 600000, "movie.mkv "},
      {"content key", otherKey, 262144, 600000, "movie.mkv"},
  };
  for (const auto& c : mismatches)
    EXPECT_FALSE(e2ee::CryptoHelper::verifyCommitment(c.key, commitment, c.chunkSize, c.fileSize, c.name, crypto))
        << c.what;
  // The first 31 bytes are correct, so this fails only if the length is checked too.
  EXPECT_FALSE(e2ee::CryptoHelper::verifyCommitment(key, crypto::ByteView(commitment.data(), 31), 262144, 600000,
                                                    "movie.mkv", crypto));
}

}  // namespace
}  // namespace qvn
