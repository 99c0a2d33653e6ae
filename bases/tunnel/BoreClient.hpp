#pragma once
// Relay tunnel client: a TLS control connection on which the relay assigns a public port and
// announces public connections, and one spliced data connection per public connection.
#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "bases/tunnel/Authenticator.hpp"
#include "bases/tunnel/DelimitedStream.hpp"
#include "bases/tunnel/RelayAddress.hpp"
#include "bases/tunnel/TlsStream.hpp"
#include "bases/tunnel/TunnelClient.hpp"

namespace qvn {

inline constexpr int HTTPS_PORT = 443;
inline constexpr std::size_t MAX_FRAME_LENGTH = DelimitedStream::MAX_FRAME_LENGTH;
inline constexpr int NETWORK_TIMEOUT = 60;

// Extra options a runner passes through createClient.
struct BoreClientOptions {
  std::size_t bufferSize = 8192;
  // Where connections to the relay actually go; defaults to QVN_RELAY_ADDRESS.
  std::optional<RelayEndpoint> relayAddress = relayAddressOverride();
  std::chrono::milliseconds networkTimeout = std::chrono::seconds(NETWORK_TIMEOUT);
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
  void awaitHello(std::function<void(bool)> done);
  void listenNext();
  void onListenMessage(std::optional<nlohmann::json> message, std::exception_ptr error);
  void finishListening();
  void startDataConnection(const std::string& id);
  void addTask(const std::shared_ptr<Task>& task);
  void removeTask(const Task* task);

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
  std::shared_ptr<spdlog::logger> log_;

  EventLoop* loop_ = nullptr;
  std::shared_ptr<TlsContext> tls_;
  std::shared_ptr<DelimitedStream> control_;
  std::set<std::shared_ptr<Task>> tasks_;
  std::function<void()> listenDone_;
  std::unique_ptr<Timer> retryTimer_;
  bool listening_ = false;
};

}  // namespace qvn
