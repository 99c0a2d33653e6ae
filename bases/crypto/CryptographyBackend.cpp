/*
 * Implements the backend on OpenSSL 3, with BLAKE2b taken from libsodium. Elliptic-curve keys
 * arrive as Base64 DER and pass through decoders that check encoding and curve before an operation
 * sees them, while RSA keys travel as opaque handles that are checked again on use. The AES-GCM
 * overloads that take a key build a temporary cipher and hand over to the overloads that take a
 * cipher. encryptWithPublicKey chains key generation, ECDH, deriveKey and encryptAESGCM.
 * Construction has to succeed first, because it initialises libsodium and probes OpenSSL, and a
 * failure there lets the selection move on.
 */
#include "bases/crypto/CryptographyBackend.hpp"

#include <algorithm>
#include <cstring>

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/encoder.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <sodium.h>

#include "bases/crypto/Base64.hpp"
#include "bases/crypto/CryptoError.hpp"
#include "bases/crypto/CryptoLabels.hpp"
#include "bases/crypto/OpenSSLAESGCM.hpp"
#include "bases/crypto/OpenSSLHandles.hpp"
#include "bases/crypto/OpenSSLRSAKeygen.hpp"
#include "bases/kernel/Logging.hpp"

namespace qvn::crypto {

namespace {

// OpenSSL's name for P-384. It serves both to generate keys and to compare the group name of
// decoded ones, so the two uses must stay in step.
constexpr const char* CURVE = "secp384r1";
constexpr std::size_t AES_CBC_KEY_LENGTH = 32;
// Also the AES block size, which is why the CBC code uses it for the padding room and the length
// checks as well as for the IV.
constexpr std::size_t AES_CBC_IV_LENGTH = 16;

// Key material behind RSA key objects.
class OpenSSLKey final : public RSAKeyHandle {
 public:
  explicit OpenSSLKey(ossl::Pkey key) : key_(std::move(key)) {}
  EVP_PKEY* get() const { return key_.get(); }

 private:
  // Owned here and shared through the handle's shared_ptr, so copies of an RSA key object refer to
  // one EVP_PKEY, which lives until the last copy is gone.
  ossl::Pkey key_;
};

// Returns a borrowed pointer that is valid while the handle lives. The dynamic_cast gives null
// both for an empty handle and for a handle made by another backend, so either one raises instead
// of being misread.
EVP_PKEY* rsaKeyOf(const std::shared_ptr<const RSAKeyHandle>& handle) {
  auto key = dynamic_cast<const OpenSSLKey*>(handle.get());
  if (!key || !key->get()) throw CryptoError("Invalid RSA key object");
  if (!EVP_PKEY_is_a(key->get(), "RSA")) throw CryptoError("Wrong key type: expected an RSA key");
  return key->get();
}

// Checking for "EC" alone would let other curves such as P-256 through, so the group name is
// compared too. The error queue is cleared because a failed parameter lookup leaves entries that a
// later, unrelated error could report.
void requireP384(EVP_PKEY* key) {
  if (!EVP_PKEY_is_a(key, "EC")) throw CryptoError("Wrong key type: expected an EC P-384 key");
  char group[64] = {0};
  std::size_t length = 0;
  if (EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof(group), &length) != 1 ||
      std::strcmp(group, CURVE) != 0) {
    ossl::clearErrors();
    throw CryptoError("Wrong key type: expected an EC P-384 key");
  }
}

ossl::Pkey decodePrivateKey(std::string_view base64) {
  Bytes der = base64Decode(base64);
  const unsigned char* p = der.data();
  std::unique_ptr<PKCS8_PRIV_KEY_INFO, decltype(&PKCS8_PRIV_KEY_INFO_free)> info(
      d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(der.size())), &PKCS8_PRIV_KEY_INFO_free);
  // The parsed structure holds its own copy of the key, so the DER buffer can be wiped here,
  // before the checks below that may raise. Wiping changes the contents but not the address, so
  // the comparison of p with the end still holds.
  OPENSSL_cleanse(der.data(), der.size());
  // The parser moves p past what it consumed. If p stops before the end, there are trailing bytes
  // after the key, and the input is refused.
  if (!info || p != der.data() + der.size()) ossl::fail("Invalid private key: not PKCS#8 DER");
  ossl::Pkey key(EVP_PKCS82PKEY(info.get()));
  if (!key) ossl::fail("Invalid private key");
  requireP384(key.get());
  return key;
}

