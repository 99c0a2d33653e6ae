/*
 * Puts a preferred external tunnel in front of the parent's own. The constructor reads the choice
 * and its entry once; createClient then makes either a client for a fixed URL or one that runs a
 * program, and createTunnelThread gives a blocking client a thread that suits it. Without a
 * preferred tunnel, or when its client cannot be made, the parent makes the client.
 */
#include "addons/Tunnels/ExternalTunnelRunner.hpp"

#include <stdexcept>

#include "addons/Tunnels/ExternalTunnelClient.hpp"
#include "addons/Tunnels/ExternalTunnelThread.hpp"
#include "addons/Tunnels/StaticURLTunnelClient.hpp"
#include "addons/Tunnels/TunnelRunnerProvider.hpp"
#include "bases/kernel/Logging.hpp"

namespace qvn::addons::tunnels {

ExternalTunnelRunner::ExternalTunnelRunner(const TunnelRunnerProvider& provider)
    : preferred_(provider.choosePreferredTunnel()), log_(kernel::getLogger("ExternalTunnelRunner")) {
  if (preferred_) entry_ = provider.getTunnelConfig(*preferred_);
}

std::string ExternalTunnelRunner::getTunnelType(const tunnel::TunnelRunner& /*runner*/,
                                                const tunnel::TunnelRunnerParent& parent) const {
  if (!preferred_) return parent.getTunnelType();
  if (entry_ && entry_->is_object() && entry_->contains("name") && (*entry_)["name"].is_string()) {
    return (*entry_)["name"].get<std::string>();
  }
  return *preferred_;
}

std::shared_ptr<tunnel::TunnelClient> ExternalTunnelRunner::createOwnClient(int port) const {
  // preferred_ is set here, since createClient has already turned to the parent without it; the
  // same method catches this throw and falls back.
  if (!entry_) throw std::invalid_argument("No config found for tunnel: " + *preferred_);
  const std::string url = entry_->value("url", std::string());
  // A fixed URL wins: the entry's binary is then not looked at.
  if (!url.empty()) return std::make_shared<StaticURLTunnelClient>(url, port);
  return std::make_shared<ExternalTunnelClient>(*entry_, port);
}

std::shared_ptr<tunnel::TunnelClient> ExternalTunnelRunner::createClient(tunnel::TunnelRunner& /*runner*/, int port,
                                                                         const tunnel::BoreClientOptions& extra,
                                                                         tunnel::TunnelRunnerParent& parent) {
  if (!preferred_) return parent.createClient(port, extra);
  // Covers only the making of the client. A pattern that does not compile leads to the parent
  // here, but a program that cannot be started fails later, in connect.
  try {
    return createOwnClient(port);
  } catch (const std::exception& e) {
    log_->warn("External tunnel {} failed: {}", *preferred_, e.what());
    return parent.createClient(port, extra);
  }
}

tunnel::TunnelThreadAndQueue ExternalTunnelRunner::createTunnelThread(tunnel::TunnelRunner& /*runner*/,
                                                                      std::shared_ptr<tunnel::TunnelClient> client,
                                                                      tunnel::TunnelRunnerParent& parent) {
  // The client's type decides, not preferred_: after a fallback the client is the parent's, and
  // one that does not block needs the parent's thread.
  auto blocking = std::dynamic_pointer_cast<BlockingTunnelClient>(client);
  if (!blocking) return parent.createTunnelThread(std::move(client));
  auto queue = std::make_shared<tunnel::TunnelResultQueue>();
  // Nothing runs until start is called on the returned thread.
  return {std::make_shared<ExternalTunnelThread>(queue, blocking), queue};
}

}  // namespace qvn::addons::tunnels
