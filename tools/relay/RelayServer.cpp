#include "tools/relay/RelayServer.hpp"

#include <algorithm>
#include <cctype>
#include <ctime>
#include <random>

#include <openssl/rand.h>

#include "bases/tunnel/Authenticator.hpp"
#include "bases/tunnel/RelayAddress.hpp"
#include "bases/tunnel/Splice.hpp"
#include "bases/tunnel/TunnelErrors.hpp"
#include "tools/relay/HttpEndpoint.hpp"

namespace qvn::relay {

using nlohmann::json;
using nlohmann::ordered_json;

namespace {

constexpr std::size_t CLIENT_FRAME_LIMIT = 4096;
constexpr std::size_t SPLICE_BUFFER = 65536;

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

bool allDigits(const std::string& s) {
  return !s.empty() && s.size() <= 5 && std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isdigit(c); });
}

std::string stringField(const json& message, const char* key) {
  if (!message.is_object() || !message.contains(key) || !message[key].is_string()) return "";
  return message[key].get<std::string>();
}

}  // namespace

// One public connection spliced to its data connection, with an idle limit: either two
// splices on the main loop or a cross-loop link.
struct RelayServer::Link : std::enable_shared_from_this<Link> {
  Link(EventLoop& loop, std::string i, int p) : id(std::move(i)), port(p), idleCheck(loop) {}
  std::string id;
  int port;
  std::shared_ptr<Splice> inbound, outbound;
  std::shared_ptr<ByteStream> publicSide, tunnelSide;
  std::shared_ptr<CrossLoopLink> cross;
  Timer idleCheck;
  int remaining = 2;
  std::uint64_t bytesIn() const { return cross ? cross->bytesFrom(CrossLoopLink::PUBLIC) : inbound->bytes(); }
  std::uint64_t bytesOut() const { return cross ? cross->bytesFrom(CrossLoopLink::TUNNEL) : outbound->bytes(); }
  void closeBoth() {
    if (cross) return cross->closeBoth();
    publicSide->close(nullptr);
    tunnelSide->close(nullptr);
  }
};

RelayServer::RelayServer(EventLoop& loop, RelayConfig config, std::shared_ptr<spdlog::logger> log)
    : loop_(loop), config_(std::move(config)), log_(std::move(log)), tokens_(config_.secret, config_.tokenLifetime) {
  config_.domain = lower(config_.domain);
  if (config_.spliceThreads > 0) spliceLoops_ = std::make_unique<LoopPool>(std::max<std::size_t>(config_.spliceThreads, 2));
  tls_ = TlsContext::server(config_.certFile, config_.keyFile, [this](const std::string& name) {
    bool ok = acceptsName(name);
    if (!ok) log_->warn("Refused TLS for unknown name '{}'", name);
    return ok;
  });
}

RelayServer::~RelayServer() { stop(); }

bool RelayServer::acceptsName(const std::string& raw) const {
  std::string name = lower(raw);
  if (name == config_.domain) return true;
  if (!isRelayName(name, config_.domain)) return false;
  std::string label = name.substr(0, name.size() - config_.domain.size() - 1);
  return allDigits(label);
}

int RelayServer::start() {
  listener_ = reinterpret_cast<uv_tcp_t*>(allocateHandle());
  uv_tcp_init(loop_.raw(), listener_);
  listener_->data = this;
  sockaddr_storage address{};
  if (uv_ip4_addr(config_.host.c_str(), config_.port, reinterpret_cast<sockaddr_in*>(&address)) != 0 &&
      uv_ip6_addr(config_.host.c_str(), config_.port, reinterpret_cast<sockaddr_in6*>(&address)) != 0) {
    throw std::runtime_error("Invalid listen address: " + config_.host);
  }
  if (int rc = uv_tcp_bind(listener_, reinterpret_cast<sockaddr*>(&address), 0); rc != 0) {
    throw std::runtime_error(std::string("Cannot bind: ") + uv_strerror(rc));
  }
  if (int rc = uv_listen(reinterpret_cast<uv_stream_t*>(listener_), 256, &RelayServer::onConnection); rc != 0) {
    throw std::runtime_error(std::string("Cannot listen: ") + uv_strerror(rc));
  }
  sockaddr_storage bound{};
  int len = sizeof(bound);
  uv_tcp_getsockname(listener_, reinterpret_cast<sockaddr*>(&bound), &len);
  int port = bound.ss_family == AF_INET ? ntohs(reinterpret_cast<sockaddr_in*>(&bound)->sin_port)
                                        : ntohs(reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port);
  log_->info("Relay for {} listening on {}:{} (authentication {})", config_.domain, config_.host, port,
             config_.secret ? "required" : "off");
  return port;
}

