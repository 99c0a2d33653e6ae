#pragma once
// A tunnel that keeps a share on this machine, for tests of the share flows: the link is the local
// server's own address.
#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <string>

#include "bases/tunnel/TunnelRunner.hpp"
#include "bases/tunnel/TunnelRunnerChain.hpp"

namespace qvn::test {

class LocalClient : public tunnel::TunnelClient {
 public:
  explicit LocalClient(int port) : url_("http://127.0.0.1:" + std::to_string(port) + "/") {}
  std::optional<std::string> getTunnelURL() const override { return url_; }
  void stop() override {}

 private:
  std::string url_;
};

class LocalThread : public tunnel::TunnelThread {
 public:
  LocalThread(std::shared_ptr<tunnel::TunnelResultQueue> queue, std::string url)
      : queue_(std::move(queue)), url_(std::move(url)) {}
  void start() override { queue_->put({true, url_}); }
  void kill() override {}
  bool join(std::chrono::milliseconds) override { return true; }
  std::exception_ptr error() const override { return nullptr; }

 private:
  std::shared_ptr<tunnel::TunnelResultQueue> queue_;
  std::string url_;
};

// A tunnel layer that keeps the share on this machine; made tells whether a client was asked for.
class LocalLayer : public tunnel::TunnelRunnerLayer {
 public:
  explicit LocalLayer(bool* made = nullptr) : made_(made) {}
  std::shared_ptr<tunnel::TunnelClient> createClient(tunnel::TunnelRunner&, int port, const tunnel::BoreClientOptions&,
                                                     tunnel::TunnelRunnerParent&) override {
    if (made_) *made_ = true;
    return std::make_shared<LocalClient>(port);
  }
  tunnel::TunnelThreadAndQueue createTunnelThread(tunnel::TunnelRunner&, std::shared_ptr<tunnel::TunnelClient> client,
                                                  tunnel::TunnelRunnerParent&) override {
    auto queue = std::make_shared<tunnel::TunnelResultQueue>();
    return {std::make_shared<LocalThread>(queue, *client->getTunnelURL()), queue};
  }

 private:
  bool* made_;
};

}  // namespace qvn::test