// Follows the same pattern as decodePrivateKey: parse, insist that the whole input was consumed,
// then check the curve. The DER is not wiped because a public key is not secret.
ossl::Pkey decodePublicKey(std::string_view base64) {
  Bytes der = base64Decode(base64);
  const unsigned char* p = der.data();
  ossl::Pkey key(d2i_PUBKEY(nullptr, &p, static_cast<long>(der.size())));
  if (!key || p != der.data() + der.size()) ossl::fail("Invalid public key: not SubjectPublicKeyInfo DER");
  requireP384(key.get());
  return key;
}

Bytes publicKeyDer(EVP_PKEY* key) {
  // The first call, with no output buffer, just measures. The second call writes and advances the
  // pointer it is given, so it gets the copy p and der keeps its start.
  int length = i2d_PUBKEY(key, nullptr);
  if (length <= 0) ossl::fail("Cannot encode public key");
  Bytes der(static_cast<std::size_t>(length));
  unsigned char* p = der.data();
  if (i2d_PUBKEY(key, &p) != length) ossl::fail("Cannot encode public key");
  return der;
}

std::string privateKeyPkcs8Base64(EVP_PKEY* key) {
  std::unique_ptr<PKCS8_PRIV_KEY_INFO, decltype(&PKCS8_PRIV_KEY_INFO_free)> info(EVP_PKEY2PKCS8(key),
                                                                                 &PKCS8_PRIV_KEY_INFO_free);
  if (!info) ossl::fail("Cannot encode private key");
  int length = i2d_PKCS8_PRIV_KEY_INFO(info.get(), nullptr);
  if (length <= 0) ossl::fail("Cannot encode private key");
  Bytes der(static_cast<std::size_t>(length));
  unsigned char* p = der.data();
  i2d_PKCS8_PRIV_KEY_INFO(info.get(), &p);
  std::string text = base64Encode(der);
  // The DER holds the private key in the clear, so it is wiped once the Base64 text exists. That
  // text is the caller's to protect.
  OPENSSL_cleanse(der.data(), der.size());
  return text;
}

ossl::Pkey generateP384() {
  ossl::Pkey key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", CURVE));
  if (!key) ossl::fail("Cannot generate P-384 key");
  return key;
}

// Signs the SHA-256 digest of the message, so callers pass the message itself. The result is a
// DER-encoded pair of integers whose length varies from one signature to the next.
Bytes ecdsaSign(EVP_PKEY* key, ByteView message) {
  ossl::MdCtx ctx(EVP_MD_CTX_new());
  std::size_t length = 0;
  if (!ctx || EVP_DigestSignInit_ex(ctx.get(), nullptr, "SHA256", nullptr, nullptr, key, nullptr) != 1 ||
      EVP_DigestSign(ctx.get(), nullptr, &length, message.data(), message.size()) != 1)
    ossl::fail("Signing failed");
  Bytes signature(length);
  if (EVP_DigestSign(ctx.get(), signature.data(), &length, message.data(), message.size()) != 1)
    ossl::fail("Signing failed");
  // The size query returned an upper bound and the signing call stored the real length. Without
  // the trim, stray zero bytes would follow the DER signature.
  signature.resize(length);
  return signature;
}

// 1 verified, 0 not verified (bad or malformed signature).
bool ecdsaVerify(EVP_PKEY* key, ByteView message, ByteView signature) {
  ossl::MdCtx ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestVerifyInit_ex(ctx.get(), nullptr, "SHA256", nullptr, nullptr, key, nullptr) != 1)
    ossl::fail("Verification setup failed");
  // OpenSSL returns 0 for a mismatch and may return a negative value for a malformed signature.
  // Comparing with 1 turns both into false, whereas a plain truth test would accept the negative
  // one. Error entries may remain queued for the caller to deal with.
  int rc = EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), message.data(), message.size());
  return rc == 1;
}

// Returns the raw shared secret, 48 bytes for P-384. It is not uniformly random, so
// encryptWithPublicKey runs it through HKDF before using it as a key. Both sides must be on the
// same curve, which generateP384 and decodePublicKey ensure.
Bytes ecdhSharedSecret(EVP_PKEY* privateKey, EVP_PKEY* peer) {
  ossl::PkeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, privateKey, nullptr));
  std::size_t length = 0;
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 || EVP_PKEY_derive_set_peer(ctx.get(), peer) != 1 ||
      EVP_PKEY_derive(ctx.get(), nullptr, &length) != 1)
    ossl::fail("ECDH failed");
  Bytes secret(length);
  if (EVP_PKEY_derive(ctx.get(), secret.data(), &length) != 1) ossl::fail("ECDH failed");
  secret.resize(length);
  return secret;
}

