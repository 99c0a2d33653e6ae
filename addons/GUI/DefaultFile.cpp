#include "addons/GUI/DefaultFile.hpp"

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
    if (others.size() > 1) return std::nullopt;
  }
  if (error || others.size() != 1 || fs::is_directory(others.front(), error)) return std::nullopt;
  return others.front();
}

}  // namespace qvn::addons::gui
