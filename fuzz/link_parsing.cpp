// Link parsing: any text splits into a base without query or fragment, a uid that is the base's
// last segment, and the fragment; route URLs built on any base end with the route and its query.
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <string>

#include "bases/downloader/LinkParsing.hpp"

namespace {

bool endsWith(const std::string& text, const std::string& tail) {
  return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  const qvn::downloader::ParsedLink link = qvn::downloader::parseShareLink(input);
  if (link.baseURL.find_first_of("?#") != std::string::npos) __builtin_trap();
  if (link.uid.find('/') != std::string::npos) __builtin_trap();
  if (!link.uid.empty() && !endsWith(qvn::downloader::stripTrailingSlashes(link.baseURL), "/" + link.uid))
    __builtin_trap();
  const auto hash = input.find('#');
  if (link.fragment != (hash == std::string::npos ? std::string() : input.substr(hash + 1))) __builtin_trap();
  (void)qvn::downloader::isUploadModeLink(link, "quorvane.app");

  for (const bool excludeUID : {false, true}) {
    const std::string url =
        qvn::downloader::buildRouteURL(input, "/e2ee/tags", excludeUID, {{"start", "2"}, {"q", input}});
    if (!endsWith(url, "/e2ee/tags?start=2&q=" + qvn::downloader::formEncode(input))) __builtin_trap();
  }
  for (const unsigned char c : qvn::downloader::formEncode(input)) {
    if (!(std::isalnum(c) || c == '%' || c == '+' || c == '_' || c == '.' || c == '-' || c == '~')) __builtin_trap();
  }
  return 0;
}
