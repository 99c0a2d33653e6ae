#pragma once
// JSON from outside parties, parsed with a bound on nesting. Copies, comparisons and dumps of a
// parsed value recurse once per level, so unbounded nesting from a request body or a frame would
// exhaust the stack of whichever thread touches the value next.
#include <cstddef>
#include <stdexcept>
#include <string_view>

#include <nlohmann/json.hpp>

namespace qvn::util {

// Far above anything this program reads (its deepest bodies nest two levels).
inline constexpr std::size_t MAX_JSON_DEPTH = 32;

// The text is not one JSON value.
class InvalidJson : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The text nests arrays and objects deeper than allowed.
class JsonTooDeep : public InvalidJson {
 public:
  using InvalidJson::InvalidJson;
};

// Parses text as one JSON value. Throws JsonTooDeep when arrays and objects nest deeper than
// maxDepth (checked before anything is built) and InvalidJson for anything else that is not JSON,
// a NUL byte included (the library would take it for the end of the text and ignore what follows).
nlohmann::json parseBoundedJson(std::string_view text, std::size_t maxDepth = MAX_JSON_DEPTH);

// The same, for callers that treat anything unreadable alike: a discarded value instead of a throw.
nlohmann::json parseBoundedJsonOrDiscarded(std::string_view text, std::size_t maxDepth = MAX_JSON_DEPTH);

}  // namespace qvn::util
