#pragma once
// Relay tunnel client: a TLS control connection on which the relay assigns a public port and
// announces public connections, and one spliced data connection per public connection.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <spdlog/spdlog.h>
#include <nlohmann/json.hpp>

#include "bases/tunnel/Authenticator.hpp"
#include "bases/tunnel/DelimitedStream.hpp"
#include "bases/tunnel/LoopPool.hpp"
#include "bases/tunnel/RelayAddress.hpp"
#include "bases/tunnel/TlsStream.hpp"
#include "bases/tunnel/TunnelClient.hpp"

namespace qvn::tunnel {

inline constexpr int HTTPS_PORT = 443;
inline constexpr std::size_t MAX_FRAME_LENGTH = DelimitedStream::MAX_FRAME_LENGTH;
inline constexpr int NETWORK_TIMEOUT = 60;
// Most loops that splice data connections besides the control connection's.
inline constexpr std::size_t MAX_DATA_LOOPS = 8;

// Extra options a runner passes through createClient.
struct BoreClientOptions {
  std::size_t bufferSize = 8192;
  // Loops of their own that splice data connections, started with the first one; 0 splices
  // everything on the control connection's loop.
  std::size_t dataLoops = loopsPerCore(MAX_DATA_LOOPS);
  // Where connections to the relay actually go; defaults to QVN_RELAY_ADDRESS.
  std::optional<RelayEndpoint> relayAddress = relayAddressOverride();
  std::chrono::milliseconds networkTimeout = std::chrono::seconds(NETWORK_TIMEOUT);
  // How long a lost control connection is tried again before the client gives up; zero: never.
  std::chrono::milliseconds reconnectLimit{0};
  // Wait before the first attempt; it doubles after each failed one, up to the most.
  std::chrono::milliseconds reconnectFirstDelay = std::chrono::seconds(1);
  std::chrono::milliseconds reconnectMaxDelay = std::chrono::seconds(15);
  // On the loop: the control connection was lost while listening; the tunnel is back, with its URL.
  std::function<void()> onControlLost;
  std::function<void(const std::string& url)> onReconnected;
  // A fresh secret before each attempt; it blocks, so it runs off the loop. Absent, or an
  // answer without a secret, keeps the one the client has.
  std::function<std::optional<std::string>()> renewSecret;
};

class BoreClient : public AsyncTunnelClient, public std::enable_shared_from_this<BoreClient> {
 public:
  class Task;

  BoreClient(std::string localHost, int localPort, std::string remoteHost, int remotePort = 0,
             std::optional<std::string> secret = std::nullopt, BoreClientOptions options = {});
  ~BoreClient() override;

  void connect(EventLoop& loop, std::function<void(bool connected)> done) override;
  void listen(std::function<void()> done) override;
  void shutdown(std::function<void()> done) override;
  void stop() override { running_ = false; }
  bool canDrain() const override { return true; }
  void drain(std::chrono::milliseconds idleLimit) override;
  std::exception_ptr failure() const override { return failure_; }
  std::optional<std::string> getTunnelURL() const override;

  std::optional<int> remotePort() const;
  const std::string& controlHost() const { return controlHost_; }
  bool hasSecret() const { return authenticator_.has_value(); }
  std::size_t runningTasks() const { return tasks_.size(); }

 private:
  friend class DataConnection;
  using Step = std::function<void(std::exception_ptr error)>;

  void openRelayConnection(TlsConnectCallback done);
  void authenticate(const std::shared_ptr<DelimitedStream>& stream, const std::string& role, Step done);
  struct SecretMailbox;
  void openControl(int requestedPort, std::function<void(bool)> done);
  void awaitHello(std::function<void(bool)> done);
  void listenNext();
  void onListenMessage(unsigned generation, std::optional<nlohmann::json> message, std::exception_ptr error);
  void controlEnded();
  void scheduleReconnect();
  void attemptReconnect();
  void checkDrained();
  void finishListening();
  void startDataConnection(const std::string& id);
  void addTask(const std::shared_ptr<Task>& task);
  void removeTask(const Task* task);
  // The least busy data loop, counted as busy until dataLoopDone; null: splice on this loop.
  EventLoop* takeDataLoop(std::size_t& index);
  void dataLoopDone(std::size_t index);
  void stopDataLoops();

  std::string localHost_;
  int localPort_;
  std::string remoteHost_;
  int requestedPort_;
  std::atomic<int> assignedPort_{0};
  std::optional<std::string> secret_;
  std::optional<Authenticator> authenticator_;
  BoreClientOptions options_;
  std::string controlHost_;
  int controlPort_ = HTTPS_PORT;
  std::atomic<bool> running_{false};
  std::atomic<bool> stopRequested_{false};
  bool stopRequested() const { return stopRequested_; }
  std::shared_ptr<spdlog::logger> log_;

  EventLoop* loop_ = nullptr;
  std::shared_ptr<TlsContext> tls_;
  std::shared_ptr<DelimitedStream> control_;
  std::set<std::shared_ptr<Task>> tasks_;
  std::unique_ptr<LoopPool> dataLoops_;
  std::vector<std::size_t> dataLoopLoad_;
  bool dataLoopsFailed_ = false;
  std::function<void()> listenDone_;
  std::unique_ptr<util::Timer> retryTimer_;
  bool listening_ = false;

  // Which control connection the listen loop reads; a read of an older one is ignored.
  unsigned controlGeneration_ = 0;
  bool reconnecting_ = false;
  bool refused_ = false;  // the relay answered the last attempt with an Error
  int attempts_ = 0;
  std::chrono::steady_clock::time_point lostAt_;
  std::unique_ptr<util::Timer> reconnectTimer_;
  std::shared_ptr<SecretMailbox> mailbox_;
  // Fetches a fresh secret off the loop; joined before the next one starts and by the destructor.
  std::thread renewal_;
  std::exception_ptr failure_;

  bool draining_ = false;
  std::chrono::milliseconds drainIdleLimit_{0};
  std::uint64_t drainStarted_ = 0;
  std::unique_ptr<util::Timer> drainTimer_;
};

}  // namespace qvn::tunnel
