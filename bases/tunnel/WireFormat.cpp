/*
 * Writes JSON recursively, because the library's compact dump puts no spaces after separators;
 * {"a":[1,2]} comes out as {"a": [1, 2]}. Members keep their insertion order, and empty containers
 * give {} and [].
 */
#include "bases/tunnel/WireFormat.hpp"

namespace qvn::tunnel {

std::string encodeMessage(const nlohmann::ordered_json& message) {
  if (message.is_object()) {
    std::string out = "{";
    bool first = true;
    for (const auto& [key, value] : message.items()) {
      if (!first) out += ", ";
      first = false;
      // Wrapped as a JSON value so that the key is quoted and escaped like any other string.
      out += nlohmann::ordered_json(key).dump(-1, ' ', true);
      out += ": ";
      out += encodeMessage(value);
    }
    return out + "}";
  }
  if (message.is_array()) {
    std::string out = "[";
    bool first = true;
    for (const auto& value : message) {
      if (!first) out += ", ";
      first = false;
      out += encodeMessage(value);
    }
    return out + "]";
  }
  return message.dump(-1, ' ', true);
}

}  // namespace qvn::tunnel
