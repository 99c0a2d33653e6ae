/*
 * Checks how a crypto backend is chosen from an ordered list of candidates, each a name with a
 * factory function. Selection passes over factories that throw or return null and takes the first
 * that yields a backend. If none does, it throws an error.
 */
#include <gtest/gtest.h>

#include "bases/crypto/CryptoBackendSelection.hpp"
#include "bases/crypto/CryptoError.hpp"
#include "bases/crypto/CryptoInterface.hpp"
#include "bases/crypto/CryptographyBackend.hpp"

namespace qvn {
namespace {

TEST(BackendSelection, DefaultOrderPicksOpenSSLFirst) {
  auto candidates = crypto::defaultBackendCandidates();
  ASSERT_EQ(candidates.size(), 1u);
  EXPECT_EQ(crypto::selectCryptoBackend(candidates)->getName(), "openssl");
  EXPECT_EQ(crypto::CryptoInterface().getBackendName(), "openssl");
}

TEST(BackendSelection, SkipsBackendsThatFailToLoad) {
  // Covers both ways of failing, an exception and a null pointer, ahead of one working entry.
  // Getting "openssl" shows that neither failure ends the search.
  std::vector<crypto::BackendCandidate> candidates = {
      {"Broken", []() -> std::shared_ptr<const crypto::CryptoBackend> { throw std::runtime_error("missing library"); }},
      {"Null", []() -> std::shared_ptr<const crypto::CryptoBackend> { return nullptr; }},
      {"CryptographyBackend", [] { return std::make_shared<const crypto::CryptographyBackend>(); }},
  };
  EXPECT_EQ(crypto::selectCryptoBackend(candidates)->getName(), "openssl");
}

TEST(BackendSelection, NoLoadableBackendNamesBothLibraries) {
  std::vector<crypto::BackendCandidate> candidates = {
      {"Broken", []() -> std::shared_ptr<const crypto::CryptoBackend> { throw std::runtime_error("missing library"); }},
  };
  try {
    crypto::selectCryptoBackend(candidates);
    FAIL() << "selection succeeded without a backend";
  } catch (const crypto::CryptoError& error) {
    std::string text = error.what();
    // The parts are searched for separately, so the wording between them may change.
    EXPECT_NE(text.find("No cryptography backend available"), std::string::npos) << text;
    EXPECT_NE(text.find("OpenSSL"), std::string::npos) << text;
    EXPECT_NE(text.find("mbed TLS"), std::string::npos) << text;
  }
}

}  // namespace
}  // namespace qvn
