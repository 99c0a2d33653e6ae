/*
 * Splits a share link into host, uid, base URL and fragment, and builds request URLs from a base,
 * a path and query parameters. parseShareLink works on the text before the query and fragment,
 * with a plain fallback when the URL does not have the expected shape. The trailing-slash helper
 * serves both directions, so joins do not double the slash.
 */
#include "bases/p2p/LinkParsing.hpp"

#include "bases/kernel/AsciiText.hpp"

#include <cctype>
#include <regex>

namespace qvn {

namespace {

// Repeated, leading and trailing slashes give no empty entries: "/a//b/" yields "a" and "b".
std::vector<std::string> nonEmptySegments(const std::string& path) {
  std::vector<std::string> segments;
  std::size_t start = 0;
  while (start <= path.size()) {
    const auto slash = path.find('/', start);
    const auto end = slash == std::string::npos ? path.size() : slash;
    if (end > start) segments.push_back(path.substr(start, end - start));
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  return segments;
}

}  // namespace

std::string stripTrailingSlashes(std::string text) {
  while (!text.empty() && text.back() == '/') text.pop_back();
  return text;
}

bool isServiceHost(const std::string& host, const std::string& serviceDomain) {
  // An empty domain would otherwise be found in every host.
  if (serviceDomain.empty()) return false;
  return asciiLower(host).find(asciiLower(serviceDomain)) != std::string::npos;
}

bool isUploadModeLink(const ParsedLink& link, const std::string& serviceDomain) {
  return isServiceHost(link.host, serviceDomain) && link.uid.rfind("0.", 0) == 0;
}

ParsedLink parseShareLink(const std::string& url) {
  ParsedLink link;
  // The fragment is read from the full URL, since the text used for matching below has it cut off.
  if (const auto hash = url.find('#'); hash != std::string::npos) link.fragment = url.substr(hash + 1);
  if (const auto scheme = url.find("://"); scheme != std::string::npos) {
    const auto hostStart = scheme + 3;
    const auto hostEnd = url.find_first_of("/?#", hostStart);
    link.host = url.substr(hostStart, hostEnd == std::string::npos ? std::string::npos : hostEnd - hostStart);
  }

  std::string rest = url.substr(0, url.find('?'));
  rest = rest.substr(0, rest.find('#'));
  const bool hadTrailingSlash = !rest.empty() && rest.back() == '/';

  static const std::regex pattern(R"(^(https?)://([^/]+)(/.+?)/?$)", std::regex::icase);
  std::smatch match;
  if (std::regex_match(rest, match, pattern)) {
    const std::string path = match[3].str();
    const auto segments = nonEmptySegments(path);
    // A path made of slashes alone matches the pattern but has no segment, so uid stays empty.
    if (!segments.empty()) {
      link.uid = segments.back();
      link.baseURL = match[1].str() + "://" + match[2].str() + stripTrailingSlashes(path);
    } else {
      link.baseURL = stripTrailingSlashes(rest);
    }
  } else {
    link.baseURL = stripTrailingSlashes(rest);
  }
  // Stripping removed the slash the link came with; it is put back once here.
  if (hadTrailingSlash && (link.baseURL.empty() || link.baseURL.back() != '/')) link.baseURL += "/";
  return link;
}

std::string formEncode(const std::string& text) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (const unsigned char c : text) {
    if (std::isalnum(c) || c == '_' || c == '.' || c == '-' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      // Each remaining byte becomes two hex digits, high half first: '/' (0x2F) gives "%2F". A
      // literal '+' becomes "%2B", which keeps it distinct from an encoded space.
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 0x0F]);
    }
  }
  return out;
}

std::string buildRouteURL(const std::string& base, const std::string& path, bool excludeUID,
                          const QueryParams& params) {
  std::string root = base;
  if (excludeUID) {
    static const std::regex oneSegment(R"(^(https://[^/]+)/[^/]+/?$)", std::regex::icase);
    std::smatch match;
    if (std::regex_match(base, match, oneSegment)) root = match[1].str();
  }
  root = stripTrailingSlashes(root);
  std::size_t first = 0;
  while (first < path.size() && path[first] == '/') ++first;
  std::string url = root + "/" + path.substr(first);
  bool firstParam = true;
  for (const auto& [name, value] : params) {
    // A parameter without a value is left out entirely, and firstParam changes only once something
    // is written, so the first one written gets the "?".
    if (!value) continue;
    url += firstParam ? "?" : "&";
    firstParam = false;
    url += formEncode(name) + "=" + formEncode(*value);
  }
  return url;
}

}  // namespace qvn
