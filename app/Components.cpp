#include "app/Components.hpp"

#include <any>

#include "app/AddonRecord.hpp"
#include "bases/kernel/Logging.hpp"
#include "bases/kernel/SendException.hpp"
#include "bases/kernel/SettingsGetter.hpp"
#include "bases/tunnel/TunnelRunner.hpp"

namespace qvn {

TunnelRunnerClass defaultTunnelRunnerClass() {
  return [](std::uint64_t contentSize) { return std::make_unique<TunnelRunner>(contentSize); };
}

TunnelRunnerClass chooseTunnelRunnerClass(SettingsGetter& settings) {
  TunnelRunnerClass chosen = defaultTunnelRunnerClass();
  if (settings.hasFeaturesSupport()) {
    const std::any derived = settings.getFeatureManager().getTunnelRunnerClass(std::any(chosen));
    if (const auto* runnerClass = std::any_cast<TunnelRunnerClass>(&derived); runnerClass && *runnerClass) {
      chosen = *runnerClass;
    }
  }
  if (settings.hasTunnelsSupport()) {
    // The provider of external tunnels comes with the Tunnels addon.
    const auto tunnels = loadedAddonRecord("Tunnels");
    try {
      if (tunnels && tunnels->tunnelRunnerProvider) {
        if (TunnelRunnerClass external = tunnels->tunnelRunnerProvider(chosen)) chosen = std::move(external);
      }
    } catch (const std::exception&) {
      sendException(getLogger("share"), "Unable to create tunnel by your tunnel configuration.");
    }
  }
  return chosen;
}

}  // namespace qvn
