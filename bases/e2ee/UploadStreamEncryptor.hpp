#pragma once
// Upload-mode encryptor: every upload chunk is one block (packed AAD), its tag kept in a list that
// goes to the service at commit time. Upload chunk numbers count from 1, block indices from 0.
// Calls may come from several threads and seal at once, each with a prepared cipher of its own
// taken from a pool; only the counter and the tag list are under a lock.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "bases/crypto/AESGCMCipher.hpp"
#include "bases/crypto/Bytes.hpp"
#include "bases/crypto/CryptoInterface.hpp"
#include "bases/e2ee/TagEntry.hpp"

namespace qvn::e2ee {

class UploadStreamEncryptor {
 public:
  UploadStreamEncryptor(crypto::ByteView contentKey, crypto::ByteView nonceBase, std::string fileName,
                        std::uint64_t fileSize, std::uint64_t chunkSize);

  // Index = explicitIndex when given, else the internal counter (advanced only in that case).
  // An index that already has a tag (restored from resume state) is re-encrypted without
  // touching the list.
  crypto::Bytes encryptChunk(crypto::ByteView plaintext, std::optional<std::uint64_t> explicitIndex = std::nullopt);
  // The same, sealing the block in place (no second buffer for a chunk of several MiB).
  void encryptChunkInPlace(crypto::Bytes& block, std::optional<std::uint64_t> explicitIndex = std::nullopt);

  // The tag list sorted by chunkIndex (a copy, sorted in place first when needed).
  std::vector<TagEntry> tags();
  // Replaces the list (restoring it from the resume state).
  void setTags(std::vector<TagEntry> tags);

  std::string getContentKeyBase64() const;
  std::string getNonceBaseBase64() const;
  // Base64 of the key commitment over the key, chunk size, file size and file name.
  std::string buildCommitment() const;
  // The entry of block chunkNumber − 1; null for chunk number 0 or a block never encrypted.
  std::optional<TagEntry> getTagForChunk(std::uint64_t chunkNumber) const;

  // The commit request's "e2ee" object: tags, nonceBase, commitment, chunkSize, filesize, filename.
  nlohmann::ordered_json commitData();

  std::uint64_t chunkIndex() const;
  std::uint64_t chunkSize() const { return chunkSize_; }
  const std::string& fileName() const { return fileName_; }
  std::uint64_t fileSize() const { return fileSize_; }

 private:
  const TagEntry* findTag(std::uint64_t index) const;
  // Seals plaintext (size bytes) into out, which may be the plaintext itself, and records the tag.
  void seal(const std::uint8_t* plaintext, std::size_t size, std::uint8_t* out,
            std::optional<std::uint64_t> explicitIndex);
  std::unique_ptr<crypto::AESGCMCipher> takeCipher();
  void returnCipher(std::unique_ptr<crypto::AESGCMCipher> cipher);

  crypto::CryptoInterface crypto_;
  crypto::Bytes contentKey_;
  crypto::Bytes nonceBase_;
  std::string fileName_;
  std::uint64_t fileSize_;
  std::uint64_t chunkSize_;
  mutable std::mutex mutex_;  // counter and tag list
  std::mutex poolMutex_;
  std::vector<std::unique_ptr<crypto::AESGCMCipher>> idleCiphers_;
  std::uint64_t chunkIndex_ = 0;
  std::vector<TagEntry> tags_;
  bool sorted_ = true;
};

}  // namespace qvn::e2ee