void RelayServer::stop() {
  if (listener_) {
    closeAndFree(reinterpret_cast<uv_handle_t*>(listener_));
    listener_ = nullptr;
  }
  auto tunnels = tunnels_;
  for (auto& [port, tunnel] : tunnels) closeTunnel(tunnel, "relay stopping");
  auto links = links_;
  for (auto& link : links) {
    link->idleCheck.cancel();
    link->closeBoth();
  }
  // The splice threads end once their connections have closed.
  if (spliceLoops_) spliceLoops_->stop();
  links_.clear();
}

std::int64_t RelayServer::now() const { return static_cast<std::int64_t>(std::time(nullptr)); }

void RelayServer::onConnection(uv_stream_t* server, int status) {
  auto* self = static_cast<RelayServer*>(server->data);
  if (self == nullptr) return;
  if (status < 0) {
    self->log_->warn("Accept failed: {}", uv_strerror(status));
    return;
  }
  self->acceptOne();
}

void RelayServer::acceptOne() {
  auto tcp = TcpStream::accept(loop_, reinterpret_cast<uv_stream_t*>(listener_));
  if (!tcp) return;
  auto tls = std::make_shared<TlsStream>(loop_, tls_, tcp);
  auto timer = std::make_shared<Timer>(loop_);
  std::string peer = tcp->peerAddress();
  std::weak_ptr<TlsStream> weak = tls;
  timer->start(config_.handshakeTimeout, [this, weak, peer] {
    if (auto s = weak.lock()) {
      log_->warn("TLS handshake from {} timed out", peer);
      s->close(nullptr);
    }
  });
  tls->handshake([this, tls, timer, peer](std::exception_ptr error) {
    timer->cancel();
    if (error) {
      log_->warn("TLS handshake from {} failed: {}", peer, errorMessage(error));
      return;
    }
    route(tls);
  });
}

void RelayServer::route(const std::shared_ptr<TlsStream>& stream) {
  std::string name = lower(stream->serverName());
  if (name == config_.domain) return serveWeb(stream);
  if (name == "0." + config_.domain) return serveEndpoint(stream);
  std::string label = name.substr(0, name.find('.'));
  if (allDigits(label) && name == label + "." + config_.domain) return servePublic(stream, std::stoi(label));
  log_->warn("Connection from {} without a known name", stream->peerAddress());
  stream->close(nullptr);
}

void RelayServer::refuse(const std::shared_ptr<DelimitedStream>& ds, const std::string& reason) {
  log_->warn("Refused {}: {}", ds->stream()->peerAddress(), reason);
  ordered_json error;
  error["Error"] = reason;
  ds->send(error, [ds](std::exception_ptr) { ds->close(nullptr); });
}

void RelayServer::serveEndpoint(const std::shared_ptr<TlsStream>& stream) {
  auto ds = std::make_shared<DelimitedStream>(loop_, stream, log_, CLIENT_FRAME_LIMIT, false);
  if (!config_.secret) {
    ds->recvWithTimeout(config_.handshakeTimeout, [this, ds](std::optional<json> message, std::exception_ptr error) {
      if (error || !message) {
        if (error) log_->warn("Bad first message from {}: {}", ds->stream()->peerAddress(), errorMessage(error));
        return ds->close(nullptr);
      }
      dispatch(ds, *message, std::nullopt, nullptr);
    });
    return;
  }
  std::string challenge = randomUuid();
  ordered_json message;
  message["Challenge"] = challenge;
  ds->send(message, [this, ds, challenge](std::exception_ptr error) {
    if (error) return ds->close(nullptr);
    ds->recvWithTimeout(config_.handshakeTimeout,
                        [this, ds, challenge](std::optional<json> reply, std::exception_ptr recvError) {
      if (recvError || !reply) return ds->close(nullptr);
      onAuthenticate(ds, challenge, *reply);
    });
  });
}

