#include <gtest/gtest.h>

#include "bases/crypto/CryptoBackendSelection.hpp"
#include "bases/crypto/CryptoError.hpp"
#include "bases/crypto/CryptoInterface.hpp"
#include "bases/crypto/CryptographyBackend.hpp"

namespace qvn {
namespace {

TEST(BackendSelection, DefaultOrderPicksOpenSSLFirst) {
  auto candidates = defaultBackendCandidates();
  ASSERT_EQ(candidates.size(), 1u);
  EXPECT_EQ(selectCryptoBackend(candidates)->getName(), "openssl");
  EXPECT_EQ(CryptoInterface().getBackendName(), "openssl");
}

TEST(BackendSelection, SkipsBackendsThatFailToLoad) {
  std::vector<BackendCandidate> candidates = {
      {"Broken", []() -> std::shared_ptr<const CryptoBackend> { throw std::runtime_error("missing library"); }},
      {"Null", []() -> std::shared_ptr<const CryptoBackend> { return nullptr; }},
      {"CryptographyBackend", [] { return std::make_shared<const CryptographyBackend>(); }},
  };
  EXPECT_EQ(selectCryptoBackend(candidates)->getName(), "openssl");
}

TEST(BackendSelection, NoLoadableBackendNamesBothLibraries) {
  std::vector<BackendCandidate> candidates = {
      {"Broken", []() -> std::shared_ptr<const CryptoBackend> { throw std::runtime_error("missing library"); }},
  };
  try {
    selectCryptoBackend(candidates);
    FAIL() << "selection succeeded without a backend";
  } catch (const CryptoError& error) {
    std::string text = error.what();
    EXPECT_NE(text.find("No cryptography backend available"), std::string::npos) << text;
    EXPECT_NE(text.find("OpenSSL"), std::string::npos) << text;
    EXPECT_NE(text.find("mbed TLS"), std::string::npos) << text;
  }
}

}  // namespace
}  // namespace qvn
