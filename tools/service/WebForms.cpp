/*
 * Decodes and encodes form text, wraps markup into a page, and ties each form to the browser that
 * received it. A page handler calls issue, puts the token into its form and passes the result to
 * setCookie; when the form comes back, parseForm turns the body into the map that accepts checks
 * against the cookie. No token is stored, since it can be recomputed from the cookie and the key.
 */
#include "tools/service/WebForms.hpp"

#include "bases/crypto/CryptoInterface.hpp"
#include "bases/util/Hex.hpp"

namespace qvn::service {

namespace {

// Value of one hex digit in either case, or -1 for other characters: 'F' gives 15, 'g' gives -1.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// 64 digits are the 32 random bytes that issue writes as hex. Anything else counts as no cookie.
bool wellFormedCookie(const std::string& value) {
  if (value.size() != 64) return false;
  for (char c : value)
    if (hexValue(c) < 0) return false;
  return true;
}

}  // namespace

// A '%' without two hex digits after it is kept as it stands, so "100%" comes back unchanged and
// no input is an error.
std::string percentDecode(const std::string& text, bool plusIsSpace) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '+' && plusIsSpace) {
      out.push_back(' ');
    } else if (c == '%' && i + 2 < text.size() + 0 && hexValue(text[i + 1]) >= 0 && hexValue(text[i + 2]) >= 0) {
      // For "%41" this is 4 * 16 + 1 = 65, the letter A. Output is not decoded again: "%2541"
      // yields "%41".
      out.push_back(static_cast<char>(hexValue(text[i + 1]) * 16 + hexValue(text[i + 2])));
      // Skips the two digits; the loop's own increment passes the '%'.
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::string percentEncode(const std::string& text) {
  static const char* DIGITS = "0123456789ABCDEF";
  std::string out;
  // unsigned char matters: a negative char would be invalid for isalnum and would index outside
  // DIGITS. Bytes are encoded singly, so a space becomes "%20" and a two-byte UTF-8 letter becomes
  // two escapes.
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(DIGITS[c >> 4]);
      out.push_back(DIGITS[c & 15]);
    }
  }
  return out;
}

// Splits at '&' and '=' before decoding, so an encoded "%26" or "%3D" stays part of its name or
// value.
std::map<std::string, std::string> parseForm(const std::string& body) {
  std::map<std::string, std::string> form;
  std::size_t start = 0;
  // The last pair sets end to the body's size and start to one past it, which ends the loop. An
  // empty body makes one pass and adds nothing.
  while (start <= body.size()) {
    std::size_t end = body.find('&', start);
    if (end == std::string::npos) end = body.size();
    std::string pair = body.substr(start, end - start);
    if (!pair.empty()) {
      // Only the first '=' separates: "a=b=c" gives a the value "b=c". Without one, the whole pair
      // is the name and the value is empty.
      std::size_t eq = pair.find('=');
      std::string name = percentDecode(pair.substr(0, eq), true);
      std::string value = eq == std::string::npos ? "" : percentDecode(pair.substr(eq + 1), true);
      form.emplace(std::move(name), std::move(value));
    }
    start = end + 1;
  }
  return form;
}

std::string FormGuard::tokenFor(const std::string& cookie) const {
  return util::toHex(crypto::CryptoInterface().hmacSHA256(key_, cookie));
}

// Reusing the browser's cookie keeps the tokens of its other open pages valid; a new cookie would
// invalidate them.
FormGuard::Issued FormGuard::issue(const Request& request) const {
  auto it = request.cookies.find(COOKIE);
  if (it != request.cookies.end() && wellFormedCookie(it->second)) return {it->second, tokenFor(it->second), false};
  std::string cookie = util::toHex(crypto::CryptoInterface().randomBytes(32));
  return {cookie, tokenFor(cookie), true};
}

bool FormGuard::accepts(const Request& request, const std::map<std::string, std::string>& form) const {
  auto cookie = request.cookies.find(COOKIE);
  auto field = form.find(FIELD);
  if (cookie == request.cookies.end() || field == form.end() || !wellFormedCookie(cookie->second)) return false;
  // Computed from the cookie that came with this request, so a field issued for a different cookie
  // does not match.
  std::string expected = tokenFor(cookie->second);
  return crypto::CryptoInterface().constantTimeEquals(expected, field->second);
}

void FormGuard::setCookie(Response& response, const Issued& issued) const {
  // A reused cookie is not sent again, so its lifetime of 364 days counts from when it was drawn.
  if (issued.fresh)
    response.headers.emplace_back("Set-Cookie", std::string(COOKIE) + "=" + issued.cookie +
                                                    "; Path=/; HttpOnly; SameSite=Lax; Max-Age=31449600" +
                                                    (secure_ ? "; Secure" : ""));
}

// The title is escaped in both places, but bodyHtml goes in as markup: callers must escape the
// values they put there.
std::string page(const std::string& title, const std::string& bodyHtml) {
  return "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\"><title>" + util::htmlEscape(title) +
         "</title><meta name=\"viewport\" content=\"width=device-width, initial-scale=1\"></head>\n<body>\n<h1>" +
         util::htmlEscape(title) + "</h1>\n" + bodyHtml + "\n</body></html>\n";
}

}  // namespace qvn::service
