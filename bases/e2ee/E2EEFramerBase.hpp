#pragma once
// The encrypted data-channel frame:
//   magic E7 51 | version 1 | index u64 BE | length n u32 BE | 16-byte tag | n bytes of ciphertext
// sealed with the block's nonce and its text AAD.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "bases/crypto/AESGCMCipher.hpp"
#include "bases/crypto/Bytes.hpp"
#include "bases/crypto/CryptoInterface.hpp"

namespace qvn::e2ee {

// The unframer's format errors (too short, bad magic, bad version, incomplete).
class E2EEFrameError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class E2EEFramerBase {
 public:
  static constexpr std::uint8_t MAGIC[2] = {0xE7, 0x51};
  static constexpr std::uint8_t VERSION = 1;
  static constexpr std::size_t TAG_LENGTH = 16;
  static constexpr std::size_t HEADER_SIZE = 31;
  static constexpr std::size_t INDEX_OFFSET = 3;
  static constexpr std::size_t LENGTH_OFFSET = 11;
  static constexpr std::size_t TAG_OFFSET = 15;

  // Total length (header + ciphertext) announced by a buffer holding at least HEADER_SIZE bytes;
  // absent for a shorter buffer. Checks nothing else.
  static std::optional<std::size_t> frameLength(crypto::ByteView buffer);

 protected:
  E2EEFramerBase(crypto::ByteView contentKey, crypto::ByteView nonceBase, std::string fileName, std::uint64_t fileSize);

  crypto::CryptoInterface crypto_;
  std::unique_ptr<crypto::AESGCMCipher> cipher_;
  crypto::Bytes nonceBase_;
  std::string fileName_;
  std::uint64_t fileSize_;
};

}  // namespace qvn::e2ee
