/*
 * Tests the encryptor and decryptor for bare blocks, whose tags travel apart from the ciphertext.
 * The encryptor numbers blocks itself and saves each tag in the shared store under "global"; the
 * decryptor is handed the index, ciphertext and tag explicitly. The tests cover a full round trip,
 * resuming from a later block, and running with tag saving turned off.
 */
#include <gtest/gtest.h>

#include "bases/crypto/CryptoError.hpp"
#include "bases/crypto/CryptoInterface.hpp"
#include "bases/e2ee/StreamDecryptor.hpp"
#include "bases/e2ee/StreamEncryptor.hpp"

namespace qvn {
namespace {

class StreamCipher : public ::testing::Test {
 protected:
  crypto::CryptoInterface crypto;
  crypto::Bytes key = crypto.randomBytes(32);
  crypto::Bytes nonceBase = crypto.randomBytes(12);
  std::shared_ptr<e2ee::EncryptionMetaStorage> store = std::make_shared<e2ee::EncryptionMetaStorage>();

  // Deterministic data: 7, 38, 69 and so on, modulo 256. The sequence repeats after 256 bytes, so
  // blocks cut at multiples of 1000 still start with different values.
  crypto::Bytes item(std::size_t n) {
    crypto::Bytes out(n);
    for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(i * 31 + 7);
    return out;
  }
};

TEST_F(StreamCipher, EncryptsBlocksThatDecryptWithStoredTags) {
  const std::size_t chunk = 1000;
  crypto::Bytes data = item(2500);
  e2ee::StreamEncryptor encryptor(key, nonceBase, "f.bin", data.size(), store);
  e2ee::StreamDecryptor decryptor(key, nonceBase, "f.bin", data.size());
  std::vector<crypto::Bytes> blocks;
  // 2500 bytes give blocks of 1000, 1000 and 500; the min keeps the last view inside the data.
  for (std::size_t off = 0; off < data.size(); off += chunk) {
    crypto::ByteView block(data.data() + off, std::min(chunk, data.size() - off));
    crypto::Bytes ct = encryptor.encryptChunk(block);
    // The tag is not appended to the ciphertext, so the sizes are equal.
    EXPECT_EQ(ct.size(), block.size());
    EXPECT_NE(ct, block.toBytes());
    blocks.push_back(ct);
  }
  EXPECT_EQ(encryptor.currentIndex(), 3u);
  auto tags = store->load("global");
  ASSERT_EQ(tags.size(), 3u);
  crypto::Bytes out;
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    EXPECT_EQ(tags[i].chunkIndex, i);
    crypto::Bytes tag = crypto::base64Decode(tags[i].tag);
    ASSERT_EQ(tag.size(), 16u);
    crypto::Bytes plain = decryptor.decryptChunk(i, blocks[i], tag);
    out.insert(out.end(), plain.begin(), plain.end());
  }
  EXPECT_EQ(out, data);
  // Wrong index, tampered ciphertext or tag: authentication fails.
  crypto::Bytes tag0 = crypto::base64Decode(tags[0].tag);
  // The index is part of what is authenticated, so block 0 with its own valid tag still fails when
  // presented as block 1.
  EXPECT_THROW(decryptor.decryptChunk(1, blocks[0], tag0), crypto::InvalidTag);
  crypto::Bytes bad = blocks[0];
  bad[500] ^= 4;
  EXPECT_THROW(decryptor.decryptChunk(0, bad, tag0), crypto::InvalidTag);
  tag0[0] ^= 1;
  EXPECT_THROW(decryptor.decryptChunk(0, blocks[0], tag0), crypto::InvalidTag);
  EXPECT_THROW(decryptor.decryptChunk(0, blocks[0], crypto::ByteView(tag0.data(), 15)), crypto::InvalidTag);
}

TEST_F(StreamCipher, ResumedEncryptorReproducesTheSameBlocksAndTags) {
  crypto::Bytes data = item(3000);
  e2ee::StreamEncryptor full(key, nonceBase, "f.bin", 3000, store);
  std::vector<crypto::Bytes> blocks;
  for (std::size_t off = 0; off < 3000; off += 1000)
    blocks.push_back(full.encryptChunk(crypto::ByteView(data.data() + off, 1000)));
  auto before = store->load("global");
  // Starting at index 1 means the caller must feed data from byte 1000 on; the encryptor does not
  // see which offset a block came from.
  e2ee::StreamEncryptor resumed(key, nonceBase, "f.bin", 3000, store, 1);
  crypto::Bytes reused;
  // The same buffer serves both calls, so encryptChunkInto has to replace the earlier contents,
  // not append to them.
  resumed.encryptChunkInto(crypto::ByteView(data.data() + 1000, 1000), reused);
  EXPECT_EQ(reused, blocks[1]);
  resumed.encryptChunkInto(crypto::ByteView(data.data() + 2000, 1000), reused);
  EXPECT_EQ(reused, blocks[2]);
  // Saving indices 1 and 2 again replaced the entries with equal tags, leaving three.
  EXPECT_EQ(store->load("global"), before);
}

TEST_F(StreamCipher, SaveTagsOffLeavesTheStoreAlone) {
  e2ee::StreamEncryptor encryptor(key, nonceBase, "f.bin", 10, store, 0, false);
  encryptor.encryptChunk("0123456789");
  EXPECT_FALSE(store->exists("global"));
  // A null store is accepted only with tag saving off. The constructor call further down leaves
  // saving at its default, which needs a store, and throws at construction instead of at the first
  // block.
  e2ee::StreamEncryptor noStore(key, nonceBase, "f.bin", 10, nullptr, 0, false);
  EXPECT_EQ(noStore.encryptChunk("0123456789").size(), 10u);
  EXPECT_THROW(e2ee::StreamEncryptor(key, nonceBase, "f.bin", 10, nullptr), std::invalid_argument);
}

}  // namespace
}  // namespace qvn
