/*
 * Opens a sealed blob by splitting it into the sender's one-time public key, a nonce and the
 * ciphertext with its tag. The one-time key and our private key give a shared secret, from which
 * the AES key is derived. The three parts are found by position alone, so the length check has to
 * come before any slicing.
 */
#include "tools/service/Ecies.hpp"

#include <openssl/crypto.h>
#include <openssl/x509.h>

#include "bases/crypto/AESGCMCipher.hpp"
#include "bases/crypto/CryptoInterface.hpp"
#include "bases/crypto/CryptoLabels.hpp"
#include "bases/crypto/OpenSSLHandles.hpp"
#include "bases/crypto/Paseto.hpp"

namespace qvn::service {

namespace {

// Derives in two steps: the call with a null buffer yields the size to allocate, the second fills
// it. That first size is an upper bound, hence the final resize to the length really written.
crypto::Bytes sharedSecret(EVP_PKEY* own, EVP_PKEY* peer) {
  crypto::ossl::PkeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, own, nullptr));
  std::size_t length = 0;
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 || EVP_PKEY_derive_set_peer(ctx.get(), peer) != 1 ||
      EVP_PKEY_derive(ctx.get(), nullptr, &length) != 1)
    crypto::ossl::fail("ECDH failed");
  crypto::Bytes secret(length);
  if (EVP_PKEY_derive(ctx.get(), secret.data(), &length) != 1) crypto::ossl::fail("ECDH failed");
  secret.resize(length);
  return secret;
}

}  // namespace

std::string eciesDecrypt(std::string_view blobBase64, std::string_view privateKeyBase64) {
  crypto::CryptoInterface crypto;
  crypto::Bytes blob = crypto::base64Decode(blobBase64);
  const unsigned char* p = blob.data();
  crypto::ossl::Pkey ephemeral(d2i_PUBKEY(nullptr, &p, static_cast<long>(blob.size())));
  if (!ephemeral || !EVP_PKEY_is_a(ephemeral.get(), "EC")) crypto::ossl::fail("Invalid ephemeral key");
  // d2i_PUBKEY moved p past the DER it read, so the difference is the key's length and no length
  // field is needed. With a 120-byte key, the 12-byte nonce starts at 120 and the ciphertext at
  // 132.
  std::size_t offset = static_cast<std::size_t>(p - blob.data());
  if (blob.size() < offset + crypto::AESGCMCipher::NONCE_LENGTH + crypto::AESGCMCipher::TAG_LENGTH)
    throw crypto::CryptoError("Encrypted payload too short");
  crypto::ossl::Pkey own = crypto::paseto::loadPrivateKey(privateKeyBase64);
  crypto::Bytes secret = sharedSecret(own.get(), ephemeral.get());
  crypto::Bytes key = crypto.deriveKey(secret, 32, crypto::labels::ECIES_INFO, {});
  OPENSSL_cleanse(secret.data(), secret.size());
  crypto::ByteView all(blob);
  crypto::Bytes plain = crypto.decryptAESGCM(key, all.subview(offset, crypto::AESGCMCipher::NONCE_LENGTH),
                                             all.subview(offset + crypto::AESGCMCipher::NONCE_LENGTH,
                                                         blob.size() - offset - crypto::AESGCMCipher::NONCE_LENGTH));
  OPENSSL_cleanse(key.data(), key.size());
  return std::string(plain.begin(), plain.end());
}

}  // namespace qvn::service
