#pragma once
// The abstract cryptography backend. Stateless; every failure raises CryptoError (or InvalidTag),
// except verifySignature, which answers false for a signature that does not verify.
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "bases/crypto/AESGCMCipher.hpp"
#include "bases/crypto/Bytes.hpp"

namespace qvn::crypto {

// Backend-specific key material behind the RSA key objects.
class RSAKeyHandle {
 public:
  virtual ~RSAKeyHandle() = default;
};

struct RSAPublicKey {
  std::shared_ptr<const RSAKeyHandle> handle;
};

struct RSAPrivateKey {
  std::shared_ptr<const RSAKeyHandle> handle;
};

struct RSAKeyPair {
  RSAPrivateKey privateKey;
  RSAPublicKey publicKey;
};

// P-384 key pair: PKCS#8 DER and SubjectPublicKeyInfo DER, both standard Base64.
struct ECKeyPair {
  std::string privateKey;
  std::string publicKey;
};

struct AESGCMResult {
  Bytes nonce;              // the 12 bytes actually used
  Bytes ciphertextWithTag;  // ciphertext followed by the 16-byte tag
};

class CryptoBackend {
 public:
  virtual ~CryptoBackend() = default;

  virtual std::string getName() const = 0;
  virtual ECKeyPair generateKeyPair() const = 0;
  virtual std::string signMessage(std::string_view message, std::string_view privateKeyBase64) const = 0;
  virtual bool verifySignature(std::string_view message, std::string_view signatureBase64,
                               std::string_view publicKeyBase64) const = 0;
  virtual std::string encryptData(ByteView data, std::string_view keyBase64) const = 0;
  virtual std::string decryptData(std::string_view encryptedBase64, std::string_view keyBase64) const = 0;
  virtual bool verifyVoucher(std::string_view sessionToken, std::string_view serverPublicKey,
                             std::string_view voucherBase64, std::string_view endorsementPublicKeyBase64) const = 0;
  virtual std::string encryptWithPublicKey(ByteView data, std::string_view publicKeyBase64,
                                           std::optional<std::string_view> devicePrivateKeyBase64) const = 0;
  // An empty salt is HKDF's default salt (HashLen zero bytes).
  virtual Bytes deriveKey(ByteView keyMaterial, std::size_t length, ByteView info, ByteView salt) const = 0;
  // An empty nonce means 12 fresh random bytes; an empty AAD means none.
  virtual AESGCMResult encryptAESGCM(ByteView key, ByteView plaintext, ByteView nonce, ByteView aad) const = 0;
  virtual AESGCMResult encryptAESGCM(AESGCMCipher& cipher, ByteView plaintext, ByteView nonce, ByteView aad) const = 0;
  virtual Bytes decryptAESGCM(ByteView key, ByteView nonce, ByteView ciphertextWithTag, ByteView aad) const = 0;
  virtual Bytes decryptAESGCM(AESGCMCipher& cipher, ByteView nonce, ByteView ciphertextWithTag, ByteView aad) const = 0;
  virtual std::string derivePublicKeyFromPrivate(std::string_view privateKeyBase64) const = 0;
  virtual RSAPublicKey loadRSAPublicKeyFromPEM(ByteView pem) const = 0;
  virtual Bytes encryptRSAOAEP(const RSAPublicKey& publicKey, ByteView plaintext) const = 0;
  virtual std::unique_ptr<AESGCMCipher> createAESGCM(ByteView key) const = 0;
  virtual RSAKeyPair generateRSAKeyPair(unsigned keySize) const = 0;
  virtual std::string serializeRSAPublicKey(const RSAPublicKey& publicKey) const = 0;
  virtual Bytes decryptRSAOAEP(const RSAPrivateKey& privateKey, ByteView ciphertext) const = 0;

  // Primitives the service client, device login, credential store and device identifier need.
  virtual Bytes randomBytes(std::size_t count) const = 0;
  virtual Bytes sha256(ByteView data) const = 0;
  virtual Bytes hmacSHA256(ByteView key, ByteView data) const = 0;
  // BLAKE2b with a digest of 1 to 64 bytes (16 and 64 are used), optionally keyed (up to 64 bytes).
  virtual Bytes blake2b(ByteView data, std::size_t digestSize, ByteView key) const = 0;
  virtual bool constantTimeEquals(ByteView a, ByteView b) const = 0;
};

}  // namespace qvn::crypto
