#pragma once
// Percent-encoding of names in headers, decoding of request paths, and query parsing.
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bases/util/AsciiText.hpp"

namespace qvn::server {

// Letters, digits and "_.-~/" stay; every other byte becomes %XX (upper-case hex).
std::string percentEncode(std::string_view text);
// Form decoding of a query component: "+" is a space, then percent-decoding.
std::string formDecode(std::string_view text);

struct SplitTarget {
  std::string path;
  std::string query;
};
// Splits a request target into path and query; a fragment is dropped.
SplitTarget splitTarget(std::string_view target);

// Each key maps to its values in order; keys whose value is empty are dropped.
using QueryMap = std::map<std::string, std::vector<std::string>>;
QueryMap parseQuery(std::string_view query);
// The first value of a key, or absent.
std::optional<std::string> firstValue(const QueryMap& query, const std::string& key);

// "", absent -> false; "true/1/on/yes" -> true; "false/0/off/no" -> false (any case); else absent.
std::optional<bool> parseURLBooleanParam(const std::optional<std::string>& value);

}  // namespace qvn::server
