/*
 * Checks the binary frame that carries one encrypted block: its exact byte layout, the error
 * raised for each kind of damage, and the stream encryptor that numbers frames by itself. Most
 * tests pack a block with the framer and open it with an unframer built from the same key, nonce
 * base, name and size. Damaged copies are then made by editing bytes at fixed header offsets, so a
 * change of layout breaks these tests. The last test compares a frame with the bare ciphertext of
 * the HTTP encryptor.
 */
#include <gtest/gtest.h>

#include "bases/crypto/CryptoError.hpp"
#include "bases/crypto/CryptoInterface.hpp"
#include "bases/e2ee/CryptoHelper.hpp"
#include "bases/e2ee/E2EEFramer.hpp"
#include "bases/e2ee/E2EEUnframer.hpp"
#include "bases/e2ee/StreamEncryptor.hpp"
#include "bases/e2ee/WebRTCStreamEncryptor.hpp"

namespace qvn {
namespace {

// Member order matters: crypto must exist before key and nonceBase draw random bytes from it, and
// both must be set before the framer and unframer copy or read them in their own initializers.
class Frames : public ::testing::Test {
 protected:
  crypto::CryptoInterface crypto;
  crypto::Bytes key = crypto.randomBytes(32);
  crypto::Bytes nonceBase = crypto.randomBytes(12);
  e2ee::E2EEFramer framer{key, nonceBase, 262144, "a.txt", 1024};
  e2ee::E2EEUnframer unframer{key, nonceBase, "a.txt", 1024};