// Decodes each sequence by hand: the lead byte gives the number of continuation bytes and the top
// bits, and each continuation byte adds six bits. For example C3 A9 gives extra 1 and cp 3, then
// (3 << 6) | 0x29 = 0xE9. Empty text is valid.
bool validUtf8(ByteView text) {
  std::size_t i = 0;
  while (i < text.size()) {
    std::uint8_t c = text[i];
    std::size_t extra;
    std::uint32_t cp;
    if (c < 0x80) {
      ++i;
      continue;
    }
    if ((c & 0xE0) == 0xC0) {
      extra = 1;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      extra = 2;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      extra = 3;
      cp = c & 0x07;
    } else
      return false;
    // The last continuation byte sits at i + extra and must lie inside the text. For a text of
    // just E2 82, extra is 2 and 0 + 2 >= 2, so the cut-off sequence is refused before it is read.
    if (i + extra >= text.size()) return false;
    for (std::size_t k = 1; k <= extra; ++k) {
      if ((text[i + k] & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (text[i + k] & 0x3F);
    }
    static constexpr std::uint32_t MIN[] = {0, 0x80, 0x800, 0x10000};
    // MIN is indexed by the continuation count and rejects overlong forms: C0 80 decodes to 0,
    // below the 0x80 that two bytes must reach. The other tests reject values past U+10FFFF and
    // the surrogates, such as ED A0 80 for U+D800.
    if (cp < MIN[extra] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += extra + 1;
  }
  return true;
}

// Accepts longer key material but uses just the first 32 bytes, so two keys that agree in those
// bytes are interchangeable here. Shorter material is refused, not padded.
Bytes cbcKey(std::string_view keyBase64) {
  Bytes key = base64Decode(keyBase64);
  if (key.size() < AES_CBC_KEY_LENGTH) {
    OPENSSL_cleanse(key.data(), key.size());
    throw CryptoError("Invalid key: at least 32 bytes required");
  }
  // Wiped before the resize, because shrinking a vector leaves the dropped bytes in its storage
  // and out of reach of a later wipe by size.
  OPENSSL_cleanse(key.data() + AES_CBC_KEY_LENGTH, key.size() - AES_CBC_KEY_LENGTH);
  key.resize(AES_CBC_KEY_LENGTH);
  return key;
}

// Wipes its bytes when the scope ends, including when an exception unwinds it, so the early raises
// in the callers need no cleanup of their own.
struct CleansedBytes {
  Bytes bytes;
  ~CleansedBytes() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

}  // namespace

CryptographyBackend::CryptographyBackend() {
  // sodium_init returns 1 when the library is already initialised, which is fine for a second
  // instance; a negative value alone means failure.
  if (sodium_init() < 0) throw CryptoError("libsodium failed to initialise");
  ossl::Cipher probe(EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr));
  if (!probe) ossl::fail("OpenSSL lacks AES-256-GCM");
}

std::string CryptographyBackend::getName() const { return "openssl"; }

ECKeyPair CryptographyBackend::generateKeyPair() const {
  ossl::Pkey key = generateP384();
  return {privateKeyPkcs8Base64(key.get()), base64Encode(publicKeyDer(key.get()))};
}

std::string CryptographyBackend::signMessage(std::string_view message, std::string_view privateKeyBase64) const {
  ossl::Pkey key = decodePrivateKey(privateKeyBase64);
  return base64Encode(ecdsaSign(key.get(), message));
}

// A malformed key or malformed Base64 raises before verification starts, while a well-formed input
// whose signature does not match is logged and answered with false.
bool CryptographyBackend::verifySignature(std::string_view message, std::string_view signatureBase64,
                                          std::string_view publicKeyBase64) const {
  ossl::Pkey key = decodePublicKey(publicKeyBase64);
  Bytes signature = base64Decode(signatureBase64);
  if (ecdsaVerify(key.get(), message, signature)) return true;
  kernel::getLogger("crypto")->error("verifySignature failed: {}", ossl::errorText("signature does not verify"));
  return false;
}

std::string CryptographyBackend::encryptData(ByteView data, std::string_view keyBase64) const {
  CleansedBytes key{cbcKey(keyBase64)};
  // The output begins with the random IV, which decryptData reads back from the first 16 bytes.
  // Cipher initialisation copies the IV into the context, so the later resize may move this buffer
  // without harm.
  Bytes out = randomBytes(AES_CBC_IV_LENGTH);
  ossl::CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx || EVP_EncryptInit_ex2(ctx.get(), EVP_aes_256_cbc(), key.bytes.data(), out.data(), nullptr) != 1)
    ossl::fail("AES-CBC init failed");
  // Leaves room for the IV, the data and up to one block of padding. For 20 bytes of data that is
  // 52; the padded ciphertext takes 32, and the final resize trims the result to 48.
  out.resize(AES_CBC_IV_LENGTH + data.size() + AES_CBC_IV_LENGTH);
  int written = 0;
  int finalWritten = 0;
  if (data.size() > static_cast<std::size_t>(INT32_MAX - 32)) throw CryptoError("Data too large");
  if (EVP_EncryptUpdate(ctx.get(), out.data() + AES_CBC_IV_LENGTH, &written, data.data(),
                        static_cast<int>(data.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), out.data() + AES_CBC_IV_LENGTH + written, &finalWritten) != 1)
    ossl::fail("AES-CBC encryption failed");
  out.resize(AES_CBC_IV_LENGTH + static_cast<std::size_t>(written + finalWritten));
  return base64Encode(out);
}

std::string CryptographyBackend::decryptData(std::string_view encryptedBase64, std::string_view keyBase64) const {
  CleansedBytes key{cbcKey(keyBase64)};
  Bytes in = base64Decode(encryptedBase64);
  // Requires the IV plus at least one whole block, so the decrypted buffer is never empty when its
  // last byte is read. An input of 40 bytes fails, since 24 is not a multiple of 16.
  if (in.size() < 2 * AES_CBC_IV_LENGTH || (in.size() - AES_CBC_IV_LENGTH) % AES_CBC_IV_LENGTH != 0)
    throw CryptoError("Invalid ciphertext length");
  ossl::CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx || EVP_DecryptInit_ex2(ctx.get(), EVP_aes_256_cbc(), key.bytes.data(), in.data(), nullptr) != 1)
    ossl::fail("AES-CBC init failed");
  EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
  CleansedBytes plain{Bytes(in.size() - AES_CBC_IV_LENGTH)};
  int written = 0;
  int finalWritten = 0;
  if (EVP_DecryptUpdate(ctx.get(), plain.bytes.data(), &written, in.data() + AES_CBC_IV_LENGTH,
                        static_cast<int>(in.size() - AES_CBC_IV_LENGTH)) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), plain.bytes.data() + written, &finalWritten) != 1)
    ossl::fail("AES-CBC decryption failed");
  std::size_t pad = plain.bytes.back();
  if (pad < 1 || pad > AES_CBC_IV_LENGTH) throw CryptoError("Invalid padding");
  ByteView text(plain.bytes.data(), plain.bytes.size() - pad);
  if (!validUtf8(text)) throw CryptoError("Decrypted data is not valid UTF-8");
  return text.toString();
}

