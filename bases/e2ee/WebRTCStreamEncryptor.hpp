#pragma once
// Data-channel encryptor: every block becomes one encrypted frame, indices counting from 0 for
// every transfer (also one that resumes at an offset).
#include <cstdint>
#include <string>

#include "bases/e2ee/E2EEFramer.hpp"
#include "bases/e2ee/WebRTCStreamHandler.hpp"

namespace qvn {

class WebRTCStreamEncryptor : public WebRTCStreamHandler {
 public:
  WebRTCStreamEncryptor(ByteView contentKey, ByteView nonceBase, std::string fileName, std::uint64_t fileSize,
                        std::size_t chunkSize);

  Bytes processChunk(ByteView chunk) override;

  std::uint64_t nextIndex() const { return index_; }

 private:
  E2EEFramer framer_;
  std::uint64_t index_ = 0;
};

}  // namespace qvn
