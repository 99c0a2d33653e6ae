/*
 * Supplies the base defaults: processChunk throws unless overridden, while flush returns no bytes.
 */
#include "bases/e2ee/WebRTCStreamHandler.hpp"

#include <stdexcept>

namespace qvn::e2ee {

crypto::Bytes WebRTCStreamHandler::processChunk(crypto::ByteView) {
  throw std::logic_error("Subclass must implement processChunk()");
}

crypto::Bytes WebRTCStreamHandler::flush() { return {}; }

}  // namespace qvn::e2ee
