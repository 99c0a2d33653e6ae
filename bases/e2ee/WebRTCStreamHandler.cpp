#include "bases/e2ee/WebRTCStreamHandler.hpp"

#include <stdexcept>

namespace qvn {

Bytes WebRTCStreamHandler::processChunk(ByteView) {
  throw std::logic_error("Subclass must implement processChunk()");
}

Bytes WebRTCStreamHandler::flush() { return {}; }

}  // namespace qvn
