#include "app/Components.hpp"

#include <exception>

#include "app/AddonRecord.hpp"
#include "app/FeatureManager.hpp"
#include "bases/kernel/Logging.hpp"
#include "bases/kernel/SendException.hpp"
#include "bases/kernel/SettingsGetter.hpp"
#include "app/upload/UploadStrategy.hpp"
#include "bases/tunnel/TunnelRunner.hpp"
#include "bases/webrtc/WebRTCManager.hpp"

namespace qvn {

namespace {

// The Features addon's manager, when that addon is loaded and its manager derives the chains.
FeatureManager* loadedFeatureManager(SettingsGetter& settings) {
  return settings.hasFeaturesSupport() ? shareFeatureManager(settings) : nullptr;
}

}  // namespace

TunnelRunnerChain chooseTunnelRunnerChain(SettingsGetter& settings) {
  TunnelRunnerChain chosen;
  if (FeatureManager* features = loadedFeatureManager(settings)) chosen = features->getTunnelRunnerClass(chosen);
  if (settings.hasTunnelsSupport()) {
    // The provider of external tunnels comes with the Tunnels addon.
    const auto tunnels = loadedAddonRecord("Tunnels");
    try {
      if (tunnels && tunnels->tunnelRunnerProvider) {
        chosen = tunnels->tunnelRunnerProvider(chosen);
      }
    } catch (const std::exception&) {
      sendException(getLogger("share"), "Unable to create tunnel by your tunnel configuration.");
    }
  }
  return chosen;
}

std::unique_ptr<TunnelRunner> makeTunnelRunner(SettingsGetter& settings, std::uint64_t contentSize) {
  return std::make_unique<TunnelRunner>(contentSize, chooseTunnelRunnerChain(settings));
}

HandlerChain chooseHandlerChain(SettingsGetter& settings, const UploadResult* upload) {
  HandlerChain chosen;
  if (upload) {
    if (upload->requestHandler) {
      chosen = chosen.with(upload->requestHandler);
    } else {
      getLogger("share")->warn("The upload named no request handler; serving downloads");
    }
  }
  if (FeatureManager* features = loadedFeatureManager(settings)) chosen = features->getDownloadHandlerClass(chosen);
  return chosen;
}

WebRTCSenderFactory chooseWebRTCManagerClass(SettingsGetter& settings) {
  WebRTCSenderFactory chosen = webRTCManagerFactory();
  if (FeatureManager* features = loadedFeatureManager(settings)) {
    // A manager that names no sender leaves the base one.
    if (WebRTCSenderFactory derived = features->getWebRTCManagerClass(chosen)) chosen = std::move(derived);
  }
  return chosen;
}

}  // namespace qvn
