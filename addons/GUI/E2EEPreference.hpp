#pragma once
// The "Enable End-to-End Encryption" check item: stored in the preferences, used by the next run.
#include "addons/GUI/MenuModel.hpp"

namespace qvn::addons::gui {

void handleE2EEToggle(MenuBarView& bar, const MenuItem& item, bool checked);

}  // namespace qvn::addons::gui
