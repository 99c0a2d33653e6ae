/*
 * Seals each block passed to processChunk as one frame under a running index that begins at
 * startIndex.
 */
#include "bases/e2ee/WebRTCStreamEncryptor.hpp"

namespace qvn::e2ee {

WebRTCStreamEncryptor::WebRTCStreamEncryptor(crypto::ByteView contentKey, crypto::ByteView nonceBase,
                                             std::string fileName, std::uint64_t fileSize, std::size_t chunkSize,
                                             std::uint64_t startIndex)
    : framer_(contentKey, nonceBase, chunkSize, std::move(fileName), fileSize), index_(startIndex) {}

crypto::Bytes WebRTCStreamEncryptor::processChunk(crypto::ByteView chunk) {
  crypto::Bytes frame = framer_.packFrame(index_, chunk);
  // Advancing after packFrame returns means a throw leaves the index unchanged.
  ++index_;
  return frame;
}

}  // namespace qvn::e2ee
