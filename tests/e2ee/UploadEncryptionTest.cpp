/*
 * Covers the sender's side of an encrypted upload: key generation, chunk encryption in whatever
 * order chunks arrive, restoring tags for a resumed upload, and the commit data sent at the end.
 * The encryptor gathers one tag per block index as chunks are encrypted, and both tags and
 * commitData read from that collection. Ciphertexts are opened with the stream decryptor to show
 * that both sides agree. The last test fixes the exact wording shown to the user with the key.
 */
#include <gtest/gtest.h>

#include "bases/crypto/CryptoInterface.hpp"
#include "bases/e2ee/CryptoHelper.hpp"
#include "bases/e2ee/E2EEUploadHelper.hpp"
#include "bases/e2ee/StreamDecryptor.hpp"
#include "bases/e2ee/UploadStreamEncryptor.hpp"

namespace qvn {
namespace {

// A 30-byte file in 10-byte chunks, so blocks 0 to 2. keys must stay declared before encryptor,
// whose initializer reads both halves of the pair.
class Upload : public ::testing::Test {
 protected:
  std::pair<crypto::Bytes, crypto::Bytes> keys = e2ee::E2EEUploadHelper::generateKeys();
  e2ee::UploadStreamEncryptor encryptor{keys.first, keys.second, "report.pdf", 30, 10};
  crypto::Bytes chunk(char c) { return crypto::Bytes(10, static_cast<std::uint8_t>(c)); }
};

TEST_F(Upload, KeysAreFreshAndSized) {
  EXPECT_EQ(keys.first.size(), 32u);
  EXPECT_EQ(keys.second.size(), 12u);
  EXPECT_NE(e2ee::E2EEUploadHelper::generateKeys().first, keys.first);
  // Base64 turns every 3 bytes, or part of 3, into 4 characters: 32 bytes give 11 groups, hence
  // 44, and 12 bytes give 4 groups, hence 16.
  EXPECT_EQ(encryptor.getContentKeyBase64().size(), 44u);
  EXPECT_EQ(crypto::base64Decode(encryptor.getContentKeyBase64()), keys.first);
  EXPECT_EQ(encryptor.getNonceBaseBase64().size(), 16u);
  EXPECT_EQ(encryptor.buildCommitment().size(), 44u);
}

TEST_F(Upload, OutOfOrderExplicitIndicesSortAndLeaveCounter) {
  // Chunk numbers 3, 1, 2 are blocks 2, 0, 1.
  crypto::Bytes c2 = encryptor.encryptChunk(chunk('c'), 2);
  crypto::Bytes c0 = encryptor.encryptChunk(chunk('a'), 0);
  crypto::Bytes c1 = encryptor.encryptChunk(chunk('b'), 1);
  // Passing an index leaves the implicit counter alone, so out-of-order workers do not disturb it.
  EXPECT_EQ(encryptor.chunkIndex(), 0u);
  auto tags = encryptor.tags();
  ASSERT_EQ(tags.size(), 3u);
  for (std::uint64_t i = 0; i < 3; ++i) EXPECT_EQ(tags[i].chunkIndex, i);
  // The tags and bare ciphertexts open with the receiver's decryptor (packed AAD).
  e2ee::StreamDecryptor decryptor(keys.first, keys.second, "report.pdf", 30);
  EXPECT_EQ(decryptor.decryptChunk(0, c0, crypto::base64Decode(tags[0].tag)), chunk('a'));
  EXPECT_EQ(decryptor.decryptChunk(1, c1, crypto::base64Decode(tags[1].tag)), chunk('b'));
  EXPECT_EQ(decryptor.decryptChunk(2, c2, crypto::base64Decode(tags[2].tag)), chunk('c'));
  // getTagForChunk counts from 1 while blocks count from 0: chunk 1 is tags[0]. Numbers 0 and 4
  // match no block of this file and give an empty result.
  ASSERT_TRUE(encryptor.getTagForChunk(1).has_value());
  EXPECT_EQ(*encryptor.getTagForChunk(1), tags[0]);
  EXPECT_FALSE(encryptor.getTagForChunk(0).has_value());
  EXPECT_FALSE(encryptor.getTagForChunk(4).has_value());
}

TEST_F(Upload, ImplicitCounterAdvances) {
  // Without an index the counter supplies it and then advances: blocks 0 and 1 are used and the
  // next would be 2.
  encryptor.encryptChunk(chunk('a'));
  encryptor.encryptChunk(chunk('b'));
  EXPECT_EQ(encryptor.chunkIndex(), 2u);
  auto tags = encryptor.tags();
  ASSERT_EQ(tags.size(), 2u);
  EXPECT_EQ(tags[1].chunkIndex, 1u);
}

TEST_F(Upload, RestoredTagIsReusedForRetriesAndResume) {
  crypto::Bytes first = encryptor.encryptChunk(chunk('a'), 0);
  auto saved = encryptor.tags();
  e2ee::UploadStreamEncryptor resumed(keys.first, keys.second, "report.pdf", 30, 10);
  // Same key, nonce base, name, size and index yield the same ciphertext, so a retry sends
  // identical bytes. The restored tag must be neither duplicated nor changed by encrypting that
  // block again.
  resumed.setTags(saved);
  EXPECT_EQ(resumed.encryptChunk(chunk('a'), 0), first);
  EXPECT_EQ(resumed.encryptChunk(chunk('a'), 0), first);  // a retried upload of the same chunk
  EXPECT_EQ(resumed.tags(), saved);
  EXPECT_EQ(resumed.chunkIndex(), 0u);
  // Retrying on the original encryptor keeps one entry too.
  EXPECT_EQ(encryptor.encryptChunk(chunk('a'), 0), first);
  EXPECT_EQ(encryptor.tags().size(), 1u);
}

TEST_F(Upload, CommitDataVerifiesOnlyWithItsValues) {
  // Encrypted in reverse, so the sorted tags checked below can't come from call order.
  encryptor.encryptChunk(chunk('b'), 1);
  encryptor.encryptChunk(chunk('a'), 0);
  auto data = encryptor.commitData();
  std::vector<std::string> keysInOrder;
  // The expected order is not alphabetical, so commitData has to return a JSON type that keeps
  // insertion order; one that sorts its keys would put chunkSize first.
  for (const auto& [k, v] : data.items()) keysInOrder.push_back(k);
  EXPECT_EQ(keysInOrder,
            (std::vector<std::string>{"tags", "nonceBase", "commitment", "chunkSize", "filesize", "filename"}));
  EXPECT_EQ(data["tags"][0]["chunkIndex"], 0);
  EXPECT_EQ(data["tags"][1]["chunkIndex"], 1);
  EXPECT_EQ(crypto::base64Decode(data["nonceBase"].get<std::string>()), keys.second);
  crypto::CryptoInterface crypto;
  crypto::Bytes commitment = crypto::base64Decode(data["commitment"].get<std::string>());
  // The arguments after the commitment are chunk size, then file size. The same commitment must
  // fail for chunk size 11 and for another key, which shows that both are bound into it.
  EXPECT_TRUE(e2ee::CryptoHelper::verifyCommitment(keys.first, commitment, 10, 30, "report.pdf", crypto));
  EXPECT_FALSE(e2ee::CryptoHelper::verifyCommitment(keys.first, commitment, 11, 30, "report.pdf", crypto));
  EXPECT_FALSE(e2ee::CryptoHelper::verifyCommitment(e2ee::E2EEUploadHelper::generateKeys().first, commitment, 10, 30,
                                                    "report.pdf", crypto));
}

TEST(UploadHelper, KeyWarningText) {
  // The rule is 70 characters wide and reappears as the closing line of the key display.
  const std::string rule(70, '=');
  std::string expected = "\n" + rule + "\n\u26a0\ufe0f  IMPORTANT: ENCRYPTION KEY\n" + rule +
                         "\nThis file has been encrypted. You MUST share the encryption key below\n"
                         "with recipients via a SECURE CHANNEL (not the same as the download link).\n\n"
                         "Without this key, the file CANNOT be decrypted.\n"
                         "Note: Appending #<key> to the URL works but is less secure and not recommended.\n" +
                         rule;
  EXPECT_EQ(e2ee::E2EEUploadHelper::formatKeyWarning(), expected);
  EXPECT_EQ(e2ee::E2EEUploadHelper::formatResumeComplete(), "");
  EXPECT_EQ(e2ee::E2EEUploadHelper::keyDisplayLines("KEY=", false),
            (std::vector<std::string>{expected, "Encryption Key: KEY=", rule + "\n"}));
  // With the flag set, the first line is the empty text in place of the warning.
  EXPECT_EQ(e2ee::E2EEUploadHelper::keyDisplayLines("KEY=", true).front(), "");
}

}  // namespace
}  // namespace qvn
