#pragma once
// Per-block nonce, the two AAD forms and the key commitment shared by every sender and receiver.
#include <cstdint>
#include <stdexcept>
#include <string>

#include "bases/crypto/Bytes.hpp"
#include "bases/crypto/CryptoInterface.hpp"

namespace qvn::e2ee {

// A block index that does not fit the 32-bit field of the nonce and packed AAD.
class E2EEEncodingError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class CryptoHelper {
 public:
  static constexpr std::size_t NONCE_LENGTH = 12;
  static constexpr std::size_t COMMITMENT_LENGTH = 32;

  // First 8 bytes of the base, then the index as u32 big-endian.
  static crypto::Bytes buildNonce(crypto::ByteView nonceBase, std::uint64_t index);
  // Packed: name ‖ size u64 BE ‖ index u32 BE. Text: "name|size|index".
  static crypto::Bytes buildAAD(const std::string& fileName, std::uint64_t fileSize, std::uint64_t index,
                                bool useStructFormat = true);
  static crypto::Bytes buildCommitment(crypto::ByteView contentKey, std::uint64_t chunkSize, std::uint64_t fileSize,
                                       const std::string& fileName, const crypto::CryptoInterface& crypto);
  // Constant-time comparison against a freshly computed commitment.
  static bool verifyCommitment(crypto::ByteView contentKey, crypto::ByteView commitment, std::uint64_t chunkSize,
                               std::uint64_t fileSize, const std::string& fileName,
                               const crypto::CryptoInterface& crypto);

  // Writes the 12-byte nonce into out without allocating (hot path of the encryptors).
  static void writeNonce(crypto::ByteView nonceBase, std::uint64_t index, std::uint8_t* out);
};

}  // namespace qvn::e2ee
