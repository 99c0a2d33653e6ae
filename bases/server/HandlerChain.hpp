#pragma once
// The layers a server puts on every download handler, lowest first. A hook runs the top layer,
// which reaches the ones below through HandlerBelow; without layers the handler's own hooks run.
//
//   HandlerChain chain;                        // the plain handler
//   chain = chain.with(uploadLayer);           // the upload's handler over it
//   chain = chain.with(accountLayer);          // an enhancement over both
//   config.handlerChain = chain;
#include <cstdint>
#include <exception>
#include <memory>
#include <vector>

#include "bases/server/HandlerLayer.hpp"

namespace qvn::server {

class HandlerChain {
 public:
  // This chain with layer on top; a null layer adds nothing.
  HandlerChain with(std::shared_ptr<HandlerLayer> layer) const;
  std::size_t size() const { return layers_.size(); }

  // Each layer's routes, lowest first.
  void setupRoutes(DownloadHandler& handler) const;
  void startDownload(DownloadHandler& handler, std::uint64_t size) const;
  void completeDownload(DownloadHandler& handler, std::uint64_t size) const;
  void downloadException(DownloadHandler& handler, std::exception_ptr error) const;

 private:
  class LayersBelow;
  std::vector<std::shared_ptr<HandlerLayer>> layers_;
};

}  // namespace qvn::server
