#include "addons/GUI/GuiModule.hpp"

#include <dlfcn.h>

#include <string>

namespace qvn::addons::gui {

namespace fs = std::filesystem;

std::vector<fs::path> guiModuleCandidates(const fs::path& executable) {
  const fs::path dir = executable.parent_path();
  return {dir / QVN_GUI_MODULE_FILE, dir / ".." / QVN_GUI_MODULE_LIBDIR / QVN_GUI_MODULE_FILE};
}

void GuiModule::Closer::operator()(void* handle) const {
  if (handle) dlclose(handle);
}

GuiModule GuiModule::load(const std::vector<fs::path>& candidates) {
  std::string reasons;
  for (const fs::path& candidate : candidates) {
    std::error_code error;
    if (!fs::exists(candidate, error)) continue;
    // Local: the module's symbols stay out of the global scope; it binds to the program's. No delete:
    // the toolkit's types and exit handlers outlive the window, so the code stays mapped after close.
    std::unique_ptr<void, Closer> handle(dlopen(candidate.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE));
    if (!handle) {
      reasons += std::string(reasons.empty() ? "" : "; ") + dlerror();
      continue;
    }
    void* symbol = dlsym(handle.get(), GUI_ENTRY_NAME);
    if (!symbol) {
      reasons += std::string(reasons.empty() ? "" : "; ") + candidate.string() + ": no " + GUI_ENTRY_NAME;
      continue;
    }
    return GuiModule(std::move(handle), reinterpret_cast<GuiRunFunction>(symbol));
  }
  throw GuiModuleMissing(reasons.empty() ? "no " QVN_GUI_MODULE_FILE " found" : reasons);
}

}  // namespace qvn::addons::gui
