/*
 * Runs a download hook through a stack of layers, top one first, ending at the handler's own hook.
 * Each layer gets a cursor one position lower, so it decides whether and when the rest runs: if it
 * never calls the cursor, the layers beneath and the handler's own hook are skipped. Route setup
 * goes from the bottom up instead.
 */
#include "bases/server/HandlerChain.hpp"

#include <utility>

#include "bases/server/DownloadHandler.hpp"

namespace qvn::server {

// The layers under position `depth` of a chain, then the handler's own hooks.
class HandlerChain::LayersBelow : public HandlerBelow {
 public:
  using Layers = std::vector<std::shared_ptr<HandlerLayer>>;
  LayersBelow(DownloadHandler& handler, const Layers& layers, std::size_t depth)
      : handler_(handler), layers_(layers), depth_(depth) {}

  void startDownload(std::uint64_t size) override {
    if (depth_ == 0) return handler_.ownStartDownload(size);
    // With two layers the walk starts at depth 2: layers_[1] gets a cursor at 1, layers_[0] one at
    // 0, which reaches the handler. The cursor lives in this stack frame, so a layer must not keep
    // it after the hook returns.
    LayersBelow next(handler_, layers_, depth_ - 1);
    layers_[depth_ - 1]->startDownload(handler_, size, next);
  }
  void completeDownload(std::uint64_t size) override {
    if (depth_ == 0) return handler_.ownCompleteDownload(size);
    LayersBelow next(handler_, layers_, depth_ - 1);
    layers_[depth_ - 1]->completeDownload(handler_, size, next);
  }
  void downloadException(std::exception_ptr error) override {
    if (depth_ == 0) return handler_.ownDownloadException(std::move(error));
    LayersBelow next(handler_, layers_, depth_ - 1);
    layers_[depth_ - 1]->downloadException(handler_, std::move(error), next);
  }

 private:
  DownloadHandler& handler_;
  const Layers& layers_;
  std::size_t depth_;
};

HandlerChain HandlerChain::with(std::shared_ptr<HandlerLayer> layer) const {
  // The copy shares the layer objects, and the chain it was called on stays unchanged.
  HandlerChain chain = *this;
  if (layer) chain.layers_.push_back(std::move(layer));
  return chain;
}

void HandlerChain::setupRoutes(DownloadHandler& handler) const {
  for (const auto& layer : layers_) layer->setupRoutes(handler);
}

void HandlerChain::startDownload(DownloadHandler& handler, std::uint64_t size) const {
  LayersBelow(handler, layers_, layers_.size()).startDownload(size);
}

void HandlerChain::completeDownload(DownloadHandler& handler, std::uint64_t size) const {
  LayersBelow(handler, layers_, layers_.size()).completeDownload(size);
}

void HandlerChain::downloadException(DownloadHandler& handler, std::exception_ptr error) const {
  LayersBelow(handler, layers_, layers_.size()).downloadException(std::move(error));
}

}  // namespace qvn::server
