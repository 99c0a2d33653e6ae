/*
 * Signs and checks v3.public tokens, whose body is the message followed by a 96-byte signature,
 * with an optional footer after a dot. Both sign and verify build the signed bytes through
 * messageToSign, so any change there must keep the two in step. OpenSSL works with DER signatures
 * while the token carries fixed-width ones, and fixedWidth and derSignature convert between them.
 * The implicit assertion is signed but not carried in the token, so the verifier must supply the
 * same bytes. Refused tokens raise PasetoError, while key and library failures raise plain
 * CryptoError.
 */
#include "bases/crypto/Paseto.hpp"

#include <cstring>
#include <memory>

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/x509.h>

#include "bases/crypto/Base64.hpp"

namespace qvn::crypto::paseto {

namespace {

constexpr std::size_t SCALAR_SIZE = 48;

using EcdsaSig = std::unique_ptr<ECDSA_SIG, decltype(&ECDSA_SIG_free)>;
using BigNum = std::unique_ptr<BIGNUM, decltype(&BN_free)>;

// Empties the OpenSSL queue first, so a refused token leaves no stale error for a later ossl::fail
// to report.
[[noreturn]] void refuse(PasetoError::Kind kind, const std::string& message) {
  ossl::clearErrors();
  throw PasetoError(kind, message);
}

// Writes the low byte first: 300 (0x012C) becomes 2C 01 followed by six zero bytes.
void appendLe64(Bytes& out, std::uint64_t value) {
  value &= 0x7FFFFFFFFFFFFFFFULL;  // the top bit stays clear, for languages without unsigned ints
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

// Checks the curve as well as the key type, because the 48-byte scalars and 49-byte points used
// here hold only for P-384.
void requireP384(EVP_PKEY* key) {
  if (!key || !EVP_PKEY_is_a(key, "EC")) throw CryptoError("Wrong key type: expected an EC P-384 key");
  char group[64] = {0};
  std::size_t length = 0;
  if (EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof(group), &length) != 1 ||
      std::strcmp(group, "secp384r1") != 0) {
    ossl::clearErrors();
    throw CryptoError("Wrong key type: expected an EC P-384 key");
  }
}

// The compressed public key comes first, ahead of the header: signatures are bound to the key.
Bytes messageToSign(EVP_PKEY* key, ByteView message, ByteView footer, ByteView implicitAssertion) {
  Bytes publicKey = compressedPublicKey(key);
  // The pieces are views, so publicKey must stay alive until preAuthEncode has copied them.
  return preAuthEncode({publicKey, HEADER, message, footer, implicitAssertion});
}

// DER ECDSA-Sig-Value to the fixed-width r || s the token carries.
Bytes fixedWidth(const Bytes& der) {
  const unsigned char* p = der.data();
  EcdsaSig sig(d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der.size())), &ECDSA_SIG_free);
  if (!sig) ossl::fail("Cannot parse ECDSA signature");
  Bytes out(SIGNATURE_SIZE);
  // DER drops leading zeros, so an r of 47 bytes is padded on the left with one zero byte. A value
  // that needs more than 48 bytes makes the call return -1.
  if (BN_bn2binpad(ECDSA_SIG_get0_r(sig.get()), out.data(), SCALAR_SIZE) != static_cast<int>(SCALAR_SIZE) ||
      BN_bn2binpad(ECDSA_SIG_get0_s(sig.get()), out.data() + SCALAR_SIZE, SCALAR_SIZE) !=
          static_cast<int>(SCALAR_SIZE)) {
    ossl::fail("Cannot encode ECDSA signature");
  }
  return out;
}

// Reads exactly 96 bytes without checking the size; decodeUnverified cuts the signature to that
// length.
Bytes derSignature(ByteView fixed) {
  BigNum r(BN_bin2bn(fixed.data(), SCALAR_SIZE, nullptr), &BN_free);
  BigNum s(BN_bin2bn(fixed.data() + SCALAR_SIZE, SCALAR_SIZE, nullptr), &BN_free);
  EcdsaSig sig(ECDSA_SIG_new(), &ECDSA_SIG_free);
  if (!r || !s || !sig || ECDSA_SIG_set0(sig.get(), r.get(), s.get()) != 1) ossl::fail("Cannot build ECDSA signature");
  // Only a successful ECDSA_SIG_set0 takes ownership. Releasing earlier would leak both numbers on
  // failure, and not releasing would free them twice.
  r.release();  // owned by sig now
  s.release();
  // The null call only measures. The second call advances its pointer, hence the separate p.
  int length = i2d_ECDSA_SIG(sig.get(), nullptr);
  if (length <= 0) ossl::fail("Cannot encode ECDSA signature");
  Bytes der(static_cast<std::size_t>(length));
  unsigned char* p = der.data();
  i2d_ECDSA_SIG(sig.get(), &p);
  return der;
}

}  // namespace

