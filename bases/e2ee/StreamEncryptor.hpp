#pragma once
// HTTP-path encryptor: each block's ciphertext is sent bare (same length as the plaintext) and its
// tag goes to the tag store under "global". Packed AAD. One prepared cipher for the whole stream.
#include <cstdint>
#include <memory>
#include <string>

#include "bases/crypto/AESGCMCipher.hpp"
#include "bases/crypto/Bytes.hpp"
#include "bases/crypto/CryptoInterface.hpp"
#include "bases/e2ee/EncryptionMetaStorage.hpp"

namespace qvn::e2ee {

class StreamEncryptor {
 public:
  // tagStore may be null only when saveTags is false.
  StreamEncryptor(crypto::ByteView contentKey, crypto::ByteView nonceBase, std::string fileName, std::uint64_t fileSize,
                  std::shared_ptr<EncryptionMetaStorage> tagStore, std::uint64_t startIndex = 0, bool saveTags = true);

  // Encrypts the block of the current index and advances the index.
  crypto::Bytes encryptChunk(crypto::ByteView plaintext);
  // The same, into a caller-owned buffer that is reused across blocks (resized to the block length).
  void encryptChunkInto(crypto::ByteView plaintext, crypto::Bytes& ciphertext);

  std::uint64_t currentIndex() const { return index_; }

 private:
  crypto::CryptoInterface crypto_;
  std::unique_ptr<crypto::AESGCMCipher> cipher_;
  crypto::Bytes nonceBase_;
  std::string fileName_;
  std::uint64_t fileSize_;
  std::shared_ptr<EncryptionMetaStorage> tagStore_;
  std::uint64_t index_;
  bool saveTags_;
};

}  // namespace qvn::e2ee
