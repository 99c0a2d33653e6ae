/*
 * Gives callers one value type through which cryptographic calls reach a shared backend. The
 * methods forward their arguments unchanged to the held backend, so results and errors are the
 * backend's own. What this layer adds is the default arguments, which the backend's virtual
 * methods do not declare. Copies of an instance share the same backend object.
 */
#pragma once
// The single entry to cryptography. Cheap to construct: every user makes its own instance, and all
// instances share the process's stateless backend (CryptoBackendSelection.hpp).
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "bases/crypto/Base64.hpp"
#include "bases/crypto/CryptoBackend.hpp"
#include "bases/crypto/CryptoError.hpp"

namespace qvn::crypto {

class CryptoInterface {
 public:
  // The process's backend (CryptoBackendSelection.hpp).
  CryptoInterface();
  // Uses the given backend (tests, or a caller that already holds one).
  explicit CryptoInterface(std::shared_ptr<const CryptoBackend> chosen);

  std::string getBackendName() const { return backend->getName(); }

  std::string getName() const { return backend->getName(); }
  ECKeyPair generateKeyPair() const { return backend->generateKeyPair(); }
  std::string signMessage(std::string_view message, std::string_view privateKeyBase64) const {
    return backend->signMessage(message, privateKeyBase64);
  }
  // A signature that does not verify gives false, but a malformed key still raises, so callers
  // need to handle both outcomes.
  bool verifySignature(std::string_view message, std::string_view signatureBase64,
                       std::string_view publicKeyBase64) const {
    return backend->verifySignature(message, signatureBase64, publicKeyBase64);
  }
  std::string encryptData(ByteView data, std::string_view keyBase64) const {
    return backend->encryptData(data, keyBase64);
  }
  std::string decryptData(std::string_view encryptedBase64, std::string_view keyBase64) const {
    return backend->decryptData(encryptedBase64, keyBase64);
  }
  // Unlike verifySignature, the OpenSSL backend raises CryptoError for a voucher that does not
  // verify and never returns false.
  bool verifyVoucher(std::string_view sessionToken, std::string_view serverPublicKey, std::string_view voucherBase64,
                     std::string_view endorsementPublicKeyBase64) const {
    return backend->verifyVoucher(sessionToken, serverPublicKey, voucherBase64, endorsementPublicKeyBase64);
  }
  std::string encryptWithPublicKey(ByteView data, std::string_view publicKeyBase64,
                                   std::optional<std::string_view> devicePrivateKeyBase64 = std::nullopt) const {
    return backend->encryptWithPublicKey(data, publicKeyBase64, devicePrivateKeyBase64);
  }
  // The default of 32 bytes fits an AES-256 key. Leaving out the salt selects HKDF's default salt,
  // and leaving out info gives an output not bound to a purpose.
  Bytes deriveKey(ByteView keyMaterial, std::size_t length = 32, ByteView info = {}, ByteView salt = {}) const {
    return backend->deriveKey(keyMaterial, length, info, salt);
  }
  // With the nonce left out a fresh one is drawn. Keep the nonce from the result: it is not part
  // of ciphertextWithTag, and decryptAESGCM has to be given it.
  AESGCMResult encryptAESGCM(ByteView key, ByteView plaintext, ByteView nonce = {}, ByteView aad = {}) const {
    return backend->encryptAESGCM(key, plaintext, nonce, aad);
  }
  // Reuses a cipher made by createAESGCM, so a run of messages under one key does not build a new
  // cipher each time.
  AESGCMResult encryptAESGCM(AESGCMCipher& cipher, ByteView plaintext, ByteView nonce = {}, ByteView aad = {}) const {
    return backend->encryptAESGCM(cipher, plaintext, nonce, aad);
  }
  Bytes decryptAESGCM(ByteView key, ByteView nonce, ByteView ciphertextWithTag, ByteView aad = {}) const {
    return backend->decryptAESGCM(key, nonce, ciphertextWithTag, aad);
  }
  Bytes decryptAESGCM(AESGCMCipher& cipher, ByteView nonce, ByteView ciphertextWithTag, ByteView aad = {}) const {
    return backend->decryptAESGCM(cipher, nonce, ciphertextWithTag, aad);
  }
  std::string derivePublicKeyFromPrivate(std::string_view privateKeyBase64) const {
    return backend->derivePublicKeyFromPrivate(privateKeyBase64);
  }
  RSAPublicKey loadRSAPublicKeyFromPEM(ByteView pem) const { return backend->loadRSAPublicKeyFromPEM(pem); }
  Bytes encryptRSAOAEP(const RSAPublicKey& publicKey, ByteView plaintext) const {
    return backend->encryptRSAOAEP(publicKey, plaintext);
  }
  std::unique_ptr<AESGCMCipher> createAESGCM(ByteView key) const { return backend->createAESGCM(key); }
  RSAKeyPair generateRSAKeyPair(unsigned keySize = 2048) const { return backend->generateRSAKeyPair(keySize); }
  std::string serializeRSAPublicKey(const RSAPublicKey& publicKey) const {
    return backend->serializeRSAPublicKey(publicKey);
  }
  Bytes decryptRSAOAEP(const RSAPrivateKey& privateKey, ByteView ciphertext) const {
    return backend->decryptRSAOAEP(privateKey, ciphertext);
  }

  Bytes randomBytes(std::size_t count) const { return backend->randomBytes(count); }
  Bytes sha256(ByteView data) const { return backend->sha256(data); }
  Bytes hmacSHA256(ByteView key, ByteView data) const { return backend->hmacSHA256(key, data); }
  // The default is the full 64-byte digest, and an empty key gives the unkeyed hash.
  Bytes blake2b(ByteView data, std::size_t digestSize = 64, ByteView key = {}) const {
    return backend->blake2b(data, digestSize, key);
  }
  bool constantTimeEquals(ByteView a, ByteView b) const { return backend->constantTimeEquals(a, b); }

  // Both constructors leave this non-null, and the methods dereference it without a check. A
  // moved-from instance holds null and must not be used.
  std::shared_ptr<const CryptoBackend> backend;
};

}  // namespace qvn::crypto
