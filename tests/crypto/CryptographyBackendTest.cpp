/*
 * Exercises the crypto facade against published test vectors, round trips and deliberately damaged
 * input. It covers AES-GCM and AES-CBC, HKDF, ECDSA, ECIES, vouchers, RSA-OAEP and the hashes, and
 * it fixes the byte layouts that other parties have to match. Several tests also call OpenSSL
 * directly, so that keys are judged by something other than the facade. A recurring concern is how
 * failure is reported: a false result, InvalidTag or the more general CryptoError.
 */
#include <gtest/gtest.h>

#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstring>

#include "bases/crypto/CryptoInterface.hpp"
#include "bases/crypto/CryptoLabels.hpp"
#include "bases/crypto/OpenSSLRSAKeygen.hpp"

namespace qvn {
namespace {

// Reads two digits per byte, so "cafe" gives the bytes 0xca and 0xfe. An empty string gives no
// bytes, and the loop condition ignores a last digit without a partner.
crypto::Bytes fromHex(std::string_view hex) {
  crypto::Bytes out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  return out;
}

class Backend : public ::testing::Test {
 protected:
  // The object has the same name as the namespace. Both work side by side because a name in front
  // of :: is looked up among namespaces and types, not objects.
  crypto::CryptoInterface crypto;
};

TEST_F(Backend, LabelsAreAsciiOfFixedLengths) {
  // The bounds leave out the space (0x20) and DEL (0x7f), so a label holds just visible
  // characters.
  for (auto label :
       {crypto::labels::COMMITMENT_SALT, crypto::labels::COMMITMENT_INFO, crypto::labels::COMMITMENT_HEADER,
        crypto::labels::ECIES_INFO, crypto::labels::CREDENTIAL_STORE_INFO})
    for (char c : label) EXPECT_TRUE(c > 0x20 && c < 0x7f) << label;
}

TEST_F(Backend, AesGcmSealsAbcAndAnyBitFlipIsRejected) {
  crypto::Bytes key = crypto.randomBytes(32);
  crypto::AESGCMResult sealed = crypto.encryptAESGCM(key, "abc");
  ASSERT_EQ(sealed.nonce.size(), 12u);
  // Three bytes of ciphertext, as long as the text, plus the 16-byte tag.
  ASSERT_EQ(sealed.ciphertextWithTag.size(), 19u);
  EXPECT_EQ(crypto.decryptAESGCM(key, sealed.nonce, sealed.ciphertextWithTag), crypto::toBytes("abc"));
  // Flips each bit in turn, 19 x 8 = 152 cases, so both the ciphertext and the tag behind it are
  // covered.
  for (std::size_t byte = 0; byte < sealed.ciphertextWithTag.size(); ++byte) {
    for (int bit = 0; bit < 8; ++bit) {
      crypto::Bytes tampered = sealed.ciphertextWithTag;
      tampered[byte] ^= static_cast<std::uint8_t>(1 << bit);
      EXPECT_THROW(crypto.decryptAESGCM(key, sealed.nonce, tampered), crypto::InvalidTag) << byte << ":" << bit;
    }
  }
}

// NIST GCM test case 16 (AES-256, 60-byte plaintext, 20-byte AAD; 96-bit IV).
struct GcmCase16 {
  crypto::Bytes key = fromHex("feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308");
  crypto::Bytes iv = fromHex("cafebabefacedbaddecaf888");
  crypto::Bytes plain = fromHex(
      "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657"
      "ba637b39");
  crypto::Bytes aad = fromHex("feedfacedeadbeeffeedfacedeadbeefabaddad2");
  crypto::Bytes sealed = fromHex(
      "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa8cb08e48590dbb3da7b08b1056828838c5f61e6393ba7a0a"
      "bcc9f662");
  // Kept apart from the ciphertext because the two interfaces differ: the one-shot calls want the
  // tag appended, the piecewise one takes it separately.
  crypto::Bytes tag = fromHex("76fc6ece0f4e1768cddf8853bb2d551b");
};

TEST_F(Backend, AesGcmMatchesKnownAnswerAndChecksKeyNonceAad) {
  const GcmCase16 v;
  crypto::Bytes expected = v.sealed;
  // Builds the joined form the one-shot calls use: 60 bytes of ciphertext followed by 16 of tag,
  // 76 in all.
  expected.insert(expected.end(), v.tag.begin(), v.tag.end());
  auto cipher = crypto.createAESGCM(v.key);
  for (int round = 0; round < 2; ++round) {  // the prepared cipher is reusable
    // A fixed nonce is passed here just to match the published answer. Reusing a nonce with the
    // same key breaks GCM, which is why the call without one has to pick its own.
    crypto::AESGCMResult sealed = crypto.encryptAESGCM(*cipher, v.plain, v.iv, v.aad);
    EXPECT_EQ(sealed.nonce, v.iv);
    EXPECT_EQ(sealed.ciphertextWithTag, expected);
    EXPECT_EQ(crypto.decryptAESGCM(*cipher, v.iv, sealed.ciphertextWithTag, v.aad), v.plain);
  }
  // The next checks change one input at a time, key, nonce, then associated data, and leave the
  // others correct, so each failure has a single cause.
  crypto::Bytes otherKey = v.key;
  otherKey[0] ^= 1;
  crypto::Bytes otherIv = v.iv;
  otherIv[11] ^= 1;
  EXPECT_THROW(crypto.decryptAESGCM(otherKey, v.iv, expected, v.aad), crypto::InvalidTag);
  EXPECT_THROW(crypto.decryptAESGCM(v.key, otherIv, expected, v.aad), crypto::InvalidTag);
  EXPECT_THROW(crypto.decryptAESGCM(v.key, v.iv, expected, "other aad"), crypto::InvalidTag);
  // Fifteen bytes cannot hold a 16-byte tag. This is reported as InvalidTag like a forgery, not as
  // a separate length error.
  EXPECT_THROW(crypto.decryptAESGCM(v.key, v.iv, crypto::ByteView(expected.data(), 15)), crypto::InvalidTag);
  // Wrong key and nonce sizes are caller mistakes. They raise an error before any data is
  // processed.
  EXPECT_THROW(crypto.createAESGCM(crypto::Bytes(31)), crypto::CryptoError);
  EXPECT_THROW(crypto.encryptAESGCM(v.key, "x", crypto::Bytes(8)), crypto::CryptoError);
  for (std::size_t size : {16u, 24u, 32u}) EXPECT_NO_THROW(crypto.createAESGCM(crypto::Bytes(size)));
}

TEST_F(Backend, AesGcmOpenInPiecesMatchesTheKnownAnswerAndWipesOnFailure) {
  // The same vector, fed in pieces of every size from 1 to the whole message.
  const GcmCase16 v;
  auto cipher = crypto.createAESGCM(v.key);
  // Runs through all 60 piece sizes on one cipher object, so beginOpen must also clear whatever
  // the previous message left behind.
  for (std::size_t piece = 1; piece <= v.sealed.size(); ++piece) {
    crypto::Bytes out(v.sealed.size(), 0);
    cipher->beginOpen(v.iv, v.aad);
    for (std::size_t at = 0; at < v.sealed.size(); at += piece) {
      // The last piece may be shorter: with pieces of 7 bytes, eight of them cover 56 and the
      // ninth has 4.
      const std::size_t n = std::min(piece, v.sealed.size() - at);
      // GCM plaintext is as long as its ciphertext, so the output goes to the same offset as the
      // input.
      cipher->openUpdate(crypto::ByteView(v.sealed.data() + at, n), out.data() + at);
    }
    // The tag is checked here, after the plaintext has already been written. The whole output
    // buffer is passed along so that it can be wiped if the check fails.
    cipher->finishOpen(v.tag, out.data(), out.size());
    EXPECT_EQ(out, v.plain) << "piece " << piece;
  }
  struct Case {
    const char* what;
    crypto::Bytes ciphertext, tag, aad;
  };
  crypto::Bytes flipped = v.sealed;
  flipped[30] ^= 0x01;
  crypto::Bytes badTag = v.tag;
  badTag[15] ^= 0x80;
  // Each row spoils one thing. The last cuts a correct tag to 12 bytes, a length GCM allows in
  // general but which is refused here.
  for (const Case& c : {Case{"ciphertext", flipped, v.tag, v.aad}, Case{"tag", v.sealed, badTag, v.aad},
                        Case{"aad", v.sealed, v.tag, crypto::toBytes("other aad")},
                        Case{"short tag", v.sealed, crypto::Bytes(v.tag.begin(), v.tag.begin() + 12), v.aad}}) {
    crypto::Bytes out(v.sealed.size(), 0);
    cipher->beginOpen(v.iv, c.aad);
    cipher->openUpdate(c.ciphertext, out.data());
    EXPECT_THROW(cipher->finishOpen(c.tag, out.data(), out.size()), crypto::InvalidTag) << c.what;
    // Callers must not use the output before finishOpen succeeds; on failure the buffer has to be
    // all zeros again.
    EXPECT_EQ(out, crypto::Bytes(v.sealed.size(), 0)) << c.what << ": unauthenticated plaintext left behind";
  }
}

TEST_F(Backend, HkdfMatchesRfc5869AndTreatsTextAsUtf8) {
  // RFC 5869 test case 1.
  crypto::Bytes okm = crypto.deriveKey(fromHex("0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b"), 42,
                                       fromHex("f0f1f2f3f4f5f6f7f8f9"), fromHex("000102030405060708090a0b0c"));
  EXPECT_EQ(okm, fromHex("3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"));
  // RFC 5869 test case 3: no salt, no info.
  EXPECT_EQ(crypto.deriveKey(fromHex("0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b"), 42),
            fromHex("8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"));
  // The two escaped bytes are the UTF-8 form of an accented e. Text must be hashed as these bytes,
  // with no conversion.
  std::string text = "h\xc3\xa9llo";
  EXPECT_EQ(crypto.deriveKey(text), crypto.deriveKey(crypto::toBytes(text)));
  EXPECT_EQ(crypto.deriveKey(text).size(), 32u);
  // An empty secret is accepted, whereas an output length of zero is an error.
  EXPECT_EQ(crypto.deriveKey("", 32).size(), 32u);
  EXPECT_THROW(crypto.deriveKey("x", 0), crypto::CryptoError);
}

TEST_F(Backend, EcdsaSignsAndVerifies) {
  crypto::ECKeyPair pair = crypto.generateKeyPair();
  std::string signature = crypto.signMessage("hello", pair.privateKey);
  EXPECT_TRUE(crypto.verifySignature("hello", signature, pair.publicKey));
  EXPECT_FALSE(crypto.verifySignature("hellp", signature, pair.publicKey));
  crypto::ECKeyPair other = crypto.generateKeyPair();
  EXPECT_FALSE(crypto.verifySignature("hello", signature, other.publicKey));
  // Valid Base64 that holds no valid signature counts as a failed verification, not an error. Text
  // that is not Base64 at all throws, as the next test shows.
  EXPECT_FALSE(crypto.verifySignature("hello", crypto::base64Encode("not a DER signature"), pair.publicKey));
  EXPECT_EQ(crypto.derivePublicKeyFromPrivate(pair.privateKey), pair.publicKey);
  // For P-384 the encoded public key has 23 bytes of header and a 97-byte uncompressed point, 120
  // together. The ECIES layout relies on this fixed size.
  EXPECT_EQ(crypto::base64Decode(pair.publicKey).size(), 120u);
}

// Unlike a signature that merely does not match, unusable keys and undecodable text must throw, so
// a caller can tell bad input from a failed check.
TEST_F(Backend, MalformedKeysAndBase64Raise) {
  crypto::ECKeyPair pair = crypto.generateKeyPair();
  std::string signature = crypto.signMessage("m", pair.privateKey);
  auto rsa = crypto.generateRSAKeyPair(2048);
  // An RSA key where a P-384 key is expected.
  std::string rsaSpki;
  {
    std::string pem = crypto.serializeRSAPublicKey(rsa.publicKey);
    std::string body;
    // Strips the PEM frame: starts after the first line and joins the lines up to the closing
    // dashes. What is left is the bare Base64 form that the EC functions expect.
    for (std::size_t pos = pem.find('\n') + 1; pos < pem.size();) {
      std::size_t end = pem.find('\n', pos);
      std::string line = pem.substr(pos, end - pos);
      if (line.rfind("-----", 0) == 0) break;
      body += line;
      pos = end + 1;
    }
    rsaSpki = body;
  }
  // A P-256 key (wrong curve).
  std::string p256Spki;
  {
    EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
    // Starting from a null pointer makes i2d_PUBKEY allocate the buffer itself, so it has to be
    // released with OPENSSL_free.
    unsigned char* der = nullptr;
    int len = i2d_PUBKEY(key, &der);
    p256Spki = crypto::base64Encode(crypto::ByteView(der, static_cast<std::size_t>(len)));
    OPENSSL_free(der);
    EVP_PKEY_free(key);
  }
  EXPECT_THROW(crypto.verifySignature("m", signature, "%%%"), crypto::CryptoError);
  EXPECT_THROW(crypto.verifySignature("m", "%%%", pair.publicKey), crypto::CryptoError);
  EXPECT_THROW(crypto.verifySignature("m", signature, crypto::base64Encode("garbage")), crypto::CryptoError);
  EXPECT_THROW(crypto.verifySignature("m", signature, rsaSpki), crypto::CryptoError);
  EXPECT_THROW(crypto.verifySignature("m", signature, p256Spki), crypto::CryptoError);
  // The 120-byte key encodes to 160 characters without padding, so the appended text is still
  // valid Base64 and adds three zero bytes. The key is refused for the data trailing it, not for
  // its encoding.
  EXPECT_THROW(crypto.verifySignature("m", signature, pair.publicKey + "AAAA"), crypto::CryptoError);
  // A public key where a private one is expected: the Base64 is fine but the structure inside is
  // wrong.
  EXPECT_THROW(crypto.signMessage("m", pair.publicKey), crypto::CryptoError);
  EXPECT_THROW(crypto.signMessage("m", "not base64"), crypto::CryptoError);
  EXPECT_THROW(crypto.derivePublicKeyFromPrivate(crypto::base64Encode("short")), crypto::CryptoError);
  EXPECT_THROW(crypto.encryptWithPublicKey("x", rsaSpki), crypto::CryptoError);
  EXPECT_THROW(crypto.encryptWithPublicKey("x", "@@@@"), crypto::CryptoError);
  EXPECT_THROW(crypto.loadRSAPublicKeyFromPEM("-----BEGIN PUBLIC KEY-----\nAAAA\n-----END PUBLIC KEY-----\n"),
               crypto::CryptoError);
  EXPECT_THROW(crypto.loadRSAPublicKeyFromPEM(""), crypto::CryptoError);
  EXPECT_THROW(crypto.encryptRSAOAEP(crypto::RSAPublicKey{}, "x"), crypto::CryptoError);
  // Puts a public key's handle into the private key type. The type alone proves nothing, so the
  // missing private part has to be noticed.
  EXPECT_THROW(crypto.decryptRSAOAEP(crypto::RSAPrivateKey{rsa.publicKey.handle}, crypto::Bytes(256)),
               crypto::CryptoError);
  // The right length for a 2048-bit key, so the refusal comes from the padding check; the 10-byte
  // input below has the wrong length.
  EXPECT_THROW(crypto.decryptRSAOAEP(rsa.privateKey, crypto::Bytes(256, 7)), crypto::CryptoError);
  EXPECT_THROW(crypto.decryptRSAOAEP(rsa.privateKey, crypto::Bytes(10)), crypto::CryptoError);
  EXPECT_THROW(crypto.encryptRSAOAEP(rsa.publicKey, crypto::Bytes(300)),
               crypto::CryptoError);  // longer than OAEP allows
}

TEST_F(Backend, GeneratedRsaKeysPassOpenSslsFullKeyCheck) {
  // OpenSSL's own check covers what a sound key needs: every factor prime and in range, n their
  // product, e*d = 1 modulo the lcm of the factors less one, and the CRT exponents and coefficients.
  std::vector<crypto::Bytes> moduli;
  for (int round = 0; round < 3; ++round) {
    crypto::ossl::Pkey key = crypto::ossl::generateRSAKey(2048);
    ASSERT_TRUE(key);
    EXPECT_EQ(EVP_PKEY_get_bits(key.get()), 2048);
    // With a null pointer the getter allocates the number, and the test owns it until BN_free.
    BIGNUM* e = nullptr;
    BIGNUM* n = nullptr;
    ASSERT_EQ(EVP_PKEY_get_bn_param(key.get(), "e", &e), 1);
    ASSERT_EQ(EVP_PKEY_get_bn_param(key.get(), "n", &n), 1);
    EXPECT_EQ(BN_get_word(e), 65537u);
    crypto::Bytes modulus(static_cast<std::size_t>(BN_num_bytes(n)));
    BN_bn2bin(n, modulus.data());
    // Collected to compare neighbouring rounds after the loop: a generator that repeats itself
    // would pass the key check each time.
    moduli.push_back(modulus);
    BN_free(e);
    BN_free(n);
    EVP_PKEY_CTX* check = EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr);
    ASSERT_NE(check, nullptr);
    EXPECT_EQ(EVP_PKEY_check(check), 1) << "round " << round;
    EVP_PKEY_CTX_free(check);
  }
  EXPECT_NE(moduli[0], moduli[1]);
  EXPECT_NE(moduli[1], moduli[2]);
  EXPECT_THROW(crypto::ossl::generateRSAKey(1023), crypto::CryptoError);