// The signed message is the 32-byte digest of the token followed by the key text exactly as
// passed, not Base64-decoded. ecdsaVerify hashes that digest once more, so a signer has to sign
// the digest as a message. The result is true or an exception.
bool CryptographyBackend::verifyVoucher(std::string_view sessionToken, std::string_view serverPublicKey,
                                        std::string_view voucherBase64,
                                        std::string_view endorsementPublicKeyBase64) const {
  std::string material;
  material.reserve(sessionToken.size() + serverPublicKey.size());
  material.append(sessionToken).append(serverPublicKey);
  Bytes digest = sha256(material);
  OPENSSL_cleanse(material.data(), material.size());
  ossl::Pkey key = decodePublicKey(endorsementPublicKeyBase64);
  Bytes voucher = base64Decode(voucherBase64);
  if (!ecdsaVerify(key.get(), digest, voucher)) {
    // Removes what the failed verification queued, so that it does not surface in the report of a
    // later OpenSSL error on this thread.
    ossl::clearErrors();
    throw CryptoError("Voucher verification failed: invalid signature");
  }
  return true;
}

// Uses a new ephemeral key for each call, so equal data gives different output. The result is the
// ephemeral public key in DER, the nonce, then the ciphertext with its tag. With 5 bytes of data
// that is 120 + 12 + 5 + 16 = 153 bytes before Base64. The recipient repeats the ECDH with its
// private key and the ephemeral public key.
std::string CryptographyBackend::encryptWithPublicKey(ByteView data, std::string_view publicKeyBase64,
                                                      std::optional<std::string_view>) const {
  ossl::Pkey recipient = decodePublicKey(publicKeyBase64);
  ossl::Pkey ephemeral = generateP384();
  CleansedBytes secret{ecdhSharedSecret(ephemeral.get(), recipient.get())};
  CleansedBytes key{deriveKey(secret.bytes, 32, labels::ECIES_INFO, {})};
  AESGCMResult sealed = encryptAESGCM(key.bytes, data, {}, {});
  Bytes out = publicKeyDer(ephemeral.get());
  out.insert(out.end(), sealed.nonce.begin(), sealed.nonce.end());
  out.insert(out.end(), sealed.ciphertextWithTag.begin(), sealed.ciphertextWithTag.end());
  return base64Encode(out);
}

