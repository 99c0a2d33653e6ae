#pragma once
// A stream transformer between a byte source and its destination (encryptor or decryptor).
#include "bases/crypto/Bytes.hpp"

namespace qvn::e2ee {

class WebRTCStreamHandler {
 public:
  virtual ~WebRTCStreamHandler() = default;

  // Transforms the next piece of the stream; may return empty bytes while buffering.
  virtual crypto::Bytes processChunk(crypto::ByteView chunk);
  // What a buffering implementation still holds at the end of the stream; empty by default.
  virtual crypto::Bytes flush();
};

}  // namespace qvn::e2ee
