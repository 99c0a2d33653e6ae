/*
 * Encrypts files block by block for upload and checks the ciphertexts, tags and commitment, partly
 * by opening the blocks with the receiving side's StreamDecryptor. A block's output depends on the
 * keys, the file's details and its index, so blocks can be sealed again, out of order or on
 * several threads with identical results. Callers either name the index or let the encryptor's
 * counter supply it. The tags gathered on the way are read back sorted and go into the commit
 * data.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <numeric>
#include <random>
#include <thread>

#include "bases/crypto/CryptoInterface.hpp"
#include "bases/e2ee/CryptoHelper.hpp"
#include "bases/e2ee/E2EEUploadHelper.hpp"
#include "bases/e2ee/StreamDecryptor.hpp"
#include "bases/e2ee/UploadStreamEncryptor.hpp"

namespace qvn {
namespace {

// A 30-byte file in blocks of 10, so three blocks numbered 0 to 2.
class Upload : public ::testing::Test {
 protected:
  // Must stay above encryptor: members are initialized in the order of declaration, and the
  // encryptor is built from these keys.
  std::pair<crypto::Bytes, crypto::Bytes> keys = e2ee::E2EEUploadHelper::generateKeys();
  e2ee::UploadStreamEncryptor encryptor{keys.first, keys.second, "report.pdf", 30, 10};
  crypto::Bytes chunk(char c) { return crypto::Bytes(10, static_cast<std::uint8_t>(c)); }
};

// The first part is the 32-byte content key and the second the 12-byte nonce base. Base64 turns
// every 3 bytes into 4 characters, with padding, so they become 44 and 16 characters.
TEST_F(Upload, KeysAreFreshAndSized) {
  EXPECT_EQ(keys.first.size(), 32u);
  EXPECT_EQ(keys.second.size(), 12u);
  EXPECT_NE(e2ee::E2EEUploadHelper::generateKeys().first, keys.first);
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
  // An explicit index leaves the implicit counter alone, so it still stands at 0 after three
  // blocks.
  EXPECT_EQ(encryptor.chunkIndex(), 0u);
  auto tags = encryptor.tags();
  ASSERT_EQ(tags.size(), 3u);
  for (std::uint64_t i = 0; i < 3; ++i) EXPECT_EQ(tags[i].chunkIndex, i);
  // The tags and bare ciphertexts open with the receiver's decryptor (packed AAD).
  e2ee::StreamDecryptor decryptor(keys.first, keys.second, "report.pdf", 30);
  // encryptChunk returns only the ciphertext; the tag is kept in the encryptor and has to be
  // handed to the decryptor separately, in base64.
  EXPECT_EQ(decryptor.decryptChunk(0, c0, crypto::base64Decode(tags[0].tag)), chunk('a'));
  EXPECT_EQ(decryptor.decryptChunk(1, c1, crypto::base64Decode(tags[1].tag)), chunk('b'));
  EXPECT_EQ(decryptor.decryptChunk(2, c2, crypto::base64Decode(tags[2].tag)), chunk('c'));
  // This lookup takes chunk numbers from 1, unlike the tags' own index from 0: chunk 1 is tags[0].
  // 0 and 4 lie outside the three chunks and give no value.
  ASSERT_TRUE(encryptor.getTagForChunk(1).has_value());
  EXPECT_EQ(*encryptor.getTagForChunk(1), tags[0]);
  EXPECT_FALSE(encryptor.getTagForChunk(0).has_value());
  EXPECT_FALSE(encryptor.getTagForChunk(4).has_value());
}

TEST_F(Upload, ImplicitCounterAdvances) {
  encryptor.encryptChunk(chunk('a'));
  encryptor.encryptChunk(chunk('b'));
  EXPECT_EQ(encryptor.chunkIndex(), 2u);
  auto tags = encryptor.tags();
  ASSERT_EQ(tags.size(), 2u);
  EXPECT_EQ(tags[1].chunkIndex, 1u);
}

// A resumed upload starts a new encryptor with the saved keys and tags. The same block under the
// same index yields the same bytes, so the saved tag still fits and sealing again must not add a
// second entry.
TEST_F(Upload, RestoredTagIsReusedForRetriesAndResume) {
  crypto::Bytes first = encryptor.encryptChunk(chunk('a'), 0);
  auto saved = encryptor.tags();
  e2ee::UploadStreamEncryptor resumed(keys.first, keys.second, "report.pdf", 30, 10);
  resumed.setTags(saved);
  EXPECT_EQ(resumed.encryptChunk(chunk('a'), 0), first);
  EXPECT_EQ(resumed.encryptChunk(chunk('a'), 0), first);  // a retried upload of the same chunk
  EXPECT_EQ(resumed.tags(), saved);
  EXPECT_EQ(resumed.chunkIndex(), 0u);
  // Retrying on the original encryptor keeps one entry too.
  EXPECT_EQ(encryptor.encryptChunk(chunk('a'), 0), first);
  // A duplicate here would put two tags for block 0 into the commit data.
  EXPECT_EQ(encryptor.tags().size(), 1u);
}

TEST_F(Upload, CommitDataVerifiesOnlyWithItsValues) {
  // Block 1 is sealed before block 0 on purpose, so the index checks below prove that the commit
  // data is sorted.
  encryptor.encryptChunk(chunk('b'), 1);
  encryptor.encryptChunk(chunk('a'), 0);
  auto data = encryptor.commitData();
  // Iterating the object shows the order of its keys, which is fixed here along with the names.
  std::vector<std::string> keysInOrder;
  for (const auto& [k, v] : data.items()) keysInOrder.push_back(k);
  EXPECT_EQ(keysInOrder,
            (std::vector<std::string>{"tags", "nonceBase", "commitment", "chunkSize", "filesize", "filename"}));
  EXPECT_EQ(data["tags"][0]["chunkIndex"], 0);
  EXPECT_EQ(data["tags"][1]["chunkIndex"], 1);
  EXPECT_EQ(crypto::base64Decode(data["nonceBase"].get<std::string>()), keys.second);
  crypto::CryptoInterface crypto;
  crypto::Bytes commitment = crypto::base64Decode(data["commitment"].get<std::string>());
  EXPECT_TRUE(e2ee::CryptoHelper::verifyCommitment(keys.first, commitment, 10, 30, "report.pdf", crypto));
  // The commitment binds the chunk size as well as the key: 11 instead of 10 is refused, and so is
  // a fresh key with all other values right.
  EXPECT_FALSE(e2ee::CryptoHelper::verifyCommitment(keys.first, commitment, 11, 30, "report.pdf", crypto));
  EXPECT_FALSE(e2ee::CryptoHelper::verifyCommitment(e2ee::E2EEUploadHelper::generateKeys().first, commitment, 10, 30,
                                                    "report.pdf", crypto));
}

// Workers seal chunks at once and in whatever order they take them; the output must be the one a
// single thread produces in index order.
class ParallelUpload : public ::testing::Test {
 protected:
  // 48 blocks of 192 KiB make 9 MiB, shared by 6 threads.
  static constexpr std::size_t BLOCK = 192 * 1024;
  static constexpr std::uint64_t COUNT = 48;
  static constexpr int THREADS = 6;
  std::pair<crypto::Bytes, crypto::Bytes> keys = e2ee::E2EEUploadHelper::generateKeys();

  e2ee::UploadStreamEncryptor make() const { return {keys.first, keys.second, "big.iso", COUNT * BLOCK, BLOCK}; }
  // The seed comes from the index, so a block can be made again at any time without being stored,
  // and different blocks have different content, which exposes a swapped index.
  static crypto::Bytes plain(std::uint64_t index) {
    crypto::Bytes block(BLOCK);
    std::mt19937 bytes(static_cast<std::uint32_t>(index) + 1);
    for (auto& b : block) b = static_cast<std::uint8_t>(bytes());
    return block;
  }
  // Runs work(slot) for every slot 0..COUNT-1 on THREADS threads, the slots taken in a shuffled order.
  template <typename Work>
  static void runShuffled(Work work, std::uint32_t seed) {
    std::vector<std::uint64_t> order(COUNT);
    std::iota(order.begin(), order.end(), 0);
    std::shuffle(order.begin(), order.end(), std::mt19937(seed));
    std::atomic<std::size_t> next{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t)
      threads.emplace_back([&] {
        // The atomic increment hands each position to exactly one thread. A thread stops when its
        // number reaches 48, so next ends above COUNT.
        for (std::size_t i; (i = next++) < order.size();) work(order[i]);
      });
    // The threads use order, next and work by reference, so all must end before this function
    // returns.
    for (auto& thread : threads) thread.join();
  }
};

TEST_F(ParallelUpload, AnyOrderOnManyThreadsMatchesSequential) {
  auto sequential = make();
  std::vector<crypto::Bytes> expected;
  // The reference result: one thread, index order, explicit indices. The parallel runs below use
  // the same keys and must match it byte for byte.
  for (std::uint64_t i = 0; i < COUNT; ++i) expected.push_back(sequential.encryptChunk(plain(i), i));
  const auto expectedTags = sequential.tags();

  for (std::uint32_t seed : {1u, 2u, 3u}) {
    SCOPED_TRACE(seed);
    auto parallel = make();
    std::vector<crypto::Bytes> blocks(COUNT);
    // All plaintexts are in place before the threads start. Each thread then touches only the
    // element whose index it was given, so the vector needs no lock.
    for (std::uint64_t i = 0; i < COUNT; ++i) blocks[i] = plain(i);
    runShuffled(
        [&](std::uint64_t i) {
          // Both entry points, in place and into a fresh buffer.
          if (i % 2) {
            // Odd blocks are overwritten by their own ciphertext, even ones are replaced by a
            // returned buffer; both ways have to record the same tags.
            parallel.encryptChunkInPlace(blocks[i], i);
          } else {
            blocks[i] = parallel.encryptChunk(blocks[i], i);
          }
        },
        seed);
    // Comparing inside EXPECT_TRUE keeps a failure from printing two blocks of 192 KiB.
    for (std::uint64_t i = 0; i < COUNT; ++i) EXPECT_TRUE(blocks[i] == expected[i]) << "block " << i;
    EXPECT_EQ(parallel.tags(), expectedTags);
    EXPECT_EQ(parallel.chunkIndex(), 0u);
    EXPECT_EQ(parallel.commitData()["tags"], sequential.commitData()["tags"]);
  }
  // Same bytes as the receiver's decryptor expects.
  e2ee::StreamDecryptor decryptor(keys.first, keys.second, "big.iso", COUNT * BLOCK);
  EXPECT_EQ(decryptor.decryptChunk(COUNT - 1, expected.back(), crypto::base64Decode(expectedTags.back().tag)),
            plain(COUNT - 1));
}

// Without an index, each call must take its own number from the counter. Two calls sharing one
// would reuse a nonce under the same key, and the counter or the tags would then differ from the
// sequential run.
TEST_F(ParallelUpload, ConcurrentImplicitCallsClaimDistinctIndices) {
  // Every call gets the same plaintext, because nobody can say which thread will get which index.
  // The ciphertexts then depend on the index alone.
  const crypto::Bytes block = plain(0);
  auto sequential = make();
  std::vector<crypto::Bytes> expected;
  for (std::uint64_t i = 0; i < COUNT; ++i) expected.push_back(sequential.encryptChunk(block));

  auto parallel = make();
  std::mutex gathered;
  std::vector<crypto::Bytes> produced;
  runShuffled(
      [&](std::uint64_t) {
        crypto::Bytes out = parallel.encryptChunk(block);
        // The lock covers only the shared vector. Encryption stays outside it, so that the calls
        // really overlap.
        std::lock_guard lock(gathered);
        produced.push_back(std::move(out));
      },
      7);
  EXPECT_EQ(parallel.chunkIndex(), COUNT);
  EXPECT_EQ(parallel.tags(), sequential.tags());
  // Blocks are gathered in the order they finish, so both lists are sorted before they are
  // compared as sets.
  std::sort(expected.begin(), expected.end());
  std::sort(produced.begin(), produced.end());
  EXPECT_TRUE(produced == expected);
}

TEST(UploadHelper, KeyWarningText) {
  const std::string rule(70, '=');
  std::string expected = "\n" + rule + "\n\u26a0\ufe0f  IMPORTANT: ENCRYPTION KEY\n" + rule +
                         "\nThis file has been encrypted. You MUST share the encryption key below\n"
                         "with recipients via a SECURE CHANNEL (not the same as the download link).\n\n"
                         "Without this key, the file CANNOT be decrypted.\n"
                         "Note: Appending #<key> to the URL works but is less secure and not recommended.\n" +
                         rule;
  EXPECT_EQ(e2ee::E2EEUploadHelper::formatKeyWarning(), expected);
  EXPECT_EQ(e2ee::E2EEUploadHelper::formatResumeComplete(), "");
  // The second argument chooses the first line: false gives the full warning, true an empty line.
  // The closing rule carries one more newline of its own.
  EXPECT_EQ(e2ee::E2EEUploadHelper::keyDisplayLines("KEY=", false),
            (std::vector<std::string>{expected, "Encryption Key: KEY=", rule + "\n"}));
  EXPECT_EQ(e2ee::E2EEUploadHelper::keyDisplayLines("KEY=", true).front(), "");
}

}  // namespace
}  // namespace qvn
