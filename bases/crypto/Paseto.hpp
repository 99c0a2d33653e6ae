#pragma once
// PASETO v3.public tokens: ECDSA P-384 / SHA-384 signed claims, issued by the service and
// checked by the client.
#include <initializer_list>
#include <string>
#include <string_view>

#include <openssl/evp.h>

#include "bases/crypto/Bytes.hpp"
#include "bases/crypto/CryptoError.hpp"
#include "bases/crypto/OpenSSLHandles.hpp"

namespace qvn::crypto::paseto {

// Why a token was refused; the message is the text the client logs.
class PasetoError : public CryptoError {
 public:
  enum class Kind { NoToken, BadFormat, TooShort, BadSignature, FooterMismatch };
  PasetoError(Kind kind, const std::string& message) : CryptoError(message), kind_(kind) {}
  Kind kind() const { return kind_; }

 private:
  Kind kind_;
};

inline constexpr std::string_view HEADER = "v3.public.";
inline constexpr std::size_t SIGNATURE_SIZE = 96;  // r || s, 48 bytes each
inline constexpr std::size_t COMPRESSED_KEY_SIZE = 49;

// LE64(count) || for each piece LE64(length) || piece.
Bytes preAuthEncode(std::initializer_list<ByteView> pieces);

// Unpadded RFC 4648 section 5; decoding also takes padded input.
std::string base64UrlEncode(ByteView data);
Bytes base64UrlDecode(std::string_view text);

// The 49-byte SEC 1 compressed point of an EC P-384 key (private or public).
Bytes compressedPublicKey(EVP_PKEY* key);

// Keys as the rest of the program passes them: base64 DER, PKCS#8 private, SubjectPublicKeyInfo
// public. Raise CryptoError unless the key is EC P-384.
ossl::Pkey loadPrivateKey(std::string_view base64Der);
ossl::Pkey loadPublicKey(std::string_view base64Der);

std::string sign(EVP_PKEY* secretKey, ByteView message, ByteView footer = {}, ByteView implicitAssertion = {});
std::string sign(std::string_view secretKeyBase64Der, ByteView message, ByteView footer = {},
                 ByteView implicitAssertion = {});

// The message (claims JSON) of a token whose signature, footer and implicit assertion check out.
std::string verify(EVP_PKEY* publicKey, std::string_view token, ByteView expectedFooter = {},
                   ByteView implicitAssertion = {});
std::string verify(std::string_view publicKeyBase64Der, std::string_view token, ByteView expectedFooter = {},
                   ByteView implicitAssertion = {});

// The parts of a token read before (or without) checking its signature.
struct Decoded {
  std::string message;
  Bytes signature;
  std::string footer;
};
// Raises PasetoError (NoToken, BadFormat, TooShort); never looks at the signature's validity.
Decoded decodeUnverified(std::string_view token);

}  // namespace qvn::crypto::paseto
