/*
 * Writes JSON on one line with a space after each comma and colon, recursing through objects and
 * arrays, with members in insertion order: {"a":[1,2]} becomes {"a": [1, 2]}.
 */
#include "bases/server/JsonText.hpp"

namespace qvn::server {

namespace {

void append(std::string& out, const nlohmann::ordered_json& value) {
  if (value.is_object()) {
    out += '{';
    bool first = true;
    for (const auto& [key, member] : value.items()) {
      if (!first) out += ", ";
      first = false;
      out += nlohmann::ordered_json(key).dump(-1, ' ', true);
      out += ": ";
      append(out, member);
    }
    out += '}';
  } else if (value.is_array()) {
    out += '[';
    bool first = true;
    for (const auto& member : value) {
      if (!first) out += ", ";
      first = false;
      append(out, member);
    }
    out += ']';
  } else {
    out += value.dump(-1, ' ', true);
  }
}

}  // namespace

std::string toJsonText(const nlohmann::ordered_json& value) {
  std::string out;
  append(out, value);
  return out;
}

}  // namespace qvn::server
