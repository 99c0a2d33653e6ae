#pragma once
// Polls the service for the outcome of a login on a thread of its own, until a result arrives or it
// is stopped. The thread only writes the result before it signals completion.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "addons/auth/LoginService.hpp"

namespace qvn::addons::auth {

class AuthPoller {
 public:
  static constexpr std::chrono::milliseconds POLL_INTERVAL{2000};
  static constexpr std::chrono::milliseconds WAIT_SLICE{200};

  struct Query {
    std::string publicDeviceId;
    std::string clientVersion;
    std::optional<std::string> token;      // the query token of the e-mail step
    std::optional<std::string> email;      // the e-mail it was issued for
    std::optional<std::string> sessionId;  // the login window of the browser page
  };

  AuthPoller(LoginService& service, Query query, std::chrono::milliseconds interval = POLL_INTERVAL);
  ~AuthPoller();
  AuthPoller(const AuthPoller&) = delete;
  AuthPoller& operator=(const AuthPoller&) = delete;

  void start();
  void stop();
  bool running() const;
  // The result, or absent when the time ran out (the poller is then stopped); no limit when absent.
  // Ctrl+C stops the poller and raises UserInterrupt.
  std::optional<nlohmann::json> waitForResult(
      std::optional<std::chrono::milliseconds> timeout = std::chrono::seconds(60));

  // The query parameters of one poll.
  nlohmann::json parameters() const;
  // Whether a reply ends the wait: with token and e-mail a reply with "token", else one with both.
  bool isResult(const nlohmann::json& reply) const;

 private:
  void run();

  LoginService& service_;
  Query query_;
  std::chrono::milliseconds interval_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  bool running_ = false;
  bool stopRequested_ = false;
  bool done_ = false;
  std::optional<nlohmann::json> result_;
  std::thread thread_;
};

}  // namespace qvn::addons::auth
