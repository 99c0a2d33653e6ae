/*
 * Seals and opens messages with AES-GCM through two OpenSSL contexts, one per direction, that are
 * keyed once and given a new nonce for each message. Opening runs in a fixed order: beginOpen,
 * then openUpdate for each piece of ciphertext, then finishOpen with the tag; openDetached runs
 * the same steps on one buffer. Plaintext from openUpdate is unverified until finishOpen returns.
 * The contexts carry the state of the current message, so messages in the same direction must not
 * be interleaved.
 */
#include "bases/crypto/OpenSSLAESGCM.hpp"

#include <algorithm>
#include <climits>
#include <string>

#include <openssl/crypto.h>

#include "bases/crypto/CryptoError.hpp"

namespace qvn::crypto {

namespace {

// Fetched once: an explicit fetch avoids the per-call implicit lookup of EVP_aes_*_gcm().
const EVP_CIPHER* gcmCipher(std::size_t keyLength) {
  static const ossl::Cipher aes128(EVP_CIPHER_fetch(nullptr, "AES-128-GCM", nullptr));
  static const ossl::Cipher aes192(EVP_CIPHER_fetch(nullptr, "AES-192-GCM", nullptr));
  static const ossl::Cipher aes256(EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr));
  const EVP_CIPHER* cipher = nullptr;
  switch (keyLength) {
    case 16:
      cipher = aes128.get();
      break;
    case 24:
      cipher = aes192.get();
      break;
    case 32:
      cipher = aes256.get();
      break;
    default:
      throw CryptoError("Invalid AES-GCM key length: " + std::to_string(keyLength));
  }
  // A failed fetch leaves its static null for the rest of the process, and it is reported only
  // when that key size is asked for.
  if (!cipher) ossl::fail("AES-GCM is not available");
  return cipher;
}

void checkNonce(ByteView nonce) {
  if (nonce.size() != AESGCMCipher::NONCE_LENGTH)
    throw CryptoError("Invalid AES-GCM nonce length: " + std::to_string(nonce.size()));
}

// EVP update calls take int lengths; feed large inputs in slices.
template <typename Update>
void feed(ByteView input, std::uint8_t* out, Update update) {
  // 1 GiB fits in an int. An input of 2.5 GiB goes in as slices of 1, 1 and 0.5 GiB, and an empty
  // input makes no update call.
  constexpr std::size_t SLICE = std::size_t{1} << 30;
  std::size_t done = 0;
  while (done < input.size()) {
    std::size_t n = std::min(SLICE, input.size() - done);
    int written = 0;
    // A null out marks the input as AAD, which is authenticated but yields no output. GCM writes
    // as many bytes as it reads, so done serves as the offset into both buffers.
    if (update(out ? out + done : nullptr, &written, input.data() + done, static_cast<int>(n)) != 1)
      ossl::fail("AES-GCM update failed");
    done += n;
  }
}

}  // namespace

OpenSSLAESGCM::OpenSSLAESGCM(ByteView key) : encrypt_(EVP_CIPHER_CTX_new()), decrypt_(EVP_CIPHER_CTX_new()) {
  // Rejects a wrong key length before OpenSSL reads the key bytes, since the init calls take only
  // a pointer.
  const EVP_CIPHER* cipher = gcmCipher(key.size());
  if (!encrypt_ || !decrypt_) ossl::fail("Cannot allocate AES-GCM context");
  if (EVP_EncryptInit_ex2(encrypt_.get(), cipher, key.data(), nullptr, nullptr) != 1 ||
      EVP_DecryptInit_ex2(decrypt_.get(), cipher, key.data(), nullptr, nullptr) != 1)
    ossl::fail("Cannot prepare AES-GCM cipher");
}

