/*
 * Offers signing, encryption, key derivation, hashing and random bytes behind the CryptoBackend
 * interface, so callers can hold the base type. Some methods take keys and sealed data as Base64
 * text, while others work on raw byte views and return owned Bytes. The class declares no data
 * members and its operations are const, so state that must last between calls, such as a prepared
 * AES-GCM cipher, is held by the caller.
 */
#pragma once
// The OpenSSL 3 backend (EVP APIs only); BLAKE2b with a chosen digest length comes from libsodium.
#include "bases/crypto/CryptoBackend.hpp"

namespace qvn::crypto {

class CryptographyBackend final : public CryptoBackend {
 public:
  // Raises CryptoError when the library lacks an algorithm the system needs.
  CryptographyBackend();

  std::string getName() const override;
  ECKeyPair generateKeyPair() const override;
  std::string signMessage(std::string_view message, std::string_view privateKeyBase64) const override;
  bool verifySignature(std::string_view message, std::string_view signatureBase64,
                       std::string_view publicKeyBase64) const override;
  std::string encryptData(ByteView data, std::string_view keyBase64) const override;
  std::string decryptData(std::string_view encryptedBase64, std::string_view keyBase64) const override;
  bool verifyVoucher(std::string_view sessionToken, std::string_view serverPublicKey, std::string_view voucherBase64,
                     std::string_view endorsementPublicKeyBase64) const override;
  std::string encryptWithPublicKey(ByteView data, std::string_view publicKeyBase64,
                                   std::optional<std::string_view> devicePrivateKeyBase64) const override;
  Bytes deriveKey(ByteView keyMaterial, std::size_t length, ByteView info, ByteView salt) const override;
  AESGCMResult encryptAESGCM(ByteView key, ByteView plaintext, ByteView nonce, ByteView aad) const override;
  // Takes an already keyed cipher in place of raw key bytes. The reference is non-const because a
  // cipher such as OpenSSLAESGCM changes its context with each message, so two threads must not
  // seal through one object at once.
  AESGCMResult encryptAESGCM(AESGCMCipher& cipher, ByteView plaintext, ByteView nonce, ByteView aad) const override;
  Bytes decryptAESGCM(ByteView key, ByteView nonce, ByteView ciphertextWithTag, ByteView aad) const override;
  Bytes decryptAESGCM(AESGCMCipher& cipher, ByteView nonce, ByteView ciphertextWithTag, ByteView aad) const override;
  std::string derivePublicKeyFromPrivate(std::string_view privateKeyBase64) const override;
  RSAPublicKey loadRSAPublicKeyFromPEM(ByteView pem) const override;
  Bytes encryptRSAOAEP(const RSAPublicKey& publicKey, ByteView plaintext) const override;
  // The caller owns the result and can pass it to the AESGCMCipher overloads above for many
  // messages under one key.
  std::unique_ptr<AESGCMCipher> createAESGCM(ByteView key) const override;
  RSAKeyPair generateRSAKeyPair(unsigned keySize) const override;
  std::string serializeRSAPublicKey(const RSAPublicKey& publicKey) const override;
  Bytes decryptRSAOAEP(const RSAPrivateKey& privateKey, ByteView ciphertext) const override;

  Bytes randomBytes(std::size_t count) const override;
  Bytes sha256(ByteView data) const override;
  Bytes hmacSHA256(ByteView key, ByteView data) const override;
  Bytes blake2b(ByteView data, std::size_t digestSize, ByteView key) const override;
  bool constantTimeEquals(ByteView a, ByteView b) const override;
};

}  // namespace qvn::crypto
