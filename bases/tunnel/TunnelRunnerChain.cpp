/*
 * Sends each runner operation down a stack of layers until one answers or the runner's own version
 * is reached. Every call builds a cursor placed above the top layer; that layer gets a second
 * cursor, one step lower, as its parent and decides whether to go on through it. The runner is
 * passed along at each step, so layers and chain keep no link to it here.
 */
#include "bases/tunnel/TunnelRunnerChain.hpp"

#include <utility>

#include "bases/tunnel/TunnelRunner.hpp"

namespace qvn::tunnel {

// The layers under position `depth` of a chain, then the runner's own operations. Only the type
// is asked of a runner seen as const, so `writable` is set whenever a client or thread is made.
class TunnelRunnerChain::LayersBelow : public TunnelRunnerParent {
 public:
  using Layers = std::vector<std::shared_ptr<TunnelRunnerLayer>>;
  LayersBelow(const Layers& layers, std::size_t depth, const TunnelRunner& runner, TunnelRunner* writable)
      : layers_(layers), depth_(depth), runner_(runner), writable_(writable) {}

  std::string getTunnelType() const override {
    if (depth_ == 0) return runner_.ownTunnelType();
    const LayersBelow next(layers_, depth_ - 1, runner_, writable_);
    // With two layers, depth 2 calls layers_[1] and gives it a parent at depth 1; that one calls
    // layers_[0] with a parent at depth 0, which is the runner itself.
    return layers_[depth_ - 1]->getTunnelType(runner_, next);
  }
  std::shared_ptr<TunnelClient> createClient(int port, const BoreClientOptions& extra) override {
    if (depth_ == 0) return writable_->ownCreateClient(port, extra);
    LayersBelow next(layers_, depth_ - 1, runner_, writable_);
    return layers_[depth_ - 1]->createClient(*writable_, port, extra, next);
  }
  TunnelThreadAndQueue createTunnelThread(std::shared_ptr<TunnelClient> client) override {
    if (depth_ == 0) return writable_->ownCreateTunnelThread(std::move(client));
    LayersBelow next(layers_, depth_ - 1, runner_, writable_);
    return layers_[depth_ - 1]->createTunnelThread(*writable_, std::move(client), next);
  }

 private:
  // Held by reference, and each parent lives on the caller's stack, so a layer must not keep its
  // parent after the call returns.
  const Layers& layers_;
  std::size_t depth_;
  const TunnelRunner& runner_;
  TunnelRunner* writable_;
};

TunnelRunnerChain TunnelRunnerChain::with(std::shared_ptr<TunnelRunnerLayer> layer) const {
  // Built on a copy, so the chain it is called on stays as it was; the layer objects are shared by
  // both.
  TunnelRunnerChain chain = *this;
  if (layer) chain.layers_.push_back(std::move(layer));
  return chain;
}

std::string TunnelRunnerChain::getTunnelType(const TunnelRunner& runner) const {
  // Null is enough here: the type path only hands the pointer on and never follows it.
  return LayersBelow(layers_, layers_.size(), runner, nullptr).getTunnelType();
}

std::shared_ptr<TunnelClient> TunnelRunnerChain::createClient(TunnelRunner& runner, int port,
                                                              const BoreClientOptions& extra) const {
  return LayersBelow(layers_, layers_.size(), runner, &runner).createClient(port, extra);
}

TunnelThreadAndQueue TunnelRunnerChain::createTunnelThread(TunnelRunner& runner,
                                                           std::shared_ptr<TunnelClient> client) const {
  return LayersBelow(layers_, layers_.size(), runner, &runner).createTunnelThread(std::move(client));
}

}  // namespace qvn::tunnel