// The caller must supply a fresh nonce for each message under one key, because GCM loses its
// protection when a nonce repeats.
void OpenSSLAESGCM::sealDetached(ByteView nonce, ByteView plaintext, ByteView aad, std::uint8_t* ciphertextOut,
                                 std::uint8_t* tagOut) {
  checkNonce(nonce);
  EVP_CIPHER_CTX* ctx = encrypt_.get();
  // A null key keeps the prepared key schedule; only the nonce changes.
  if (EVP_EncryptInit_ex2(ctx, nullptr, nullptr, nonce.data(), nullptr) != 1) ossl::fail("AES-GCM init failed");
  if (!aad.empty())
    feed(aad, nullptr,
         [ctx](std::uint8_t* o, int* w, const std::uint8_t* i, int n) { return EVP_EncryptUpdate(ctx, o, w, i, n); });
  feed(plaintext, ciphertextOut,
       [ctx](std::uint8_t* o, int* w, const std::uint8_t* i, int n) { return EVP_EncryptUpdate(ctx, o, w, i, n); });
  int finalLength = 0;
  std::uint8_t scratch[16];
  // GCM has no padding, so this writes nothing to scratch, but it completes the tag that the next
  // call reads.
  if (EVP_EncryptFinal_ex(ctx, scratch, &finalLength) != 1) ossl::fail("AES-GCM final failed");
  if (EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, static_cast<int>(TAG_LENGTH), tagOut) != 1)
    ossl::fail("AES-GCM tag failed");
}

void OpenSSLAESGCM::openDetached(ByteView nonce, ByteView ciphertext, ByteView tag, ByteView aad,
                                 std::uint8_t* plaintextOut) {
  checkNonce(nonce);
  // Checked before decryption starts, so a tag of the wrong size leaves plaintextOut untouched.
  if (tag.size() != TAG_LENGTH) throw InvalidTag();
  beginOpen(nonce, aad);
  openUpdate(ciphertext, plaintextOut);
  finishOpen(tag, plaintextOut, ciphertext.size());
}

void OpenSSLAESGCM::beginOpen(ByteView nonce, ByteView aad) {
  checkNonce(nonce);
  EVP_CIPHER_CTX* ctx = decrypt_.get();
  if (EVP_DecryptInit_ex2(ctx, nullptr, nullptr, nonce.data(), nullptr) != 1) ossl::fail("AES-GCM init failed");
  if (!aad.empty())
    feed(aad, nullptr,
         [ctx](std::uint8_t* o, int* w, const std::uint8_t* i, int n) { return EVP_DecryptUpdate(ctx, o, w, i, n); });
}

void OpenSSLAESGCM::openUpdate(ByteView ciphertext, std::uint8_t* plaintextOut) {
  EVP_CIPHER_CTX* ctx = decrypt_.get();
  feed(ciphertext, plaintextOut,
       [ctx](std::uint8_t* o, int* w, const std::uint8_t* i, int n) { return EVP_DecryptUpdate(ctx, o, w, i, n); });
}

// plaintext and length should cover all the output of the message, since that is the range wiped
// on failure; a null pointer skips the wipe.
void OpenSSLAESGCM::finishOpen(ByteView tag, std::uint8_t* plaintext, std::size_t length) {
  // Unauthenticated plaintext must not outlive a failure.
  auto wipe = [&] {
    if (plaintext && length > 0) OPENSSL_cleanse(plaintext, length);
  };
  if (tag.size() != TAG_LENGTH) {
    wipe();
    throw InvalidTag();
  }
  EVP_CIPHER_CTX* ctx = decrypt_.get();
  // The tag must be set before the final call, which compares it. The cast is needed because the
  // ctrl function takes a non-const pointer.
  if (EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, static_cast<int>(TAG_LENGTH),
                          const_cast<std::uint8_t*>(tag.data())) != 1) {
    wipe();
    ossl::fail("AES-GCM tag failed");
  }
  int finalLength = 0;
  std::uint8_t scratch[16];
  if (EVP_DecryptFinal_ex(ctx, scratch, &finalLength) != 1) {
    // A tag mismatch is an expected outcome, so its queued errors must not show up in the text of
    // a later fail().
    ossl::clearErrors();
    wipe();
    throw InvalidTag();
  }
}

}  // namespace qvn::crypto
