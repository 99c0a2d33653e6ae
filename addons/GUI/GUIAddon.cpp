// The GUI addon's record, part of the program itself: the window and its toolkit live in the module
// qvn-gui.so, loaded only when the window is opened.
#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "addons/GUI/GuiHost.hpp"
#include "addons/GUI/GuiModule.hpp"
#include "app/AddonRecord.hpp"
#include "bases/kernel/Logging.hpp"
#include "bases/kernel/Print.hpp"

namespace qvn::addons::gui {

namespace fs = std::filesystem;

namespace {

int runWindowModule(const std::function<int(kernel::ParsedArguments&)>& shareFlow) {
  std::error_code error;
  const fs::path executable = fs::read_symlink("/proc/self/exe", error);
  try {
    const GuiModule module = GuiModule::load(guiModuleCandidates(error ? fs::path("qvn") : executable));
    GuiHost host;
    host.shareFlow = &shareFlow;
    return module.entry()(&host);
  } catch (const GuiModuleMissing& missing) {
    kernel::getLogger("gui")->warn("Window module not loaded: {}", missing.what());
    kernel::flushPrintError("GUI support not available. Install required dependencies or use CLI mode.");
    return 1;
  }
}

AddonRecord makeRecord() {
  AddonRecord record("GUI");
  // The addons this one needs, of those this build has (the build passes the list).
  std::vector<std::string> required;
  std::string list = QVN_GUI_REQUIRED;
  for (std::size_t at = 0; at < list.size();) {
    const std::size_t comma = std::min(list.find(',', at), list.size());
    if (comma > at) required.push_back(list.substr(at, comma - at));
    at = comma + 1;
  }
  record.required = required;
  record.runGUIMain = [](std::function<int(kernel::ParsedArguments&)> shareFlow) { return runWindowModule(shareFlow); };
  return record;
}

}  // namespace

QVN_REGISTER_ADDON(makeRecord)

}  // namespace qvn::addons::gui
