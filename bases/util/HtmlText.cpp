/*
 * Escapes in one pass, so ampersands it writes are not escaped again, but a character reference
 * already in the input has its ampersand escaped.
 */
#include "bases/util/HtmlText.hpp"

namespace qvn::util {

std::string htmlEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#x27;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

}  // namespace qvn::util
