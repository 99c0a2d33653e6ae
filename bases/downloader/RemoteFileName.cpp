#include "bases/downloader/RemoteFileName.hpp"

#include <algorithm>
#include <cctype>
#include <string_view>

#include "bases/util/Utf8.hpp"

namespace qvn::downloader {

namespace {

// An RFC 5987 ext-value "charset'language'percent-encoded": decoded for UTF-8 and ISO-8859-1,
// empty for any other charset or a value without the two quotes.
std::string decodeExtValue(std::string_view value) {
  const auto first = value.find('\'');
  if (first == std::string_view::npos) return "";
  const auto second = value.find('\'', first + 1);
  if (second == std::string_view::npos) return "";
  const std::string charset = util::asciiLower(util::asciiTrim(value.substr(0, first)));
  const std::string decoded = util::percentDecode(value.substr(second + 1));
  if (charset == "utf-8") return decoded;
  if (charset == "iso-8859-1") return util::latin1ToUtf8(decoded);
  return "";
}

}  // namespace

std::vector<HeaderParameter> headerParameters(std::string_view value) {
  std::vector<HeaderParameter> parameters;
  std::size_t at = 0;
  while (at < value.size()) {
    // One segment: name up to '=' or ';'.
    const auto nameEnd = value.find_first_of("=;", at);
    if (nameEnd == std::string_view::npos || value[nameEnd] == ';') {
      at = nameEnd == std::string_view::npos ? value.size() : nameEnd + 1;  // the type, or a bare word
      continue;
    }
    HeaderParameter parameter;
    parameter.name = util::asciiLower(util::asciiTrim(value.substr(at, nameEnd - at)));
    at = nameEnd + 1;
    while (at < value.size() && util::isAsciiSpace(value[at])) ++at;
    if (at < value.size() && value[at] == '"') {
      // quoted-string: backslash escapes the next character; an unterminated one runs to the end.
      for (++at; at < value.size() && value[at] != '"'; ++at) {
        if (value[at] == '\\' && at + 1 < value.size()) ++at;
        parameter.value.push_back(value[at]);
      }
      at = value.find(';', at);
      at = at == std::string_view::npos ? value.size() : at + 1;
    } else {
      const auto end = value.find(';', at);
      parameter.value = std::string(util::asciiTrim(value.substr(at, end == std::string_view::npos ? end : end - at)));
      at = end == std::string_view::npos ? value.size() : end + 1;
    }
    parameters.push_back(std::move(parameter));
  }
  return parameters;
}

std::string safeFileName(const std::string& name) {
  const auto separator = name.find_last_of("/\\");
  std::string last = separator == std::string::npos ? name : name.substr(separator + 1);
  // Control characters (a NUL would even cut the name short when the file is opened) become '_'.
  std::replace_if(
      last.begin(), last.end(), [](unsigned char c) { return c < 0x20 || c == 0x7F; }, '_');
  // No dotfile from a remote name (".bashrc" is saved as "bashrc"), and no name of only dots.
  std::size_t start = 0;
  while (start < last.size() && (last[start] == '.' || last[start] == ' ')) ++start;
  std::size_t end = last.size();
  while (end > start && last[end - 1] == ' ') --end;
  last = last.substr(start, end - start);
  if (last.empty()) return FALLBACK_FILE_NAME;
  return last;
}

std::string parseContentDispositionName(const std::string& contentDisposition) {
  std::string plain;
  std::string extended;
  bool plainSeen = false;
  bool extendedSeen = false;
  for (const auto& parameter : headerParameters(contentDisposition)) {
    // The first occurrence of each counts.
    if (parameter.name == "filename*" && !extendedSeen) {
      extendedSeen = true;
      extended = decodeExtValue(parameter.value);
    } else if (parameter.name == "filename" && !plainSeen) {
      plainSeen = true;
      plain = util::percentDecode(parameter.value);
    }
  }
  // The extended form carries the exact name; the plain one is for clients that lack it.
  if (!extended.empty()) return safeFileName(extended);
  if (!plain.empty()) return safeFileName(plain);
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
  return safeFileName(util::percentDecode(segment));
}

}  // namespace qvn::downloader
