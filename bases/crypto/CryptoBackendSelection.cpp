/*
 * Walks a list of named constructors and hands back the first cryptography backend that one of
 * them yields. Failed candidates are logged at debug level and skipped. The process-wide instance
 * lives in a function-local static, so concurrent first calls still run one selection at a time.
 */
#include "bases/crypto/CryptoBackendSelection.hpp"

#include <exception>

#include "bases/crypto/CryptoError.hpp"
#include "bases/crypto/CryptographyBackend.hpp"
#include "bases/kernel/Logging.hpp"

namespace qvn::crypto {

std::vector<BackendCandidate> defaultBackendCandidates() {
  return {
      {"CryptographyBackend", [] { return std::make_shared<const CryptographyBackend>(); }},
  };
}

// A candidate is passed over when it returns null or throws a std::exception; another thrown type
// would escape the loop. An empty list goes straight to the CryptoError.
std::shared_ptr<const CryptoBackend> selectCryptoBackend(const std::vector<BackendCandidate>& candidates) {
  for (const auto& candidate : candidates) {
    try {
      if (auto backend = candidate.construct()) return backend;
      kernel::getLogger("crypto")->debug("Failed to load crypto backend {}: no backend returned", candidate.name);
    } catch (const std::exception& error) {
      kernel::getLogger("crypto")->debug("Failed to load crypto backend {}: {}", candidate.name, error.what());
    }
  }
  throw CryptoError(
      "No cryptography backend available. Install OpenSSL 3 (libssl3) or mbed TLS (libmbedtls) and try again.");
}

std::shared_ptr<const CryptoBackend> processCryptoBackend() {
  // Selected once; a failed selection is not cached, so every facade reports it.
  static std::shared_ptr<const CryptoBackend> selected = selectCryptoBackend(defaultBackendCandidates());
  return selected;
}

}  // namespace qvn::crypto
