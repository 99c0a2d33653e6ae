#include "bases/util/BoundedJson.hpp"

#include <string>

namespace qvn::util {

namespace {

// Counts brackets outside strings. For text the parser accepts this is exactly its nesting; for
// text it refuses, the parser stops at the first error, and up to there both read the same tokens.
// A NUL is refused here: JSON has no place for it, inside strings or out.
void checkDepth(std::string_view text, std::size_t maxDepth) {
  std::size_t depth = 0;
  bool inString = false;
  bool escaped = false;
  for (const char c : text) {
    if (c == '\0') throw InvalidJson("NUL byte in JSON text");
    if (inString) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        inString = false;
      }
      continue;
    }
    switch (c) {
      case '"':
        inString = true;
        break;
      case '[':
      case '{':
        if (++depth > maxDepth) throw JsonTooDeep("JSON nested deeper than " + std::to_string(maxDepth) + " levels");
        break;
      case ']':
      case '}':
        if (depth > 0) --depth;
        break;
      default:
        break;
    }
  }
}

}  // namespace

nlohmann::json parseBoundedJson(std::string_view text, std::size_t maxDepth) {
  checkDepth(text, maxDepth);
  try {
    return nlohmann::json::parse(text.begin(), text.end());
  } catch (const nlohmann::json::exception& e) {  // a syntax error, or a number beyond a double
    throw InvalidJson(e.what());
  }
}

nlohmann::json parseBoundedJsonOrDiscarded(std::string_view text, std::size_t maxDepth) {
  try {
    return parseBoundedJson(text, maxDepth);
  } catch (const InvalidJson&) {
    return nlohmann::json(nlohmann::json::value_t::discarded);
  }
}

}  // namespace qvn::util
