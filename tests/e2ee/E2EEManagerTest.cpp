/*
 * Takes one manager through a whole exchange: init replies for two receivers, the manifest for a
 * key carried in the link, three encrypted blocks with stored tags, a ranged repeat and
 * data-channel frames. The key and nonce base unwrapped from the first reply are used to open
 * everything that follows, so sender and receiver are checked against each other. Order matters,
 * because the tag list has to be empty before the first encryptor runs and hold three entries
 * after it. Rejected public keys come last.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "bases/crypto/CryptoInterface.hpp"
#include "bases/e2ee/CryptoHelper.hpp"
#include "bases/e2ee/E2EEManager.hpp"
#include "bases/e2ee/E2EEUnframer.hpp"
#include "bases/e2ee/StreamDecryptor.hpp"

namespace qvn {
namespace {

constexpr std::size_t CHUNK = 262144;

// Plays the downloading side with an RSA key pair of its own. The members are initialised in order
// of declaration, so crypto must stay ahead of pair, and pair ahead of pem.
struct Receiver {
  crypto::CryptoInterface crypto;
  crypto::RSAKeyPair pair = crypto.generateRSAKeyPair(2048);
  std::string pem = crypto.serializeRSAPublicKey(pair.publicKey);
  // Undoes the base64 text and then the RSA-OAEP layer with the private key. A missing field
  // throws from at() and fails the test.
  crypto::Bytes unwrap(const nlohmann::ordered_json& response, const char* field) {
    return crypto.decryptRSAOAEP(pair.privateKey, crypto::base64Decode(response.at(field).get<std::string>()));
  }
};

// Every manager draws keys of its own and keeps the chunk size it was made with; everything
// else is checked on one manager.
TEST(E2EEManager, SharesOneKeyWrappedPerReceiverAndKeepsHttpTags) {
  e2ee::E2EEManager manager(CHUNK);
  e2ee::E2EEManager other(131072);
  EXPECT_EQ(manager.chunkSize(), CHUNK);
  EXPECT_EQ(other.chunkSize(), 131072u);
  EXPECT_NE(manager.linkKey(), other.linkKey());
  EXPECT_NE(manager.manifest("movie.mkv", 600000, true)["nonceBase"],
            other.manifest("movie.mkv", 600000, true)["nonceBase"]);
  EXPECT_THROW(e2ee::E2EEManager(0), std::invalid_argument);

  // Comparing the dumped text fixes the order of the fields as well as their values. Without the
  // third argument neither the nonce base nor the commitment appears.
  EXPECT_EQ(manager.manifest("movie.mkv", 600000).dump(),
            R"({"e2eeEnabled":true,"filename":"movie.mkv","filesize":600000,"chunkSize":262144})");
  EXPECT_EQ(manager.tagsResponse(0, 100).dump(), R"({"tags":[]})");

  Receiver r1, r2;
  auto init1 = manager.handleInit(r1.pem, "movie.mkv", 600000);
  auto init2 = manager.handleInit(r2.pem, "movie.mkv", 600000);
  std::vector<std::string> keys;
  for (const auto& [k, v] : init1.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"wrappedContentKey", "nonceBase", "filename", "filesize", "chunkSize",
                                            "commitment"}));
  // Each receiver gets the same content key encrypted to its own public key, so the wrapped values
  // differ while the unwrapped ones below agree.
  EXPECT_NE(init1["wrappedContentKey"], init2["wrappedContentKey"]);
  // 256 bytes is the size of one RSA-2048 ciphertext, which shows that the nonce base is wrapped
  // here too; unwrapped it is 12 bytes.
  EXPECT_EQ(crypto::base64Decode(init1["nonceBase"].get<std::string>()).size(), 256u);
  crypto::Bytes key = r1.unwrap(init1, "wrappedContentKey");
  crypto::Bytes nonceBase = r1.unwrap(init1, "nonceBase");
  ASSERT_EQ(key.size(), 32u);
  ASSERT_EQ(nonceBase.size(), 12u);
  EXPECT_EQ(r2.unwrap(init2, "wrappedContentKey"), key);

  // With the key in the link the manifest adds what a receiver needs besides the key: the plain
  // nonce base and a commitment that only the link's key opens. The key itself is in no route body.
  const std::string linkKey = manager.linkKey();
  EXPECT_EQ(crypto::base64Decode(linkKey), key);
  auto linkManifest = manager.manifest("movie.mkv", 600000, true);
  std::vector<std::string> linkFields;
  for (const auto& [k, v] : linkManifest.items()) linkFields.push_back(k);
  EXPECT_EQ(linkFields, (std::vector<std::string>{"e2eeEnabled", "filename", "filesize", "chunkSize", "keyInLink",
                                                  "nonceBase", "commitment"}));
  EXPECT_EQ(crypto::base64Decode(linkManifest["nonceBase"].get<std::string>()), nonceBase);
  EXPECT_EQ(linkManifest["commitment"], init1["commitment"]);
  // Searches the whole manifest text, so the key would be noticed under any field name.
  EXPECT_EQ(linkManifest.dump().find(linkKey), std::string::npos);
  EXPECT_EQ(r2.unwrap(init2, "nonceBase"), nonceBase);
  EXPECT_EQ(init1["commitment"], init2["commitment"]);
  EXPECT_EQ(init1["filename"], "movie.mkv");
  EXPECT_EQ(init1["filesize"], 600000);
  EXPECT_EQ(init1["chunkSize"], CHUNK);
  EXPECT_TRUE(e2ee::CryptoHelper::verifyCommitment(key, crypto::base64Decode(init1["commitment"].get<std::string>()),
                                                   CHUNK, 600000, "movie.mkv", r1.crypto));
  // The same commitment with half the chunk size must fail, so a receiver can detect a manifest
  // whose chunk size was altered.
  EXPECT_FALSE(e2ee::CryptoHelper::verifyCommitment(key, crypto::base64Decode(init1["commitment"].get<std::string>()),
                                                    131072, 600000, "movie.mkv", r1.crypto));

  // A full HTTP download of 600000 bytes stores tags 0, 1, 2 that open the bare blocks.
  crypto::Bytes data(600000);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i ^ (i >> 8));
  auto encryptor = manager.createEncryptor("movie.mkv", data.size());
  std::vector<crypto::Bytes> blocks;
  // 600000 bytes split into two blocks of 262144 and a last one of 75712, which is why std::min is
  // needed and three tags are expected.
  for (std::size_t off = 0; off < data.size(); off += CHUNK)
    blocks.push_back(encryptor->encryptChunk(crypto::ByteView(data.data() + off, std::min(CHUNK, data.size() - off))));
  EXPECT_EQ(manager.tagsResponse(0, 100)["tags"].size(), 3u);
  // The arguments are the first index and the count, so this asks for block 2 alone.
  auto only2 = manager.tagsResponse(2, 1)["tags"];
  ASSERT_EQ(only2.size(), 1u);
  EXPECT_EQ(only2[0]["chunkIndex"], 2);
  e2ee::StreamDecryptor decryptor(key, nonceBase, "movie.mkv", data.size());
  auto tags = manager.getTags("global");
  ASSERT_EQ(tags.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    // The blocks carry no tag of their own, so each one opens only with the tag stored at the same
    // index.
    crypto::Bytes plain = decryptor.decryptChunk(i, blocks[i], crypto::base64Decode(tags[i].tag));
    EXPECT_TRUE(std::equal(plain.begin(), plain.end(), data.begin() + static_cast<long>(i * CHUNK)));
  }
  // A ranged response from block 1 stores nothing new but produces the same ciphertext.
  auto ranged = manager.createEncryptor("movie.mkv", data.size(), 1, false);
  // The encryptor was told to start at block 1; counting from 0 would use another nonce, and the
  // stored tag for block 1 would no longer fit.
  EXPECT_EQ(ranged->encryptChunk(crypto::ByteView(data.data() + CHUNK, CHUNK)), blocks[1]);
  EXPECT_EQ(manager.getTags("global"), tags);
  EXPECT_TRUE(manager.getTags("other").empty());

  // The data-channel encryptor frames with the same key and nonce base.
  auto webrtc = manager.createWebRTCEncryptor("movie.mkv", data.size());
  e2ee::E2EEUnframer unframer(key, nonceBase, "movie.mkv", data.size());
  e2ee::UnpackedFrame opened = unframer.unpackFrame(webrtc->processChunk(crypto::ByteView(data.data(), 100)));
  EXPECT_EQ(opened.index, 0u);
  EXPECT_EQ(opened.plaintext, crypto::Bytes(data.begin(), data.begin() + 100));
  // Starting at 2 must show in the frame itself, because the receiver reads the index from there
  // to rebuild the nonce.
  auto resumed = manager.createWebRTCEncryptor("movie.mkv", data.size(), 2);
  EXPECT_EQ(unframer.unpackFrame(resumed->processChunk(crypto::ByteView(data.data(), 100))).index, 2u);

  EXPECT_THROW(manager.handleInit("not a pem", "movie.mkv", 1), crypto::CryptoError);
  crypto::CryptoInterface crypto;
  crypto::ECKeyPair ec = crypto.generateKeyPair();
  // Wraps the EC key in PEM markers with 64-character lines, so that it parses as a public key and
  // is refused for its type, not for its format.
  std::string ecPem = "-----BEGIN PUBLIC KEY-----\n";
  for (std::size_t i = 0; i < ec.publicKey.size(); i += 64) ecPem += ec.publicKey.substr(i, 64) + "\n";
  ecPem += "-----END PUBLIC KEY-----\n";
  try {
    manager.handleInit(ecPem, "movie.mkv", 1);
    ADD_FAILURE() << "an EC key was accepted for RSA-OAEP";
  } catch (const crypto::CryptoError& error) {
    // The type check alone would also accept a parsing failure, so the message is checked as well.
    EXPECT_NE(std::string(error.what()).find("Wrong key type"), std::string::npos) << error.what();
  }
}

}  // namespace
}  // namespace qvn
