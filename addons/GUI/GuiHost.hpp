#pragma once
// The one entry point of the window module (qvn-gui.so) and what the program hands it. The module
// resolves everything else against the program's own exported symbols.
#include <functional>

#include "bases/kernel/cli/ParsedArguments.hpp"

namespace qvn::addons::gui {

// Raised whenever the struct's layout changes, so that a stale module is refused, not misread.
inline constexpr int GUI_HOST_VERSION = 1;

struct GuiHost {
  int version = GUI_HOST_VERSION;
  const std::function<int(kernel::ParsedArguments&)>* shareFlow = nullptr;
};

using GuiRunFunction = int (*)(const GuiHost*);

inline constexpr const char* GUI_ENTRY_NAME = "qvnGuiRun";

}  // namespace qvn::addons::gui
