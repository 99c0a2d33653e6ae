#pragma once
// Data-channel encryptor: every block becomes one encrypted frame, indices counting from startIndex
// (0 for a whole transfer). A transfer that resumes at block k should start at k: sealing other
// data under nonce 0 again would reuse a nonce under the same key.
#include <cstdint>
#include <string>

#include "bases/e2ee/E2EEFramer.hpp"
#include "bases/e2ee/WebRTCStreamHandler.hpp"

namespace qvn::e2ee {

class WebRTCStreamEncryptor : public WebRTCStreamHandler {
 public:
  WebRTCStreamEncryptor(crypto::ByteView contentKey, crypto::ByteView nonceBase, std::string fileName,
                        std::uint64_t fileSize, std::size_t chunkSize, std::uint64_t startIndex = 0);

  crypto::Bytes processChunk(crypto::ByteView chunk) override;

  std::uint64_t nextIndex() const { return index_; }

 private:
  E2EEFramer framer_;
  std::uint64_t index_;
};

}  // namespace qvn::e2ee
