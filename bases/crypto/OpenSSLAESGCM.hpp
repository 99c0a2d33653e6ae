#pragma once
// The OpenSSL prepared AES-GCM cipher (internal to the OpenSSL backend).
#include "bases/crypto/AESGCMCipher.hpp"
#include "bases/crypto/OpenSSLHandles.hpp"

namespace qvn::crypto {

class OpenSSLAESGCM final : public AESGCMCipher {
 public:
  // key: 16, 24 or 32 bytes. Both directions are keyed once here.
  explicit OpenSSLAESGCM(ByteView key);

  void sealDetached(ByteView nonce, ByteView plaintext, ByteView aad, std::uint8_t* ciphertextOut,
                    std::uint8_t* tagOut) override;
  void openDetached(ByteView nonce, ByteView ciphertext, ByteView tag, ByteView aad,
                    std::uint8_t* plaintextOut) override;
  void beginOpen(ByteView nonce, ByteView aad) override;
  void openUpdate(ByteView ciphertext, std::uint8_t* plaintextOut) override;
  void finishOpen(ByteView tag, std::uint8_t* plaintext, std::size_t length) override;

 private:
  ossl::CipherCtx encrypt_;
  ossl::CipherCtx decrypt_;
};

}  // namespace qvn::crypto