Bytes CryptographyBackend::deriveKey(ByteView keyMaterial, std::size_t length, ByteView info, ByteView salt) const {
  // HKDF can expand to at most 255 blocks of its hash, which for SHA-256 is 255 * 32 = 8160 bytes.
  if (length == 0 || length > 255 * 32) throw CryptoError("Invalid HKDF output length: " + std::to_string(length));
  // Fetched once and shared by later calls, while each call makes its own context. A failed fetch
  // is kept as null, so later calls raise as well.
  static const ossl::Kdf hkdf(EVP_KDF_fetch(nullptr, "HKDF", nullptr));
  if (!hkdf) ossl::fail("OpenSSL lacks HKDF");
  ossl::KdfCtx ctx(EVP_KDF_CTX_new(hkdf.get()));
  if (!ctx) ossl::fail("Cannot create HKDF context");
  // HKDF over empty key material is defined (RFC 5869); OpenSSL wants a non-null pointer.
  static const std::uint8_t empty = 0;
  // Five slots cover the largest case: digest, key, salt, info and the end marker. A further
  // parameter needs a larger array.
  OSSL_PARAM params[5];
  std::size_t n = 0;
  params[n++] = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, const_cast<char*>("SHA256"), 0);
  params[n++] = OSSL_PARAM_construct_octet_string(
      OSSL_KDF_PARAM_KEY, const_cast<std::uint8_t*>(keyMaterial.empty() ? &empty : keyMaterial.data()),
      keyMaterial.size());
  // Empty salt and info are left out altogether, which HKDF treats as its default salt and as
  // empty info.
  if (!salt.empty())
    params[n++] =
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<std::uint8_t*>(salt.data()), salt.size());
  if (!info.empty())
    params[n++] =
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<std::uint8_t*>(info.data()), info.size());
  params[n] = OSSL_PARAM_construct_end();
  Bytes out(length);
  if (EVP_KDF_derive(ctx.get(), out.data(), out.size(), params) != 1) ossl::fail("HKDF failed");
  return out;
}

AESGCMResult CryptographyBackend::encryptAESGCM(ByteView key, ByteView plaintext, ByteView nonce, ByteView aad) const {
  OpenSSLAESGCM cipher(key);
  return encryptAESGCM(cipher, plaintext, nonce, aad);
}

AESGCMResult CryptographyBackend::encryptAESGCM(AESGCMCipher& cipher, ByteView plaintext, ByteView nonce,
                                                ByteView aad) const {
  AESGCMResult result;
  result.nonce = nonce.empty() ? randomBytes(AESGCMCipher::NONCE_LENGTH) : nonce.toBytes();
  // Sized before the pointers are taken, so ciphertext and tag land in one buffer. For a 5-byte
  // plaintext it holds 21 bytes and the tag starts at offset 5.
  result.ciphertextWithTag.resize(plaintext.size() + AESGCMCipher::TAG_LENGTH);
  cipher.sealDetached(result.nonce, plaintext, aad, result.ciphertextWithTag.data(),
                      result.ciphertextWithTag.data() + plaintext.size());
  return result;
}

