/*
 * Decides whether an Authorization header value names the expected user and password. The
 * credentials pass from Base64 to bytes, through a strict UTF-8 test, to a split at the first
 * colon, and both halves are then compared through SHA-256 digests. A step that fails returns at
 * once with its outcome and error text, so nothing is compared before decoding has succeeded. No
 * state is kept between calls.
 */
#include "bases/server/AuthMixin.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <array>
#include <cstdint>
#include <exception>

#include "bases/crypto/Base64.hpp"

namespace qvn::server {

namespace {

bool isValidUtf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    std::size_t extra = 0;
    std::uint32_t cp = 0;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c >> 5) == 0x6) {
      extra = 1;
      cp = c & 0x1F;
    } else if ((c >> 4) == 0xE) {
      extra = 2;
      cp = c & 0x0F;
    } else if ((c >> 3) == 0x1E) {
      extra = 3;
      cp = c & 0x07;
    } else {
      return false;
    }
    // A sequence cut off by the end of the text fails here, before the loop reads past it: a lone
    // 0xC3 at i = 0 gives 0 + 1 >= 1.
    if (i + extra >= s.size()) return false;
    for (std::size_t k = 1; k <= extra; ++k) {
      auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    // Smallest code point for each sequence length; anything below it is overlong. 0xC0 0xAF
    // decodes to 0x2F, under 0x80, and is refused.
    static constexpr std::uint32_t MIN[] = {0, 0x80, 0x800, 0x10000};
    if (cp < MIN[extra] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += extra + 1;
  }
  return true;
}

std::array<unsigned char, 32> digest(std::string_view s) {
  std::array<unsigned char, 32> out{};
  unsigned int len = 0;
  EVP_Digest(s.data(), s.size(), out.data(), &len, EVP_sha256(), nullptr);
  return out;
}

}  // namespace

bool AuthMixin::constantTimeEquals(std::string_view a, std::string_view b) {
  // Fixed-length digests keep the comparison from leaking the expected length too.
  auto da = digest(a);
  auto db = digest(b);
  bool same = CRYPTO_memcmp(da.data(), db.data(), da.size()) == 0;
  return same && a.size() == b.size();
}

AuthMixin::Result AuthMixin::check(const std::optional<std::string>& header, const std::string& user,
                                   const std::string& password) {
  Result result;
  if (!header || header->rfind("Basic ", 0) != 0) return result;
  std::string_view encoded = std::string_view(*header).substr(6);
  if (auto sp = encoded.find(' '); sp != std::string_view::npos) encoded = encoded.substr(0, sp);
  std::string decoded;
  try {
    decoded = crypto::ByteView(crypto::base64Decode(encoded)).toString();
  } catch (const std::exception& e) {
    result.outcome = Outcome::Malformed;
    result.error = e.what();
    return result;
  }
  if (!isValidUtf8(decoded)) {
    result.outcome = Outcome::Malformed;
    result.error = "credentials are not valid UTF-8";
    return result;
  }
  // The first colon separates, so a password may hold colons itself: "ann:a:b" gives user "ann"
  // and password "a:b".
  auto colon = decoded.find(':');
  if (colon == std::string::npos) {
    result.outcome = Outcome::Malformed;
    result.error = "no colon between user and password";
    return result;
  }
  result.user = decoded.substr(0, colon);
  // Both results are computed before they are joined, so a wrong user name does not skip the
  // password comparison.
  bool userOk = constantTimeEquals(result.user, user);
  bool passwordOk = constantTimeEquals(std::string_view(decoded).substr(colon + 1), password);
  result.outcome = userOk && passwordOk ? Outcome::Accepted : Outcome::Rejected;
  return result;
}

}  // namespace qvn::server
