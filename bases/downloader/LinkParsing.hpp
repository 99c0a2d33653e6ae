#pragma once
// The text side of link handling: splitting a sharing link and building the URLs of its routes.
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace qvn::downloader {

// What a link's text alone tells: its base (no query, no fragment, slashes trimmed, one put back
// when the link ended with one), the last path segment, the host and the fragment.
struct ParsedLink {
  std::string baseURL;
  std::string uid;
  std::string host;  // network location as written (may carry user info and port)
  std::string fragment;
};

ParsedLink parseShareLink(const std::string& url);

// A host of the service itself: it contains the service's domain name, in any letter case.
// Nothing is a service host when the domain is empty.
bool isServiceHost(const std::string& host, const std::string& serviceDomain);

// An item stored by the service rather than shared live: a service link whose uid starts with
// "0.". Such items are fetched over HTTP only.
bool isUploadModeLink(const ParsedLink& link, const std::string& serviceDomain);

// Named query parameters in order; an absent value drops the parameter.
using QueryParams = std::vector<std::pair<std::string, std::optional<std::string>>>;

// base (trailing slashes dropped; with excludeUID an https base of exactly one path segment is cut
// back to scheme and host) + "/" + path without leading slashes + "?" + form-encoded parameters.
std::string buildRouteURL(const std::string& base, const std::string& path, bool excludeUID = false,
                          const QueryParams& params = {});

// application/x-www-form-urlencoded encoding of one value (space as '+').
std::string formEncode(const std::string& text);

// text without trailing '/' characters.
std::string stripTrailingSlashes(std::string text);

}  // namespace qvn::downloader
