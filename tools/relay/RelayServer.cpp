/*
 * Runs the relay on one main loop: it accepts TLS connections, sorts them by the server name they
 * ask for, and joins public connections to data connections that tunnel clients open. The bare
 * domain gets web answers, label 0 speaks the tunnel protocol, and another numeric label is the
 * public side of that tunnel. A public request waits in its tunnel's pending map under a random
 * id, which is announced on the control connection; an Accept with that id takes it out and starts
 * the splice. Timers hold tunnels and links weakly. Splice threads report back through the main
 * loop, so the tables here need no locks.
 */
#include "tools/relay/RelayServer.hpp"

#include <algorithm>
#include <cctype>
#include <ctime>
#include <random>

#include <arpa/inet.h>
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

// Read size for both kinds of splice, on the main loop and across loops.
constexpr std::size_t SPLICE_BUFFER = 65536;
// Longest request head taken from a public connection before it is announced.
constexpr std::size_t MAX_REQUEST_HEAD = 16384;
// Per-source bookkeeping is dropped beyond this many sources rather than growing without end.
constexpr std::size_t MAX_TRACKED_SOURCES = 16384;

const char* const GONE_PAGE =
    "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
    "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
    "<title>Share not available</title>\n"
    "<style>body{font-family:system-ui,sans-serif;max-width:34em;margin:4em auto;padding:0 1em;color:#222}</style>\n"
    "</head>\n<body>\n<h1>This share is not available</h1>\n"
    "<p>The share behind this link has ended or never existed. Ask the sender for a new link.</p>\n"
    "</body>\n</html>\n";

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// The limit of five digits keeps std::stoi in route() within int. A label such as 99999 still
// passes, but it finds no tunnel because choosePort() hands out nothing above 65535.
bool allDigits(const std::string& s) {
  return !s.empty() && s.size() <= 5 &&
         std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isdigit(c); });
}

// The value of a header in a request head ("" when absent); names compare case-insensitively.
std::string headerValue(const std::string& head, const std::string& name) {
  // The colon is part of the match, so "Accept" does not match "Accept-Encoding". The search
  // starts at the first line break, which skips the request line.
  std::string wanted = lower(name) + ":";
  std::size_t at = head.find("\r\n");
  while (at != std::string::npos && at + 2 < head.size()) {
    // For "GET / HTTP/1.1\r\nAccept: text/html\r\n\r\n" the first break is at 14, so the header
    // line spans 16 to 33 and the result is "text/html".
    std::size_t start = at + 2;
    std::size_t end = head.find("\r\n", start);
    if (end == std::string::npos) end = head.size();
    if (end - start >= wanted.size() && lower(head.substr(start, wanted.size())) == wanted) {
      std::string value = head.substr(start + wanted.size(), end - start - wanted.size());
      // Only leading blanks are dropped. A header with a blank value gives "", the same as an
      // absent one.
      auto first = value.find_first_not_of(" \t");
      return first == std::string::npos ? "" : value.substr(first);
    }
    at = end == head.size() ? std::string::npos : end;
  }
  return "";
}

}  // namespace

