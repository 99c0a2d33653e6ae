#pragma once
// The relay: one TLS listener that routes by SNI. "0.<domain>" speaks the tunnel protocol
// (control and data connections), "<port>.<domain>" is public traffic for that tunnel, and
// "<domain>" answers HTTPS with "/" and the token endpoint.
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "bases/tunnel/DelimitedStream.hpp"
#include "bases/tunnel/EventLoop.hpp"
#include "bases/tunnel/TlsStream.hpp"
#include "tools/relay/CrossLoopLink.hpp"
#include "tools/relay/TokenIssuer.hpp"

namespace qvn::relay {

struct RelayConfig {
  std::string domain;
  std::string host = "127.0.0.1";
  int port = 443;
  std::string certFile, keyFile;
  std::optional<std::string> secret;
  std::size_t maxTunnels = 64;
  std::size_t maxPending = 128;  // public connections per tunnel waiting for an Accept
  std::chrono::milliseconds pendingTimeout = std::chrono::seconds(10);
  std::chrono::milliseconds idleTimeout = std::chrono::seconds(300);
  std::chrono::milliseconds heartbeatInterval = std::chrono::seconds(5);
  std::chrono::milliseconds handshakeTimeout = std::chrono::seconds(10);
  std::int64_t tokenLifetime = 300;
  // Threads that move the bytes of spliced connections; 0 keeps everything on the main loop.
  std::size_t spliceThreads = 4;
};

class RelayServer {
 public:
  RelayServer(EventLoop& loop, RelayConfig config, std::shared_ptr<spdlog::logger> log);
  ~RelayServer();
  // Binds and listens; returns the bound port.
  int start();
  void stop();
  std::size_t tunnelCount() const { return tunnels_.size(); }

 private:
  struct Pending {
    std::shared_ptr<TlsStream> stream;
    std::unique_ptr<Timer> timer;
  };
  struct Tunnel {
    int port = 0;
    std::string peer;
    std::string token;
    std::shared_ptr<DelimitedStream> control;
    std::map<std::string, Pending> pending;
    std::unique_ptr<Timer> heartbeat;
    bool closed = false;
  };
  struct Link;
  void spliceOnMainLoop(const std::shared_ptr<Link>& link, std::string initial);
  bool spliceOnThreads(const std::shared_ptr<Link>& link, const std::shared_ptr<TlsStream>& publicSide,
                       const std::shared_ptr<TlsStream>& tunnelSide, std::string initial);
  void watchIdle(const std::shared_ptr<Link>& link);
  void linkDone(const std::shared_ptr<Link>& link);

  static void onConnection(uv_stream_t* server, int status);
  void acceptOne();
  void route(const std::shared_ptr<TlsStream>& stream);
  bool acceptsName(const std::string& name) const;

  void serveEndpoint(const std::shared_ptr<TlsStream>& stream);
  void onAuthenticate(const std::shared_ptr<DelimitedStream>& ds, const std::string& challenge,
                      const nlohmann::json& message);
  void dispatch(const std::shared_ptr<DelimitedStream>& ds, const nlohmann::json& message,
                const std::optional<std::string>& token, const std::shared_ptr<Tunnel>& dataTunnel);
  void openTunnel(const std::shared_ptr<DelimitedStream>& ds, const nlohmann::json& hello, const std::string& token);
  void watchControl(const std::shared_ptr<Tunnel>& tunnel);
  void closeTunnel(const std::shared_ptr<Tunnel>& tunnel, const std::string& why);
  void acceptData(const std::shared_ptr<DelimitedStream>& ds, const nlohmann::json& accept,
                  const std::shared_ptr<Tunnel>& tunnel);
  void refuse(const std::shared_ptr<DelimitedStream>& ds, const std::string& reason);

  void servePublic(const std::shared_ptr<TlsStream>& stream, int port);
  void serveWeb(const std::shared_ptr<TlsStream>& stream);
  int choosePort(int requested);
  std::int64_t now() const;

  EventLoop& loop_;
  RelayConfig config_;
  std::shared_ptr<spdlog::logger> log_;
  std::shared_ptr<TlsContext> tls_;
  TokenIssuer tokens_;
  uv_tcp_t* listener_ = nullptr;
  std::map<int, std::shared_ptr<Tunnel>> tunnels_;
  std::set<std::shared_ptr<Link>> links_;
  std::unique_ptr<LoopPool> spliceLoops_;
  std::size_t nextSpliceLoop_ = 0;
  std::uint64_t connectionCount_ = 0;
};

}  // namespace qvn::relay
