#pragma once
// The packaged program placed beside a single file offers that file at start.
#include <filesystem>
#include <optional>

namespace qvn::addons::gui {

// The one other entry of the executable's directory when it is not a directory; otherwise nullopt.
std::optional<std::filesystem::path> guessDefaultFile(const std::filesystem::path& executablePath);

}  // namespace qvn::addons::gui
