#pragma once
// Seals one plaintext block into an encrypted frame (E2EEFramerBase.hpp).
#include "bases/e2ee/E2EEFramerBase.hpp"

namespace qvn::e2ee {

class E2EEFramer : public E2EEFramerBase {
 public:
  E2EEFramer(crypto::ByteView contentKey, crypto::ByteView nonceBase, std::size_t chunkSize, std::string fileName,
             std::uint64_t fileSize);

  // Raises E2EEEncodingError for an index beyond 32 bits.
  crypto::Bytes packFrame(std::uint64_t index, crypto::ByteView plaintext);

  std::size_t chunkSize() const { return chunkSize_; }

 private:
  std::size_t chunkSize_;
};

}  // namespace qvn::e2ee