  // Through the facade: the pair unwraps what its public half wrapped, and the PEM names 2048 bits.
  crypto::RSAKeyPair pair = crypto.generateRSAKeyPair(2048);
  crypto::Bytes secret = crypto.randomBytes(32);
  EXPECT_EQ(crypto.decryptRSAOAEP(pair.privateKey, crypto.encryptRSAOAEP(pair.publicKey, secret)), secret);
  const std::string pem = crypto.serializeRSAPublicKey(pair.publicKey);
  // The memory BIO reads from the string without copying it, so pem has to outlive the BIO.
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  EVP_PKEY* parsed = PEM_read_bio_PUBKEY(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  ASSERT_NE(parsed, nullptr);
  EXPECT_EQ(EVP_PKEY_get_bits(parsed), 2048);
  EVP_PKEY_free(parsed);
}

TEST_F(Backend, EciesOutputLayout) {
  crypto::ECKeyPair recipient = crypto.generateKeyPair();
  std::string out = crypto.encryptWithPublicKey(crypto::Bytes(10, 0x42), recipient.publicKey, recipient.privateKey);
  crypto::Bytes raw = crypto::base64Decode(out);
  // The layout is 120 bytes of ephemeral public key, 12 of nonce, 10 of ciphertext and 16 of tag:
  // 158.
  ASSERT_EQ(raw.size(), 158u);
  const unsigned char* p = raw.data();
  EVP_PKEY* ephemeral = d2i_PUBKEY(nullptr, &p, 120);
  ASSERT_NE(ephemeral, nullptr);
  // d2i_PUBKEY moves the pointer past what it consumed, so this shows that the key fills exactly
  // the first 120 bytes.
  EXPECT_EQ(p, raw.data() + 120);
  char group[64] = {0};
  std::size_t len = 0;
  EXPECT_EQ(EVP_PKEY_get_utf8_string_param(ephemeral, "group", group, sizeof(group), &len), 1);
  EXPECT_STREQ(group, "secp384r1");
  EVP_PKEY_free(ephemeral);
  // Fresh ephemeral key and nonce each time.
  EXPECT_NE(crypto.encryptWithPublicKey(crypto::Bytes(10, 0x42), recipient.publicKey), out);
}

TEST_F(Backend, VoucherVerification) {
  crypto::ECKeyPair endorsement = crypto.generateKeyPair();
  // The voucher signs the SHA-256 digest of token ‖ server key (hashed again by ECDSA-SHA256).
  crypto::Bytes digest = crypto.sha256(std::string("token-123") + "server-key");
  // The digest is copied by its iterators because it may contain zero bytes, which would cut a C
  // string short.
  std::string digestText(digest.begin(), digest.end());
  std::string voucher = crypto.signMessage(digestText, endorsement.privateKey);
  EXPECT_TRUE(crypto.verifyVoucher("token-123", "server-key", voucher, endorsement.publicKey));
  // A voucher that does not match throws, unlike verifySignature, which returns false. Callers
  // need not test the result to notice a refusal.
  EXPECT_THROW(crypto.verifyVoucher("token-124", "server-key", voucher, endorsement.publicKey), crypto::CryptoError);
  EXPECT_THROW(crypto.verifyVoucher("token-123", "server-key", "###", endorsement.publicKey), crypto::CryptoError);
  EXPECT_THROW(crypto.verifyVoucher("token-123", "server-key", voucher, crypto.generateKeyPair().publicKey),
               crypto::CryptoError);
}

TEST_F(Backend, RsaOaepWrapsThirtyTwoBytes) {
  crypto::RSAKeyPair pair = crypto.generateRSAKeyPair();
  std::string pem = crypto.serializeRSAPublicKey(pair.publicKey);
  EXPECT_EQ(pem.rfind("-----BEGIN PUBLIC KEY-----\n", 0), 0u);
  crypto::RSAPublicKey loaded = crypto.loadRSAPublicKeyFromPEM(pem);
  EXPECT_EQ(crypto.serializeRSAPublicKey(loaded), pem);
  crypto::Bytes secret = crypto.randomBytes(32);
  crypto::Bytes wrapped = crypto.encryptRSAOAEP(loaded, secret);
  // The wrapped size equals the modulus size, so 256 bytes also shows that the default key has
  // 2048 bits.
  EXPECT_EQ(wrapped.size(), 256u);
  EXPECT_EQ(crypto.decryptRSAOAEP(pair.privateKey, wrapped), secret);
  EXPECT_NE(crypto.encryptRSAOAEP(loaded, secret), wrapped);  // randomised padding
  EXPECT_EQ(crypto.decryptRSAOAEP(pair.privateKey, crypto.encryptRSAOAEP(loaded, "text")), crypto::toBytes("text"));
  wrapped[100] ^= 1;
  EXPECT_THROW(crypto.decryptRSAOAEP(pair.privateKey, wrapped), crypto::CryptoError);
  crypto::RSAKeyPair other = crypto.generateRSAKeyPair();
  EXPECT_THROW(crypto.decryptRSAOAEP(other.privateKey, crypto.encryptRSAOAEP(loaded, secret)), crypto::CryptoError);
}

TEST_F(Backend, AesCbcPairRoundTripsAndChecksInput) {
  std::string key = crypto::base64Encode(crypto.randomBytes(48));  // only the first 32 bytes are used
  for (std::string text :
       {std::string(), std::string("x"), std::string(16, 'a'), std::string("h\xc3\xa9llo w\xc3\xb6rld")}) {
    std::string sealed = crypto.encryptData(text, key);
    crypto::Bytes raw = crypto::base64Decode(sealed);
    // A 16-byte IV comes first, and padding adds at least one byte. One character gives 16 + 16 =
    // 32 bytes, while 16 characters need a further padding block and give 16 + 32 = 48.
    EXPECT_EQ(raw.size(), 16 + (text.size() / 16 + 1) * 16) << text;
    EXPECT_EQ(crypto.decryptData(sealed, key), text);
  }
  crypto::Bytes first32 = crypto::base64Decode(key);
  // Decrypting with just the first 32 key bytes proves that the other 16 have no influence.
  first32.resize(32);
  EXPECT_EQ(crypto.decryptData(crypto.encryptData("abc", key), crypto::base64Encode(first32)), "abc");
  EXPECT_THROW(crypto.encryptData("abc", crypto::base64Encode(crypto::Bytes(16))), crypto::CryptoError);
  // Twenty bytes leave 4 after the IV, which is not a whole block. The key check above is similar:
  // 16 bytes are too few, though extra ones are ignored.
  EXPECT_THROW(crypto.decryptData(crypto::base64Encode(crypto::Bytes(20)), key), crypto::CryptoError);
  EXPECT_THROW(crypto.decryptData("***", key), crypto::CryptoError);
}

TEST_F(Backend, HashesMatchKnownAnswers) {
  EXPECT_EQ(crypto.sha256("abc"), fromHex("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"));
  // RFC 4231 test case 2.
  EXPECT_EQ(crypto.hmacSHA256("Jefe", "what do ya want for nothing?"),
            fromHex("5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"));
  // RFC 7693 appendix A: BLAKE2b-512("abc").
  EXPECT_EQ(
      crypto.blake2b("abc"),
      fromHex("ba80a53f981c4d0d6a2797b69f12f6e94c212f14685ac4b74b12bb6fdbffa2d17d87c5392aab792dc252d5de4533cc9518d38a"
              "a8dbf1925ab92386edd4009923"));
  // The digest length is an input to BLAKE2b, so this is not the first 16 bytes of the 64-byte
  // digest. The maximum is 64, hence the error for 65.
  EXPECT_EQ(crypto.blake2b("", 16), fromHex("cae66941d9efbd404e4d88758ea67670"));
  EXPECT_THROW(crypto.blake2b("abc", 65), crypto::CryptoError);
  EXPECT_TRUE(crypto.constantTimeEquals("abc", "abc"));
  EXPECT_FALSE(crypto.constantTimeEquals("abc", "abd"));
  // Different lengths compare as unequal instead of raising an error.
  EXPECT_FALSE(crypto.constantTimeEquals("abc", "ab"));
  EXPECT_EQ(crypto.randomBytes(33).size(), 33u);
  EXPECT_NE(crypto.randomBytes(16), crypto.randomBytes(16));
}

}  // namespace
}  // namespace qvn
