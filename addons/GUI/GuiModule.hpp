#pragma once
// The window module, loaded only when the window is to be opened: the toolkit is not mapped into
// the terminal runs of the program.
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <vector>

#include "addons/GUI/GuiHost.hpp"

namespace qvn::addons::gui {

class GuiModuleMissing : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The places looked at, in order: beside the executable (the build tree), then the install libdir.
std::vector<std::filesystem::path> guiModuleCandidates(const std::filesystem::path& executable);

// One dlopen() handle, closed when the object goes.
class GuiModule {
 public:
  // Throws GuiModuleMissing when no candidate loads or the entry is absent.
  static GuiModule load(const std::vector<std::filesystem::path>& candidates);

  GuiRunFunction entry() const { return entry_; }

 private:
  struct Closer {
    void operator()(void* handle) const;
  };
  GuiModule(std::unique_ptr<void, Closer> handle, GuiRunFunction entry) : handle_(std::move(handle)), entry_(entry) {}

  std::unique_ptr<void, Closer> handle_;
  GuiRunFunction entry_;
};

}  // namespace qvn::addons::gui
