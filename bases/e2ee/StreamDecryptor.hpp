#pragma once
// HTTP-path decryptor of one block given its index, bare ciphertext and separate tag (packed AAD).
#include <cstdint>
#include <memory>
#include <string>

#include "bases/crypto/AESGCMCipher.hpp"
#include "bases/crypto/Bytes.hpp"
#include "bases/crypto/CryptoInterface.hpp"

namespace qvn::e2ee {

class StreamDecryptor {
 public:
  StreamDecryptor(crypto::ByteView contentKey, crypto::ByteView nonceBase, std::string fileName,
                  std::uint64_t fileSize);

  // Raises InvalidTag when the block does not authenticate.
  crypto::Bytes decryptChunk(std::uint64_t index, crypto::ByteView ciphertext, crypto::ByteView tag);

 private:
  crypto::CryptoInterface crypto_;
  std::unique_ptr<crypto::AESGCMCipher> cipher_;
  crypto::Bytes nonceBase_;
  std::string fileName_;
  std::uint64_t fileSize_;
};

}  // namespace qvn::e2ee
