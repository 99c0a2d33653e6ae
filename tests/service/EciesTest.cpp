/*
 * Checks that eciesDecrypt reverses CryptoInterface's encryptWithPublicKey, and that it throws
 * CryptoError for a blob it cannot open. Each test generates its own key pairs, so no key is
 * stored here.
 */
#include "tools/service/Ecies.hpp"

#include <gtest/gtest.h>

#include "bases/crypto/Base64.hpp"
#include "bases/crypto/CryptoInterface.hpp"

namespace qvn::service {
namespace {

TEST(EciesTest, OpensWhatTheClientSealedToTheServerKey) {
  crypto::CryptoInterface crypto;
  auto server = crypto.generateKeyPair();
  std::string payload = "0123456789abcdef0123456789abcdef:serial:3.7.0:" + crypto.generateKeyPair().publicKey;
  // The empty string is a valid plaintext too and must come back empty rather than throw.
  for (const std::string& text : {payload, std::string()})
    EXPECT_EQ(eciesDecrypt(crypto.encryptWithPublicKey(text, server.publicKey), server.privateKey), text);
}

TEST(EciesTest, RefusesABlobSealedToAnotherKeyOrAltered) {
  crypto::CryptoInterface crypto;
  auto server = crypto.generateKeyPair();
  auto rotated = crypto.generateKeyPair();
  std::string sealed = crypto.encryptWithPublicKey(std::string_view("payload"), server.publicKey);
  EXPECT_THROW(eciesDecrypt(sealed, rotated.privateKey), crypto::CryptoError);

  crypto::Bytes bytes = crypto::base64Decode(sealed);
  // One flipped bit leaves the length unchanged, so the refusal has to come from the content.
  bytes.back() ^= 1;
  EXPECT_THROW(eciesDecrypt(crypto::base64Encode(bytes), server.privateKey), crypto::CryptoError);
  bytes.resize(130);
  EXPECT_THROW(eciesDecrypt(crypto::base64Encode(bytes), server.privateKey), crypto::CryptoError);
  EXPECT_THROW(eciesDecrypt("bm90IGEga2V5", server.privateKey), crypto::CryptoError);
}

}  // namespace
}  // namespace qvn::service
