/*
 * Turns a stream of arbitrarily split messages back into plaintext. processChunk appends each
 * message to a buffer and opens the complete frames in it, leaving a partial tail for the next
 * call; flush checks at the end that no tail is left.
 */
#include "bases/e2ee/WebRTCStreamDecryptor.hpp"

#include "bases/kernel/Logging.hpp"

namespace qvn::e2ee {

namespace {
constexpr std::size_t HEADER = E2EEFramerBase::HEADER_SIZE;
}

WebRTCStreamDecryptor::WebRTCStreamDecryptor(const E2EEContext& context)
    : unframer_(context.contentKey, context.nonceBase, context.filename, context.filesize) {}

crypto::Bytes WebRTCStreamDecryptor::processChunk(crypto::ByteView chunk) {
  buffer_.insert(buffer_.end(), chunk.begin(), chunk.end());
  crypto::Bytes output;
  while (buffer_.size() - consumed_ >= HEADER) {
    const crypto::ByteView pending(buffer_.data() + consumed_, buffer_.size() - consumed_);
    const std::size_t length = *E2EEFramerBase::frameLength(pending);
    // A 100-byte frame arriving in two 60-byte messages yields nothing at first, then its
    // plaintext, with 20 bytes kept for the next frame.
    if (pending.size() < length) break;
    const UnpackedFrame frame = unframer_.unpackFrame(pending.subview(0, length));
    output.insert(output.end(), frame.plaintext.begin(), frame.plaintext.end());
    consumed_ += length;
  }
  // Drop opened frames so that at most one partial frame plus one message stays buffered.
  if (consumed_ > 0) {
    // One erase after the loop avoids shifting the tail once per frame.
    buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(consumed_));
    consumed_ = 0;
  }
  return output;
}

crypto::Bytes WebRTCStreamDecryptor::flush() {
  // The buffer is kept when this throws, so a second flush fails the same way.
  const std::size_t left = buffered();
  if (left == 0) return {};
  std::string message;
  if (left < HEADER) {
    message = "Incomplete frame at end-of-stream: " + std::to_string(left) +
              " bytes remaining (minimum 31 bytes required for header). Data may be truncated or corrupted.";
  } else {
    const std::size_t expected = *E2EEFramerBase::frameLength(crypto::ByteView(buffer_.data() + consumed_, left));
    message = "Incomplete frame at end-of-stream: " + std::to_string(left) + " bytes remaining, expected " +
              std::to_string(expected) + " bytes for complete frame. Data may be truncated or corrupted.";
  }
  kernel::getLogger("WebRTCStreamDecryptor")->error(message);
  throw E2EEFrameError(message);
}

}  // namespace qvn::e2ee
