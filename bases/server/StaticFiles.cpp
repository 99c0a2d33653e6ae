/*
 * Turns a request path into a file or directory of the page, names a file's content type and
 * renders a directory as HTML. resolveStaticPath first cleans the path's text segment by segment,
 * then resolves links on disk and compares the real location with the real static root. The other
 * two functions check no bounds themselves, so they rely on being given a path that has passed
 * through it.
 */
#include "bases/server/StaticFiles.hpp"

#include <algorithm>
#include <cctype>
#include <map>
#include <system_error>
#include <vector>

#include "bases/kernel/Constants.hpp"
#include "bases/server/UrlCodec.hpp"
#include "bases/util/AsciiText.hpp"
#include "bases/util/HtmlText.hpp"

namespace qvn::server {

namespace fs = std::filesystem;

namespace {

// Compares whole components, not characters, so /srv/static2 is not inside /srv/static. The root
// counts as inside itself. Both paths must be canonical, since links and ".." are not resolved
// here.
bool isInside(const fs::path& child, const fs::path& root) {
  auto c = child.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++c) {
    if (r->empty()) continue;  // trailing separator of the root
    if (c == child.end() || *c != *r) return false;
  }
  return true;
}

}  // namespace

std::optional<StaticTarget> resolveStaticPath(const fs::path& baseDir, std::string_view requestPath) {
  // Decoding comes before splitting, so "%2e%2e" and "%2F" are treated as ".." and "/".
  std::string decoded = util::percentDecode(requestPath);
  if (decoded.find('\0') != std::string::npos) return std::nullopt;
  fs::path joined = baseDir;
  std::size_t pos = 0;
  while (pos <= decoded.size()) {
    auto slash = decoded.find('/', pos);
    std::string segment = decoded.substr(pos, slash == std::string::npos ? std::string::npos : slash - pos);
    // A ".." is dropped, not followed: "/static/../a.js" becomes static/a.js under the base
    // directory. A segment holds no slash, so it cannot be an absolute path that would replace
    // joined.
    if (!segment.empty() && segment != "." && segment != "..") joined /= segment;
    if (slash == std::string::npos) break;
    pos = slash + 1;
  }
  std::error_code ec;
  // Only the page's own tree is public: the base directory also holds the program and its
  // local files (".secret", configuration), which must never reach the link's visitors.
  fs::path root = fs::canonical(baseDir / kernel::DEFAULT_STATIC_ROOT, ec);
  if (ec) return std::nullopt;
  fs::path real = fs::canonical(joined, ec);
  if (ec || !isInside(real, root)) return std::nullopt;
  auto status = fs::status(real, ec);
  if (ec) return std::nullopt;
  if (fs::is_directory(status)) return StaticTarget{real, true};
  if (fs::is_regular_file(status)) return StaticTarget{real, false};
  return std::nullopt;
}

std::string guessContentType(const fs::path& file) {
  static const std::map<std::string, std::string> TYPES = {
      {".html", "text/html"},      {".htm", "text/html"},       {".js", "text/javascript"},
      {".mjs", "text/javascript"}, {".css", "text/css"},        {".json", "application/json"},
      {".png", "image/png"},       {".jpg", "image/jpeg"},      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},       {".svg", "image/svg+xml"},   {".ico", "image/vnd.microsoft.icon"},
      {".txt", "text/plain"},      {".webp", "image/webp"},     {".wasm", "application/wasm"},
      {".woff", "font/woff"},      {".woff2", "font/woff2"},    {".map", "application/json"},
      {".xml", "application/xml"}, {".pdf", "application/pdf"}, {".zip", "application/zip"},
  };
  // Only the last extension counts, in lower case: "A.JPG" gives image/jpeg, while "a.tar.gz"
  // gives ".gz", which the table lacks.
  const std::string ext = util::asciiLower(file.extension().string());
  auto it = TYPES.find(ext);
  return it == TYPES.end() ? "application/octet-stream" : it->second;
}

std::string directoryListing(const fs::path& dir, std::string_view requestPath) {
  std::vector<std::pair<std::string, bool>> entries;
  std::error_code ec;
  // A directory that cannot be opened leaves the loop without entries, and the page shows an empty
  // list.
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    std::error_code statEc;
    entries.emplace_back(entry.path().filename().string(), entry.is_directory(statEc));
  }
  std::sort(entries.begin(), entries.end(),
            [](const auto& a, const auto& b) { return util::asciiLower(a.first) < util::asciiLower(b.first); });
  std::string title = "Directory listing for " + util::htmlEscape(util::percentDecode(requestPath));
  std::string out = "<!DOCTYPE HTML>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n<title>" + title +
                    "</title>\n</head>\n<body>\n<h1>" + title + "</h1>\n<hr>\n<ul>\n";
  for (const auto& [name, isDir] : entries) {
    std::string shown = name + (isDir ? "/" : "");
    // The name is percent-encoded for the URL first and then escaped for the attribute.
    out += "<li><a href=\"" + util::htmlEscape(percentEncode(shown)) + "\">" + util::htmlEscape(shown) + "</a></li>\n";
  }
  out += "</ul>\n<hr>\n</body>\n</html>\n";
  return out;
}

}  // namespace qvn::server
