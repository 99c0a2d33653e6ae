/*
 * Seals one plaintext block per call into a frame made of a fixed-size header and ciphertext as
 * long as the plaintext. The caller supplies the index, which sets the nonce, so different blocks
 * under one key and nonce base need different indexes.
 */
#include "bases/e2ee/E2EEFramer.hpp"

#include <limits>

#include "bases/e2ee/CryptoHelper.hpp"

namespace qvn::e2ee {

E2EEFramer::E2EEFramer(crypto::ByteView contentKey, crypto::ByteView nonceBase, std::size_t chunkSize,
                       std::string fileName, std::uint64_t fileSize)
    : E2EEFramerBase(contentKey, nonceBase, std::move(fileName), fileSize), chunkSize_(chunkSize) {}

crypto::Bytes E2EEFramer::packFrame(std::uint64_t index, crypto::ByteView plaintext) {
  // The length field has four bytes, so a larger size would be cut short.
  if (plaintext.size() > std::numeric_limits<std::uint32_t>::max())
    throw E2EEEncodingError("Block too large for one frame: " + std::to_string(plaintext.size()));
  std::uint8_t nonce[CryptoHelper::NONCE_LENGTH];
  CryptoHelper::writeNonce(nonceBase_, index, nonce);
  // Passing false selects the text form, which the opening side must rebuild identically.
  crypto::Bytes aad = CryptoHelper::buildAAD(fileName_, fileSize_, index, false);

  crypto::Bytes frame(HEADER_SIZE + plaintext.size());
  frame[0] = MAGIC[0];
  frame[1] = MAGIC[1];
  frame[2] = VERSION;
  // Eight bytes, high one first; writeNonce has already refused anything above 32 bits, so the
  // first four are zero.
  for (std::size_t k = 0; k < 8; ++k) frame[INDEX_OFFSET + k] = static_cast<std::uint8_t>(index >> (8 * (7 - k)));
  auto n = static_cast<std::uint32_t>(plaintext.size());
  for (std::size_t k = 0; k < 4; ++k) frame[LENGTH_OFFSET + k] = static_cast<std::uint8_t>(n >> (8 * (3 - k)));
  cipher_->sealDetached(crypto::ByteView(nonce, sizeof(nonce)), plaintext, aad, frame.data() + HEADER_SIZE,
                        frame.data() + TAG_OFFSET);
  return frame;
}

}  // namespace qvn::e2ee
