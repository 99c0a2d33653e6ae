/*
 * Checks the Base64 encoder and its strict decoder against known vectors, round trips and
 * malformed text.
 */
#include <gtest/gtest.h>

#include "bases/crypto/Base64.hpp"
#include "bases/crypto/CryptoError.hpp"

namespace qvn {
namespace {

TEST(Base64, EncodesRfc4648Vectors) {
  const std::pair<const char*, const char*> cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
  };
  for (const auto& [plain, encoded] : cases) {
    EXPECT_EQ(crypto::base64Encode(plain), encoded) << plain;
    EXPECT_EQ(crypto::base64Decode(encoded), crypto::toBytes(plain)) << encoded;
  }
}

TEST(Base64, RoundTripsEveryByteValue) {
  crypto::Bytes all(256);
  for (int i = 0; i < 256; ++i) all[i] = static_cast<std::uint8_t>(i);
  // Steps of 37 give the lengths 0, 37, 74 up to 222. Divided by 3 they leave 0, 1 and 2 in turn,
  // which covers each padding form.
  for (std::size_t len = 0; len <= all.size(); len += 37) {
    crypto::Bytes part(all.begin(), all.begin() + len);
    EXPECT_EQ(crypto::base64Decode(crypto::base64Encode(part)), part);
  }
}

TEST(Base64, RejectsMalformedText) {
  // "Zh==" and "Zm9=" have the right shape but carry nonzero bits that padding discards; accepting
  // them would give one value several spellings. "-_8=" uses the URL alphabet.
  for (const char* bad : {"Zg=", "Zm9v!A==", "Z===", "Zm9vYmFy\n", " Zm8=", "Zm=v", "Zh==", "Zm9=", "====", "-_8="}) {
    EXPECT_THROW(crypto::base64Decode(bad), crypto::CryptoError) << bad;
  }
}

}  // namespace
}  // namespace qvn
