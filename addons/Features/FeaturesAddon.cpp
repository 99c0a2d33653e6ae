// The "Features" addon: the account's commands and options, and the feature manager.
#include "addons/Features/AccountCommands.hpp"
#include "addons/Features/FeatureManager.hpp"
#include "app/AddonRecord.hpp"
#include "bases/kernel/Logging.hpp"
#include "bases/kernel/QVNEvent.hpp"
#include "bases/kernel/SendException.hpp"
#include "bases/kernel/SettingsGetter.hpp"

namespace qvn::addons::features {

namespace {

// Null when the active feature manager is of another class; the subscribers below then do nothing.
FeatureManager* accountManager() {
  return dynamic_cast<FeatureManager*>(&kernel::SettingsGetter::getInstance().getFeatureManager());
}

void subscribeToTheCommandLine() {
  using kernel::QVNEvent;
  QVNEvent::cliArgumentsCommandsRegister.subscribe(kernel::Observer([](const kernel::CommandsRegisterEvent& event) {
    // Desktop support is asked for when the event fires, not when the addon loads, so the answer
    // does not depend on what had been loaded by then.
    registerAccountCommands(event, kernel::SettingsGetter::getInstance().hasGUISupport());
  }));
  QVNEvent::cliArgumentsShareOptionsRegister.subscribe(
      kernel::Observer([](const kernel::ParserEvent& event) { registerAliasOption(event); }));
  QVNEvent::cliArgumentsStore.subscribe(kernel::Observer([](const kernel::ArgumentsEvent& event) {
    if (FeatureManager* manager = accountManager()) handleAccountCommand(event, *manager);
  }));
  QVNEvent::cliArgumentsStore.subscribe(kernel::Observer([](const kernel::ArgumentsEvent& event) {
    // An exit code already set means the run's outcome is decided, so the alias is neither checked
    // nor stored.
    if (event.argPolicy.exitCode) return;
    if (FeatureManager* manager = accountManager()) handleAlias(event, *manager);
  }));
}

AddonRecord featuresAddon() {
  AddonRecord record("Features");
  record.load = subscribeToTheCommandLine;
  record.createFeatureManager = [](kernel::SettingsGetter&) -> std::shared_ptr<kernel::AccountFeatures> {
    // Building the setup touches the storage directory and the device identifier, either of which
    // may throw. The error is reported and becomes a null manager instead of reaching the caller.
    try {
      return std::make_shared<FeatureManager>(defaultFeatureSetup());
    } catch (const std::exception& e) {
      kernel::sendException(kernel::getLogger("FeatureManager"), e);
      return nullptr;
    }
  };
  return record;
}

}  // namespace

}  // namespace qvn::addons::features

QVN_REGISTER_ADDON(qvn::addons::features::featuresAddon)