void RelayServer::onAuthenticate(const std::shared_ptr<DelimitedStream>& ds, const std::string& challenge,
                                 const json& message) {
  std::string answer = stringField(message, "Authenticate");
  std::string token = stringField(message, "token");
  std::string role = stringField(message, "role");
  if (answer.empty()) return refuse(ds, "Authentication required");
  if (token.empty() || !Authenticator(token).validate(challenge, answer)) {
    return refuse(ds, "Authentication failed");
  }
  if (role == "data") {
    std::string portText = stringField(message, "port");
    auto it = allDigits(portText) ? tunnels_.find(std::stoi(portText)) : tunnels_.end();
    if (it == tunnels_.end() || it->second->token != token) return refuse(ds, "Authentication failed");
    auto tunnel = it->second;
    ds->recvWithTimeout(config_.handshakeTimeout, [this, ds, tunnel](std::optional<json> next, std::exception_ptr e) {
      if (e || !next) return ds->close(nullptr);
      dispatch(ds, *next, tunnel->token, tunnel);
    });
    return;
  }
  if (!tokens_.accepts(token, now())) return refuse(ds, "Invalid or expired token");
  ds->recvWithTimeout(config_.handshakeTimeout, [this, ds, token](std::optional<json> next, std::exception_ptr e) {
    if (e || !next) return ds->close(nullptr);
    dispatch(ds, *next, token, nullptr);
  });
}

void RelayServer::dispatch(const std::shared_ptr<DelimitedStream>& ds, const json& message,
                           const std::optional<std::string>& token, const std::shared_ptr<Tunnel>& dataTunnel) {
  if (message.is_object() && message.contains("Hello") && !dataTunnel) {
    return openTunnel(ds, message["Hello"], token.value_or(""));
  }
  if (message.is_object() && message.contains("Accept")) return acceptData(ds, message, dataTunnel);
  if (config_.secret && message.is_object() && message.contains("Hello")) return refuse(ds, "Unexpected Hello");
  refuse(ds, config_.secret && !token ? "Authentication required" : "Unexpected message");
}

int RelayServer::choosePort(int requested) {
  if (requested > 0 && requested <= 65535 && !tunnels_.count(requested)) return requested;
  std::uint32_t seed = 0;
  RAND_bytes(reinterpret_cast<unsigned char*>(&seed), sizeof(seed));
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> pick(1024, 65535);
  for (int attempt = 0; attempt < 1000; ++attempt) {
    int port = pick(rng);
    if (!tunnels_.count(port)) return port;
  }
  return 0;
}

void RelayServer::openTunnel(const std::shared_ptr<DelimitedStream>& ds, const json& hello, const std::string& token) {
  if (!hello.is_number_integer()) return refuse(ds, "Invalid Hello");
  if (tunnels_.size() >= config_.maxTunnels) return refuse(ds, "Too many tunnels");
  long long requested = hello.get<long long>();
  if (requested > 0 && tunnels_.count(static_cast<int>(requested))) return refuse(ds, "Port already in use");
  int port = choosePort(requested > 0 && requested <= 65535 ? static_cast<int>(requested) : 0);
  if (port == 0) return refuse(ds, "No free port");
  auto tunnel = std::make_shared<Tunnel>();
  tunnel->port = port;
  tunnel->peer = ds->stream()->peerAddress();
  tunnel->token = token;
  tunnel->control = ds;
  tunnel->heartbeat = std::make_unique<Timer>(loop_);
  tunnels_[port] = tunnel;
  ordered_json reply;
  reply["Hello"] = port;
  ds->send(reply, [this, tunnel](std::exception_ptr error) {
    if (error) return closeTunnel(tunnel, "Hello not delivered");
    log_->info("Tunnel {} opened for {} ({} open)", tunnel->port, tunnel->peer, tunnels_.size());
    std::weak_ptr<Tunnel> weak = tunnel;
    tunnel->heartbeat->start(config_.heartbeatInterval, [this, weak] {
      auto t = weak.lock();
      if (!t || t->closed) return;
      t->control->send(ordered_json("Heartbeat"), [this, weak](std::exception_ptr e) {
        if (auto t2 = weak.lock(); t2 && e) closeTunnel(t2, "heartbeat failed");
      });
    }, config_.heartbeatInterval);
    watchControl(tunnel);
  });
}

