#pragma once
// The device's login material in one small file of the storage area: the e-mail and the service key
// readable, the key pair and account identifier sealed with AES-256-GCM under a key derived from this
// machine's identifier and the e-mail, so a copy of the file is useless elsewhere.
#include <filesystem>
#include <optional>
#include <string>

#include "bases/crypto/CryptoInterface.hpp"

namespace qvn::addons::auth {

inline constexpr const char* CREDENTIAL_FILE_NAME = ".credential";

// What a login saves.
struct CredentialsToSave {
  std::string publicDeviceId;  // the hashed identifier the service knows
  std::string email;
  std::string privateKey;  // base64 DER PKCS#8
  std::string publicKey;   // base64 DER SubjectPublicKeyInfo
  std::string serialNumber;
  std::string serverPublicKey;
};

// What loading gives back: the sealed members plus the service key from the file.
struct StoredCredentials {
  std::string clientPrivateKey;
  std::string clientPublicKey;
  std::string deviceId;  // the public device identifier
  std::string serialNumber;
  std::string createdAt;
  std::string serverPublicKey;
};

// What can be read without decrypting.
struct CredentialInfo {
  std::string email;
  std::string serverPublicKey;
  long long version = 0;
  bool hasCredentials = true;
  std::filesystem::path filePath;
};

class CredentialStore {
 public:
  // One of storageDir and path is given; with neither, the storage locator's lookup of the file name.
  CredentialStore(crypto::CryptoInterface crypto, std::optional<std::filesystem::path> storageDir,
                  std::optional<std::filesystem::path> path = std::nullopt);

  // false when sealing failed; write errors are raised.
  bool saveCredentials(const std::string& deviceId, const CredentialsToSave& credentials);
  // Absent (with a log line) on any problem: missing, malformed, other version or e-mail, wrong key.
  std::optional<StoredCredentials> loadCredentials(const std::string& deviceId, const std::string& email);
  bool deleteCredentials();
  bool hasCredentials() const;
  std::optional<CredentialInfo> getCredentialInfo() const;
  // Rewrites the file's service key, keeping the sealed content and its nonce byte for byte.
  bool updateServerPublicKey(const std::string& deviceId, const std::string& email, const std::string& newKey);

  const std::filesystem::path& filePath() const { return filePath_; }

 private:
  crypto::Bytes sealingKey(const std::string& deviceId, const std::string& email) const;

  crypto::CryptoInterface crypto_;
  std::filesystem::path filePath_;
};

}  // namespace qvn::addons::auth