Bytes CryptographyBackend::decryptAESGCM(ByteView key, ByteView nonce, ByteView ciphertextWithTag, ByteView aad) const {
  OpenSSLAESGCM cipher(key);
  return decryptAESGCM(cipher, nonce, ciphertextWithTag, aad);
}

Bytes CryptographyBackend::decryptAESGCM(AESGCMCipher& cipher, ByteView nonce, ByteView ciphertextWithTag,
                                         ByteView aad) const {
  // Input too short to hold a tag is reported like a failed authentication. The check also keeps
  // the subtraction below from wrapping; exactly 16 bytes is allowed and stands for an empty
  // plaintext.
  if (ciphertextWithTag.size() < AESGCMCipher::TAG_LENGTH) throw InvalidTag();
  std::size_t n = ciphertextWithTag.size() - AESGCMCipher::TAG_LENGTH;
  Bytes plaintext(n);
  cipher.openDetached(nonce, ciphertextWithTag.subview(0, n), ciphertextWithTag.subview(n, AESGCMCipher::TAG_LENGTH),
                      aad, plaintext.data());
  return plaintext;
}

std::string CryptographyBackend::derivePublicKeyFromPrivate(std::string_view privateKeyBase64) const {
  ossl::Pkey key = decodePrivateKey(privateKeyBase64);
  return base64Encode(publicKeyDer(key.get()));
}

RSAPublicKey CryptographyBackend::loadRSAPublicKeyFromPEM(ByteView pem) const {
  // The BIO takes an int length and reads a negative one as a request to treat the data as a C
  // string, so the size is bounded before the cast. The BIO reads the caller's bytes in place.
  if (pem.size() > static_cast<std::size_t>(INT32_MAX)) throw CryptoError("PEM too large");
  ossl::Bio bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) ossl::fail("Cannot read PEM");
  ossl::Pkey key(PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr));
  if (!key) ossl::fail("Invalid PEM public key");
  if (!EVP_PKEY_is_a(key.get(), "RSA")) throw CryptoError("Wrong key type: expected an RSA public key");
  return {std::make_shared<OpenSSLKey>(std::move(key))};
}

// SHA-256 serves as both the OAEP and the MGF1 hash, and decryptRSAOAEP must use the same pair.
// The padding costs 66 bytes, so a 2048-bit key takes at most 256 - 66 = 190 bytes; longer
// plaintext raises.
Bytes CryptographyBackend::encryptRSAOAEP(const RSAPublicKey& publicKey, ByteView plaintext) const {
  EVP_PKEY* key = rsaKeyOf(publicKey.handle);
  ossl::PkeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
  std::size_t length = 0;
  if (!ctx || EVP_PKEY_encrypt_init(ctx.get()) != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_OAEP_PADDING) != 1 ||
      EVP_PKEY_CTX_set_rsa_oaep_md_name(ctx.get(), "SHA256", nullptr) != 1 ||
      EVP_PKEY_CTX_set_rsa_mgf1_md_name(ctx.get(), "SHA256", nullptr) != 1 ||
      EVP_PKEY_encrypt(ctx.get(), nullptr, &length, plaintext.data(), plaintext.size()) != 1)
    ossl::fail("RSA-OAEP setup failed");
  Bytes out(length);
  if (EVP_PKEY_encrypt(ctx.get(), out.data(), &length, plaintext.data(), plaintext.size()) != 1)
    ossl::fail("RSA-OAEP encryption failed");
  out.resize(length);
  return out;
}

std::unique_ptr<AESGCMCipher> CryptographyBackend::createAESGCM(ByteView key) const {
  return std::make_unique<OpenSSLAESGCM>(key);
}

RSAKeyPair CryptographyBackend::generateRSAKeyPair(unsigned keySize) const {
  if (keySize < 1024 || keySize > 16384) throw CryptoError("Invalid RSA key size: " + std::to_string(keySize));
  ossl::Pkey key = ossl::generateRSAKey(keySize);
  // The public object holds only the public half.
  Bytes der = publicKeyDer(key.get());
  // Encoding the public part and parsing it again gives a separate key object with no private
  // numbers in it, where sharing the generated key would put them behind the public handle.
  const unsigned char* p = der.data();
  ossl::Pkey publicOnly(d2i_PUBKEY(nullptr, &p, static_cast<long>(der.size())));
  if (!publicOnly) ossl::fail("Cannot extract RSA public key");
  return {RSAPrivateKey{std::make_shared<OpenSSLKey>(std::move(key))},
          RSAPublicKey{std::make_shared<OpenSSLKey>(std::move(publicOnly))}};
}

