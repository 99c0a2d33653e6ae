/*
 * Two helpers for start-up: one finds the single file lying beside the program, the other fills
 * gaps in a search path. Neither changes anything beyond its return value.
 */
#include "addons/GUI/DefaultFile.hpp"

#include <algorithm>

#include <vector>

namespace qvn::addons::gui {

namespace fs = std::filesystem;

std::optional<fs::path> guessDefaultFile(const fs::path& executablePath) {
  std::error_code error;
  const fs::path directory = executablePath.parent_path().empty() ? fs::path(".") : executablePath.parent_path();
  std::vector<fs::path> others;
  for (fs::directory_iterator it(directory, error), end; !error && it != end; it.increment(error)) {
    if (it->path().filename() == executablePath.filename()) continue;
    others.push_back(it->path());
    // A second other entry already rules out a guess, so a crowded directory is not read to its
    // end.
    if (others.size() > 1) return std::nullopt;
  }
  if (error || others.size() != 1 || fs::is_directory(others.front(), error)) return std::nullopt;
  return others.front();
}

std::string withDesktopSearchPath(const std::string& path) {
  std::string out = path;
  // Whole entries are compared, so "/usr/bin/x" does not count as "/usr/bin". "/bin" becomes
  // "/bin:/usr/bin:/usr/local/bin", and an empty path becomes "/usr/bin:/usr/local/bin".
  for (const char* dir : {"/usr/bin", "/usr/local/bin"}) {
    bool present = false;
    std::size_t start = 0;
    while (start <= out.size()) {
      const std::size_t end = std::min(out.find(':', start), out.size());
      if (out.compare(start, end - start, dir) == 0 && end - start == std::char_traits<char>::length(dir)) {
        present = true;
        break;
      }
      start = end + 1;
    }
    if (!present) out += (out.empty() ? "" : ":") + std::string(dir);
  }
  return out;
}

}  // namespace qvn::addons::gui
