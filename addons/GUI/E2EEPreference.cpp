/*
 * Shows the notice when encryption is switched on, then loads the stored preferences, changes the
 * one field and saves them whole, so the other fields go back as loaded.
 */
#include "addons/GUI/E2EEPreference.hpp"

#include "addons/GUI/Dialogs.hpp"
#include "addons/GUI/GUIPreferences.hpp"
#include "bases/kernel/Logging.hpp"

namespace qvn::addons::gui {

void handleE2EEToggle(MenuBarView& bar, const MenuItem&, bool checked) {
  if (checked) showE2EEInformation(bar.window());
  GUIPreferences preferences = loadGUIPreferences();
  preferences.e2eeEnabled = checked;
  saveGUIPreferences(preferences);
  kernel::getLogger("gui")->info("E2EE encryption preference saved: {}", checked ? "True" : "False");
}

}  // namespace qvn::addons::gui
