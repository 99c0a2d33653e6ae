/*
 * Encrypts a file's blocks in sequence, deriving nonce and AAD from a running index and storing
 * each tag under that index when asked to. Blocks must be passed in file order from startIndex on,
 * because the index is counted here and not given by the caller.
 */
#include "bases/e2ee/StreamEncryptor.hpp"

#include <stdexcept>

#include "bases/e2ee/CryptoHelper.hpp"

namespace qvn::e2ee {

StreamEncryptor::StreamEncryptor(crypto::ByteView contentKey, crypto::ByteView nonceBase, std::string fileName,
                                 std::uint64_t fileSize, std::shared_ptr<EncryptionMetaStorage> tagStore,
                                 std::uint64_t startIndex, bool saveTags)
    : cipher_(crypto_.createAESGCM(contentKey)),
      nonceBase_(nonceBase.toBytes()),
      fileName_(std::move(fileName)),
      fileSize_(fileSize),
      tagStore_(std::move(tagStore)),
      index_(startIndex),
      saveTags_(saveTags) {
  if (saveTags_ && !tagStore_) throw std::invalid_argument("StreamEncryptor needs a tag store to save tags");
  if (nonceBase_.size() < 8) throw crypto::CryptoError("Nonce base must hold at least 8 bytes");
}

crypto::Bytes StreamEncryptor::encryptChunk(crypto::ByteView plaintext) {
  crypto::Bytes ciphertext;
  encryptChunkInto(plaintext, ciphertext);
  return ciphertext;
}

void StreamEncryptor::encryptChunkInto(crypto::ByteView plaintext, crypto::Bytes& ciphertext) {
  std::uint8_t nonce[CryptoHelper::NONCE_LENGTH];
  CryptoHelper::writeNonce(nonceBase_, index_, nonce);
  crypto::Bytes aad = CryptoHelper::buildAAD(fileName_, fileSize_, index_, true);
  std::uint8_t tag[crypto::AESGCMCipher::TAG_LENGTH];
  ciphertext.resize(plaintext.size());
  cipher_->sealDetached(crypto::ByteView(nonce, sizeof(nonce)), plaintext, aad, ciphertext.data(), tag);
  // The tag is stored before the ciphertext returns to the caller, so a receiver that already has
  // the block's first bytes can ask for it.
  if (saveTags_) tagStore_->save(EncryptionMetaStorage::GLOBAL_STREAM, index_, crypto::ByteView(tag, sizeof(tag)));
  // Advancing gives the next block a new index for its nonce; GCM must not repeat a nonce under
  // one key. An exception above leaves the index unchanged.
  ++index_;
}

}  // namespace qvn::e2ee
