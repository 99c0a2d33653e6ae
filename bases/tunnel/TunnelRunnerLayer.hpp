#pragma once
// One layer of the tunnel runner chain: an addon's runner as it stacks over the built-in relay
// runner — the account addon's EnhancedTunnelRunner (a relay the service selects; createClient
// only), then the tunnels addon's ExternalTunnelRunner (an external tunnel program; all three).
// Each operation a layer does not override falls back to its parent: the layers below it, then
// the runner's own.
#include <memory>
#include <string>
#include <utility>

namespace qvn::tunnel {

class TunnelClient;
class TunnelResultQueue;
class TunnelRunner;
class TunnelThread;
struct BoreClientOptions;

// A tunnel thread, not yet started, with the queue it reports its result on.
using TunnelThreadAndQueue = std::pair<std::shared_ptr<TunnelThread>, std::shared_ptr<TunnelResultQueue>>;

// The operations as the layers below one layer provide them, down to the built-in relay runner.
class TunnelRunnerParent {
 public:
  virtual ~TunnelRunnerParent() = default;
  virtual std::string getTunnelType() const = 0;
  virtual std::shared_ptr<TunnelClient> createClient(int port, const BoreClientOptions& extra) = 0;
  virtual TunnelThreadAndQueue createTunnelThread(std::shared_ptr<TunnelClient> client) = 0;
};

class TunnelRunnerLayer {
 public:
  virtual ~TunnelRunnerLayer() = default;
  // The name the share prints as "Using tunnel: <type>" unless it is "default".
  virtual std::string getTunnelType(const TunnelRunner& runner, const TunnelRunnerParent& parent) const;
  // The client for the local port; creating it starts nothing.
  virtual std::shared_ptr<TunnelClient> createClient(TunnelRunner& runner, int port, const BoreClientOptions& extra,
                                                     TunnelRunnerParent& parent);
  // The thread that runs client.
  virtual TunnelThreadAndQueue createTunnelThread(TunnelRunner& runner, std::shared_ptr<TunnelClient> client,
                                                  TunnelRunnerParent& parent);
};

}  // namespace qvn::tunnel
