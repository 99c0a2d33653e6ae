#include "bases/e2ee/StreamDecryptor.hpp"

#include "bases/e2ee/CryptoHelper.hpp"

namespace qvn {

StreamDecryptor::StreamDecryptor(ByteView contentKey, ByteView nonceBase, std::string fileName, std::uint64_t fileSize)
    : cipher_(crypto_.createAESGCM(contentKey)),
      nonceBase_(nonceBase.toBytes()),
      fileName_(std::move(fileName)),
      fileSize_(fileSize) {
  if (nonceBase_.size() < 8) throw CryptoError("Nonce base must hold at least 8 bytes");
}

Bytes StreamDecryptor::decryptChunk(std::uint64_t index, ByteView ciphertext, ByteView tag) {
  std::uint8_t nonce[CryptoHelper::NONCE_LENGTH];
  CryptoHelper::writeNonce(nonceBase_, index, nonce);
  Bytes aad = CryptoHelper::buildAAD(fileName_, fileSize_, index, true);
  Bytes plaintext(ciphertext.size());
  cipher_->openDetached(ByteView(nonce, sizeof(nonce)), ciphertext, tag, aad, plaintext.data());
  return plaintext;
}

}  // namespace qvn
