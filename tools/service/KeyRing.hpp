#pragma once
// The service's two P-384 key pairs, kept by the store as base64 PKCS#8 so that every instance on
// one store signs and decrypts alike: "endorsement" signs session tokens and vouchers and never
// changes; "server" receives the devices' encrypted authorizations and can be rotated, also while
// the service runs.
#include <mutex>
#include <string>

#include "tools/service/Store.hpp"

namespace qvn::service {

struct KeyPair {
  std::string privateKey;  // base64 DER PKCS#8
  std::string publicKey;   // base64 DER SubjectPublicKeyInfo
};

class KeyRing {
 public:
  // Loads the keys, generating those the store lacks (the first instance to store one wins).
  explicit KeyRing(Store& store);

  const KeyPair& endorsement() const { return endorsement_; }
  // The current server key; picks up a rotation made by another process.
  KeyPair server();

  // Replaces the server key in the store; returns the new public key.
  static std::string rotateServerKey(Store& store);

 private:
  Store& store_;
  KeyPair endorsement_;
  std::mutex mutex_;
  KeyPair server_;
};

}  // namespace qvn::service
