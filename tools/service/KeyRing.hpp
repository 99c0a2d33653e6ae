#pragma once
// The service's two P-384 key pairs, kept in the data directory (0600, base64 PKCS#8):
// endorsement.key signs session tokens and vouchers and never changes; server.key receives the
// devices' encrypted authorizations and can be rotated, also while the service runs.
#include <sys/stat.h>
#include <mutex>
#include <string>

namespace qvn::service {

struct KeyPair {
  std::string privateKey;  // base64 DER PKCS#8
  std::string publicKey;   // base64 DER SubjectPublicKeyInfo
};

class KeyRing {
 public:
  // Loads the keys, generating those that are missing, and writes endorsement.pub.
  explicit KeyRing(std::string dataDir);

  const KeyPair& endorsement() const { return endorsement_; }
  // The current server key; picks up a rotation made by another process.
  KeyPair server();

  // Replaces the server key in the data directory; returns the new public key.
  static std::string rotateServerKey(const std::string& dataDir);

 private:
  std::string dataDir_;
  KeyPair endorsement_;
  std::mutex mutex_;
  KeyPair server_;
  struct stat serverStat_ {};
};

// Writes text to path with mode 0600 through a temporary file and a rename.
void writePrivateFile(const std::string& path, const std::string& text);

}  // namespace qvn::service
