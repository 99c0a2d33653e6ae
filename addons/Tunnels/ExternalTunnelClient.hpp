#pragma once
// A tunnel program from tunnels.json: started for the local port, its public URL read from what
// it prints, kept running for the share and stopped with it.
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include <spdlog/spdlog.h>
#include <nlohmann/json.hpp>

#include "addons/Tunnels/BlockingTunnelClient.hpp"
#include "addons/Tunnels/ChildProcess.hpp"

namespace qvn::addons::tunnels {

inline constexpr const char* DEFAULT_URL_PATTERN = R"(https?://[^\s]+)";
inline constexpr int DEFAULT_URL_TIMEOUT_SECONDS = 30;

class ExternalTunnelClient : public BlockingTunnelClient {
 public:
  // Throws when the entry is unusable (a "url_pattern" that does not compile, a wrong type).
  ExternalTunnelClient(const nlohmann::ordered_json& entry, int localPort);
  ~ExternalTunnelClient() override;

  // Starts the program and waits for its URL; false when none came in time. A program that cannot
  // start or ends first: std::runtime_error "Failed to start external tunnel: <why>".
  bool connect() override;
  // Until stopped; throws "Tunnel process exited with code: <code>" when the program ends first.
  void listen() override;
  void shutdown() override;
  void stop() override;
  std::optional<std::string> getTunnelURL() const override;

  // The program's process id while it runs (tests).
  std::optional<int> childPid() const;

 private:
  bool waitForURL(std::chrono::steady_clock::time_point deadline);
  void cleanUp();

  std::string binary_;
  std::vector<std::string> arguments_;
  std::regex pattern_;
  std::chrono::milliseconds timeout_;
  std::shared_ptr<spdlog::logger> log_;

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::unique_ptr<ChildProcess> child_;
  bool running_ = false;
  bool shutDown_ = false;
  std::optional<std::string> url_;
};

}  // namespace qvn::addons::tunnels
