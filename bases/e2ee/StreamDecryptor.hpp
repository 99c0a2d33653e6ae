#pragma once
// HTTP-path decryptor of one block given its index, bare ciphertext and separate tag (packed AAD).
#include <cstdint>
#include <memory>
#include <string>

#include "bases/crypto/AESGCMCipher.hpp"
#include "bases/crypto/Bytes.hpp"
#include "bases/crypto/CryptoInterface.hpp"

namespace qvn {

class StreamDecryptor {
 public:
  StreamDecryptor(ByteView contentKey, ByteView nonceBase, std::string fileName, std::uint64_t fileSize);

  // Raises InvalidTag when the block does not authenticate.
  Bytes decryptChunk(std::uint64_t index, ByteView ciphertext, ByteView tag);

 private:
  CryptoInterface crypto_;
  std::unique_ptr<AESGCMCipher> cipher_;
  Bytes nonceBase_;
  std::string fileName_;
  std::uint64_t fileSize_;
};

}  // namespace qvn
