#pragma once
// The backend's errors: every failing cryptographic operation raises one of these.
#include <stdexcept>
#include <string>

namespace qvn::crypto {

// Malformed input (Base64, keys, PEM), wrong key type, failed verification, library failure.
class CryptoError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// AES-GCM authentication failure: wrong key, nonce or AAD, or tampered data.
class InvalidTag : public CryptoError {
 public:
  InvalidTag() : CryptoError("Decryption failed: authentication tag mismatch") {}
};

}  // namespace qvn::crypto
