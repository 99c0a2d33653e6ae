/*
 * Checks signing, verification and unverified decoding of v3.public tokens against published
 * vectors, against tokens made here and then altered, and against an independent Node
 * implementation. The fixed P-384 pair serves the vector, round-trip and interop tests, while
 * freshly generated keys serve the tamper tests and act as signers a token does not belong to.
 * Expected refusals go through one helper that turns the thrown PasetoError into its kind, so a
 * test can tell a bad signature from a bad format or footer. The interop fixture hands its input
 * to Node through environment variables and keeps the exit status of the latest run.
 */
#include "bases/crypto/Paseto.hpp"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>
#include <openssl/ec.h>

namespace qvn::crypto::paseto {
namespace {

// Key pair of the published v3 test vectors, re-encoded as PKCS#8 / SubjectPublicKeyInfo DER.
constexpr const char* VECTOR_SECRET =
    "MIG2AgEAMBAGByqGSM49AgEGBSuBBAAiBIGeMIGbAgEBBDAgNHYJYHR3rKj7+8XmIYRV8xmWaXku+LRm+qh73Gd5gUTISN0DZh7t"
    "WsYkYTQM6pahZANiAAT7y3xp7hxgV5vnozQTSHjZxcW/NdVS2rY8AUA5ftFM72N9dyCSXERpnqMOcodMcvt8kgcrB8KcKee0HU23"
    "E79/s4CvEs8hBfnjSUd/gcAm08EjSIz06iWjrNy4NakxR3I=";
constexpr const char* VECTOR_PUBLIC =
    "MHYwEAYHKoZIzj0CAQYFK4EEACIDYgAE+8t8ae4cYFeb56M0E0h42cXFvzXVUtq2PAFAOX7RTO9jfXcgklxEaZ6jDnKHTHL7fJIH"
    "KwfCnCnntB1NtxO/f7OArxLPIQX540lHf4HAJtPBI0iM9Oolo6zcuDWpMUdy";
// 98 hex digits make 49 bytes: one prefix byte for the parity of Y (02 means even), then the
// 48-byte X coordinate of a P-384 point.
constexpr const char* VECTOR_COMPRESSED_HEX =
    "02fbcb7c69ee1c60579be7a334134878d9c5c5bf35d552dab63c0140397ed14cef637d7720925c44699ea30e72874c72fb";
// The tests compare this text exactly, and the signatures cover its bytes, so key order and
// spacing must stay as they are. Its exp lies in the past, yet verify is expected to return it:
// expiry is left to the caller.
constexpr const char* VECTOR_PAYLOAD = R"({"data":"this is a signed message","exp":"2022-01-01T00:00:00+00:00"})";
constexpr const char* VECTOR_FOOTER = R"({"kid":"dYkISylxQeecEcHELfzF88UZrwbLolNiCdpzUHGw9Uqn"})";

// Footer and assertion are raw text, with "" for absent. A footer travels in the token as a
// further base64url segment; an implicit assertion is signed but not carried, so the verifier has
// to supply it.
struct Vector {
  const char* name;
  const char* token;
  const char* footer;
  const char* implicitAssertion;
};

// The order matters, because PublishedTokensRefusedWithWrongContext picks entries by index: 0 has
// neither footer nor assertion, 1 has a footer, 2 has both.
const std::array<Vector, 3> VECTORS{{
    {"3-S-1",
     "v3.public.eyJkYXRhIjoidGhpcyBpcyBhIHNpZ25lZCBtZXNzYWdlIiwiZXhwIjoiMjAyMi0wMS0wMVQwMDowMDowMCswMDowMCJ9vrarT0tBPu"
     "mLsUh5iJGDDH7sIkPk1fW8Ej6R2j-8jB7rkkCJyEKxcMNPJ5jLurPvZSzRdLb-Ia_Y2YXavY77xbLzJQJkA_"
     "zjJeYrd8mWQ24oOpkts1Css3Xa74cz_j3A",
     "", ""},
    {"3-S-2",
     "v3.public.eyJkYXRhIjoidGhpcyBpcyBhIHNpZ25lZCBtZXNzYWdlIiwiZXhwIjoiMjAyMi0wMS0wMVQwMDowMDowMCswMDowMCJ9ZWrbGZ6L0M"
     "DK72skosUaS0Dz7wJ_2bMcM6tOxFuCasO9GhwHrvvchqgXQNLQQyWzGC2wkr-"
     "VKII71AvkLpC8tJOrzJV1cap9NRwoFzbcXjzMZyxQ0wkshxZxx8ImmNW"
     "P.eyJraWQiOiJkWWtJU3lseFFlZWNFY0hFTGZ6Rjg4VVpyd2JMb2xOaUNkcHpVSEd3OVVxbiJ9",
     VECTOR_FOOTER, ""},
    {"3-S-3",
     "v3.public.eyJkYXRhIjoidGhpcyBpcyBhIHNpZ25lZCBtZXNzYWdlIiwiZXhwIjoiMjAyMi0wMS0wMVQwMDowMDowMCswMDowMCJ9FrkqK6FaB3"
     "9LisqmPmIHLnu5P8zBTdO_EyWqeworXkGMBChHk-ZZWPt2r7qSYpOqWmvf0oBgf9Elx1TKS4a3YKIcaYddPlu6B9w5LT_"
     "b76sCqdVDjE5bH8ZgvZ708c4"
     "8.eyJraWQiOiJkWWtJU3lseFFlZWNFY0hFTGZ6Rjg4VVpyd2JMb2xOaUNkcHpVSEd3OVVxbiJ9",
     VECTOR_FOOTER, R"({"test-vector":"3-S-3"})"},
}};

// Published tokens that a v3.public verifier must refuse (other purposes and versions).
constexpr std::array<const char*, 2> FOREIGN_TOKENS{
    "v3.local.tthw-G1Da_BzYeMu_GEDp-IyQ7jzUCQHxCHRdDY6hQjKg6CuxECXfjOzlmNgNJ-WELjN61gMDnldG9OLkr3wpxuqdZksCzH9Ul16t3pXC"
    "LGPoHQ9_l51NOqVmMLbFVZOPhsmdhef9RxJwmqvzQ_Mo_JkYRlrNA.YXJiaXRyYXJ5LXN0cmluZy10aGF0LWlzbid0LWpzb24",
    "v4.local.1JgN1UG8TFAYS49qsx8rxlwh-9E4ONUm3slJXYi5EibmzxpF0Q-du6gakjuyKCBX8TvnSLOKqCPu8Yh3WSa5yJWigPy33z9XZTJF2HQ9"
    "wlLDPtVn_Mu1pPxkTU50ZaBKblJBufRA.YXJiaXRyYXJ5LXN0cmluZy10aGF0LWlzbid0LWpzb24",
};

std::string hex(crypto::ByteView data) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (std::uint8_t b : data) {
    // High nibble first and in lower case, to match the expected strings: 0xfb gives 15 and 11,
    // hence "fb".
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

// Throws on a null result so that no test goes on with a missing key. The returned Pkey owns a new
// random pair, unrelated to the vector key and to earlier calls.
crypto::ossl::Pkey freshKey() {
  crypto::ossl::Pkey key(EVP_EC_gen("P-384"));
  if (!key) throw std::runtime_error("EC key generation failed");
  return key;
}

// Returns why verify refused the token. Only PasetoError is caught: a CryptoError, as thrown for
// an unsuitable key, passes through and fails the calling test instead of being counted as a
// refusal.
PasetoError::Kind refusal(EVP_PKEY* key, const std::string& token, crypto::ByteView footer = {},
                          crypto::ByteView assertion = {}) {
  try {
    verify(key, token, footer, assertion);
  } catch (const PasetoError& e) {
    return e.kind();
  }
  // ADD_FAILURE rather than FAIL, since FAIL returns without a value and cannot be used in a
  // non-void function. The kind returned afterwards is a filler; the test has failed by then.
  ADD_FAILURE() << "accepted: " << token;
  return PasetoError::Kind::NoToken;
}

// The encoding is a count of pieces, then for each piece its length and its bytes, with numbers as
// 8-byte little-endian. "test" therefore gives 01 and seven zero bytes, 04 and seven zero bytes,
// then 74657374.
TEST(PasetoTest, PreAuthEncodingMatchesPublishedExamples) {
  EXPECT_EQ(hex(preAuthEncode({})), "0000000000000000");
  EXPECT_EQ(hex(preAuthEncode({""})), "01000000000000000000000000000000");
  EXPECT_EQ(hex(preAuthEncode({"test"})), "0100000000000000040000000000000074657374");
  // An empty last piece still adds its length field, so {"a", ""} cannot collide with {"a"}: 8 + 8
  // + 1 + 8 = 25 bytes, or 50 hex digits.
  EXPECT_EQ(hex(preAuthEncode({"a", ""})),
            "020000000000000001000000000000006100000000000000"
            "00");
}

TEST(PasetoTest, Base64UrlIsUnpaddedAndUrlSafe) {
  // Chosen to hit both characters that differ between the alphabets: the 6-bit groups are 62, 63,
  // 63, 62, which is "-__-" here and "+//+" in standard Base64. The latter must be refused, not
  // converted.
  const crypto::Bytes data{0xfb, 0xff, 0xfe};
  EXPECT_EQ(base64UrlEncode(data), "-__-");
  EXPECT_EQ(base64UrlEncode("ab"), "YWI");
  EXPECT_EQ(base64UrlDecode("YWI").size(), 2u);
  EXPECT_EQ(base64UrlDecode("-__-"), data);
  EXPECT_THROW(base64UrlDecode("+//+"), crypto::CryptoError);
}

// The point must come out the same from either key form, since a signer holds the private key and
// a verifier the public one. The temporary Pkey lives until the end of the full expression, which
// keeps get() valid during the call.
TEST(PasetoTest, CompressedPublicKeyMatchesVector) {
  EXPECT_EQ(hex(compressedPublicKey(loadPublicKey(VECTOR_PUBLIC).get())), VECTOR_COMPRESSED_HEX);
  EXPECT_EQ(hex(compressedPublicKey(loadPrivateKey(VECTOR_SECRET).get())), VECTOR_COMPRESSED_HEX);
}

TEST(PasetoTest, PublishedTokensVerify) {
  for (const Vector& v : VECTORS) {
    SCOPED_TRACE(v.name);
    // This overload takes the key as Base64 DER text; the refusal helper uses the one taking an
    // EVP_PKEY.
    EXPECT_EQ(verify(VECTOR_PUBLIC, v.token, v.footer, v.implicitAssertion), VECTOR_PAYLOAD);
    Decoded decoded = decodeUnverified(v.token);
    EXPECT_EQ(decoded.message, VECTOR_PAYLOAD);
    EXPECT_EQ(decoded.footer, v.footer);
    EXPECT_EQ(decoded.signature.size(), SIGNATURE_SIZE);
  }
}

TEST(PasetoTest, PublishedTokensRefusedWithWrongContext) {
  crypto::ossl::Pkey key = loadPublicKey(VECTOR_PUBLIC);
  // 3-S-3 carries an implicit assertion; without it, or with another, it must fail.
  EXPECT_EQ(refusal(key.get(), VECTORS[2].token, VECTOR_FOOTER), PasetoError::Kind::BadSignature);
  EXPECT_EQ(refusal(key.get(), VECTORS[2].token, VECTOR_FOOTER, R"({"test-vector":"3-S-2"})"),
            PasetoError::Kind::BadSignature);
  // The footer is readable in the token and can be compared directly, so a difference has its own
  // kind. A wrong assertion shows up merely as a signature that does not match.
  EXPECT_EQ(refusal(key.get(), VECTORS[1].token, "{}"), PasetoError::Kind::FooterMismatch);
  EXPECT_EQ(refusal(freshKey().get(), VECTORS[0].token), PasetoError::Kind::BadSignature);
  for (const char* token : FOREIGN_TOKENS) EXPECT_EQ(refusal(key.get(), token), PasetoError::Kind::BadFormat);
}

TEST(PasetoTest, SignThenVerifyRoundTrip) {
  crypto::ossl::Pkey key = loadPrivateKey(VECTOR_SECRET);
  crypto::ossl::Pkey publicKey = loadPublicKey(VECTOR_PUBLIC);
  const std::string claims = R"({"email":"a@example.org","deviceId":"d1","nonce":"n1"})";
  struct Case {
    const char* footer;
    const char* assertion;
  };
  for (const Case& c : {Case{"", ""}, Case{VECTOR_FOOTER, ""}, Case{"", "bound"}, Case{"kid", "bound"}}) {
    SCOPED_TRACE(std::string(c.footer) + "|" + c.assertion);
    std::string token = sign(key.get(), claims, c.footer, c.assertion);
    // rfind with position 0 can match at the start only, which makes it a prefix test.
    EXPECT_EQ(token.rfind(HEADER, 0), 0u);
    // The search starts behind HEADER because the header has dots of its own. A further dot must
    // be there exactly when the footer is not empty.
    EXPECT_EQ(token.find('.', HEADER.size()) != std::string::npos, *c.footer != '\0');
    EXPECT_EQ(verify(publicKey.get(), token, c.footer, c.assertion), claims);
    EXPECT_EQ(verify(VECTOR_PUBLIC, token, c.footer, c.assertion), claims);
    EXPECT_EQ(decodeUnverified(token).message, claims);
  }
  // Randomized signatures: two tokens for the same input differ, both verify.
  EXPECT_NE(sign(VECTOR_SECRET, claims), sign(VECTOR_SECRET, claims));
}

TEST(PasetoTest, TamperedOrMisboundTokensAreRefused) {
  crypto::ossl::Pkey key = freshKey();
  const std::string claims = R"({"serialNumber":"42"})";
  const std::string token = sign(key.get(), claims, "kid", "ctx");
  // Baseline: unless the untouched token verifies, the refusals below would prove nothing.
  ASSERT_EQ(verify(key.get(), token, "kid", "ctx"), claims);

  // Flip one bit in every byte of message and signature in turn.
  Decoded parts = decodeUnverified(token);
  // Rebuilds the token body in its wire order, message first and signature last: 21 + 96 bytes, so
  // 117 rounds follow.
  crypto::Bytes body(parts.message.begin(), parts.message.end());
  body.insert(body.end(), parts.signature.begin(), parts.signature.end());
  for (std::size_t i = 0; i < body.size(); ++i) {
    crypto::Bytes bad = body;
    bad[i] ^= 0x01;
    // The footer segment stays correct, so the refusal can come from the flipped bit alone.
    std::string forged = std::string(HEADER) + base64UrlEncode(bad) + "." + base64UrlEncode("kid");
    ASSERT_EQ(refusal(key.get(), forged, "kid", "ctx"), PasetoError::Kind::BadSignature) << "byte " << i;
  }
  // Keeps everything up to and including the last dot and swaps the footer behind it.
  std::string otherFooter = token.substr(0, token.rfind('.') + 1) + base64UrlEncode("kie");
  // With an empty expected footer the result is BadSignature, not FooterMismatch: the footer found
  // in the token is not compared then, but it is still covered by the signature.
  EXPECT_EQ(refusal(key.get(), otherFooter, {}, "ctx"), PasetoError::Kind::BadSignature);
  EXPECT_EQ(refusal(key.get(), token, "kie", "ctx"), PasetoError::Kind::FooterMismatch);
  EXPECT_EQ(refusal(key.get(), token, "kid", "ctY"), PasetoError::Kind::BadSignature);
  EXPECT_EQ(refusal(freshKey().get(), token, "kid", "ctx"), PasetoError::Kind::BadSignature);
}

TEST(PasetoTest, MalformedTokensAreRefusedWithTheClientTexts) {
  struct Case {
    std::string token;
    PasetoError::Kind kind;
    const char* message;
  };
  // Must outlive the table below, whose entries keep pointers into this string.
  const std::string format = "[ERROR] Invalid PASETO v3 public token format";
  // One byte more than a signature is the shortest body that decodes, leaving the message "A"
  // (0x41). The table's last entry has SIGNATURE_SIZE bytes exactly, which leaves no message and
  // counts as too short.
  const std::string body = base64UrlEncode(crypto::Bytes(SIGNATURE_SIZE + 1, 0x41));
  const std::vector<Case> cases{
      {"", PasetoError::Kind::NoToken, "[ERROR] No token provided"},
      {"v3.public", PasetoError::Kind::BadFormat, format.c_str()},
      {"v4.public." + body, PasetoError::Kind::BadFormat, format.c_str()},
      {"v3.local." + body, PasetoError::Kind::BadFormat, format.c_str()},
      {"V3.public." + body, PasetoError::Kind::BadFormat, format.c_str()},
      {"v3.public.!!" + body, PasetoError::Kind::BadFormat, format.c_str()},
      {"v3.public." + body + ".a.b", PasetoError::Kind::BadFormat, format.c_str()},
      {"v3.public." + base64UrlEncode(crypto::Bytes(SIGNATURE_SIZE, 0x41)), PasetoError::Kind::TooShort,
       "[ERROR] Payload too short, invalid v3.public token"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.token);
    try {
      decodeUnverified(c.token);
      ADD_FAILURE() << "decoded";
    } catch (const PasetoError& e) {
      EXPECT_EQ(e.kind(), c.kind);
      EXPECT_STREQ(e.what(), c.message);
    }
  }
  // A well-formed token with a garbage signature decodes, but does not verify.
  EXPECT_EQ(decodeUnverified("v3.public." + body).message, "A");
  EXPECT_EQ(refusal(freshKey().get(), "v3.public." + body), PasetoError::Kind::BadSignature);
}

TEST(PasetoTest, KeysMustBeP384) {
  // A valid EC key on the wrong curve. Key trouble is reported as CryptoError rather than
  // PasetoError, which keeps it apart from a refused token.
  crypto::ossl::Pkey p256(EVP_EC_gen("P-256"));
  ASSERT_TRUE(p256);
  EXPECT_THROW(sign(p256.get(), "{}"), crypto::CryptoError);
  EXPECT_THROW(verify(p256.get(), VECTORS[0].token), crypto::CryptoError);
  // "AAAA" is proper Base64 for three zero bytes but no DER key; the next check passes a real
  // public key where a private one is required.
  EXPECT_THROW(loadPublicKey("AAAA"), crypto::CryptoError);
  EXPECT_THROW(loadPrivateKey(VECTOR_PUBLIC), crypto::CryptoError);
}

// Interop with an independent implementation (npm package "paseto", installed by
// `npm install` in tests/crypto/paseto-interop).
class PasetoInteropTest : public ::testing::Test {
 protected:
  // A skip here also keeps the test body from running, so machines without Node or the npm package
  // report a skipped test, not a failed one.
  void SetUp() override {
    dir_ = std::filesystem::path(QVN_SOURCE_ROOT) / "tests/crypto/paseto-interop";
    if (std::system("node --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "node is not installed";
    if (!std::filesystem::exists(dir_ / "node_modules/paseto/package.json"))
      GTEST_SKIP() << "run `npm install` in " << dir_.string() << " for the interop test";
  }

  // Runs interop.mjs once and returns what it printed; the exit status goes to status_. Passing
  // values by environment spares quoting JSON and tokens for the shell. Input goes to
  // PASETO_MESSAGE for "sign" and to PASETO_TOKEN for other modes.
  std::string runNode(const std::string& mode, const std::string& key, const std::string& input,
                      const std::string& footer, const std::string& assertion) {
    ::setenv("PASETO_MODE", mode.c_str(), 1);
    ::setenv("PASETO_KEY", key.c_str(), 1);
    ::setenv(mode == "sign" ? "PASETO_MESSAGE" : "PASETO_TOKEN", input.c_str(), 1);
    ::setenv("PASETO_FOOTER", footer.c_str(), 1);
    ::setenv("PASETO_ASSERTION", assertion.c_str(), 1);
    // Error output joins the returned text, so a failed run can be explained in the assertion
    // message.
    std::string command = "node '" + (dir_ / "interop.mjs").string() + "' 2>&1";
    std::FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) throw std::runtime_error("popen failed");
    std::string out;
    char buffer[4096];
    while (std::size_t n = std::fread(buffer, 1, sizeof(buffer), pipe)) out.append(buffer, n);
    // pclose waits for the child and returns its wait status, which is 0 only after a normal exit
    // with code 0.
    status_ = ::pclose(pipe);
    return out;
  }

  std::filesystem::path dir_;
  int status_ = -1;
};

TEST_F(PasetoInteropTest, OursAndTheirsVerifyEachOther) {
  const std::string claims = R"({"email":"a@example.org","deviceId":"d1","nonce":"n1","serialNumber":"42"})";
  struct Case {
    const char* footer;
    const char* assertion;
  };
  for (const Case& c : {Case{"", ""}, Case{VECTOR_FOOTER, ""}, Case{"kid", "bound"}}) {
    SCOPED_TRACE(std::string(c.footer) + "|" + c.assertion);
    std::string ours = sign(VECTOR_SECRET, claims, c.footer, c.assertion);
    EXPECT_EQ(runNode("verify", VECTOR_PUBLIC, ours, c.footer, c.assertion), claims);
    EXPECT_EQ(status_, 0);

    // The output is used as a token unchanged, so the script must print it without a trailing
    // newline. The same holds for the claims compared above.
    std::string theirs = runNode("sign", VECTOR_SECRET, claims, c.footer, c.assertion);
    ASSERT_EQ(status_, 0) << theirs;
    EXPECT_EQ(verify(VECTOR_PUBLIC, theirs, c.footer, c.assertion), claims);
  }
  // Their verifier refuses what ours signed under another implicit assertion.
  std::string ours = sign(VECTOR_SECRET, claims, "", "bound");
  runNode("verify", VECTOR_PUBLIC, ours, "", "other");
  EXPECT_NE(status_, 0);
}

}  // namespace
}  // namespace qvn::crypto::paseto
