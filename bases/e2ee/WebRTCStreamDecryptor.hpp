#pragma once
// Data-channel decryptor: reassembles encrypted frames split anywhere across messages and opens them.
#include <memory>

#include "bases/e2ee/E2EEContext.hpp"
#include "bases/e2ee/E2EEUnframer.hpp"
#include "bases/e2ee/WebRTCStreamHandler.hpp"

namespace qvn::e2ee {

class WebRTCStreamDecryptor : public WebRTCStreamHandler {
 public:
  explicit WebRTCStreamDecryptor(const E2EEContext& context);

  // Plaintext of every frame completed by this piece; raises the unframer's errors.
  crypto::Bytes processChunk(crypto::ByteView chunk) override;
  // Fails when a partial frame is left over at the end of the stream.
  crypto::Bytes flush() override;

  std::size_t buffered() const { return buffer_.size() - consumed_; }

 private:
  E2EEUnframer unframer_;
  crypto::Bytes buffer_;
  std::size_t consumed_ = 0;  // bytes at the front of buffer_ already opened
};

}  // namespace qvn::e2ee
