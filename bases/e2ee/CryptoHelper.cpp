/*
 * Builds the byte strings that sender and receiver must reproduce exactly: block nonces,
 * additional authenticated data and the key commitment. Binary integers are written by shifting,
 * high byte first, so the machine's byte order plays no part. Nothing is stored between calls, and
 * checking a commitment means building it again from the same inputs.
 */
#include "bases/e2ee/CryptoHelper.hpp"

#include <limits>

#include "bases/crypto/CryptoError.hpp"
#include "bases/crypto/CryptoLabels.hpp"

namespace qvn::e2ee {

namespace {

void appendBigEndian(crypto::Bytes& out, std::uint64_t value, std::size_t width) {
  // Testing before the decrement lets the unsigned counter stop after 0. Value 258 in width 4
  // gives 00 00 01 02; bits above the width are dropped.
  for (std::size_t i = width; i-- > 0;) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

std::uint32_t index32(std::uint64_t index) {
  // Plain truncation would give block 4294967296 the nonce of block 0 under the same key.
  if (index > std::numeric_limits<std::uint32_t>::max())
    throw E2EEEncodingError("Block index " + std::to_string(index) + " does not fit in 32 bits");
  return static_cast<std::uint32_t>(index);
}

}  // namespace

// The caller provides room for 12 bytes in out. Base bytes after the eighth are ignored, so bases
// that differ only there give equal nonces. Both checks come before the first write, so a throw
// leaves out untouched.
void CryptoHelper::writeNonce(crypto::ByteView nonceBase, std::uint64_t index, std::uint8_t* out) {
  if (nonceBase.size() < 8) throw crypto::CryptoError("Nonce base must hold at least 8 bytes");
  std::uint32_t i = index32(index);
  for (std::size_t k = 0; k < 8; ++k) out[k] = nonceBase[k];
  out[8] = static_cast<std::uint8_t>(i >> 24);
  out[9] = static_cast<std::uint8_t>(i >> 16);
  out[10] = static_cast<std::uint8_t>(i >> 8);
  out[11] = static_cast<std::uint8_t>(i);
}

crypto::Bytes CryptoHelper::buildNonce(crypto::ByteView nonceBase, std::uint64_t index) {
  crypto::Bytes nonce(NONCE_LENGTH);
  writeNonce(nonceBase, index, nonce.data());
  return nonce;
}

crypto::Bytes CryptoHelper::buildAAD(const std::string& fileName, std::uint64_t fileSize, std::uint64_t index,
                                     bool useStructFormat) {
  crypto::Bytes aad(fileName.begin(), fileName.end());
  if (useStructFormat) {
    std::uint32_t i = index32(index);
    aad.reserve(aad.size() + 12);
    appendBigEndian(aad, fileSize, 8);
    appendBigEndian(aad, i, 4);
  } else {
    // This form has no 32-bit limit on the index. Name "a.txt", size 10 and index 3 give
    // "a.txt|10|3". Sealing and opening must choose the same form, or authentication fails.
    std::string tail = "|" + std::to_string(fileSize) + "|" + std::to_string(index);
    aad.insert(aad.end(), tail.begin(), tail.end());
  }
  return aad;
}

crypto::Bytes CryptoHelper::buildCommitment(crypto::ByteView contentKey, std::uint64_t chunkSize,
                                            std::uint64_t fileSize, const std::string& fileName,
                                            const crypto::CryptoInterface& crypto) {
  // The MAC runs under a key derived for this purpose, not under the content key itself.
  crypto::Bytes commitKey =
      crypto.deriveKey(contentKey, 32, crypto::labels::COMMITMENT_INFO, crypto::labels::COMMITMENT_SALT);
  crypto::Bytes header(crypto::labels::COMMITMENT_HEADER.begin(), crypto::labels::COMMITMENT_HEADER.end());
  // The two sizes have fixed width and the name comes last, so different inputs cannot run
  // together into the same header.
  appendBigEndian(header, chunkSize, 8);
  appendBigEndian(header, fileSize, 8);
  header.insert(header.end(), fileName.begin(), fileName.end());
  crypto::Bytes commitment = crypto.hmacSHA256(commitKey, header);
  std::fill(commitKey.begin(), commitKey.end(), 0);
  return commitment;
}

// A false result means that the key, a size or the name differs from what was committed, and it is
// known without decrypting any block.
bool CryptoHelper::verifyCommitment(crypto::ByteView contentKey, crypto::ByteView commitment, std::uint64_t chunkSize,
                                    std::uint64_t fileSize, const std::string& fileName,
                                    const crypto::CryptoInterface& crypto) {
  crypto::Bytes expected = buildCommitment(contentKey, chunkSize, fileSize, fileName, crypto);
  return crypto.constantTimeEquals(expected, commitment);
}

}  // namespace qvn::e2ee
