#pragma once
// Text placed inside HTML.
#include <string>
#include <string_view>

namespace qvn::util {

// The text with & < > " ' as character references, safe in element content and quoted attributes.
std::string htmlEscape(std::string_view text);

}  // namespace qvn::util