std::string CryptographyBackend::serializeRSAPublicKey(const RSAPublicKey& publicKey) const {
  EVP_PKEY* key = rsaKeyOf(publicKey.handle);
  ossl::Bio bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_PUBKEY(bio.get(), key) != 1) ossl::fail("Cannot write PEM");
  char* data = nullptr;
  // Points data into the BIO's own buffer, which is not null-terminated, so the string is built
  // from the length and before the BIO is freed.
  long length = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(length));
}

Bytes CryptographyBackend::decryptRSAOAEP(const RSAPrivateKey& privateKey, ByteView ciphertext) const {
  EVP_PKEY* key = rsaKeyOf(privateKey.handle);
  ossl::PkeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
  std::size_t length = 0;
  if (!ctx || EVP_PKEY_decrypt_init(ctx.get()) != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_OAEP_PADDING) != 1 ||
      EVP_PKEY_CTX_set_rsa_oaep_md_name(ctx.get(), "SHA256", nullptr) != 1 ||
      EVP_PKEY_CTX_set_rsa_mgf1_md_name(ctx.get(), "SHA256", nullptr) != 1 ||
      EVP_PKEY_decrypt(ctx.get(), nullptr, &length, ciphertext.data(), ciphertext.size()) != 1)
    ossl::fail("RSA-OAEP setup failed");
  Bytes out(length);
  if (EVP_PKEY_decrypt(ctx.get(), out.data(), &length, ciphertext.data(), ciphertext.size()) != 1)
    ossl::fail("RSA-OAEP decryption failed");
  // The size query gives an upper bound based on the key size, and the decryption stores the real
  // plaintext length, so the excess is cut off.
  out.resize(length);
  return out;
}

Bytes CryptographyBackend::randomBytes(std::size_t count) const {
  Bytes out(count);
  if (count > 0 && RAND_bytes(out.data(), static_cast<int>(count)) != 1) ossl::fail("Secure random source failed");
  return out;
}

Bytes CryptographyBackend::sha256(ByteView data) const {
  Bytes out(32);
  unsigned int length = 0;
  if (EVP_Digest(data.data(), data.size(), out.data(), &length, EVP_sha256(), nullptr) != 1)
    ossl::fail("SHA-256 failed");
  return out;
}

Bytes CryptographyBackend::hmacSHA256(ByteView key, ByteView data) const {
  Bytes out(32);
  std::size_t length = 0;
  static const std::uint8_t empty = 0;
  // An empty key is passed as a valid pointer with length zero, since an empty view may hold a
  // null pointer.
  if (!EVP_Q_mac(nullptr, "HMAC", nullptr, "SHA256", nullptr, key.empty() ? &empty : key.data(), key.size(),
                 data.data(), data.size(), out.data(), out.size(), &length))
    ossl::fail("HMAC-SHA256 failed");
  return out;
}

Bytes CryptographyBackend::blake2b(ByteView data, std::size_t digestSize, ByteView key) const {
  // libsodium's limits are 16 to 64 bytes for both digest and key. An empty key is let through and
  // selects the unkeyed hash, while a key of 1 to 15 bytes is refused.
  if (digestSize < crypto_generichash_BYTES_MIN || digestSize > crypto_generichash_BYTES_MAX)
    throw CryptoError("Invalid BLAKE2b digest size: " + std::to_string(digestSize));
  if (!key.empty() && (key.size() < crypto_generichash_KEYBYTES_MIN || key.size() > crypto_generichash_KEYBYTES_MAX))
    throw CryptoError("Invalid BLAKE2b key length");
  Bytes out(digestSize);
  if (crypto_generichash(out.data(), out.size(), data.data(), data.size(), key.empty() ? nullptr : key.data(),
                         key.size()) != 0)
    throw CryptoError("BLAKE2b failed");
  return out;
}

bool CryptographyBackend::constantTimeEquals(ByteView a, ByteView b) const {
  // Lengths are compared first because CRYPTO_memcmp reads the same count from both sides. Its
  // running time does not depend on where the contents differ, though a length mismatch returns at
  // once. Two empty views are equal.
  return a.size() == b.size() && (a.empty() || CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0);
}

}  // namespace qvn::crypto
