/*
 * Decrypts single blocks in any order, because the caller supplies the index from which nonce and
 * AAD are rebuilt.
 */
#include "bases/e2ee/StreamDecryptor.hpp"

#include "bases/e2ee/CryptoHelper.hpp"

namespace qvn::e2ee {

StreamDecryptor::StreamDecryptor(crypto::ByteView contentKey, crypto::ByteView nonceBase, std::string fileName,
                                 std::uint64_t fileSize)
    : cipher_(crypto_.createAESGCM(contentKey)),
      nonceBase_(nonceBase.toBytes()),
      fileName_(std::move(fileName)),
      fileSize_(fileSize) {
  // The length is checked once here, so decryptChunk can use the nonce base without testing it
  // again.
  if (nonceBase_.size() < 8) throw crypto::CryptoError("Nonce base must hold at least 8 bytes");
}

crypto::Bytes StreamDecryptor::decryptChunk(std::uint64_t index, crypto::ByteView ciphertext, crypto::ByteView tag) {
  std::uint8_t nonce[CryptoHelper::NONCE_LENGTH];
  CryptoHelper::writeNonce(nonceBase_, index, nonce);
  crypto::Bytes aad = CryptoHelper::buildAAD(fileName_, fileSize_, index, true);
  // The ciphertext carries no tag, so the plaintext has exactly its length.
  crypto::Bytes plaintext(ciphertext.size());
  cipher_->openDetached(crypto::ByteView(nonce, sizeof(nonce)), ciphertext, tag, aad, plaintext.data());
  return plaintext;
}

}  // namespace qvn::e2ee
