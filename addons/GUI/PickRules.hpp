#pragma once
// What a chooser answer means, apart from any dialog: the Windows open-file dialog has no folder mode,
// so a preset file name stands for "this folder".
#include <filesystem>

namespace qvn::addons::gui {

// The preset name the Windows dialog starts with.
inline constexpr const char* SELECT_FOLDER_NAME = "\xF0\x9F\x93\x81Select Folder";

// The folder when the returned path is a directory, does not exist, or ends in the preset name (in any
// case); otherwise the file. Normalised.
std::filesystem::path resolveWindowsPick(const std::filesystem::path& returned);

}  // namespace qvn::addons::gui
