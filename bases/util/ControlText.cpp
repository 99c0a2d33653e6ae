/*
 * Walks the text one UTF-8 sequence at a time and rewrites only control characters and undecodable
 * bytes, copying other sequences whole.
 */
#include "bases/util/ControlText.hpp"

#include <cstdio>

#include "bases/util/Utf8.hpp"

namespace qvn::util {

namespace {

void appendHex(std::string& out, const char* format, unsigned value) {
  char buf[8];
  std::snprintf(buf, sizeof buf, format, value);
  out += buf;
}

}  // namespace

std::string escapeControls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    const std::size_t length = utf8SequenceLength(text, i);
    if (length == 0) {
      appendHex(out, "\\x%02x", c);
      // Only one byte is consumed, so a valid sequence starting right after a bad byte is still
      // recognised.
      ++i;
    } else if (length == 1) {
      if (c == '\n')
        out += "\\n";
      else if (c == '\r')
        out += "\\r";
      else if (c == '\t')
        out += "\\t";
      else if (c < 0x20 || c == 0x7F)
        appendHex(out, "\\x%02x", c);
      else
        out.push_back(static_cast<char>(c));
      ++i;
    } else if (length == 2 && c == 0xC2 && static_cast<unsigned char>(text[i + 1]) < 0xA0) {
      appendHex(out, "\\u%04x", static_cast<unsigned char>(text[i + 1]));  // U+0080..U+009F
      i += 2;
    } else {
      out.append(text.substr(i, length));
      i += length;
    }
  }
  return out;
}

}  // namespace qvn::util
