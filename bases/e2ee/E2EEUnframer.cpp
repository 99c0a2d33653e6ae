/*
 * Checks a frame's header, rebuilds the nonce and text AAD from the index it carries, and decrypts
 * the ciphertext behind it. The file name and size given at construction must equal the sealing
 * side's, or authentication fails.
 */
#include "bases/e2ee/E2EEUnframer.hpp"

#include <cstdio>

#include "bases/e2ee/CryptoHelper.hpp"

namespace qvn::e2ee {

E2EEUnframer::E2EEUnframer(crypto::ByteView contentKey, crypto::ByteView nonceBase, std::string fileName,
                           std::uint64_t fileSize)
    : E2EEFramerBase(contentKey, nonceBase, std::move(fileName), fileSize) {}

UnpackedFrame E2EEUnframer::unpackFrame(crypto::ByteView frame) {
  // This check must come first: the header reads below, and the dereference of frameLength's
  // optional, rely on 31 bytes being present.
  if (frame.size() < HEADER_SIZE)
    throw E2EEFrameError("Frame too short: " + std::to_string(frame.size()) + " < " + std::to_string(HEADER_SIZE));
  if (frame[0] != MAGIC[0] || frame[1] != MAGIC[1]) {
    char hex[5];
    std::snprintf(hex, sizeof(hex), "%02x%02x", frame[0], frame[1]);
    throw E2EEFrameError(std::string("Invalid magic bytes: ") + hex);
  }
  if (frame[2] != VERSION) throw E2EEFrameError("Invalid version: " + std::to_string(frame[2]));
  std::size_t total = *frameLength(frame);
  if (frame.size() < total)
    throw E2EEFrameError("Frame incomplete: expected " + std::to_string(total) + ", got " +
                         std::to_string(frame.size()));

  UnpackedFrame result;
  // Shifts in eight big-endian bytes: a field ending in 01 02 gives 1 * 256 + 2 = 258.
  for (std::size_t k = 0; k < 8; ++k) result.index = (result.index << 8) | frame[INDEX_OFFSET + k];
  std::uint8_t nonce[CryptoHelper::NONCE_LENGTH];
  CryptoHelper::writeNonce(nonceBase_, result.index, nonce);
  crypto::Bytes aad = CryptoHelper::buildAAD(fileName_, fileSize_, result.index, false);
  // May be zero, for a frame of exactly 31 bytes.
  std::size_t n = total - HEADER_SIZE;
  result.plaintext.resize(n);
  cipher_->openDetached(crypto::ByteView(nonce, sizeof(nonce)), frame.subview(HEADER_SIZE, n),
                        frame.subview(TAG_OFFSET, TAG_LENGTH), aad, result.plaintext.data());
  return result;
}

}  // namespace qvn::e2ee