void RelayServer::watchControl(const std::shared_ptr<Tunnel>& tunnel) {
  std::weak_ptr<Tunnel> weak = tunnel;
  tunnel->control->recv([this, weak](std::optional<json> message, std::exception_ptr error) {
    auto t = weak.lock();
    if (!t || t->closed) return;
    if (error) return closeTunnel(t, "bad frame from client: " + errorMessage(error));
    if (!message) return closeTunnel(t, "client disconnected");
    log_->debug("Ignoring message on control connection of tunnel {}: {}", t->port, message->dump());
    watchControl(t);
  });
}

void RelayServer::closeTunnel(const std::shared_ptr<Tunnel>& tunnel, const std::string& why) {
  if (tunnel->closed) return;
  tunnel->closed = true;
  tunnel->heartbeat->cancel();
  auto it = tunnels_.find(tunnel->port);
  if (it != tunnels_.end() && it->second == tunnel) tunnels_.erase(it);
  for (auto& [id, pending] : tunnel->pending) {
    pending.timer->cancel();
    pending.stream->close(nullptr);
  }
  tunnel->pending.clear();
  tunnel->control->close(nullptr);
  log_->info("Tunnel {} closed: {} ({} open)", tunnel->port, why, tunnels_.size());
}

void RelayServer::acceptData(const std::shared_ptr<DelimitedStream>& ds, const json& accept,
                             const std::shared_ptr<Tunnel>& tunnel) {
  std::string id = stringField(accept, "Accept");
  std::shared_ptr<Tunnel> owner;
  if (tunnel) {
    if (tunnel->pending.count(id)) owner = tunnel;
  } else {
    for (auto& [port, t] : tunnels_) {
      if (t->pending.count(id)) {
        owner = t;
        break;
      }
    }
  }
  if (!owner) return refuse(ds, "Unknown connection");
  auto node = owner->pending.extract(id);
  node.mapped().timer->cancel();
  auto publicSide = node.mapped().stream;
  auto tunnelSide = std::dynamic_pointer_cast<TlsStream>(ds->stream());
  auto link = std::make_shared<Link>(loop_, id, owner->port);
  link->publicSide = publicSide;
  link->tunnelSide = ds->stream();
  links_.insert(link);
  log_->debug("Connection {} for tunnel {} accepted", id, owner->port);
  std::string initial = ds->takeBuffered();
  if (!spliceOnThreads(link, publicSide, tunnelSide, initial)) spliceOnMainLoop(link, std::move(initial));
  watchIdle(link);
}

bool RelayServer::spliceOnThreads(const std::shared_ptr<Link>& link, const std::shared_ptr<TlsStream>& publicSide,
                                  const std::shared_ptr<TlsStream>& tunnelSide, std::string initial) {
  if (!spliceLoops_ || !publicSide || !tunnelSide || !publicSide->detachable() || !tunnelSide->detachable()) {
    return false;
  }
  auto publicState = publicSide->detach();
  auto tunnelState = tunnelSide->detach();
  if (!publicState || !tunnelState) {
    // Cannot happen after detachable(); whatever was taken over closes with its state.
    return true;
  }
  // The two sides on different threads: one decrypts while the other encrypts.
  EventLoop& tunnelLoop = spliceLoops_->at(nextSpliceLoop_);
  EventLoop& publicLoop = spliceLoops_->at(nextSpliceLoop_ + 1);
  ++nextSpliceLoop_;
  std::weak_ptr<Link> weak = link;
  EventLoop* main = &loop_;
  link->cross = std::make_shared<CrossLoopLink>(tunnelLoop, publicLoop, SPLICE_BUFFER, [this, main, weak] {
    main->submit([this, weak] {
      if (auto l = weak.lock()) linkDone(l);
    });
  });
  link->cross->start(std::move(*tunnelState), std::move(*publicState), std::move(initial));
  return true;
}

