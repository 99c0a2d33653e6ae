#pragma once
// Maps request paths onto the page's files under the base directory, with no way out of them.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace qvn::server {

struct StaticTarget {
  std::filesystem::path path;  // canonical, inside the base directory's static tree
  bool isDirectory = false;
};

// Percent-decodes the path, drops empty, "." and ".." segments and NUL-carrying paths, joins it
// to the base directory, resolves links and refuses anything that then lies outside the base
// directory's "static" tree. Absent when there is no such file or directory (or it is out of bounds).
std::optional<StaticTarget> resolveStaticPath(const std::filesystem::path& baseDir, std::string_view requestPath);

// Content type guessed from the file name's extension.
std::string guessContentType(const std::filesystem::path& file);

// An HTML page listing the directory's entries, linking each by its percent-encoded name.
std::string directoryListing(const std::filesystem::path& dir, std::string_view requestPath);

}  // namespace qvn::server
