/*
 * Runs login polls on a worker thread and hands the first fitting reply to a waiting caller. The
 * flags and result_ are shared under mutex_, and one condition variable serves both directions:
 * stop wakes the worker from its pause, and the worker wakes waitForResult when it ends. An object
 * is good for one run, since neither the stop request nor the finished thread is ever reset.
 */
#include "addons/auth/AuthPoller.hpp"

#include "bases/kernel/Logging.hpp"
#include "bases/kernel/cli/Interrupt.hpp"

namespace qvn::addons::auth {

AuthPoller::AuthPoller(LoginService& service, Query query, std::chrono::milliseconds interval)
    : service_(service), query_(std::move(query)), interval_(interval) {}

AuthPoller::~AuthPoller() {
  stop();
  // The worker uses the members, so they must outlive it. A poll in progress is waited for, as
  // stop cannot cut it short.
  if (thread_.joinable()) thread_.join();
}

void AuthPoller::start() {
  std::lock_guard lock(mutex_);
  // A finished thread stays joinable until the destructor, so a second start does nothing.
  if (running_ || thread_.joinable()) return;
  running_ = true;
  thread_ = std::thread([this] { run(); });
}

void AuthPoller::stop() {
  {
    std::lock_guard lock(mutex_);
    stopRequested_ = true;
  }
  wake_.notify_all();
}

bool AuthPoller::running() const {
  std::lock_guard lock(mutex_);
  return running_;
}

nlohmann::json AuthPoller::parameters() const {
  nlohmann::json params = {{"deviceId", query_.publicDeviceId}, {"clientVersion", query_.clientVersion}};
  if (query_.token && query_.email) {
    params["token"] = *query_.token;
    params["email"] = *query_.email;
  }
  if (query_.sessionId) params["session"] = *query_.sessionId;
  return params;
}

bool AuthPoller::isResult(const nlohmann::json& reply) const {
  if (!reply.is_object()) return false;
  if (query_.token && query_.email) return reply.contains("token");
  return reply.contains("email") && reply.contains("token");
}

void AuthPoller::run() {
  const nlohmann::json params = parameters();
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      if (stopRequested_) break;
    }
    try {
      // Called without the lock, so that stop, running and waitForResult are not held up by a slow
      // request.
      nlohmann::json reply = service_.pollAuthentication(params);
      if (isResult(reply)) {
        std::lock_guard lock(mutex_);
        result_ = std::move(reply);
        done_ = true;
        break;
      }
    } catch (const std::exception& e) {
      kernel::getLogger("AuthPoller")->warn("[POLL-THREAD] Authentication polling error: {}", e.what());
    }
    // Pauses between polls, also after an error; the predicate ends the pause at once on stop.
    std::unique_lock lock(mutex_);
    if (wake_.wait_for(lock, interval_, [this] { return stopRequested_; })) break;
  }
  {
    std::lock_guard lock(mutex_);
    running_ = false;
  }
  wake_.notify_all();
}

std::optional<nlohmann::json> AuthPoller::waitForResult(std::optional<std::chrono::milliseconds> timeout) {
  const auto deadline = timeout ? std::optional(std::chrono::steady_clock::now() + *timeout) : std::nullopt;
  std::unique_lock lock(mutex_);
  for (;;) {
    if (done_) return result_;
    if (kernel::interruptRequested()) {
      // stop locks the same mutex, which is not recursive, so it must be released first.
      lock.unlock();
      stop();
      throw kernel::UserInterrupt();
    }
    // Waiting in short slices lets an interrupt be noticed within about 200 ms, even when no
    // result arrives.
    auto slice = std::chrono::steady_clock::now() + WAIT_SLICE;
    if (deadline && *deadline <= slice) slice = *deadline;
    wake_.wait_until(lock, slice, [this] { return done_; });
    if (done_) return result_;
    if (deadline && std::chrono::steady_clock::now() >= *deadline) {
      lock.unlock();
      stop();
      return std::nullopt;
    }
  }
}

}  // namespace qvn::addons::auth
