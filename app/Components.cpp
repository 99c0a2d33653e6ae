/*
 * Builds a share's components by starting from a base value and passing it through the layers of
 * the loaded addons. Each step takes the result so far, so the order of the steps decides which
 * layer lies on top. Where an addon or its slot is absent, the value goes on unchanged.
 */
#include "app/Components.hpp"

#include <exception>

#include "app/AddonRecord.hpp"
#include "app/FeatureManager.hpp"
#include "app/upload/UploadStrategy.hpp"
#include "bases/kernel/Logging.hpp"
#include "bases/kernel/SendException.hpp"
#include "bases/kernel/SettingsGetter.hpp"
#include "bases/tunnel/TunnelRunner.hpp"
#include "bases/webrtc/WebRTCManager.hpp"

namespace qvn {

namespace {

// The Features addon's manager, when that addon is loaded and its manager derives the chains.
FeatureManager* loadedFeatureManager(kernel::SettingsGetter& settings) {
  // Support is tested first, so the shared manager is requested only when the addon is there;
  // callers treat null as "no layer".
  return settings.hasFeaturesSupport() ? shareFeatureManager(settings) : nullptr;
}

}  // namespace

tunnel::TunnelRunnerChain chooseTunnelRunnerChain(kernel::SettingsGetter& settings) {
  tunnel::TunnelRunnerChain chosen;
  if (FeatureManager* features = loadedFeatureManager(settings)) chosen = features->getTunnelRunnerClass(chosen);
  if (settings.hasTunnelsSupport()) {
    // The provider of external tunnels comes with the Tunnels addon.
    const auto tunnels = loadedAddonRecord("Tunnels");
    // The assignment happens only after the provider returns, so when it throws, chosen still
    // holds the chain built so far.
    try {
      if (tunnels && tunnels->tunnelRunnerProvider) {
        chosen = tunnels->tunnelRunnerProvider(chosen);
      }
    } catch (const std::exception&) {
      kernel::sendException(kernel::getLogger("share"), "Unable to create tunnel by your tunnel configuration.");
    }
  }
  return chosen;
}

std::unique_ptr<tunnel::TunnelRunner> makeTunnelRunner(kernel::SettingsGetter& settings, std::uint64_t contentSize) {
  return std::make_unique<tunnel::TunnelRunner>(contentSize, chooseTunnelRunnerChain(settings));
}

server::HandlerChain chooseHandlerChain(kernel::SettingsGetter& settings, const UploadResult* upload) {
  server::HandlerChain chosen;
  // A null upload is a plain share and stays silent; an upload without a handler is logged and
  // keeps the base chain.
  if (upload) {
    if (upload->requestHandler) {
      chosen = chosen.with(upload->requestHandler);
    } else {
      kernel::getLogger("share")->warn("The upload named no request handler; serving downloads");
    }
  }
  // Applied last, so this layer is derived from a chain that already contains the upload's
  // handler.
  if (FeatureManager* features = loadedFeatureManager(settings)) chosen = features->getDownloadHandlerClass(chosen);
  return chosen;
}

server::WebRTCSenderFactory chooseWebRTCManagerClass(kernel::SettingsGetter& settings) {
  server::WebRTCSenderFactory chosen = webrtc::webRTCManagerFactory();
  if (FeatureManager* features = loadedFeatureManager(settings)) {
    // A manager that names no sender leaves the base one.
    if (server::WebRTCSenderFactory derived = features->getWebRTCManagerClass(chosen)) chosen = std::move(derived);
  }
  return chosen;
}

}  // namespace qvn