// The length prefixes keep piece boundaries unambiguous: "ab", "c" and "a", "bc" encode
// differently. An empty piece still adds eight zero bytes, so an absent footer keeps its place.
Bytes preAuthEncode(std::initializer_list<ByteView> pieces) {
  Bytes out;
  appendLe64(out, pieces.size());
  for (const ByteView& piece : pieces) {
    appendLe64(out, piece.size());
    out.insert(out.end(), piece.begin(), piece.end());
  }
  return out;
}

std::string base64UrlEncode(ByteView data) {
  std::string text = base64Encode(data);
  while (!text.empty() && text.back() == '=') text.pop_back();
  for (char& c : text) {
    if (c == '+')
      c = '-';
    else if (c == '/')
      c = '_';
  }
  return text;
}

Bytes base64UrlDecode(std::string_view text) {
  std::string standard(text);
  for (char& c : standard) {
    // The standard alphabet is refused here because the mapping below would let these two
    // characters through unchanged.
    if (c == '+' || c == '/') throw CryptoError("Invalid base64url text");
    if (c == '-')
      c = '+';
    else if (c == '_')
      c = '/';
  }
  // Restores the padding: 6 characters gain two '=', 7 gain one and 8 gain none. Text that already
  // contains '=' is passed on as it is.
  if (standard.find('=') == std::string::npos) standard.append((4 - standard.size() % 4) % 4, '=');
  return base64Decode(standard);
}

Bytes compressedPublicKey(EVP_PKEY* key) {
  requireP384(key);
  // Uncompressed is 0x04 || X || Y; compression keeps X and the parity of Y.
  unsigned char point[1 + 2 * SCALAR_SIZE];
  std::size_t length = 0;
  if (EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, point, sizeof(point), &length) != 1)
    ossl::fail("Cannot read EC public key");
  // A key may be set to export its point compressed, in which case the bytes are already in the
  // wanted form.
  if (length == COMPRESSED_KEY_SIZE && (point[0] == 0x02 || point[0] == 0x03)) return Bytes(point, point + length);
  if (length != sizeof(point) || point[0] != 0x04) throw CryptoError("Unexpected EC point encoding");
  Bytes out(point, point + COMPRESSED_KEY_SIZE);
  // The last byte of Y gives its parity: 0x36 is even and yields prefix 0x02, 0x37 is odd and
  // yields 0x03.
  out[0] = static_cast<std::uint8_t>(0x02 | (point[sizeof(point) - 1] & 1));
  return out;
}

ossl::Pkey loadPrivateKey(std::string_view base64Der) {
  Bytes der = base64Decode(base64Der);
  const unsigned char* p = der.data();
  std::unique_ptr<PKCS8_PRIV_KEY_INFO, decltype(&PKCS8_PRIV_KEY_INFO_free)> info(
      d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(der.size())), &PKCS8_PRIV_KEY_INFO_free);
  bool whole = p == der.data() + der.size();
  // Wiped before the checks below, so the decoded private key does not stay in this buffer when
  // they throw.
  OPENSSL_cleanse(der.data(), der.size());
  if (!info || !whole) ossl::fail("Invalid private key: not PKCS#8 DER");
  ossl::Pkey key(EVP_PKCS82PKEY(info.get()));
  if (!key) ossl::fail("Invalid private key");
  requireP384(key.get());
  return key;
}

ossl::Pkey loadPublicKey(std::string_view base64Der) {
  Bytes der = base64Decode(base64Der);
  const unsigned char* p = der.data();
  ossl::Pkey key(d2i_PUBKEY(nullptr, &p, static_cast<long>(der.size())));
  // The parser stops at the end of the first structure, so p shows whether extra bytes follow it;
  // those are refused.
  if (!key || p != der.data() + der.size()) ossl::fail("Invalid public key: not SubjectPublicKeyInfo DER");
  requireP384(key.get());
  return key;
}

