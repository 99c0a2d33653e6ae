#pragma once
// A tunnel client whose operations block; ExternalTunnelThread runs it on a thread of its own.
#include "bases/tunnel/TunnelClient.hpp"

namespace qvn::addons::tunnels {

class BlockingTunnelClient : public tunnel::TunnelClient {
 public:
  // True once the public URL is known.
  virtual bool connect() = 0;
  // Returns when the client is stopped; throws when the tunnel ends on its own.
  virtual void listen() = 0;
  // Stops the client and releases what it holds; safe from any thread.
  virtual void shutdown() = 0;
};

}  // namespace qvn::addons::tunnels
