#pragma once
// A prepared AES-GCM cipher: the key schedule is computed once and reused for every message.
// One thread at a time; each encryptor or decryptor owns its own.
#include <cstddef>
#include <cstdint>

#include "bases/crypto/Bytes.hpp"

namespace qvn::crypto {

class AESGCMCipher {
 public:
  static constexpr std::size_t NONCE_LENGTH = 12;
  static constexpr std::size_t TAG_LENGTH = 16;

  virtual ~AESGCMCipher() = default;

  // Encrypts plaintext into ciphertextOut (plaintext.size() bytes) and writes the 16-byte tag.
  virtual void sealDetached(ByteView nonce, ByteView plaintext, ByteView aad, std::uint8_t* ciphertextOut,
                            std::uint8_t* tagOut) = 0;
  // Decrypts into plaintextOut (ciphertext.size() bytes); raises InvalidTag when the tag does not match.
  virtual void openDetached(ByteView nonce, ByteView ciphertext, ByteView tag, ByteView aad,
                            std::uint8_t* plaintextOut) = 0;

  // The same decryption for a message that arrives in pieces, so that a receiver need not gather
  // the ciphertext first: beginOpen, then openUpdate for each piece in order (plaintext of the same
  // length is written at once but is unauthenticated), then finishOpen with the tag. On a tag
  // mismatch finishOpen wipes the `length` plaintext bytes at `plaintext` and raises InvalidTag.
  virtual void beginOpen(ByteView nonce, ByteView aad) = 0;
  virtual void openUpdate(ByteView ciphertext, std::uint8_t* plaintextOut) = 0;
  virtual void finishOpen(ByteView tag, std::uint8_t* plaintext, std::size_t length) = 0;
};

}  // namespace qvn::crypto
