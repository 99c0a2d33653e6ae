#pragma once
// The desktop front end's entry: early options from the argument file, the menus, then the window.
#include <functional>

#include "addons/GUI/GuiHost.hpp"
#include "bases/kernel/cli/ParsedArguments.hpp"

namespace qvn::addons::gui {

// The exit status; the share flow of the program is given but a window run drives its own session.
int runGUIMain(const std::function<int(kernel::ParsedArguments&)>& shareFlow);

}  // namespace qvn::addons::gui

// The module's entry (C linkage, looked up by name): registers the menu's toolkit operations, then
// runs the window.
extern "C" int qvnGuiRun(const qvn::addons::gui::GuiHost* host);
