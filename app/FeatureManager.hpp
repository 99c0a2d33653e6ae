#pragma once
// The feature manager as the share flow uses it: the account side the kernel reads, and the
// typed points where the Features addon derives the share's server, WebRTC sender and tunnel.
#include <optional>
#include <string>

#include "bases/kernel/AccountFeatures.hpp"
#include "bases/server/HandlerChain.hpp"
#include "bases/server/WebRTCSender.hpp"
#include "bases/tunnel/TunnelRunnerChain.hpp"

namespace qvn::kernel {
class SettingsGetter;
}

namespace qvn {

class FeatureManager : public kernel::AccountFeatures {
 public:
  // The download handler chain to use, derived from the one given (its layer on top, by default none).
  virtual server::HandlerChain getDownloadHandlerClass(server::HandlerChain base) { return base; }
  // The WebRTC sender factory to use, derived from the one given.
  virtual server::WebRTCSenderFactory getWebRTCManagerClass(server::WebRTCSenderFactory base) { return base; }
  // The tunnel runner chain to use, derived from the one given.
  virtual tunnel::TunnelRunnerChain getTunnelRunnerClass(tunnel::TunnelRunnerChain base) { return base; }
  // Logs this device in ("web" opens the browser, "cli" asks on the console); blocks until the
  // outcome. False when the manager has no login.
  virtual bool login(const std::optional<std::string>& /*email*/, const std::string& /*mode*/) { return false; }
};

// The settings' feature manager when it derives the share chains; null for the fallback and for a
// manager with only the account side.
FeatureManager* shareFeatureManager(kernel::SettingsGetter& settings);

}  // namespace qvn
