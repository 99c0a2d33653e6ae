#pragma once
// Gives the local sharing server a public address for the life of a scope.
//
//   qvn::TunnelRunner runner(fileSize, chain);   // leaving the scope stops the tunnel
//   auto [domain, link] = runner.start(port);    // link: "https://<port>.<relay>/"
//   shareLink = link + uid;                      // domain goes to the server
//
// start() throws TunnelConnectionError with the user-facing messages ("Cannot connect to any
// Quorvane server.", "Cannot fetch tunnel token: ...", "Failed to connect to tunnel server.",
// "Tunnel connection failed", "Tunnel server timeout."), std::runtime_error "Tunnel already
// started", or UserInterrupt when Ctrl+C arrives while it waits.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include <spdlog/spdlog.h>

#include "bases/tunnel/BoreClient.hpp"
#include "bases/tunnel/EventLoop.hpp"
#include "bases/tunnel/TunnelClient.hpp"
#include "bases/tunnel/TunnelErrors.hpp"
#include "bases/tunnel/TunnelRunnerChain.hpp"

namespace qvn::tunnel {

// BUILTIN_TUNNEL, read once.
const std::string& builtinTunnelHost();
// TUNNEL_TOKEN_SERVER_URL, read at every call.
std::string tunnelTokenServerUrl();

// GET <TUNNEL_TOKEN_SERVER_URL>/api/tunnel/token; the token, or absent when the answer has none.
// With a relay, the token is asked for that relay only ("?relay=<name>"): a service's relays take
// only tokens that name them.
std::optional<std::string> fetchTunnelToken(const std::optional<std::string>& relay = std::nullopt);

// The hand-over from the tunnel thread: one (success, URL) pair.
class TunnelResultQueue {
 public:
  using Result = std::pair<bool, std::optional<std::string>>;
  // False when the slot is already taken.
  bool put(Result result);
  std::optional<Result> get(std::chrono::milliseconds timeout);

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::optional<Result> slot_;
};

class TunnelThread {
 public:
  virtual ~TunnelThread() = default;
  virtual void start() = 0;
  // Asks the client to shut down; waits briefly.
  virtual void kill() = 0;
  // True when the thread ended within the time.
  virtual bool join(std::chrono::milliseconds timeout) = 0;
  virtual std::exception_ptr error() const = 0;
  // Lets the client finish its open connections and end (see AsyncTunnelClient::drain); false
  // when this thread cannot, and the caller should not wait for it.
  virtual bool drain(std::chrono::milliseconds /*idleLimit*/) { return false; }
};

// Runs an event-loop client on a thread of its own with its own loop.
class AsyncTunnelThread : public TunnelThread, public std::enable_shared_from_this<AsyncTunnelThread> {
 public:
  AsyncTunnelThread(std::shared_ptr<TunnelResultQueue> resultQueue, std::shared_ptr<AsyncTunnelClient> client);
  ~AsyncTunnelThread() override;

  void start() override;
  void kill() override;
  bool join(std::chrono::milliseconds timeout) override;
  std::exception_ptr error() const override;
  bool drain(std::chrono::milliseconds idleLimit) override;

 private:
  void run();
  void mainTask();
  void endMainTask();

  std::shared_ptr<TunnelResultQueue> queue_;
  std::shared_ptr<AsyncTunnelClient> client_;
  std::shared_ptr<spdlog::logger> log_;
  EventLoop loop_;
  std::thread thread_;
  mutable std::mutex mutex_;
  std::condition_variable finishedCv_;
  bool finished_ = false;
  std::exception_ptr error_;
};

// What the share is told while the tunnel runs; both are called on the tunnel thread.
struct TunnelEvents {
  // The relay dropped the tunnel; the runner is reconnecting.
  std::function<void()> lost;
  // The tunnel is back; its link (ending in "/") may differ from the one start returned.
  std::function<void(const std::string& link)> relinked;
};

// How long a lost relay is tried again: TUNNEL_RECONNECT_TIMEOUT seconds, 180 by default.
std::chrono::milliseconds tunnelReconnectLimit();

// The built-in relay runner under the layers of its chain; addons add layers rather than override.
class TunnelRunner {
 public:
  explicit TunnelRunner(std::uint64_t fileSize, TunnelRunnerChain chain = {});
  virtual ~TunnelRunner();
  TunnelRunner(const TunnelRunner&) = delete;
  TunnelRunner& operator=(const TunnelRunner&) = delete;

  // Each through the chain's layers, top first, down to the built-in relay's.
  std::string getTunnelType() const;
  std::shared_ptr<TunnelClient> createClient(int port, const BoreClientOptions& extra = {});
  TunnelThreadAndQueue createTunnelThread(std::shared_ptr<TunnelClient> client);

  // (domain, link); see the header comment.
  std::pair<std::string, std::string> start(int port);
  // Idempotent.
  void stop();
  // After the share stopped: lets the connections the tunnel still carries deliver what they
  // hold, then ends the tunnel. Returns once they have closed, once none has moved a byte for
  // idleLimit, or after limit; Ctrl+C cuts it short with UserInterrupt.
  void drain(std::chrono::milliseconds idleLimit, std::chrono::milliseconds limit);
  // Set once the tunnel was lost for good after start (the relay stayed away); null otherwise.
  std::exception_ptr failure();
  // Before start.
  void setEvents(TunnelEvents events) { events_ = std::move(events); }
  // What a layer's client reports the relay's loss and return to.
  const TunnelEvents& events() const { return events_; }
  // extra completed as every relay client of this runner wants it: the reconnection limit, the
  // runner's events, and renewSecret (a fresh token for a reconnection) unless extra has one.
  BoreClientOptions relayClientOptions(const BoreClientOptions& extra,
                                       std::function<std::optional<std::string>()> renewSecret) const;

  // How long start waits for the tunnel thread's result (120 s).
  void setStartTimeout(std::chrono::milliseconds timeout) { startTimeout_ = timeout; }

  std::uint64_t fileSize;

 private:
  friend class TunnelRunnerChain;
  // The built-in relay's operations, under every layer.
  std::string ownTunnelType() const { return "default"; }
  std::shared_ptr<TunnelClient> ownCreateClient(int port, const BoreClientOptions& extra);
  TunnelThreadAndQueue ownCreateTunnelThread(std::shared_ptr<TunnelClient> client);

  std::shared_ptr<spdlog::logger> log_;
  TunnelEvents events_;
  TunnelRunnerChain chain_;
  void cleanUp();
  std::mutex mutex_;
  std::shared_ptr<TunnelThread> tunnelThread_;
  std::chrono::milliseconds startTimeout_ = std::chrono::seconds(120);
};

// The network location of an http(s) URL: host, and ":port" when the URL has one.
std::string networkLocation(const std::string& url);

}  // namespace qvn::tunnel
