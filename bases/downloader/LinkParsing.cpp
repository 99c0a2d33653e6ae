/*
 * Works on link text alone, with string searches and no network access. parseShareLink cuts the
 * query and fragment off a link, takes the last non-empty path segment as the uid and keeps the
 * whole path in the base. buildRouteURL goes the other way: it takes a base, may drop that one
 * segment again, and joins a route and its encoded parameters to it. The functions keep no
 * changing state between calls.
 */
#include "bases/downloader/LinkParsing.hpp"

#include "bases/util/AsciiText.hpp"

#include <cctype>

namespace qvn::downloader {

namespace {

std::vector<std::string> nonEmptySegments(const std::string& path) {
  std::vector<std::string> segments;
  std::size_t start = 0;
  // The bound is <= so that a path ending in '/' gets one last round, which finds an empty piece
  // and stops: "/a//b/" gives "a" and "b".
  while (start <= path.size()) {
    const auto slash = path.find('/', start);
    const auto end = slash == std::string::npos ? path.size() : slash;
    if (end > start) segments.push_back(path.substr(start, end - start));
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  return segments;
}

// Length of a leading "http://" or "https://" (any case), else 0.
std::size_t schemeLength(const std::string& url) {
  const std::string head = util::asciiLower(url.substr(0, 8));
  if (head.rfind("https://", 0) == 0) return 8;
  if (head.rfind("http://", 0) == 0) return 7;
  return 0;
}

}  // namespace

std::string stripTrailingSlashes(std::string text) {
  while (!text.empty() && text.back() == '/') text.pop_back();
  return text;
}

bool isServiceHost(const std::string& host, const std::string& serviceDomain) {
  if (serviceDomain.empty()) return false;
  return util::asciiLower(host).find(util::asciiLower(serviceDomain)) != std::string::npos;
}

bool isUploadModeLink(const ParsedLink& link, const std::string& serviceDomain) {
  return isServiceHost(link.host, serviceDomain) && link.uid.rfind("0.", 0) == 0;
}

ParsedLink parseShareLink(const std::string& url) {
  ParsedLink link;
  if (const auto hash = url.find('#'); hash != std::string::npos) link.fragment = url.substr(hash + 1);
  // The host is read for any scheme, while uid and a path-based baseURL below need http or https.
  if (const auto scheme = url.find("://"); scheme != std::string::npos) {
    const auto hostStart = scheme + 3;
    const auto hostEnd = url.find_first_of("/?#", hostStart);
    link.host = url.substr(hostStart, hostEnd == std::string::npos ? std::string::npos : hostEnd - hostStart);
  }

  std::string rest = url.substr(0, url.find('?'));
  rest = rest.substr(0, rest.find('#'));
  // Must be noted before the slashes are stripped below, since the last step puts one back.
  const bool hadTrailingSlash = !rest.empty() && rest.back() == '/';

  // scheme "://" host, then a path of at least two characters (a trailing slash is not part of it).
  std::size_t hostEnd = std::string::npos;
  if (const auto hostStart = schemeLength(rest); hostStart > 0) {
    hostEnd = rest.find('/', hostStart);
    if (hostEnd == hostStart || (hostEnd != std::string::npos && rest.size() - hostEnd < 2)) {
      hostEnd = std::string::npos;
    }
  }
  if (hostEnd != std::string::npos) {
    const std::string path = rest.substr(hostEnd);
    const auto segments = nonEmptySegments(path);
    if (!segments.empty()) {
      link.uid = segments.back();
      link.baseURL = rest.substr(0, hostEnd) + stripTrailingSlashes(path);
    } else {
      link.baseURL = stripTrailingSlashes(rest);
    }
  } else {
    link.baseURL = stripTrailingSlashes(rest);
  }
  if (hadTrailingSlash && (link.baseURL.empty() || link.baseURL.back() != '/')) link.baseURL += "/";
  return link;
}

std::string formEncode(const std::string& text) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  // The loop variable is unsigned because isalnum must not be given a negative value, and the
  // shift and mask below index the hex table. The UTF-8 bytes C3 A9 come out as "%C3%A9".
  for (const unsigned char c : text) {
    if (std::isalnum(c) || c == '_' || c == '.' || c == '-' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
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
  if (excludeUID && util::asciiLower(base.substr(0, 8)) == "https://") {
    // https://host/segment or https://host/segment/ → https://host
    const auto hostEnd = base.find('/', 8);
    if (hostEnd != std::string::npos && hostEnd > 8) {
      const std::string tail = stripTrailingSlashes(base.substr(hostEnd + 1));
      const bool oneTrailingSlashAtMost = base.size() - (hostEnd + 1) - tail.size() <= 1;
      if (!tail.empty() && tail.find('/') == std::string::npos && oneTrailingSlashAtMost) {
        root = base.substr(0, hostEnd);
      }
    }
  }
  root = stripTrailingSlashes(root);
  std::size_t first = 0;
  while (first < path.size() && path[first] == '/') ++first;
  std::string url = root + "/" + path.substr(first);
  bool firstParam = true;
  for (const auto& [name, value] : params) {
    // Skipped before firstParam changes, so the first present parameter still gets the "?". A
    // present but empty value is kept as "name=".
    if (!value) continue;
    url += firstParam ? "?" : "&";
    firstParam = false;
    url += formEncode(name) + "=" + formEncode(*value);
  }
  return url;
}

}  // namespace qvn::downloader
