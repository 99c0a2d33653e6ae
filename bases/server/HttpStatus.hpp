#pragma once
// Standard reason phrases and explanations, and HTTP dates.
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

namespace qvn::server {

std::string_view statusReason(int code);
std::string_view statusExplanation(int code);

// IMF-fixdate, e.g. "Fri, 18 Dec 2026 11:35:14 GMT".
std::string httpDate(std::time_t when);
// Parses IMF-fixdate (the form every current client sends); absent for anything else.
std::optional<std::time_t> parseHttpDate(std::string_view text);

}  // namespace qvn::server
