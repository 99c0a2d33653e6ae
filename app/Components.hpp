#pragma once
// The chains a share's server and tunnel are built from: the bases' own behaviour, then each
// loaded addon's layer over it.
#include <cstdint>
#include <functional>
#include <memory>

#include "bases/server/HandlerChain.hpp"
#include "bases/server/WebRTCSender.hpp"
#include "bases/tunnel/TunnelRunnerChain.hpp"

namespace qvn::kernel {
class SettingsGetter;
}
namespace qvn::tunnel {
class TunnelRunner;
}

namespace qvn {

struct UploadResult;

// The Tunnels addon's "TunnelRunnerProvider": the runner chain derived from the one given (its
// external-tunnel layer on top).
using TunnelRunnerProvider = std::function<tunnel::TunnelRunnerChain(tunnel::TunnelRunnerChain base)>;

// The runner chain of a share: the built-in relay, the account addon's layer over it when that
// addon is loaded, then the tunnels addon's when that one is.
tunnel::TunnelRunnerChain chooseTunnelRunnerChain(kernel::SettingsGetter& settings);

// A runner on that chain for content of this size.
std::unique_ptr<tunnel::TunnelRunner> makeTunnelRunner(kernel::SettingsGetter& settings, std::uint64_t contentSize);

// The handler chain of a share's server: the layer of the upload that needs the server (upload may
// be null: a plain share), then the account addon's.
server::HandlerChain chooseHandlerChain(kernel::SettingsGetter& settings, const UploadResult* upload);

// The WebRTC sender of a share's server: WebRTCManager, as the account addon derives it.
server::WebRTCSenderFactory chooseWebRTCManagerClass(kernel::SettingsGetter& settings);

}  // namespace qvn
