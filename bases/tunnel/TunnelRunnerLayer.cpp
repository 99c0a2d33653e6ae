/*
 * Default behaviour of a layer: each operation goes to the parent with its arguments unchanged and
 * the runner unused, so a layer overrides only what it alters.
 */
#include "bases/tunnel/TunnelRunnerLayer.hpp"

#include "bases/tunnel/TunnelRunner.hpp"

namespace qvn::tunnel {

std::string TunnelRunnerLayer::getTunnelType(const TunnelRunner&, const TunnelRunnerParent& parent) const {
  return parent.getTunnelType();
}

std::shared_ptr<TunnelClient> TunnelRunnerLayer::createClient(TunnelRunner&, int port, const BoreClientOptions& extra,
                                                              TunnelRunnerParent& parent) {
  return parent.createClient(port, extra);
}

TunnelThreadAndQueue TunnelRunnerLayer::createTunnelThread(TunnelRunner&, std::shared_ptr<TunnelClient> client,
                                                           TunnelRunnerParent& parent) {
  // Moved on, so this frame holds no reference to the client meanwhile.
  return parent.createTunnelThread(std::move(client));
}

}  // namespace qvn::tunnel