void RelayServer::spliceOnMainLoop(const std::shared_ptr<Link>& link, std::string initial) {
  link->inbound =
      std::make_shared<Splice>(link->publicSide, link->tunnelSide, "public→tunnel-" + link->id, SPLICE_BUFFER, log_);
  link->outbound = std::make_shared<Splice>(link->tunnelSide, link->publicSide, "tunnel→public-" + link->id,
                                            SPLICE_BUFFER, log_, std::move(initial));
  auto clock = [this] { return static_cast<std::uint64_t>(uv_now(loop_.raw())); };
  link->inbound->setClock(clock);
  link->outbound->setClock(clock);
  auto done = [this, link](std::uint64_t) {
    if (--link->remaining > 0) return;
    linkDone(link);
  };
  link->inbound->start(done);
  link->outbound->start(done);
}

void RelayServer::watchIdle(const std::shared_ptr<Link>& link) {
  std::weak_ptr<Link> weak = link;
  auto idle = static_cast<std::uint64_t>(config_.idleTimeout.count());
  link->idleCheck.start(std::chrono::seconds(1), [this, weak, idle] {
    auto l = weak.lock();
    if (!l) return;
    std::uint64_t now, last;
    if (l->cross) {
      now = CrossLoopLink::nowMs();
      last = l->cross->lastActivity();
    } else {
      now = uv_now(loop_.raw());
      last = std::max(l->inbound->lastActivity(), l->outbound->lastActivity());
    }
    if (now > last && now - last > idle) {
      log_->info("Connection {} for tunnel {} idle, closing", l->id, l->port);
      l->idleCheck.cancel();
      l->closeBoth();
    }
  }, std::chrono::seconds(1));
}

void RelayServer::linkDone(const std::shared_ptr<Link>& link) {
  if (!links_.count(link)) return;
  link->idleCheck.cancel();
  log_->info("Connection {} for tunnel {} done: {} bytes in, {} bytes out", link->id, link->port, link->bytesIn(),
             link->bytesOut());
  links_.erase(link);
}

void RelayServer::servePublic(const std::shared_ptr<TlsStream>& stream, int port) {
  auto it = tunnels_.find(port);
  auto answer = [stream](int status, const std::string& body) {
    stream->write(httpResponse({status, "text/plain", body}), [stream](int) { stream->close(nullptr); });
  };
  if (it == tunnels_.end()) {
    log_->info("Public connection from {} for unknown tunnel {}", stream->peerAddress(), port);
    return answer(404, "No tunnel at this address\n");
  }
  auto tunnel = it->second;
  if (tunnel->pending.size() >= config_.maxPending) {
    log_->warn("Tunnel {}: too many pending connections, refusing {}", port, stream->peerAddress());
    return answer(503, "Tunnel busy\n");
  }
  std::string id = randomUuid();
  Pending pending;
  pending.stream = stream;
  pending.timer = std::make_unique<Timer>(loop_);
  std::weak_ptr<Tunnel> weak = tunnel;
  pending.timer->start(config_.pendingTimeout, [this, weak, id] {
    auto t = weak.lock();
    if (!t) return;
    auto node = t->pending.extract(id);
    if (node.empty()) return;
    log_->warn("Tunnel {}: connection {} not accepted in time", t->port, id);
    node.mapped().stream->close(nullptr);
  });
  tunnel->pending.emplace(id, std::move(pending));
  ++connectionCount_;
  ordered_json announce;
  announce["Connection"] = id;
  tunnel->control->send(announce, [this, weak](std::exception_ptr error) {
    if (auto t = weak.lock(); t && error) closeTunnel(t, "announcement failed");
  });
}

void RelayServer::serveWeb(const std::shared_ptr<TlsStream>& stream) {
  serveHttpOnce(loop_, stream, [this](const std::string& method, const std::string& path) -> HttpReply {
    if (method != "GET" && method != "HEAD") return {405, "text/plain", "Method Not Allowed\n"};
    if (path == "/") return {200, "text/plain", "qvn-relay for " + config_.domain + "\n"};
    if (path == "/api/tunnel/token") {
      ordered_json body;
      body["token"] = tokens_.issue(now());
      body["expires_in"] = tokens_.lifetime();
      log_->info("Issued a tunnel token ({} characters, {} seconds)", body["token"].get<std::string>().size(),
                 tokens_.lifetime());
      return {200, "application/json", body.dump()};
    }
    return {404, "text/plain", "Not Found\n"};
  }, log_);
}

}  // namespace qvn::relay
