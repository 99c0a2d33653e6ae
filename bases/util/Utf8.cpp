/*
 * Turns bytes of unknown encoding into valid UTF-8. Input that already validates is copied;
 * otherwise the locale's charset and then CP950 are tried through iconv, and Latin-1 is the last
 * resort because it maps every byte. Validation steps through the text with utf8SequenceLength,
 * where 0 means invalid.
 */
#include "bases/util/Utf8.hpp"

#include <iconv.h>
#include <langinfo.h>

#include <algorithm>
#include <memory>
#include <optional>

namespace qvn::util {

namespace {

struct IconvCloser {
  void operator()(void* handle) const { iconv_close(static_cast<iconv_t>(handle)); }
};

// The bytes decoded from `encoding` into UTF-8, or nullopt when they are not valid in it.
std::optional<std::string> decodeWith(const char* encoding, std::string_view bytes) {
  iconv_t raw = iconv_open("UTF-8", encoding);
  // iconv_open reports failure as -1, not null, so this is tested before the unique_ptr takes
  // ownership and would close it.
  if (raw == reinterpret_cast<iconv_t>(-1)) return std::nullopt;
  std::unique_ptr<void, IconvCloser> handle(raw);
  std::string input(bytes);
  // Sized generously because a full buffer makes iconv fail, which would pass for undecodable
  // input.
  std::string output(bytes.size() * 4 + 16, '\0');
  char* in = input.data();
  std::size_t inLeft = input.size();
  char* out = output.data();
  std::size_t outLeft = output.size();
  if (iconv(raw, &in, &inLeft, &out, &outLeft) == static_cast<std::size_t>(-1)) return std::nullopt;
  // Null input flushes what a stateful encoding still holds back; without it the end of the text
  // could be lost.
  if (iconv(raw, nullptr, nullptr, &out, &outLeft) == static_cast<std::size_t>(-1)) return std::nullopt;
  output.resize(output.size() - outLeft);
  return output;
}

}  // namespace

// Requires i < text.size(), as text[i] is read before any check.
std::size_t utf8SequenceLength(std::string_view text, std::size_t i) {
  const auto lead = static_cast<unsigned char>(text[i]);
  std::size_t length = 0;
  if (lead < 0x80) return 1;
  // 0xC0 and 0xC1 are left out because they could only start overlong forms of ASCII.
  if (lead >= 0xC2 && lead <= 0xDF)
    length = 2;
  else if (lead >= 0xE0 && lead <= 0xEF)
    length = 3;
  else if (lead >= 0xF0 && lead <= 0xF4)
    length = 4;
  else
    return 0;
  if (i + length > text.size()) return 0;
  for (std::size_t k = 1; k < length; ++k)
    if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) return 0;
  const auto second = static_cast<unsigned char>(text[i + 1]);
  if (lead == 0xE0 && second < 0xA0) return 0;  // overlong
  if (lead == 0xED && second > 0x9F) return 0;  // surrogate
  if (lead == 0xF0 && second < 0x90) return 0;  // overlong
  if (lead == 0xF4 && second > 0x8F) return 0;  // beyond U+10FFFF
  return length;
}

bool isValidUtf8(std::string_view bytes) {
  for (std::size_t i = 0; i < bytes.size();) {
    const std::size_t length = utf8SequenceLength(bytes, i);
    if (length == 0) return false;
    i += length;
  }
  return true;
}

std::string latin1ToUtf8(std::string_view bytes) {
  std::string out;
  for (unsigned char c : bytes) {
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else {
      // For example 0xE9 becomes 0xC0 | 3 = 0xC3, then 0x80 | 0x29 = 0xA9.
      out.push_back(static_cast<char>(0xC0 | (c >> 6)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
  return out;
}

std::string utf8(std::string_view bytes) {
  if (isValidUtf8(bytes)) return std::string(bytes);
  const char* locale = nl_langinfo(CODESET);
  if (locale && *locale && std::string_view(locale) != "UTF-8")
    if (auto decoded = decodeWith(locale, bytes)) return *decoded;
  if (auto decoded = decodeWith("CP950", bytes)) return *decoded;
  return latin1ToUtf8(bytes);
}

}  // namespace qvn::util
