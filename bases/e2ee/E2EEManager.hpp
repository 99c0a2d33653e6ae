#pragma once
// The sharing side's key holder: one content key and nonce base per share, handed to every
// receiver wrapped with its own RSA key. Also builds the share's encryptors and the JSON bodies
// of the manifest, tags and init routes.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bases/crypto/Bytes.hpp"
#include "bases/crypto/CryptoInterface.hpp"
#include "bases/e2ee/EncryptionMetaStorage.hpp"
#include "bases/e2ee/StreamEncryptor.hpp"
#include "bases/e2ee/TagEntry.hpp"
#include "bases/e2ee/WebRTCStreamEncryptor.hpp"

namespace qvn::e2ee {

class E2EEManager {
 public:
  // Draws a fresh content key and nonce base: every share has keys of its own.
  explicit E2EEManager(std::size_t chunkSize);

  E2EEManager(const E2EEManager&) = delete;
  E2EEManager& operator=(const E2EEManager&) = delete;

  // Init response: wrappedContentKey, nonceBase (both RSA-OAEP wrapped), filename, filesize,
  // chunkSize, commitment. Raises CryptoError for a malformed PEM or an unusable key.
  nlohmann::ordered_json handleInit(const std::string& publicKeyPem, const std::string& fileName,
                                    std::uint64_t fileSize) const;
  // Manifest: e2eeEnabled, filename, filesize, chunkSize. With keyInLink (the receivers hold the
  // content key from the link's fragment) also keyInLink, the plain nonce base and the commitment,
  // which is all a receiver needs besides the key; none of it reveals the key.
  nlohmann::ordered_json manifest(const std::string& fileName, std::uint64_t fileSize, bool keyInLink = false) const;
  // Tags response {"tags": [...]} for stream "global", indices in [start, start + count).
  nlohmann::ordered_json tagsResponse(std::uint64_t start, std::uint64_t count) const;

  std::unique_ptr<StreamEncryptor> createEncryptor(const std::string& fileName, std::uint64_t fileSize,
                                                   std::uint64_t startIndex = 0, bool saveTags = true) const;
  std::vector<TagEntry> getTags(const std::string& streamId) const;
  // startIndex: the first block's index, for a transfer that resumes at a block boundary.
  std::unique_ptr<WebRTCStreamEncryptor> createWebRTCEncryptor(const std::string& fileName, std::uint64_t fileSize,
                                                               std::uint64_t startIndex = 0) const;

  // The content key in standard Base64, for the fragment of a link that carries it.
  std::string linkKey() const;

  std::size_t chunkSize() const { return chunkSize_; }
  const std::shared_ptr<EncryptionMetaStorage>& encryptionMetaStorage() const { return encryptionMetaStorage_; }

 private:
  void initialize(std::size_t chunkSize);
  void requireKeys() const;

  std::size_t chunkSize_ = 0;
  std::shared_ptr<EncryptionMetaStorage> encryptionMetaStorage_;
  crypto::CryptoInterface crypto_;
  crypto::Bytes contentKey_;
  crypto::Bytes nonceBase_;
};

}  // namespace qvn::e2ee
