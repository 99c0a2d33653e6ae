#pragma once
// Opens one encrypted frame (E2EEFramerBase.hpp).
#include "bases/e2ee/E2EEFramerBase.hpp"

namespace qvn::e2ee {

struct UnpackedFrame {
  std::uint64_t index = 0;
  crypto::Bytes plaintext;
};

class E2EEUnframer : public E2EEFramerBase {
 public:
  E2EEUnframer(crypto::ByteView contentKey, crypto::ByteView nonceBase, std::string fileName, std::uint64_t fileSize);

  // Raises E2EEFrameError for a malformed frame and InvalidTag when authentication fails.
  // Bytes beyond the announced length are ignored.
  UnpackedFrame unpackFrame(crypto::ByteView frame);
};

}  // namespace qvn::e2ee
