#pragma once
// The share flow's view of the tunnel runner chain.
#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

namespace qvn {

class TunnelRunner;
class SettingsGetter;

// The tunnel runner "class" handed along the chain of enhancements: it makes a runner for a content size.
// FeatureManager::getTunnelRunnerClass receives and returns one of these inside its std::any.
using TunnelRunnerClass = std::function<std::unique_ptr<TunnelRunner>(std::uint64_t contentSize)>;

// The Tunnels addon's "TunnelRunnerProvider": the class that puts external tunnels on top of the one given.
using TunnelRunnerProvider = std::function<TunnelRunnerClass(TunnelRunnerClass parent)>;

// The base class: the built-in relay runner.
TunnelRunnerClass defaultTunnelRunnerClass();

// The class the share uses: the base, then the account addon's enhancement when that addon is loaded.
TunnelRunnerClass chooseTunnelRunnerClass(SettingsGetter& settings);

}  // namespace qvn
