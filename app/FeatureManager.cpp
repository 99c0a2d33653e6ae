#include "app/FeatureManager.hpp"

#include "bases/kernel/SettingsGetter.hpp"

namespace qvn {

FeatureManager* shareFeatureManager(kernel::SettingsGetter& settings) {
  // The kernel holds the manager by the side it can name.
  return dynamic_cast<FeatureManager*>(&settings.getFeatureManager());
}

}  // namespace qvn
