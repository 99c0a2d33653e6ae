#include "bases/server/UrlCodec.hpp"

#include <algorithm>
#include <cctype>

namespace qvn::server {

std::string percentEncode(std::string_view text) { return util::percentEncode(text, "/"); }

std::string formDecode(std::string_view text) {
  std::string spaced(text);
  // This comes before percent-decoding, so "%2B" still ends as a real plus sign.
  std::replace(spaced.begin(), spaced.end(), '+', ' ');
  return util::percentDecode(spaced);
}

SplitTarget splitTarget(std::string_view target) {
  auto hash = target.find('#');
  // The fragment goes first, so a "?" behind the "#" does not start a query.
  if (hash != std::string_view::npos) target = target.substr(0, hash);
  auto q = target.find('?');
  if (q == std::string_view::npos) return {std::string(target), {}};
  return {std::string(target.substr(0, q)), std::string(target.substr(q + 1))};
}

QueryMap parseQuery(std::string_view query) {
  QueryMap out;
  while (!query.empty()) {
    auto amp = query.find_first_of("&;");
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    if (pair.empty()) continue;
    auto eq = pair.find('=');
    if (eq == std::string_view::npos) continue;  // a key without a value is dropped
    // Decoding after the split keeps an encoded "%26" inside its value.
    std::string value = formDecode(pair.substr(eq + 1));
    if (value.empty()) continue;
    out[formDecode(pair.substr(0, eq))].push_back(std::move(value));
  }
  return out;
}

std::optional<std::string> firstValue(const QueryMap& query, const std::string& key) {
  auto it = query.find(key);
  if (it == query.end() || it->second.empty()) return std::nullopt;
  return it->second.front();
}

std::optional<bool> parseURLBooleanParam(const std::optional<std::string>& value) {
  if (!value || value->empty()) return false;
  std::string v = util::asciiLower(*value);
  if (v == "true" || v == "1" || v == "on" || v == "yes") return true;
  if (v == "false" || v == "0" || v == "off" || v == "no") return false;
  return std::nullopt;
}

}  // namespace qvn::server