// Turns a peer address into the key that the per-source limits count by: the plain address for
// IPv4, the /64 network for IPv6.
std::string sourceOf(const std::string& peerAddress) {
  // The last colon is the one before the port, since an IPv6 host has colons of its own. The
  // brackets must go too, or inet_pton would not parse the host.
  auto colon = peerAddress.rfind(':');
  std::string host = colon == std::string::npos ? peerAddress : peerAddress.substr(0, colon);
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  in6_addr v6{};
  // Whatever does not parse as IPv6, an IPv4 address included, is used as the key unchanged.
  if (inet_pton(AF_INET6, host.c_str(), &v6) != 1) return host;
  static const unsigned char MAPPED[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  char text[INET6_ADDRSTRLEN] = {};
  // An IPv4 client on an IPv6 socket shows up as a mapped address. Without this case the zeroing
  // below would put all such clients under one key, because their first eight bytes are all zero.
  if (std::equal(MAPPED, MAPPED + 12, v6.s6_addr)) {
    inet_ntop(AF_INET, v6.s6_addr + 12, text, sizeof(text));
    return text;
  }
  // Clearing the lower eight bytes makes neighbours in one /64 share a key, so moving to another
  // address in the same network brings no new allowance.
  std::fill(v6.s6_addr + 8, v6.s6_addr + 16, 0);
  inet_ntop(AF_INET6, &v6, text, sizeof(text));
  return std::string(text) + "/64";
}

// Holds one slot of a source's handshake-phase allowance and closes the connection when the
// phase takes too long; release() (or the end of the connection) gives the slot back.
class RelayServer::Unready {
 public:
  // The map is shared with the server and with other tickets, so a ticket can still give back its
  // slot whichever of them goes first.
  Unready(tunnel::EventLoop& loop, std::shared_ptr<std::map<std::string, std::size_t>> counts, std::string source)
      : counts_(std::move(counts)), source_(std::move(source)), deadline_(std::make_unique<util::Timer>(loop)) {
    ++(*counts_)[source_];
  }
  ~Unready() { release(); }
  const std::string& source() const { return source_; }
  bool released() const { return released_; }
  void arm(std::chrono::milliseconds limit, std::function<void()> expired) {
    deadline_->start(limit, std::move(expired));
  }
  // May be called more than once; only the first call lowers the count. Entries are erased at
  // zero, so the size of the map is the number of sources that have a connection in this phase
  // right now.
  void release() {
    if (released_) return;
    released_ = true;
    deadline_.reset();
    auto it = counts_->find(source_);
    if (it != counts_->end() && --it->second == 0) counts_->erase(it);
  }

 private:
  std::shared_ptr<std::map<std::string, std::size_t>> counts_;
  std::string source_;
  std::unique_ptr<util::Timer> deadline_;
  bool released_ = false;
};

// One public connection spliced to its data connection, with an idle limit: either two
// splices on the main loop or a cross-loop link.
struct RelayServer::Link : std::enable_shared_from_this<Link> {
  Link(tunnel::EventLoop& loop, std::string i, int p) : id(std::move(i)), port(p), idleCheck(loop) {}
  std::string id;
  int port;
  std::weak_ptr<Tunnel> tunnel;
  std::shared_ptr<tunnel::Splice> inbound, outbound;
  std::shared_ptr<tunnel::ByteStream> publicSide, tunnelSide;
  std::shared_ptr<CrossLoopLink> cross;
  util::Timer idleCheck;
  // Directions still running when both splices are on the main loop; a cross-loop link does its
  // own counting.
  int remaining = 2;
  // The byte counts may be read only after cross or both splices have been set, since one of them
  // is dereferenced.
  std::uint64_t bytesIn() const { return cross ? cross->bytesFrom(CrossLoopLink::PUBLIC) : inbound->bytes(); }
  std::uint64_t bytesOut() const { return cross ? cross->bytesFrom(CrossLoopLink::TUNNEL) : outbound->bytes(); }
  // Starts the closing only. The link stays in links_ until the splices or the cross-loop link
  // report their end to linkDone().
  void closeBoth() {
    if (cross) return cross->closeBoth();
    publicSide->close(nullptr);
    tunnelSide->close(nullptr);
  }
};

RelayServer::RelayServer(tunnel::EventLoop& loop, RelayConfig config, std::shared_ptr<spdlog::logger> log)
    : loop_(loop), config_(std::move(config)), log_(std::move(log)), tokens_(config_.secret, config_.tokenLifetime) {
  // Names are lowercased before they are compared with the domain, so the domain has to be
  // lowercase as well, and before ServiceTokens receives it.
  config_.domain = lower(config_.domain);
  if (config_.serviceKey) serviceTokens_ = std::make_unique<ServiceTokens>(*config_.serviceKey, config_.domain);
  // At least two loops, because the two sides of a link are meant to run on different threads.
  if (config_.spliceThreads > 0)
    spliceLoops_ = std::make_unique<tunnel::LoopPool>(std::max<std::size_t>(config_.spliceThreads, 2));
  // Called with the name the client asks for, so a connection that route() could not place is
  // turned away during the handshake already.
  tls_ = tunnel::TlsContext::server(config_.certFile, config_.keyFile, [this](const std::string& name) {
    bool ok = acceptsName(name);
    if (!ok) log_->warn("Refused TLS for unknown name '{}'", name);
    return ok;
  });
}

RelayServer::~RelayServer() { stop(); }

bool RelayServer::acceptsName(const std::string& raw) const {
  std::string name = lower(raw);
  if (name == config_.domain) return true;
  if (!tunnel::isRelayName(name, config_.domain)) return false;
  // The extra 1 is the dot: "8080.relay.test" has 15 characters and the domain "relay.test" 10,
  // which leaves the first 4, "8080".
  std::string label = name.substr(0, name.size() - config_.domain.size() - 1);
  return allDigits(label);
}

// Returns the port actually bound, and throws std::runtime_error if the address or the socket
// cannot be used. listener_ is set before anything can throw, so stop() closes the handle after a
// failed start as well.
int RelayServer::start() {
  listener_ = reinterpret_cast<uv_tcp_t*>(util::allocateHandle());
  uv_tcp_init(loop_.raw(), listener_);
  listener_->data = this;
  sockaddr_storage address{};
  // Only literal addresses are taken, first as IPv4 and then as IPv6; host names are not resolved.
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
  // With port 0 configured the system picks one, so the real number has to be asked for after
  // binding.
  sockaddr_storage bound{};
  int len = sizeof(bound);
  uv_tcp_getsockname(listener_, reinterpret_cast<sockaddr*>(&bound), &len);
  int port = bound.ss_family == AF_INET ? ntohs(reinterpret_cast<sockaddr_in*>(&bound)->sin_port)
                                        : ntohs(reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port);
  log_->info("Relay for {} listening on {}:{} (authentication {})", config_.domain, config_.host, port,
             !authenticating()                  ? "off"
             : config_.secret && serviceTokens_ ? "required: own secret or service tokens"
             : serviceTokens_                   ? "required: service tokens"
                                                : "required");
  idleSweep_ = std::make_unique<util::Timer>(loop_);
  // A quarter of the idle limit, kept between 100 ms and 1 s: a limit of 2 s is checked every 500
  // ms, one of a minute every second. A tunnel can therefore outlive its limit by about one sweep.
  auto sweep =
      std::clamp(config_.tunnelIdleTimeout / 4, std::chrono::milliseconds(100), std::chrono::milliseconds(1000));
  idleSweep_->start(
      sweep, [this] { reclaimIdleTunnels(); }, sweep);
  return port;
}

// Also run by the destructor, so it has to cope with a second call and with a relay that never
// started. New connections are cut off first, then tunnels, then running links.
void RelayServer::stop() {
  if (idleSweep_) idleSweep_->cancel();
  if (listener_) {
    util::closeAndFree(reinterpret_cast<uv_handle_t*>(listener_));
    listener_ = nullptr;
  }
  // Works on a copy because closeTunnel() erases from tunnels_. The links below are copied for the
  // same reason, as linkDone() erases from links_.
  auto tunnels = tunnels_;
  for (auto& [port, tunnel] : tunnels) closeTunnel(tunnel, "relay stopping");
  auto links = links_;
  for (auto& link : links) {
    link->idleCheck.cancel();
    link->closeBoth();
  }
  // The splice threads end once their connections have closed.
  if (spliceLoops_) spliceLoops_->stop();
  // A link that reports its end after this is no longer in links_, and linkDone() ignores it.
  links_.clear();
}

// Wall-clock seconds, used for tokens. Time-outs and rate limits use the loop's clock in
// milliseconds instead.
std::int64_t RelayServer::now() const { return static_cast<std::int64_t>(std::time(nullptr)); }

// Logs at most about one line a second for a source and limit, and counts the rest. After a line
// at 5000 ms, refusals at 5200 and 5900 are only counted, and one at 6100 is logged with "2 more
// refusals".
void RelayServer::logRefusal(const std::string& source, const std::string& limit, const std::string& what) {
  std::uint64_t at = uv_now(loop_.raw());
  // Clearing the table loses the counts of quiet refusals, which costs only log detail.
  if (refusalNotes_.size() > MAX_TRACKED_SOURCES) refusalNotes_.clear();
  auto& note = refusalNotes_[source + " " + limit];
  if (note.at != 0 && at - note.at < 1000) {
    ++note.quiet;
    return;
  }
  if (note.quiet > 0) {
    log_->warn("Refused {}: {} ({}; {} more refusals in the last second)", source, what, limit, note.quiet);
  } else {
    log_->warn("Refused {}: {} ({})", source, what, limit);
  }
  note.at = at;
  note.quiet = 0;
}

// A token bucket for each source: it holds up to tokensPerMinute and refills evenly. With 30 a
// minute a source may take 30 at once and then gains one every 2000 ms.
bool RelayServer::takeToken(const std::string& source) {
  std::uint64_t at = uv_now(loop_.raw());
  double capacity = static_cast<double>(config_.tokensPerMinute);
  if (tokenBuckets_.size() > MAX_TRACKED_SOURCES) {
    // Full buckets carry no information; dropping them keeps the table bounded.
    for (auto it = tokenBuckets_.begin(); it != tokenBuckets_.end();) {
      double refilled = it->second.tokens + static_cast<double>(at - it->second.at) * capacity / 60000.0;
      it = refilled >= capacity ? tokenBuckets_.erase(it) : std::next(it);
    }
  }
  // try_emplace leaves an existing bucket untouched. A new source starts with a full one, so only
  // an older bucket needs the refill below.
  auto [it, fresh] = tokenBuckets_.try_emplace(source, Bucket{capacity, at});
  Bucket& bucket = it->second;
  if (!fresh) {
    bucket.tokens = std::min(capacity, bucket.tokens + static_cast<double>(at - bucket.at) * capacity / 60000.0);
    bucket.at = at;
  }
  // The refill is stored before this check, so a refused request keeps the fraction earned so far
  // and does not push the next token further away.
  if (bucket.tokens < 1.0) return false;
  bucket.tokens -= 1.0;
  return true;
}

// Ends tunnels that have had no data connection for the idle limit. A public request that is still
// pending does not count as use; lastUse moves when a tunnel opens and when a link starts or ends.
void RelayServer::reclaimIdleTunnels() {
  std::uint64_t at = uv_now(loop_.raw());
  auto limit = static_cast<std::uint64_t>(config_.tunnelIdleTimeout.count());
  // Collected first, because closing a tunnel erases it from the map being walked here.
  std::vector<std::shared_ptr<Tunnel>> idle;
  for (auto& [port, tunnel] : tunnels_) {
    // Both times are unsigned, so the test at > lastUse keeps the subtraction from wrapping
    // around.
    if (!tunnel->reclaiming && tunnel->activeLinks == 0 && at > tunnel->lastUse && at - tunnel->lastUse >= limit) {
      idle.push_back(tunnel);
    }
  }
  for (auto& tunnel : idle) {
    // Set before the notice is sent, so that the next sweep does not pick the same tunnel again
    // while the send is under way.
    tunnel->reclaiming = true;
    auto seconds = config_.tunnelIdleTimeout.count() / 1000.0;
    log_->info("Tunnel {} of {} idle: no data connection for {:g} seconds (--tunnel-idle-timeout)", tunnel->port,
               tunnel->source, seconds);
    ordered_json error;
    error["Error"] = fmt::format("Tunnel closed after {:g} seconds without connections", seconds);
    std::weak_ptr<Tunnel> weak = tunnel;
    // The tunnel is closed whether or not the notice got through; waiting for the callback gives
    // the client a chance to read the reason.
    tunnel->control->send(error, [this, weak](std::exception_ptr) {
      if (auto t = weak.lock()) closeTunnel(t, "idle");
    });
  }
}

void RelayServer::onConnection(uv_stream_t* server, int status) {
  auto* self = static_cast<RelayServer*>(server->data);
  if (self == nullptr) return;
  if (status < 0) {
    self->log_->warn("Accept failed: {}", uv_strerror(status));
    return;
  }
  self->acceptOne();
}

// Admits one connection and gives it a ticket that counts against its source. The ticket travels
// along in the callbacks until the client has sent its first useful message or request head.
void RelayServer::acceptOne() {
  auto tcp = tunnel::TcpStream::accept(loop_, reinterpret_cast<uv_stream_t*>(listener_));
  if (!tcp) return;
  std::string peer = tcp->peerAddress();
  std::string source = sourceOf(peer);
  // Checked before any TLS work, so a refused connection costs no handshake. With a limit of 8,
  // the ninth connection that is still unready is closed.
  if (auto it = unready_->find(source); it != unready_->end() && it->second >= config_.maxUnreadyPerSource) {
    logRefusal(source, "--max-unready-per-source " + std::to_string(config_.maxUnreadyPerSource),
               "too many connections without a request");
    tcp->close(nullptr);
    return;
  }
  if (unready_->size() > MAX_TRACKED_SOURCES)
    log_->warn("{} sources have connections in their handshake", unready_->size());
  auto tls = std::make_shared<tunnel::TlsStream>(loop_, tls_, tcp);
  auto ticket = std::make_shared<Unready>(loop_, unready_, source);
  // The stream's callbacks hold the ticket and the ticket owns this timer, so a strong pointer
  // here would form a cycle and keep the connection alive.
  std::weak_ptr<tunnel::TlsStream> weak = tls;
  // The timer is not restarted after the handshake. It also covers the wait for what follows,
  // until release() drops it.
  ticket->arm(config_.handshakeTimeout, [this, weak, source] {
    if (auto s = weak.lock()) {
      logRefusal(source, "--handshake-timeout", "silent connection closed");
      s->close(nullptr);
    }
  });
  tls->handshake([this, tls, ticket, peer](std::exception_ptr error) {
    if (error) {
      ticket->release();
      log_->warn("TLS handshake from {} failed: {}", peer, tunnel::errorMessage(error));
      return;
    }
    route(tls, ticket);
  });
}

void RelayServer::route(const std::shared_ptr<tunnel::TlsStream>& stream, const UnreadyTicket& ticket) {
  std::string name = lower(stream->serverName());
  if (name == config_.domain) return serveWeb(stream, ticket);
  // Has to come before the numeric case, since "0" is all digits too and would be taken for a
  // public port.
  if (name == "0." + config_.domain) return serveEndpoint(stream, ticket);
  std::string label = name.substr(0, name.find('.'));
  // Comparing the whole name rules out deeper ones: "1.2." before the domain has the label "1" but
  // is not equal to "1." plus the domain.
  if (allDigits(label) && name == label + "." + config_.domain) return servePublic(stream, std::stoi(label), ticket);
  log_->warn("Connection from {} without a known name", stream->peerAddress());
  ticket->release();
  stream->close(nullptr);
}

// Closes only from the send callback, so the reason goes out before the connection ends. The
// callback also keeps ds alive until then.
void RelayServer::refuse(const std::shared_ptr<tunnel::DelimitedStream>& ds, const std::string& reason) {
  log_->warn("Refused {}: {}", ds->stream()->peerAddress(), reason);
  ordered_json error;
  error["Error"] = reason;
  ds->send(error, [ds](std::exception_ptr) { ds->close(nullptr); });
}

// Like refuse(), but logged through logRefusal(), so a source that keeps running into a limit does
// not fill the log.
void RelayServer::refuseByLimit(const std::shared_ptr<tunnel::DelimitedStream>& ds, const std::string& reason,
                                const std::string& limit) {
  logRefusal(sourceOf(ds->stream()->peerAddress()), limit, reason);
  ordered_json error;
  error["Error"] = reason;
  ds->send(error, [ds](std::exception_ptr) { ds->close(nullptr); });
}

void RelayServer::serveEndpoint(const std::shared_ptr<tunnel::TlsStream>& stream, const UnreadyTicket& ticket) {
  auto ds = std::make_shared<tunnel::DelimitedStream>(loop_, stream, log_, CLIENT_FRAME_LIMIT, false);
  // Without authentication the first frame is already the Hello or Accept. No token is passed on,
  // and dispatch() sees std::nullopt.
  if (!authenticating()) {
    ds->recvWithTimeout(
        config_.handshakeTimeout, [this, ds, ticket](std::optional<json> message, std::exception_ptr error) {
          ticket->release();
          if (error || !message) {
            if (error)
              log_->warn("Bad first message from {}: {}", ds->stream()->peerAddress(), tunnel::errorMessage(error));
            return ds->close(nullptr);
          }
          dispatch(ds, *message, std::nullopt, nullptr);
        });
    return;
  }
  // A new challenge for each connection, kept only in the callbacks, so an answer recorded on one
  // connection does not fit another.
  std::string challenge = tunnel::randomUuid();
  ordered_json message;
  message["Challenge"] = challenge;
  ds->send(message, [this, ds, challenge, ticket](std::exception_ptr error) {
    // The early returns do not release the ticket by hand; its destructor gives the slot back once
    // the last callback holding it is gone.
    if (error) return ds->close(nullptr);
    ds->recvWithTimeout(config_.handshakeTimeout,
                        [this, ds, challenge, ticket](std::optional<json> reply, std::exception_ptr recvError) {
                          if (recvError || !reply) return ds->close(nullptr);
                          onAuthenticate(ds, challenge, *reply, ticket);
                        });
  });
}

void RelayServer::onAuthenticate(const std::shared_ptr<tunnel::DelimitedStream>& ds, const std::string& challenge,
                                 const json& message, const UnreadyTicket& ticket) {
  ClientMessage auth = readClientMessage(message);
  const std::string& token = auth.token;
  if (auth.answer.empty()) return refuse(ds, "Authentication required");
  // Shows only that the answer was made with the token sent beside it. Whether that token is
  // acceptable is decided below, differently for data and control connections.
  if (token.empty() || !tunnel::Authenticator(token).validate(challenge, auth.answer)) {
    return refuse(ds, "Authentication failed");
  }
  // A data connection must present the very token its tunnel was opened with. acceptsToken() is
  // not asked again, so an open tunnel goes on taking data connections after its token has
  // expired.
  if (auth.role == "data") {
    auto it = auth.dataPort ? tunnels_.find(*auth.dataPort) : tunnels_.end();
    // An unknown port and a wrong token get the same answer, which does not tell the client
    // whether the tunnel exists.
    if (it == tunnels_.end() || it->second->token != token) return refuse(ds, "Authentication failed");
    // The tunnel may close while the next frame is awaited. Its pending map is then empty, and
    // acceptData() answers "Unknown connection".
    auto tunnel = it->second;
    ds->recvWithTimeout(config_.handshakeTimeout,
                        [this, ds, tunnel, ticket](std::optional<json> next, std::exception_ptr e) {
                          ticket->release();
                          if (e || !next) return ds->close(nullptr);
                          dispatch(ds, *next, tunnel->token, tunnel);
                        });
    return;
  }
  if (!acceptsToken(token, ds->stream()->peerAddress())) return refuse(ds, "Invalid or expired token");
  ds->recvWithTimeout(config_.handshakeTimeout,
                      [this, ds, token, ticket](std::optional<json> next, std::exception_ptr e) {
                        ticket->release();
                        if (e || !next) return ds->close(nullptr);
                        dispatch(ds, *next, token, nullptr);
                      });
}

// The common end of all three ways in. dataTunnel is set only for a connection that authenticated
// for one tunnel; such a connection may send Accept but not open a tunnel of its own.
void RelayServer::dispatch(const std::shared_ptr<tunnel::DelimitedStream>& ds, const json& message,
                           const std::optional<std::string>& token, const std::shared_ptr<Tunnel>& dataTunnel) {
  ClientMessage read = readClientMessage(message);
  if (read.kind == ClientMessage::Kind::HELLO && !dataTunnel) return openTunnel(ds, read, token.value_or(""));
  if (read.kind == ClientMessage::Kind::ACCEPT) return acceptData(ds, read.connectionId, dataTunnel);
  if (authenticating() && read.kind == ClientMessage::Kind::HELLO) return refuse(ds, "Unexpected Hello");
  refuse(ds, authenticating() && !token ? "Authentication required" : "Unexpected message");
}

// Either kind of token is enough: one issued under the relay's own secret, or a service token, for
// which an empty refusal means accepted.
bool RelayServer::acceptsToken(const std::string& token, const std::string& peer) {
  if (config_.secret && tokens_.accepts(token, now())) return true;
  if (!serviceTokens_) return false;
  std::string why = serviceTokens_->refusal(token, now());
  if (why.empty()) return true;
  log_->info("Service token from {} refused: {}", peer, why);
  return false;
}

// The number is a key in tunnels_ and a label in the host name; no socket is bound to it. Returns
// 0 when 1000 random draws from 1024 to 65535 all hit numbers in use.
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

// Checks the limits before it picks a port, so a refused client leaves no trace in tunnels_. A
// specific port that is taken is refused, not replaced by a random one.
void RelayServer::openTunnel(const std::shared_ptr<tunnel::DelimitedStream>& ds, const ClientMessage& hello,
                             const std::string& token) {
  if (!hello.helloValid) return refuse(ds, "Invalid Hello");
  std::string source = sourceOf(ds->stream()->peerAddress());
  if (tunnels_.size() >= config_.maxTunnels) {
    return refuseByLimit(ds, "Too many tunnels", "--max-tunnels " + std::to_string(config_.maxTunnels));
  }
  // Counted from the open tunnels each time, so there is no separate counter to keep in step when
  // tunnels close.
  auto fromSource = static_cast<std::size_t>(std::count_if(
      tunnels_.begin(), tunnels_.end(), [&](const auto& entry) { return entry.second->source == source; }));
  if (fromSource >= config_.maxTunnelsPerSource) {
    return refuseByLimit(ds, "Too many tunnels from this address",
                         "--max-tunnels-per-source " + std::to_string(config_.maxTunnelsPerSource));
  }
  if (hello.helloPort > 0 && tunnels_.count(hello.helloPort)) return refuse(ds, "Port already in use");
  int port = choosePort(hello.helloPort);
  if (port == 0) return refuse(ds, "No free port");
  auto tunnel = std::make_shared<Tunnel>();
  tunnel->port = port;
  tunnel->peer = ds->stream()->peerAddress();
  tunnel->source = source;
  tunnel->lastUse = uv_now(loop_.raw());
  tunnel->token = token;
  tunnel->control = ds;
  tunnel->heartbeat = std::make_unique<util::Timer>(loop_);
  // Registered before the reply is sent, so no other client can get the port while the Hello is on
  // its way.
  tunnels_[port] = tunnel;
  ordered_json reply;
  reply["Hello"] = port;
  ds->send(reply, [this, tunnel](std::exception_ptr error) {
    if (error) return closeTunnel(tunnel, "Hello not delivered");
    log_->info("Tunnel {} opened for {} ({} open)", tunnel->port, tunnel->peer, tunnels_.size());
    // The tunnel owns the heartbeat timer, so a strong pointer in its callback would keep the
    // tunnel alive forever.
    std::weak_ptr<Tunnel> weak = tunnel;
    tunnel->heartbeat->start(
        config_.heartbeatInterval,
        [this, weak] {
          auto t = weak.lock();
          if (!t || t->closed) return;
          t->control->send(ordered_json("Heartbeat"), [this, weak](std::exception_ptr e) {
            if (auto t2 = weak.lock(); t2 && e) closeTunnel(t2, "heartbeat failed");
          });
        },
        config_.heartbeatInterval);
    // Reading starts only after the Hello has gone out, along with the heartbeat.
    watchControl(tunnel);
  });
}

// Takes one frame at a time and asks for the next. The content is ignored; the point is to notice
// when the client leaves, which arrives as an empty message, or sends a frame that cannot be read.
void RelayServer::watchControl(const std::shared_ptr<Tunnel>& tunnel) {
  std::weak_ptr<Tunnel> weak = tunnel;
  tunnel->control->recv([this, weak](std::optional<json> message, std::exception_ptr error) {
    auto t = weak.lock();
    if (!t || t->closed) return;
    if (error) return closeTunnel(t, "bad frame from client: " + tunnel::errorMessage(error));
    if (!message) return closeTunnel(t, "client disconnected");
    log_->debug("Ignoring message on control connection of tunnel {}: {}", t->port, message->dump());
    watchControl(t);
  });
}

// Can be reached from a failed send, the end of the control connection, the idle sweep and stop(),
// so all calls after the first do nothing. Links already spliced are left running, since they own
// their streams.
void RelayServer::closeTunnel(const std::shared_ptr<Tunnel>& tunnel, const std::string& why) {
  if (tunnel->closed) return;
  // Set before anything is closed, so that callbacks set off by the closing return at once.
  tunnel->closed = true;
  tunnel->heartbeat->cancel();
  auto it = tunnels_.find(tunnel->port);
  // Compares the pointer as well, so a newer tunnel under the same number would not be removed.
  if (it != tunnels_.end() && it->second == tunnel) tunnels_.erase(it);
  for (auto& [id, pending] : tunnel->pending) {
    pending.timer->cancel();
    pending.stream->close(nullptr);
  }
  tunnel->pending.clear();
  tunnel->control->close(nullptr);
  log_->info("Tunnel {} closed: {} ({} open)", tunnel->port, why, tunnels_.size());
}

void RelayServer::acceptData(const std::shared_ptr<tunnel::DelimitedStream>& ds, const std::string& id,
                             const std::shared_ptr<Tunnel>& tunnel) {
  std::shared_ptr<Tunnel> owner;
  // A connection authenticated for one tunnel can take only ids pending there. Without
  // authentication the id alone decides, and all tunnels are searched.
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
  // Taking the entry out of the map makes an id good for one use: a second Accept with it is
  // refused as unknown.
  auto node = owner->pending.extract(id);
  node.mapped().timer->cancel();
  auto publicSide = node.mapped().stream;
  // The request head was already read from the public side, so it has to be handed to the splice
  // or the tunnel client would never see it.
  std::string fromPublic = std::move(node.mapped().head);
  auto tunnelSide = std::dynamic_pointer_cast<tunnel::TlsStream>(ds->stream());
  auto link = std::make_shared<Link>(loop_, id, owner->port);
  link->publicSide = publicSide;
  link->tunnelSide = ds->stream();
  link->tunnel = owner;
  // Keeps the idle sweep away from this tunnel until linkDone() lowers the count again.
  ++owner->activeLinks;
  owner->lastUse = uv_now(loop_.raw());
  links_.insert(link);
  log_->debug("Connection {} for tunnel {} accepted", id, owner->port);
  // The client may send data right behind its Accept. Those bytes sit in the frame reader and
  // would be lost if they were not passed on as the start of the stream.
  std::string initial = ds->takeBuffered();
  // The strings are passed by value, so they are still intact here if the threads cannot take the
  // link.
  if (!spliceOnThreads(link, publicSide, tunnelSide, initial, fromPublic)) {
    spliceOnMainLoop(link, std::move(initial), std::move(fromPublic));
  }
  // Comes last because the idle check reads from the splices or the cross-loop link.
  watchIdle(link);
}

// Moves both TLS sessions to the splice threads. Returning false means that the link still has to
// be spliced on the main loop.
bool RelayServer::spliceOnThreads(const std::shared_ptr<Link>& link,
                                  const std::shared_ptr<tunnel::TlsStream>& publicSide,
                                  const std::shared_ptr<tunnel::TlsStream>& tunnelSide, std::string initial,
                                  std::string fromPublic) {
  if (!spliceLoops_ || !publicSide || !tunnelSide || !publicSide->detachable() || !tunnelSide->detachable()) {
    return false;
  }
  // Detaching duplicates the descriptor, so it fails when the process has none left; the
  // connection then stays on this loop.
  auto publicState = publicSide->detach();
  if (!publicState) return false;
  auto tunnelState = tunnelSide->detach();
  // The public side is already detached at this point, so its stream is rebuilt on this loop from
  // the saved state. It goes into link->publicSide, which spliceOnMainLoop() reads.
  if (!tunnelState) {
    try {
      link->publicSide = std::make_shared<tunnel::TlsStream>(loop_, std::move(*publicState));
    } catch (const std::exception& e) {
      // The public side is lost; its detached stream reads as closed, so the splice ends at once.
      log_->warn("Connection {}: cannot resume the public side: {}", link->id, e.what());
    }
    return false;
  }
  // The two sides on different threads: one decrypts while the other encrypts.
  tunnel::EventLoop& tunnelLoop = spliceLoops_->at(nextSpliceLoop_);
  // The counter rises by one for each link: a value of 4 asks for loops 4 and 5, the next link for
  // 5 and 6. A loop thus gets tunnel sides and public sides in turn.
  tunnel::EventLoop& publicLoop = spliceLoops_->at(nextSpliceLoop_ + 1);
  ++nextSpliceLoop_;
  std::weak_ptr<Link> weak = link;
  tunnel::EventLoop* main = &loop_;
  // Runs on a splice thread, while links_ belongs to the main loop; submit() carries the call over
  // there before the link is looked at.
  link->cross = std::make_shared<CrossLoopLink>(tunnelLoop, publicLoop, SPLICE_BUFFER, [this, main, weak] {
    main->submit([this, weak] {
      if (auto l = weak.lock()) linkDone(l);
    });
  });
  link->cross->start(std::move(*tunnelState), std::move(*publicState), std::move(initial), std::move(fromPublic));
  return true;
}

void RelayServer::spliceOnMainLoop(const std::shared_ptr<Link>& link, std::string initial, std::string fromPublic) {
  // Each direction starts with the bytes already read from its own source: the request head for
  // inbound, what followed the Accept for outbound.
  link->inbound = std::make_shared<tunnel::Splice>(link->publicSide, link->tunnelSide, "public→tunnel-" + link->id,
                                                   SPLICE_BUFFER, log_, std::move(fromPublic));
  link->outbound = std::make_shared<tunnel::Splice>(link->tunnelSide, link->publicSide, "tunnel→public-" + link->id,
                                                    SPLICE_BUFFER, log_, std::move(initial));
  // The splices stamp their activity with the loop's clock, the same one watchIdle() compares it
  // with.
  auto clock = [this] { return static_cast<std::uint64_t>(uv_now(loop_.raw())); };
  link->inbound->setClock(clock);
  link->outbound->setClock(clock);
  // Called once for each direction, so remaining goes from 2 to 0 and the second call finishes the
  // link.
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
  link->idleCheck.start(
      std::chrono::seconds(1),
      [this, weak, idle] {
        auto l = weak.lock();
        if (!l) return;
        std::uint64_t now, last;
        // The two kinds of link keep time by different clocks, so now and last must come from the
        // same branch.
        if (l->cross) {
          now = CrossLoopLink::nowMs();
          last = l->cross->lastActivity();
        } else {
          now = uv_now(loop_.raw());
          last = std::max(l->inbound->lastActivity(), l->outbound->lastActivity());
        }
        // Another thread may move a byte after now was read, leaving last ahead of it. The first
        // test keeps the unsigned difference from becoming huge and closing a busy link.
        if (now > last && now - last > idle) {
          log_->info("Connection {} for tunnel {} idle, closing", l->id, l->port);
          // Stops the check so that it does not close and log again each second while the streams
          // shut down.
          l->idleCheck.cancel();
          l->closeBoth();
        }
      },
      std::chrono::seconds(1));
}

void RelayServer::linkDone(const std::shared_ptr<Link>& given) {
  // The caller's pointer may be the one in links_, which erase() below destroys.
  auto link = given;
  // Makes the end count once, and skips links that stop() has already dropped.
  if (!links_.count(link)) return;
  link->idleCheck.cancel();
  log_->info("Connection {} for tunnel {} done: {} bytes in, {} bytes out", link->id, link->port, link->bytesIn(),
             link->bytesOut());
  links_.erase(link);
  // The tunnel may have closed before its link. If it is still open, its idle time starts now,
  // when the link ends.
  if (auto tunnel = link->tunnel.lock()) {
    if (tunnel->activeLinks > 0) --tunnel->activeLinks;
    tunnel->lastUse = uv_now(loop_.raw());
  }
}

// Collects the request head of a public connection and hands it on once the blank line has
// arrived.
void RelayServer::servePublic(const std::shared_ptr<tunnel::TlsStream>& stream, int port, const UnreadyTicket& ticket) {
  // Nothing reaches the sharer before the request head: a connection that stays silent costs
  // only the relay, and only until the handshake time-out.
  auto head = std::make_shared<std::string>();
  // Also limits how far the head can overshoot: at most 16384 bytes kept plus one delivery of up
  // to 16384, so 32768.
  stream->setReadSize(MAX_REQUEST_HEAD);
  stream->startRead([this, stream, port, ticket, head](std::string_view data, int status) {
    // Deliveries that come after the phase has ended are dropped, since the head has been handed
    // on or refused by then.
    if (status != 0 || ticket->released()) return;
    head->append(data);
    // Searches the whole head each time, because the blank line can be split between two
    // deliveries.
    if (head->find("\r\n\r\n") == std::string::npos) {
      if (head->size() <= MAX_REQUEST_HEAD) return;
      ticket->release();
      stream->stopRead();
      logRefusal(ticket->source(), "request head over " + std::to_string(MAX_REQUEST_HEAD) + " bytes",
                 "oversized request head");
      stream->write(httpResponse({431, "text/plain", "Request header fields too large\n"}),
                    [stream](int) { stream->close(nullptr); });
      return;
    }
    ticket->release();
    stream->stopRead();
    // Passes on everything read so far, including any body bytes that came after the blank line.
    onPublicHead(stream, port, std::move(*head));
  });
}

// Announces the request to the tunnel's client, or answers it here when there is no such tunnel or
// too many requests wait.
void RelayServer::onPublicHead(const std::shared_ptr<tunnel::TlsStream>& stream, int port, std::string head) {
  // A reply to HEAD must not carry a body, so the answers below leave it out.
  bool headOnly = head.rfind("HEAD ", 0) == 0;
  auto answer = [stream, headOnly](HttpReply reply) {
    stream->write(httpResponse(reply, !headOnly), [stream](int) { stream->close(nullptr); });
  };
  auto it = tunnels_.find(port);
  if (it == tunnels_.end()) {
    log_->info("Public connection from {} for unknown tunnel {}", stream->peerAddress(), port);
    // Clients that accept HTML, such as browsers, get a readable page; others get one line of
    // text.
    if (lower(headerValue(head, "Accept")).find("text/html") != std::string::npos) {
      return answer({404, "text/html; charset=utf-8", GONE_PAGE});
    }
    return answer({404, "text/plain", "No tunnel at this address\n"});
  }
  auto tunnel = it->second;
  if (tunnel->pending.size() >= config_.maxPending) {
    logRefusal(sourceOf(stream->peerAddress()), "--max-pending " + std::to_string(config_.maxPending),
               "tunnel " + std::to_string(port) + " busy");
    return answer({503, "text/plain", "Tunnel busy\n"});
  }
  std::string id = tunnel::randomUuid();
  Pending pending;
  pending.stream = stream;
  pending.head = std::move(head);
  pending.timer = std::make_unique<util::Timer>(loop_);
  std::weak_ptr<Tunnel> weak = tunnel;
  pending.timer->start(config_.pendingTimeout, [this, weak, id] {
    auto t = weak.lock();
    if (!t) return;
    auto node = t->pending.extract(id);
    // Empty when the connection was accepted or its tunnel closed in the meantime; there is
    // nothing left to time out then.
    if (node.empty()) return;
    log_->warn("Tunnel {}: connection {} not accepted in time", t->port, id);
    node.mapped().stream->close(nullptr);
  });
  // Stored before the announcement goes out, so that even a very quick Accept finds the id.
  tunnel->pending.emplace(id, std::move(pending));
  ++connectionCount_;
  ordered_json announce;
  announce["Connection"] = id;
  tunnel->control->send(announce, [this, weak](std::exception_ptr error) {
    // The control connection no longer works, so the whole tunnel goes, not just this request.
    if (auto t = weak.lock(); t && error) closeTunnel(t, "announcement failed");
  });
}

// Answers one request on the bare domain. Until the route is called, the ticket's time-out covers
// a client that connects and sends nothing.
void RelayServer::serveWeb(const std::shared_ptr<tunnel::TlsStream>& stream, const UnreadyTicket& ticket) {
  serveHttpOnce(
      loop_, stream,
      [this, ticket](const std::string& method, const std::string& path) -> HttpReply {
        ticket->release();
        if (method != "GET" && method != "HEAD") return {405, "text/plain", "Method Not Allowed\n"};
        if (path == "/") return {200, "text/plain", "qvn-relay for " + config_.domain + "\n"};
        if (path == "/api/tunnel/token") {
          // The allowance is spent before the kind of relay is looked at, so requests that end
          // without a token count too.
          if (!takeToken(ticket->source())) {
            logRefusal(ticket->source(), "--tokens-per-minute " + std::to_string(config_.tokensPerMinute),
                       "token request");
            return {429, "text/plain", "Too many token requests\n"};
          }
          ordered_json body;
          if (!config_.secret && serviceTokens_) {
            // Tokens for this relay come from the service that it trusts.
            return {404, "application/json", R"({"message": "Tokens for this relay come from its service"})"};
          }
          if (!config_.secret) {
            // An open relay sends no challenge: a client holding a token would wait for one, so
            // the answer carries none and the client connects without authentication.
            body["expires_in"] = tokens_.lifetime();
            log_->info("Token requested from an open relay; answered without a token");
            return {200, "application/json", body.dump()};
          }
          body["token"] = tokens_.issue(now());
          body["expires_in"] = tokens_.lifetime();
          // Logs the length and lifetime only, so the token itself stays out of the log.
          log_->info("Issued a tunnel token ({} characters, {} seconds)", body["token"].get<std::string>().size(),
                     tokens_.lifetime());
          return {200, "application/json", body.dump()};
        }
        return {404, "text/plain", "Not Found\n"};
      },
      log_);
}

}  // namespace qvn::relay
