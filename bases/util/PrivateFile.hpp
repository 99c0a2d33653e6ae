#pragma once
// A file readable by its owner only, replaced whole: written under "<path>.tmp" and renamed over the
// old one, so a reader sees the old text or the new, never a part.
#include <filesystem>
#include <string>

namespace qvn::util {

// Throws std::system_error; the temporary file does not outlive a failure.
void replacePrivateFile(const std::filesystem::path& path, const std::string& text);

}  // namespace qvn::util
