/*
 * Derives a local file name from a Content-Disposition value or from a URL. Both parsers cut out
 * the raw value, percent-decode it and pass the result to safeFileName, which keeps the last
 * component or falls back to a fixed name.
 */
#include "bases/p2p/RemoteFileName.hpp"

#include <algorithm>
#include <cctype>

namespace qvn {

namespace {

std::string trim(const std::string& text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return "";
  const auto last = text.find_last_not_of(" \t\r\n");
  return text.substr(first, last - first + 1);
}

}  // namespace

std::string safeFileName(const std::string& name) {
  // Both separators count whatever the platform: "a/b\c.txt" gives "c.txt".
  const auto separator = name.find_last_of("/\\");
  std::string last = separator == std::string::npos ? name : name.substr(separator + 1);
  if (last.empty() || last == "." || last == "..") return FALLBACK_FILE_NAME;
  return last;
}

std::string parseContentDispositionName(const std::string& contentDisposition) {
  // Positions found in the lowered copy are used to slice the original, which keeps the name's
  // case; this relies on both having the same length.
  const std::string lowered = asciiLower(contentDisposition);
  const std::string extended = "filename*=utf-8''";
  if (const auto at = lowered.find(extended); at != std::string::npos) {
    const auto start = at + extended.size();
    const auto end = contentDisposition.find(';', start);
    const std::string value = trim(contentDisposition.substr(start, end == std::string::npos ? std::string::npos : end - start));
    // Decoding has to come before safeFileName: "..%2Fx" holds no separator until it is decoded to
    // "../x", which is then cut to "x".
    if (!value.empty()) return safeFileName(percentDecode(value));
  }
  const std::string plain = "filename=";
  for (auto at = lowered.find(plain); at != std::string::npos; at = lowered.find(plain, at + 1)) {
    // "filename=" must be a parameter name of its own, not the tail of another one.
    if (at > 0 && (std::isalnum(static_cast<unsigned char>(lowered[at - 1])) || lowered[at - 1] == '*')) continue;
    auto start = at + plain.size();
    // An opening quote is skipped here, and the search below stops at the closing one.
    if (start < contentDisposition.size() && contentDisposition[start] == '"') ++start;
    const auto end = contentDisposition.find_first_of(";\"", start);
    const std::string value = trim(contentDisposition.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (!value.empty()) return safeFileName(percentDecode(value));
    // The first real filename parameter decides; if it is empty, later ones are not tried.
    break;
  }
  return FALLBACK_FILE_NAME;
}

std::string nameFromURLPath(const std::string& url) {
  std::string rest = url.substr(0, url.find_first_of("?#"));
  const auto scheme = rest.find("://");
  if (scheme != std::string::npos) {
    const auto pathStart = rest.find('/', scheme + 3);
    rest = pathStart == std::string::npos ? std::string() : rest.substr(pathStart);
  }
  const auto slash = rest.find_last_of('/');
  const std::string segment = slash == std::string::npos ? rest : rest.substr(slash + 1);
  if (segment.empty()) return "index.html";
  return safeFileName(percentDecode(segment));
}

}  // namespace qvn