std::string sign(EVP_PKEY* secretKey, ByteView message, ByteView footer, ByteView implicitAssertion) {
  Bytes m2 = messageToSign(secretKey, message, footer, implicitAssertion);
  ossl::MdCtx ctx(EVP_MD_CTX_new());
  std::size_t length = 0;
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha384(), nullptr, secretKey) != 1 ||
      EVP_DigestSign(ctx.get(), nullptr, &length, m2.data(), m2.size()) != 1)
    ossl::fail("Cannot sign token");
  Bytes der(length);
  if (EVP_DigestSign(ctx.get(), der.data(), &length, m2.data(), m2.size()) != 1) ossl::fail("Cannot sign token");
  der.resize(length);

  Bytes body = message.toBytes();
  Bytes sig = fixedWidth(der);
  body.insert(body.end(), sig.begin(), sig.end());
  std::string token = std::string(HEADER) + base64UrlEncode(body);
  // Without a footer no dot is written. With one, the footer is readable by anyone but covered by
  // the signature.
  if (!footer.empty()) token += "." + base64UrlEncode(footer);
  return token;
}

std::string sign(std::string_view secretKeyBase64Der, ByteView message, ByteView footer, ByteView implicitAssertion) {
  ossl::Pkey key = loadPrivateKey(secretKeyBase64Der);
  return sign(key.get(), message, footer, implicitAssertion);
}

Decoded decodeUnverified(std::string_view token) {
  using Kind = PasetoError::Kind;
  if (token.empty()) refuse(Kind::NoToken, "[ERROR] No token provided");
  if (token.substr(0, HEADER.size()) != HEADER)
    refuse(Kind::BadFormat, "[ERROR] Invalid PASETO v3 public token format");
  std::string_view rest = token.substr(HEADER.size());
  std::string_view footerText;
  if (std::size_t dot = rest.find('.'); dot != std::string_view::npos) {
    footerText = rest.substr(dot + 1);
    rest = rest.substr(0, dot);
    // A second dot would make a further part, which this format does not have.
    if (footerText.find('.') != std::string_view::npos)
      refuse(Kind::BadFormat, "[ERROR] Invalid PASETO v3 public token format");
  }
  Bytes body;
  Bytes footer;
  try {
    body = base64UrlDecode(rest);
    footer = base64UrlDecode(footerText);
  } catch (const CryptoError&) {
    refuse(Kind::BadFormat, "[ERROR] Invalid PASETO v3 public token format");
  }
  // At least one message byte is required: a 97-byte body gives a 1-byte message, while 96 bytes
  // is refused.
  if (body.size() <= SIGNATURE_SIZE) refuse(Kind::TooShort, "[ERROR] Payload too short, invalid v3.public token");
  std::size_t messageSize = body.size() - SIGNATURE_SIZE;
  Decoded decoded;
  decoded.message.assign(body.begin(), body.begin() + static_cast<std::ptrdiff_t>(messageSize));
  decoded.signature.assign(body.begin() + static_cast<std::ptrdiff_t>(messageSize), body.end());
  decoded.footer.assign(footer.begin(), footer.end());
  return decoded;
}

std::string verify(EVP_PKEY* publicKey, std::string_view token, ByteView expectedFooter, ByteView implicitAssertion) {
  using Kind = PasetoError::Kind;
  Decoded decoded = decodeUnverified(token);
  ByteView footer(decoded.footer);
  // An empty expectedFooter skips this comparison, yet the token's own footer still goes into m2
  // and is covered by the signature. Sizes are compared first because CRYPTO_memcmp reads the same
  // count from both buffers.
  if (!expectedFooter.empty() && (footer.size() != expectedFooter.size() ||
                                  CRYPTO_memcmp(footer.data(), expectedFooter.data(), footer.size()) != 0))
    refuse(Kind::FooterMismatch, "[ERROR] PASETO footer mismatch");

  Bytes m2 = messageToSign(publicKey, decoded.message, footer, implicitAssertion);
  Bytes der = derSignature(decoded.signature);
  ossl::MdCtx ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha384(), nullptr, publicKey) != 1)
    ossl::fail("Cannot verify token");
  // Both a mismatch (0) and an error (negative) count as a bad signature, so the message is
  // returned only on exactly 1.
  if (EVP_DigestVerify(ctx.get(), der.data(), der.size(), m2.data(), m2.size()) != 1)
    refuse(Kind::BadSignature, "[ERROR] Invalid PASETO v3 public token signature");
  return decoded.message;
}

std::string verify(std::string_view publicKeyBase64Der, std::string_view token, ByteView expectedFooter,
                   ByteView implicitAssertion) {
  ossl::Pkey key = loadPublicKey(publicKeyBase64Der);
  return verify(key.get(), token, expectedFooter, implicitAssertion);
}

}  // namespace qvn::crypto::paseto
