#pragma once
// Picks the backend: candidates are tried in a fixed order and the first that constructs wins.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "bases/crypto/CryptoBackend.hpp"

namespace qvn::crypto {

struct BackendCandidate {
  std::string name;
  std::function<std::shared_ptr<const CryptoBackend>()> construct;  // raises when it cannot load
};

// The backends this build has, in the order they are tried: only OpenSSL's.
std::vector<BackendCandidate> defaultBackendCandidates();

// Raises CryptoError naming the libraries to install when no candidate loads.
std::shared_ptr<const CryptoBackend> selectCryptoBackend(const std::vector<BackendCandidate>& candidates);

// The backend every facade uses, selected once per process (backends hold no state).
std::shared_ptr<const CryptoBackend> processCryptoBackend();

}  // namespace qvn::crypto
