#include "bases/webrtc/FrameEncryptorAt.hpp"

#include <stdexcept>

namespace qvn::webrtc {

std::unique_ptr<e2ee::WebRTCStreamEncryptor> createFrameEncryptorAt(const e2ee::E2EEManager& manager,
                                                                    const std::string& fileName, std::uint64_t fileSize,
                                                                    std::uint64_t startIndex) {
  auto encryptor = manager.createWebRTCEncryptor(fileName, fileSize);
  // The encryptor counts from 0 and has no way to start elsewhere; sealing empty blocks is the
  // cheap way to move its counter (the frames are discarded, nothing is sent under those nonces).
  while (encryptor->nextIndex() < startIndex) {
    encryptor->processChunk(crypto::ByteView());
  }
  if (encryptor->nextIndex() != startIndex) {
    throw std::runtime_error("Cannot start the frame encryptor at block " + std::to_string(startIndex));
  }
  return encryptor;
}

}  // namespace qvn::webrtc
