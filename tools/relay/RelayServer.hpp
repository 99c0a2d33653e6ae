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

#include <spdlog/spdlog.h>
#include <nlohmann/json.hpp>

#include "bases/tunnel/DelimitedStream.hpp"
#include "bases/tunnel/EventLoop.hpp"
#include "bases/tunnel/LoopPool.hpp"
#include "bases/tunnel/TlsStream.hpp"
#include "tools/relay/ClientMessage.hpp"
#include "tools/relay/CrossLoopLink.hpp"
#include "tools/relay/ServiceTokens.hpp"
#include "tools/relay/TokenIssuer.hpp"

namespace qvn::relay {

struct RelayConfig {
  std::string domain;
  std::string host = "127.0.0.1";
  int port = 443;
  std::string certFile, keyFile;
  std::optional<std::string> secret;
  // The service's tunnel public key (base64 DER): tokens it issues for this relay are accepted.
  std::optional<std::string> serviceKey;
  std::size_t maxTunnels = 64;
  std::size_t maxPending = 128;  // public connections per tunnel waiting for an Accept
  std::chrono::milliseconds pendingTimeout = std::chrono::seconds(10);
  std::chrono::milliseconds idleTimeout = std::chrono::seconds(300);
  std::chrono::milliseconds heartbeatInterval = std::chrono::seconds(5);
  // Time a new connection has for its TLS handshake and its request head or first message.
  std::chrono::milliseconds handshakeTimeout = std::chrono::seconds(10);
  // Connections one source address may hold in that phase at once.
  std::size_t maxUnreadyPerSource = 32;
  // Tokens one source address may fetch per minute (a burst of as many, then that rate).
  std::size_t tokensPerMinute = 10;
  std::size_t maxTunnelsPerSource = 8;
  // A tunnel that has had no data connection for this long is closed.
  std::chrono::milliseconds tunnelIdleTimeout = std::chrono::seconds(3600);
  std::int64_t tokenLifetime = 300;
  // Threads that move the bytes of spliced connections, one per core up to 8 (two at least);
  // 0 keeps everything on the main loop.
  std::size_t spliceThreads = tunnel::loopsPerCore(8);
};

class RelayServer {
 public:
  RelayServer(tunnel::EventLoop& loop, RelayConfig config, std::shared_ptr<spdlog::logger> log);
  ~RelayServer();
  // Binds and listens; returns the bound port.
  int start();
  void stop();
  std::size_t tunnelCount() const { return tunnels_.size(); }

 private:
  struct Pending {
    std::shared_ptr<tunnel::TlsStream> stream;
    std::unique_ptr<util::Timer> timer;
    std::string head;  // what the public side sent before it was announced
  };
  struct Tunnel {
    int port = 0;
    std::string peer;
    std::string source;
    std::uint64_t lastUse = 0;  // loop milliseconds of the opening or the last data connection
    std::size_t activeLinks = 0;
    bool reclaiming = false;
    std::string token;
    std::shared_ptr<tunnel::DelimitedStream> control;
    std::map<std::string, Pending> pending;
    std::unique_ptr<util::Timer> heartbeat;
    bool closed = false;
  };
  struct Link;
  class Unready;
  using UnreadyTicket = std::shared_ptr<Unready>;
  void spliceOnMainLoop(const std::shared_ptr<Link>& link, std::string initial, std::string fromPublic);
  bool spliceOnThreads(const std::shared_ptr<Link>& link, const std::shared_ptr<tunnel::TlsStream>& publicSide,
                       const std::shared_ptr<tunnel::TlsStream>& tunnelSide, std::string initial,
                       std::string fromPublic);
  void watchIdle(const std::shared_ptr<Link>& link);
  void linkDone(const std::shared_ptr<Link>& link);

  static void onConnection(uv_stream_t* server, int status);
  void acceptOne();
  void route(const std::shared_ptr<tunnel::TlsStream>& stream, const UnreadyTicket& ticket);
  bool acceptsName(const std::string& name) const;
  // Logs a refusal by one of the limits, at most once a second per source and limit.
  void logRefusal(const std::string& source, const std::string& limit, const std::string& what);
  void reclaimIdleTunnels();
  // Takes one of the source's token allowance; false when it has none left.
  bool takeToken(const std::string& source);

  void serveEndpoint(const std::shared_ptr<tunnel::TlsStream>& stream, const UnreadyTicket& ticket);
  void onAuthenticate(const std::shared_ptr<tunnel::DelimitedStream>& ds, const std::string& challenge,
                      const nlohmann::json& message, const UnreadyTicket& ticket);
  void dispatch(const std::shared_ptr<tunnel::DelimitedStream>& ds, const nlohmann::json& message,
                const std::optional<std::string>& token, const std::shared_ptr<Tunnel>& dataTunnel);
  void openTunnel(const std::shared_ptr<tunnel::DelimitedStream>& ds, const ClientMessage& hello,
                  const std::string& token);
  void watchControl(const std::shared_ptr<Tunnel>& tunnel);
  void closeTunnel(const std::shared_ptr<Tunnel>& tunnel, const std::string& why);
  void acceptData(const std::shared_ptr<tunnel::DelimitedStream>& ds, const std::string& id,
                  const std::shared_ptr<Tunnel>& tunnel);
  void refuse(const std::shared_ptr<tunnel::DelimitedStream>& ds, const std::string& reason);
  void refuseByLimit(const std::shared_ptr<tunnel::DelimitedStream>& ds, const std::string& reason,
                     const std::string& limit);

  void servePublic(const std::shared_ptr<tunnel::TlsStream>& stream, int port, const UnreadyTicket& ticket);
  void onPublicHead(const std::shared_ptr<tunnel::TlsStream>& stream, int port, std::string head);
  void serveWeb(const std::shared_ptr<tunnel::TlsStream>& stream, const UnreadyTicket& ticket);
  int choosePort(int requested);
  // Clients must answer a challenge: with a secret of our own, or tokens of the service.
  bool authenticating() const { return config_.secret || serviceTokens_; }
  // Whether a control connection's token lets it open a tunnel; logs why not.
  bool acceptsToken(const std::string& token, const std::string& peer);
  std::int64_t now() const;

  tunnel::EventLoop& loop_;
  RelayConfig config_;
  std::shared_ptr<spdlog::logger> log_;
  std::shared_ptr<tunnel::TlsContext> tls_;
  TokenIssuer tokens_;
  std::unique_ptr<ServiceTokens> serviceTokens_;
  uv_tcp_t* listener_ = nullptr;
  std::map<int, std::shared_ptr<Tunnel>> tunnels_;
  std::set<std::shared_ptr<Link>> links_;
  std::unique_ptr<tunnel::LoopPool> spliceLoops_;
  std::size_t nextSpliceLoop_ = 0;
  std::uint64_t connectionCount_ = 0;
  // Connections per source still in their handshake phase.
  std::shared_ptr<std::map<std::string, std::size_t>> unready_ = std::make_shared<std::map<std::string, std::size_t>>();
  struct Bucket {
    double tokens = 0;
    std::uint64_t at = 0;
  };
  std::map<std::string, Bucket> tokenBuckets_;
  struct RefusalNote {
    std::uint64_t at = 0;
    std::size_t quiet = 0;
  };
  std::map<std::string, RefusalNote> refusalNotes_;
  std::unique_ptr<util::Timer> idleSweep_;
};

// The part of an address that the per-source limits count by: an IPv4 address, or the /64
// network of an IPv6 one (one subscriber's usual allocation).
std::string sourceOf(const std::string& peerAddress);

}  // namespace qvn::relay
