/*
 * Presents a ready URL as a tunnel: connect checks only its scheme, and listen sleeps until stop
 * clears running_. url_ is set once in the constructor, so reading it needs no lock.
 */
#include "addons/Tunnels/StaticURLTunnelClient.hpp"

#include "bases/kernel/Logging.hpp"

namespace qvn::addons::tunnels {

std::string fillPort(std::string text, int port) {
  static const std::string PLACEHOLDER = "{port}";
  const std::string value = std::to_string(port);
  // Goes on behind the inserted digits; with port 8080, {port}-{port} becomes 8080-8080.
  for (auto at = text.find(PLACEHOLDER); at != std::string::npos; at = text.find(PLACEHOLDER, at + value.size())) {
    text.replace(at, PLACEHOLDER.size(), value);
  }
  return text;
}

StaticURLTunnelClient::StaticURLTunnelClient(const std::string& url, int localPort)
    : url_(fillPort(url, localPort)), log_(kernel::getLogger("StaticURLTunnelClient")) {}

bool StaticURLTunnelClient::connect() {
  if (!url_.starts_with("http://") && !url_.starts_with("https://")) {
    log_->error("Invalid fixed URL: {}", url_);
    return false;
  }
  std::lock_guard lock(mutex_);
  // Without this, listen would return at once.
  running_ = true;
  return true;
}

void StaticURLTunnelClient::listen() {
  std::unique_lock lock(mutex_);
  // The condition covers stray wakeups and a stop that came before listen.
  stopped_.wait(lock, [this] { return !running_; });
}

void StaticURLTunnelClient::stop() {
  std::lock_guard lock(mutex_);
  running_ = false;
  stopped_.notify_all();
}

}  // namespace qvn::addons::tunnels
