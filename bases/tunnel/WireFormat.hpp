#pragma once
// Text form of relay messages: ", " between members, ": " after keys, non-ASCII as \u escapes.
#include <string>

#include <nlohmann/json.hpp>

namespace qvn::tunnel {

std::string encodeMessage(const nlohmann::ordered_json& message);

}  // namespace qvn::tunnel
