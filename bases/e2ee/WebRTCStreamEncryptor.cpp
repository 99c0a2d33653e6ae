#include "bases/e2ee/WebRTCStreamEncryptor.hpp"

namespace qvn {

WebRTCStreamEncryptor::WebRTCStreamEncryptor(ByteView contentKey, ByteView nonceBase, std::string fileName,
                                             std::uint64_t fileSize, std::size_t chunkSize,
                                             std::uint64_t startIndex)
    : framer_(contentKey, nonceBase, chunkSize, std::move(fileName), fileSize), index_(startIndex) {}

Bytes WebRTCStreamEncryptor::processChunk(ByteView chunk) {
  Bytes frame = framer_.packFrame(index_, chunk);
  ++index_;
  return frame;
}

}  // namespace qvn
