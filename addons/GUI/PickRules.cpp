/*
 * Turns the path a dialog returned into the folder or file meant.
 */
#include "addons/GUI/PickRules.hpp"

#include "bases/util/AsciiText.hpp"

namespace qvn::addons::gui {

namespace fs = std::filesystem;

namespace {

bool sameNameIgnoringCase(const std::string& a, const std::string& b) {
  return a.size() == b.size() && util::asciiLower(a) == util::asciiLower(b);
}

}  // namespace

fs::path resolveWindowsPick(const fs::path& returned) {
  const fs::path normal = returned.lexically_normal();
  std::error_code error;
  // Tested before the name, so an existing folder that bears the preset name is returned itself
  // and not its parent.
  if (fs::is_directory(normal, error)) return normal;
  if (!fs::exists(normal, error) || sameNameIgnoringCase(normal.filename().string(), SELECT_FOLDER_NAME))
    return normal.parent_path().lexically_normal();
  return normal;
}

}  // namespace qvn::addons::gui
