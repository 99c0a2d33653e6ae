#pragma once
// Runs a blocking tunnel client on a thread of its own and reports (success, URL) once.
#include <chrono>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>

#include <spdlog/spdlog.h>

#include "addons/Tunnels/BlockingTunnelClient.hpp"
#include "bases/tunnel/TunnelRunner.hpp"

namespace qvn::addons::tunnels {

class ExternalTunnelThread : public tunnel::TunnelThread, public std::enable_shared_from_this<ExternalTunnelThread> {
 public:
  ExternalTunnelThread(std::shared_ptr<tunnel::TunnelResultQueue> resultQueue,
                       std::shared_ptr<BlockingTunnelClient> client);
  ~ExternalTunnelThread() override;

  void start() override;
  // Shuts the client down from the calling thread: that stops its program and wakes its listen.
  void kill() override;
  bool join(std::chrono::milliseconds timeout) override;
  std::exception_ptr error() const override;

 private:
  void run();

  std::shared_ptr<tunnel::TunnelResultQueue> queue_;
  std::shared_ptr<BlockingTunnelClient> client_;
  std::shared_ptr<spdlog::logger> log_;
  std::thread thread_;
  mutable std::mutex mutex_;
  std::condition_variable finishedCv_;
  bool finished_ = false;
  std::exception_ptr error_;
};

}  // namespace qvn::addons::tunnels
