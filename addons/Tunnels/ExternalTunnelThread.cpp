/*
 * Takes a blocking client through connect and listen on a separate thread and puts the outcome
 * into the queue. kill makes the client give up, and run then finishes; join waits for finished_
 * rather than for the thread itself, which is how it can time out.
 */
#include "addons/Tunnels/ExternalTunnelThread.hpp"

#include "bases/kernel/Logging.hpp"

namespace qvn::addons::tunnels {

ExternalTunnelThread::ExternalTunnelThread(std::shared_ptr<tunnel::TunnelResultQueue> resultQueue,
                                           std::shared_ptr<BlockingTunnelClient> client)
    : queue_(std::move(resultQueue)), client_(std::move(client)), log_(kernel::getLogger("ExternalTunnelThread")) {}

ExternalTunnelThread::~ExternalTunnelThread() {
  if (!thread_.joinable()) return;
  // The thread holds itself while it runs, so only its own last act can end up here.
  if (thread_.get_id() == std::this_thread::get_id()) {
    // A thread cannot join itself, and destroying a std::thread that is still joinable would
    // terminate the program.
    thread_.detach();
  } else {
    thread_.join();
  }
}

void ExternalTunnelThread::start() {
  // Needs an object already owned by a shared_ptr; otherwise shared_from_this throws.
  auto self = shared_from_this();
  thread_ = std::thread([self] { self->run(); });
}

void ExternalTunnelThread::run() {
  try {
    if (client_->connect()) {
      queue_->put({true, client_->getTunnelURL()});
      client_->listen();
    } else {
      log_->error("Failed to connect to the server. Exiting.");
      queue_->put({false, std::nullopt});
    }
  } catch (const std::exception& e) {
    log_->error("External tunnel ended: {}", e.what());
    {
      std::lock_guard lock(mutex_);
      // Stored before the queue is told, so whoever takes the false result finds the error in
      // place.
      error_ = std::current_exception();
    }
    queue_->put({false, std::nullopt});
    kill();
  }
  std::lock_guard lock(mutex_);
  finished_ = true;
  finishedCv_.notify_all();
}

void ExternalTunnelThread::kill() {
  try {
    client_->shutdown();
  } catch (const std::exception& e) {
    log_->debug("Error during tunnel shutdown: {}", e.what());
  }
  // Reached even when shutdown threw, so listen is still told to end.
  client_->stop();
}

bool ExternalTunnelThread::join(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  return finishedCv_.wait_for(lock, timeout, [this] { return finished_; });
}

std::exception_ptr ExternalTunnelThread::error() const {
  std::lock_guard lock(mutex_);
  return error_;
}

}  // namespace qvn::addons::tunnels