  // Turns a format error into its text. Only E2EEFrameError is caught, so an InvalidTag or
  // encoding error would escape and fail the calling test.
  std::string unpackError(const crypto::Bytes& frame) {
    try {
      unframer.unpackFrame(frame);
    } catch (const e2ee::E2EEFrameError& error) {
      return error.what();
    }
    return "no error";
  }
};

TEST_F(Frames, FiveByteBlockMakesThirtySixByteFrame) {
  crypto::Bytes frame = framer.packFrame(7, "hello");
  // 31 header bytes plus 5 of ciphertext: magic 2, version 1, index 8, length 4, tag 16. Index and
  // length are big-endian.
  ASSERT_EQ(frame.size(), 36u);
  EXPECT_EQ(frame[0], 0xE7);
  EXPECT_EQ(frame[1], 0x51);
  EXPECT_EQ(frame[2], 1);
  EXPECT_EQ(crypto::Bytes(frame.begin() + 3, frame.begin() + 11), (crypto::Bytes{0, 0, 0, 0, 0, 0, 0, 7}));
  EXPECT_EQ(crypto::Bytes(frame.begin() + 11, frame.begin() + 15), (crypto::Bytes{0, 0, 0, 5}));
  // Tag and ciphertext are exactly GCM over the text AAD with the index's nonce.
  crypto::AESGCMResult sealed = crypto.encryptAESGCM(key, "hello", e2ee::CryptoHelper::buildNonce(nonceBase, 7),
                                                     e2ee::CryptoHelper::buildAAD("a.txt", 1024, 7, false));
  // The sealed result holds the ciphertext followed by its tag, while the frame stores the tag
  // first. The two halves are therefore compared crosswise: frame bytes 31 to 35 with the first 5
  // sealed bytes, frame bytes 15 to 30 with the rest.
  EXPECT_EQ(crypto::Bytes(frame.begin() + 31, frame.end()),
            crypto::Bytes(sealed.ciphertextWithTag.begin(), sealed.ciphertextWithTag.begin() + 5));
  EXPECT_EQ(crypto::Bytes(frame.begin() + 15, frame.begin() + 31),
            crypto::Bytes(sealed.ciphertextWithTag.begin() + 5, sealed.ciphertextWithTag.end()));
  e2ee::UnpackedFrame opened = unframer.unpackFrame(frame);
  EXPECT_EQ(opened.index, 7u);
  EXPECT_EQ(opened.plaintext, crypto::toBytes("hello"));
  EXPECT_EQ(e2ee::E2EEFramerBase::frameLength(frame), 36u);
  // With fewer than 31 bytes the header is incomplete, so no length is reported.
  EXPECT_EQ(e2ee::E2EEFramerBase::frameLength(crypto::ByteView(frame.data(), 30)), std::nullopt);
}

TEST_F(Frames, EmptyBlockSealsToHeaderOnlyFrame) {
  crypto::Bytes frame = framer.packFrame(0, crypto::Bytes{});
  EXPECT_EQ(frame.size(), 31u);
  EXPECT_TRUE(unframer.unpackFrame(frame).plaintext.empty());
}

TEST_F(Frames, FormatErrorsCarryTheirTexts) {
  crypto::Bytes good = framer.packFrame(2, "hello");
  crypto::Bytes badMagic = good;
  // 0x0C checks that the message pads each byte to two hex digits: "ab0c", not "abc".
  badMagic[0] = 0xAB;
  badMagic[1] = 0x0C;
  crypto::Bytes badVersion = good;
  badVersion[2] = 2;
  crypto::Bytes truncated(good.begin(), good.end() - 1);
  EXPECT_EQ(unpackError(crypto::Bytes(30, 0)), "Frame too short: 30 < 31");
  EXPECT_EQ(unpackError(crypto::Bytes{}), "Frame too short: 0 < 31");
  EXPECT_EQ(unpackError(badMagic), "Invalid magic bytes: ab0c");
  EXPECT_EQ(unpackError(badVersion), "Invalid version: 2");
  EXPECT_EQ(unpackError(truncated), "Frame incomplete: expected 36, got 35");
  crypto::Bytes huge = good;
  // Byte 11 is the top byte of the length, so 5 becomes 0xFF000005 and the expected total is
  // 4278190085 + 31 = 4278190116.
  huge[11] = 0xFF;  // announces ~4 GiB
  EXPECT_EQ(unpackError(huge), "Frame incomplete: expected " + std::to_string(31 + 0xFF000005ull) + ", got 36");
}

TEST_F(Frames, TamperingAnyByteFailsAuthentication) {
  crypto::Bytes good = framer.packFrame(2, "hello");
  // Starts at 7 because earlier bytes fail in other ways: 0 to 2 are magic and version, and a bit
  // set in 3 to 6 pushes the index past 32 bits. What remains is the low half of the index, the
  // tag and the ciphertext, where a single flipped bit must surface as InvalidTag.
  for (std::size_t i = 7; i < good.size(); ++i) {
    if (i >= 11 && i < 15) continue;  // the length field gives format errors instead
    crypto::Bytes bad = good;
    bad[i] ^= 0x01;
    EXPECT_THROW(unframer.unpackFrame(bad), crypto::InvalidTag) << "byte " << i;
  }
  // Another key, nonce base, name or size does not open it either.
  e2ee::E2EEUnframer otherName(key, nonceBase, "b.txt", 1024);
  e2ee::E2EEUnframer otherSize(key, nonceBase, "a.txt", 1025);
  e2ee::E2EEUnframer otherKey(crypto.randomBytes(32), nonceBase, "a.txt", 1024);
  EXPECT_THROW(otherName.unpackFrame(good), crypto::InvalidTag);
  EXPECT_THROW(otherSize.unpackFrame(good), crypto::InvalidTag);
  EXPECT_THROW(otherKey.unpackFrame(good), crypto::InvalidTag);
}

TEST_F(Frames, TrailingBytesAreIgnored) {
  crypto::Bytes frame = framer.packFrame(1, "abc");
  // The length field says where the ciphertext ends, so bytes after it play no part in
  // authentication.
  frame.push_back(0x99);
  frame.push_back(0x98);
  EXPECT_EQ(unframer.unpackFrame(frame).plaintext, crypto::toBytes("abc"));
}

TEST_F(Frames, IndexBeyondThirtyTwoBitsIsAnEncodingError) {
  // 2^32 is the first index refused. The header field is 8 bytes wide and could hold it, so the
  // limit has to be checked both when packing and when unpacking.
  EXPECT_THROW(framer.packFrame(0x100000000ull, "x"), e2ee::E2EEEncodingError);
  crypto::Bytes frame = framer.packFrame(1, "x");
  frame[6] = 1;  // index 2^32 + 1
  EXPECT_THROW(unframer.unpackFrame(frame), e2ee::E2EEEncodingError);
}

TEST_F(Frames, WebRTCEncryptorCountsFromZero) {
  e2ee::WebRTCStreamEncryptor encryptor(key, nonceBase, "a.txt", 1024, 4);
  for (std::uint64_t i = 0; i < 3; ++i) {
    crypto::Bytes frame = encryptor.processChunk("data");
    e2ee::UnpackedFrame opened = unframer.unpackFrame(frame);
    EXPECT_EQ(opened.index, i);
    EXPECT_EQ(opened.plaintext, crypto::toBytes("data"));
  }
  EXPECT_TRUE(encryptor.flush().empty());
  // The last argument is the index of the first frame, so a resumed stream continues at 5 and
  // moves on to 6.
  e2ee::WebRTCStreamEncryptor resumed(key, nonceBase, "a.txt", 1024, 4, 5);
  EXPECT_EQ(unframer.unpackFrame(resumed.processChunk("data")).index, 5u);
  EXPECT_EQ(resumed.nextIndex(), 6u);
  e2ee::WebRTCStreamHandler base;
  // The base handler has no chunk processing of its own and throws; its flush simply returns
  // nothing.
  EXPECT_THROW(base.processChunk("x"), std::logic_error);
  EXPECT_TRUE(base.flush().empty());
}

TEST_F(Frames, PackedAndTextAadGiveSameCiphertextDifferentTags) {
  auto store = std::make_shared<e2ee::EncryptionMetaStorage>();
  e2ee::StreamEncryptor http(key, nonceBase, "a.txt", 1024, store, 3);
  crypto::Bytes bare = http.encryptChunk("hello");
  crypto::Bytes frame = framer.packFrame(3, "hello");
  // Key, nonce and plaintext are the same for index 3, and in GCM the additional data affects only
  // the tag. The ciphertexts therefore match while the tags differ, so a tag from one transport
  // can't stand in for the other's.
  EXPECT_EQ(bare, crypto::Bytes(frame.begin() + 31, frame.end()));
  crypto::Bytes frameTag(frame.begin() + 15, frame.begin() + 31);
  ASSERT_EQ(store->load("global").size(), 1u);
  EXPECT_NE(crypto::base64Encode(frameTag), store->load("global")[0].tag);
}

}  // namespace
}  // namespace qvn
