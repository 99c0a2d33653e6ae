/*
 * Checks that both stream decryptors restore the plain data however the input is cut, and refuse
 * it when it is damaged, truncated or lacks a tag. The WebRTC side reads self-contained frames,
 * while the HTTP side reads bare ciphertext and gets its tags from a callback or a list given up
 * front. Helpers encrypt test data with the project's own framer and encryptor under a shared
 * context. The feed helper then drives either decryptor through its common interface and finishes
 * with flush.
 */
#include <gtest/gtest.h>

#include <random>

#include "bases/crypto/Base64.hpp"
#include "bases/crypto/CryptoError.hpp"
#include "bases/e2ee/E2EEFramer.hpp"
#include "bases/e2ee/EncryptionMetaStorage.hpp"
#include "bases/e2ee/HTTPStreamDecryptor.hpp"
#include "bases/e2ee/StreamEncryptor.hpp"
#include "bases/e2ee/WebRTCStreamDecryptor.hpp"
#include "tests/downloader/TestSupport.hpp"

namespace qvn {
namespace {

// Encryption and decryption in a test start from the same context, so key, nonce base, name and
// sizes agree. The HTTP tests supply tags by callback or list and do not rely on baseURL.
e2ee::E2EEContext makeContext(std::uint64_t fileSize, std::uint64_t chunkSize) {
  e2ee::E2EEContext context;
  context.contentKey = crypto::Bytes(32, 0x11);
  context.nonceBase = crypto::Bytes(12, 0x22);
  context.filename = "secret.bin";
  context.filesize = fileSize;
  context.chunkSize = chunkSize;
  context.baseURL = "http://127.0.0.1:1/abcd";
  return context;
}

crypto::Bytes plainData(std::size_t size) {
  const std::string text = test::randomBytes(size, 3);
  return crypto::Bytes(text.begin(), text.end());
}

// Frames of the data channel for data cut into blocks of chunkSize.
crypto::Bytes framesFor(const e2ee::E2EEContext& ctx, const crypto::Bytes& data) {
  e2ee::E2EEFramer framer(ctx.contentKey, ctx.nonceBase, ctx.chunkSize, ctx.filename, ctx.filesize);
  crypto::Bytes frames;
  // Blocks are numbered from 0 and the last may be short: 1000 bytes at a chunk size of 64 give 15
  // full blocks and one of 40.
  for (std::size_t offset = 0, index = 0; offset < data.size(); offset += ctx.chunkSize, ++index) {
    const std::size_t n = std::min<std::size_t>(ctx.chunkSize, data.size() - offset);
    const crypto::Bytes frame = framer.packFrame(index, crypto::ByteView(data.data() + offset, n));
    frames.insert(frames.end(), frame.begin(), frame.end());
  }
  return frames;
}

// Cuts are absolute offsets in ascending order, not piece lengths: {10, 25} feeds bytes 0-9, 10-24
// and then the rest. A cut at 0 or at the end yields an empty piece, which the handler has to
// accept. With no cuts the whole input goes in at once.
crypto::Bytes feed(e2ee::WebRTCStreamHandler& handler, const crypto::Bytes& input,
                   const std::vector<std::size_t>& cuts) {
  crypto::Bytes out;
  std::size_t offset = 0;
  for (std::size_t cut : cuts) {
    const crypto::Bytes part = handler.processChunk(crypto::ByteView(input.data() + offset, cut - offset));
    out.insert(out.end(), part.begin(), part.end());
    offset = cut;
  }
  const crypto::Bytes rest = handler.processChunk(crypto::ByteView(input.data() + offset, input.size() - offset));
  out.insert(out.end(), rest.begin(), rest.end());
  // Has to come last: it may still return data, and it is where an incomplete end is reported.
  const crypto::Bytes tail = handler.flush();
  out.insert(out.end(), tail.begin(), tail.end());
  return out;
}

TEST(WebRTCStreamDecryptor, FramesSplitAnywhereDecryptAlike) {
  const crypto::Bytes data = plainData(1000);
  const e2ee::E2EEContext ctx = makeContext(data.size(), 64);
  const crypto::Bytes frames = framesFor(ctx, data);
  // Every single cut position, including inside the 31-byte header of each frame.
  for (std::size_t cut = 0; cut <= frames.size(); ++cut) {
    // A decryptor carries position and buffered bytes, so each cut needs a new one.
    e2ee::WebRTCStreamDecryptor decryptor(ctx);
    ASSERT_EQ(feed(decryptor, frames, {cut}), data) << "cut at " << cut;
  }
  // A fixed seed repeats the same cuts on each run, which keeps a failure reproducible. Steps are
  // 1 to 40 bytes, so a 31-byte header may be spread over several pieces.
  std::mt19937 gen(5);
  for (int round = 0; round < 50; ++round) {
    std::vector<std::size_t> cuts;
    for (std::size_t at = 0;;) {
      at += 1 + gen() % 40;
      if (at >= frames.size()) break;
      cuts.push_back(at);
    }
    e2ee::WebRTCStreamDecryptor decryptor(ctx);
    ASSERT_EQ(feed(decryptor, frames, cuts), data);
    EXPECT_EQ(decryptor.buffered(), 0u);
  }
}

// The two tails stop at different points. 20 bytes are too few for a header, so the full length is
// unknown; 40 bytes hold the header of a 64-byte block, so 31 + 64 = 95 can be named.
TEST(WebRTCStreamDecryptor, LeftoverBytesFailAtFlush) {
  const crypto::Bytes data = plainData(100);
  const e2ee::E2EEContext ctx = makeContext(data.size(), 64);
  const crypto::Bytes frames = framesFor(ctx, data);
  struct Case {
    crypto::Bytes tail;
    std::string message;
  };
  const std::vector<Case> cases = {
      {crypto::Bytes(20, 0xAB),
       "Incomplete frame at end-of-stream: 20 bytes remaining (minimum 31 bytes required for header). Data may be "
       "truncated or corrupted."},
      {crypto::Bytes(frames.begin(), frames.begin() + 40),
       "Incomplete frame at end-of-stream: 40 bytes remaining, expected 95 bytes for complete frame. Data may be "
       "truncated or corrupted."},
  };
  for (const auto& c : cases) {
    e2ee::WebRTCStreamDecryptor decryptor(ctx);
    crypto::Bytes stream = frames;
    stream.insert(stream.end(), c.tail.begin(), c.tail.end());
    // The complete frames are delivered in full even though a partial one follows; the error waits
    // for flush.
    EXPECT_EQ(decryptor.processChunk(stream), data);
    try {
      decryptor.flush();
      FAIL() << "flush accepted a partial frame";
    } catch (const std::exception& error) {
      EXPECT_EQ(std::string(error.what()), c.message);
    }
  }
}

TEST(WebRTCStreamDecryptor, TamperedFrameFailsItsTag) {
  const crypto::Bytes data = plainData(100);
  const e2ee::E2EEContext ctx = makeContext(data.size(), 64);
  crypto::Bytes frames = framesFor(ctx, data);
  // Offset 40 lies behind the 31-byte header, at byte 9 of the first frame's ciphertext.
  frames[40] ^= 0x01;
  e2ee::WebRTCStreamDecryptor decryptor(ctx);
  EXPECT_THROW(decryptor.processChunk(frames), crypto::CryptoError);
}

// What the HTTP side transfers separately: ciphertext without framing, and one tag entry per
// block, found by its chunkIndex.
struct EncryptedBody {
  crypto::Bytes ciphertext;
  std::vector<e2ee::TagEntry> tags;
};

EncryptedBody encryptForHTTP(const e2ee::E2EEContext& ctx, const crypto::Bytes& data) {
  // Shared with the encryptor, which leaves the tags there as it works. They are loaded after the
  // last block so that the list is complete.
  auto store = std::make_shared<e2ee::EncryptionMetaStorage>();
  e2ee::StreamEncryptor encryptor(ctx.contentKey, ctx.nonceBase, ctx.filename, ctx.filesize, store);
  EncryptedBody body;
  for (std::size_t offset = 0; offset < data.size(); offset += ctx.chunkSize) {
    const std::size_t n = std::min<std::size_t>(ctx.chunkSize, data.size() - offset);
    const crypto::Bytes block = encryptor.encryptChunk(crypto::ByteView(data.data() + offset, n));
    body.ciphertext.insert(body.ciphertext.end(), block.begin(), block.end());
  }
  body.tags = store->load(e2ee::EncryptionMetaStorage::GLOBAL_STREAM);
  return body;
}

TEST(HTTPStreamDecryptor, FetchesTagsInBatchesAndDecryptsAnyPieceSizes) {
  const crypto::Bytes data = plainData(250 * 16 + 7);  // 251 blocks, the last one short
  const e2ee::E2EEContext ctx = makeContext(data.size(), 16);
  const EncryptedBody body = encryptForHTTP(ctx, data);
  ASSERT_EQ(body.tags.size(), 251u);
  // Sizes around the 16-byte block: single bytes, just under, exact, just over, many blocks at
  // once, and more than the whole body of 4007 bytes, which leaves no cuts.
  for (std::size_t piece : {1u, 15u, 16u, 17u, 1000u, 100000u}) {
    std::vector<std::pair<std::uint64_t, std::uint64_t>> fetches;
    e2ee::HTTPStreamDecryptor decryptor(ctx, 0, [&](std::uint64_t start, std::uint64_t count) {
      fetches.emplace_back(start, count);
      std::vector<e2ee::TagEntry> answer;
      for (const auto& tag : body.tags) {
        if (tag.chunkIndex >= start && tag.chunkIndex < start + count) answer.push_back(tag);
      }
      return answer;
    });
    std::vector<std::size_t> cuts;
    for (std::size_t at = piece; at < body.ciphertext.size(); at += piece) cuts.push_back(at);
    EXPECT_EQ(feed(decryptor, body.ciphertext, cuts), data) << "piece " << piece;
    // Tags are asked for in runs of 100 whatever the piece size. The third request also names 100
    // although 51 remain, so a shorter answer is normal at the end.
    const std::vector<std::pair<std::uint64_t, std::uint64_t>> expected = {{0, 100}, {100, 100}, {200, 100}};
    EXPECT_EQ(fetches, expected);
  }
}

TEST(HTTPStreamDecryptor, ResumedBodyStartsAtItsBlock) {
  const crypto::Bytes data = plainData(5 * 16);
  const e2ee::E2EEContext ctx = makeContext(data.size(), 16);
  const EncryptedBody body = encryptForHTTP(ctx, data);
  std::vector<std::uint64_t> starts;
  // The second argument is the number of the first block in the body. Block 2 starts at byte 2 *
  // 16 = 32, and the tag request uses the same absolute numbering, not one that restarts at 0.
  e2ee::HTTPStreamDecryptor decryptor(ctx, 2, [&](std::uint64_t start, std::uint64_t) {
    starts.push_back(start);
    // Returns the tags up to the end without looking at the count.
    return std::vector<e2ee::TagEntry>(body.tags.begin() + static_cast<long>(start), body.tags.end());
  });
  const crypto::Bytes tail(body.ciphertext.begin() + 32, body.ciphertext.end());
  EXPECT_EQ(feed(decryptor, tail, {}), crypto::Bytes(data.begin() + 32, data.end()));
  EXPECT_EQ(starts, std::vector<std::uint64_t>{2});
}

TEST(HTTPStreamDecryptor, MissingTagsAreNamed) {
  const crypto::Bytes data = plainData(3 * 16 + 5);
  const e2ee::E2EEContext ctx = makeContext(data.size(), 16);
  const EncryptedBody body = encryptForHTTP(ctx, data);
  struct Case {
    std::uint64_t dropped;
    std::string message;
  };
  // 53 bytes make blocks 0 to 3. Block 1 is a full one in the middle; block 3 holds the last 5
  // bytes and has a message of its own.
  for (const Case& c : {Case{1, "Missing tag for chunk 1"}, Case{3, "Missing tag for final chunk 3"}}) {
    std::vector<e2ee::TagEntry> known;
    for (const auto& tag : body.tags) {
      if (tag.chunkIndex != c.dropped) known.push_back(tag);
    }
    // The decryptor starts with the known tags, so the callback is needed for the dropped one
    // alone, and its empty answer leads to the error.
    int fetches = 0;
    e2ee::HTTPStreamDecryptor decryptor(
        ctx, 0,
        [&](std::uint64_t, std::uint64_t) {
          ++fetches;
          return std::vector<e2ee::TagEntry>{};
        },
        known);
    try {
      feed(decryptor, body.ciphertext, {});
      FAIL() << "decrypted without tag " << c.dropped;
    } catch (const std::runtime_error& error) {
      EXPECT_EQ(std::string(error.what()), c.message);
    }
    EXPECT_EQ(fetches, 1);  // one fetch for the block whose tag is unknown, no retry
  }
}

TEST(HTTPStreamDecryptor, TamperedBlockIsNeverHandedOn) {
  // Blocks are decrypted as their bytes arrive; only blocks whose tag checked may reach the sink.
  const crypto::Bytes data = plainData(4 * 16);
  const e2ee::E2EEContext ctx = makeContext(data.size(), 16);
  EncryptedBody body = encryptForHTTP(ctx, data);
  // Byte 37 of the body, so blocks 0 and 1 remain intact.
  body.ciphertext[2 * 16 + 5] ^= 0x04;  // inside block 2
  for (std::size_t piece : {1u, 7u, 16u, 64u}) {
    // With the tags given up front no fetch is needed, and the callback can stay empty.
    e2ee::HTTPStreamDecryptor decryptor(ctx, 0, {}, body.tags);
    crypto::Bytes delivered;
    bool failed = false;
    try {
      for (std::size_t at = 0; at < body.ciphertext.size(); at += piece) {
        const std::size_t n = std::min(piece, body.ciphertext.size() - at);
        // The sink form is used because what it received survives the exception, whereas a return
        // value would be lost when the call throws.
        decryptor.processChunkTo(crypto::ByteView(body.ciphertext.data() + at, n), [&](crypto::ByteView plain) {
          delivered.insert(delivered.end(), plain.begin(), plain.end());
        });
      }
    } catch (const crypto::InvalidTag&) {
      failed = true;
    }
    EXPECT_TRUE(failed) << "piece " << piece;
    // 32 bytes are blocks 0 and 1. This holds for 64-byte pieces too, where good and bad blocks
    // arrive in one call.
    EXPECT_EQ(delivered, crypto::Bytes(data.begin(), data.begin() + 32)) << "piece " << piece;
  }
}

TEST(HTTPStreamDecryptor, WrongKeyFailsTheFirstBlock) {
  const crypto::Bytes data = plainData(40);
  const e2ee::E2EEContext ctx = makeContext(data.size(), 16);
  const EncryptedBody body = encryptForHTTP(ctx, data);
  // Differs from the encrypting context in one key byte only, so the failure is due to the key.
  e2ee::E2EEContext wrong = ctx;
  wrong.contentKey[0] ^= 0xFF;
  e2ee::HTTPStreamDecryptor decryptor(wrong, 0, {}, body.tags);
  EXPECT_THROW(decryptor.processChunk(body.ciphertext), crypto::CryptoError);
}

}  // namespace
}  // namespace qvn
