#pragma once
// JSON text in the layout every reader of ours expects: ", " between members, ": " after keys,
// non-ASCII characters escaped.
#include <string>

#include <nlohmann/json.hpp>

namespace qvn::server {

std::string toJsonText(const nlohmann::ordered_json& value);

}  // namespace qvn::server
