#pragma once
// The packaged program placed beside a single file offers that file at start.
#include <filesystem>
#include <optional>
#include <string>

namespace qvn::addons::gui {

// The one other entry of the executable's directory when it is not a directory; otherwise nullopt.
std::optional<std::filesystem::path> guessDefaultFile(const std::filesystem::path& executablePath);

// The executable search path with "/usr/bin" and then "/usr/local/bin" appended where missing: a
// program started from the macOS desktop gets a short PATH without them.
std::string withDesktopSearchPath(const std::string& path);

}  // namespace qvn::addons::gui
