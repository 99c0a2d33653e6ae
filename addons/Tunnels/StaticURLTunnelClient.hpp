#pragma once
// A public URL the user arranged elsewhere: "url" of the entry with "{port}" filled in; runs nothing.
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>

#include <spdlog/spdlog.h>

#include "addons/Tunnels/BlockingTunnelClient.hpp"

namespace qvn::addons::tunnels {

class StaticURLTunnelClient : public BlockingTunnelClient {
 public:
  StaticURLTunnelClient(const std::string& url, int localPort);

  // False (with "Invalid fixed URL: <url>") unless the URL is http:// or https://.
  bool connect() override;
  void listen() override;
  void shutdown() override { stop(); }
  void stop() override;
  std::optional<std::string> getTunnelURL() const override { return url_; }

 private:
  std::string url_;
  std::shared_ptr<spdlog::logger> log_;
  std::mutex mutex_;
  std::condition_variable stopped_;
  bool running_ = false;
};

// text with every "{port}" replaced by port.
std::string fillPort(std::string text, int port);

}  // namespace qvn::addons::tunnels
