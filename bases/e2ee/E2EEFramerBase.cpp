/*
 * Reads the length a frame announces, and prepares the cipher, nonce base and file details that
 * the derived framers use for each block.
 */
#include "bases/e2ee/E2EEFramerBase.hpp"

namespace qvn::e2ee {

std::optional<std::size_t> E2EEFramerBase::frameLength(crypto::ByteView buffer) {
  if (buffer.size() < HEADER_SIZE) return std::nullopt;
  // The length is big-endian: bytes 00 00 04 00 give n = 1024 and a total of 31 + 1024 = 1055.
  std::uint32_t n = (std::uint32_t{buffer[LENGTH_OFFSET]} << 24) | (std::uint32_t{buffer[LENGTH_OFFSET + 1]} << 16) |
                    (std::uint32_t{buffer[LENGTH_OFFSET + 2]} << 8) | std::uint32_t{buffer[LENGTH_OFFSET + 3]};
  return HEADER_SIZE + static_cast<std::size_t>(n);
}

E2EEFramerBase::E2EEFramerBase(crypto::ByteView contentKey, crypto::ByteView nonceBase, std::string fileName,
                               std::uint64_t fileSize)
    : cipher_(crypto_.createAESGCM(contentKey)),
      nonceBase_(nonceBase.toBytes()),
      fileName_(std::move(fileName)),
      fileSize_(fileSize) {
  if (nonceBase_.size() < 8) throw crypto::CryptoError("Nonce base must hold at least 8 bytes");
}

}  // namespace qvn::e2ee
