/*
 * Accepts connections and runs each on a thread of its own until a timeout, the download limit, an
 * interrupt or a call to shutdown ends the share. createServer builds the server and, if
 * configured, a WebRTC sender that reports back through callbacks; start then blocks in the accept
 * loop. claimDownload, releaseClaim and doAfterDownload keep the download count, and the one that
 * meets the limit triggers the stop. stateMutex_ guards the run state, countMutex_ the counts and
 * connection sets, threadsMutex_ the thread list.
 */
#include "bases/server/Server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <csignal>

#include <cerrno>
#include <chrono>
#include <system_error>
#include <thread>

#include "bases/e2ee/E2EEManager.hpp"
#include "bases/kernel/Constants.hpp"
#include "bases/kernel/Logging.hpp"
#include "bases/kernel/Print.hpp"
#include "bases/server/DownloadHandler.hpp"

namespace qvn::server {

namespace {

std::shared_ptr<spdlog::logger> logger() { return kernel::getLogger("Server"); }

// Bounds how long the idle accept loop takes to notice a stop or an interrupt, and serves as the
// pause when descriptors run out.
constexpr auto CHECK_INTERVAL = std::chrono::milliseconds(200);

double epochSeconds() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

// With encryption off, a manager that was passed in is ignored; with it on, the result is never
// null, as one is made when none was given.
std::shared_ptr<e2ee::E2EEManager> managerFor(bool enabled, std::shared_ptr<e2ee::E2EEManager> given) {
  if (!enabled) {
    logger()->debug("[E2EE] E2E encryption DISABLED (e2eeEnabled=False)");
    return nullptr;
  }
  logger()->info("[E2EE] E2E encryption ENABLED - using the share's own manager (e2eeEnabled=True)");
  return given ? std::move(given) : std::make_shared<e2ee::E2EEManager>(kernel::transferChunkSize());
}

void toSink(const std::function<void(const std::string&)>& sink, const std::string& line, bool error) {
  if (sink) {
    sink(line);
  } else if (error) {
    kernel::flushPrintError(line);
  } else {
    kernel::flushPrint(line);
  }
}

std::string peerText(const sockaddr_in& addr) {
  char text[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &addr.sin_addr, text, sizeof text);
  return text;
}

}  // namespace

// A key in the link switches encryption on by itself. managerFor reads the member e2eeEnabled, not
// the config, so that member must be declared ahead of e2eeManager: members are initialised in
// declaration order. Several config fields are moved from here and are not to be used afterwards.
Server::Server(ServerConfig& config, util::UniqueFd listener)
    : directory(std::filesystem::absolute(config.directory).lexically_normal().string()),
      file(config.file),
      uid(config.uid),
      domain(config.domain),
      maxDownloads(config.maxDownloads),
      timeout(config.timeout),
      authUser(config.authUser),
      authPassword(config.authPassword),
      enableWebRTC(config.enableWebRTC),
      e2eeEnabled(config.e2eeEnabled || config.e2eeKeyInLink),
      e2eeKeyInLink(config.e2eeKeyInLink),
      baseDir(config.baseDir),
      cliMode(config.cliMode),
      limits(config.limits),
      startTime(epochSeconds()),
      handlerChain(std::move(config.handlerChain)),
      e2eeManager(managerFor(e2eeEnabled, std::move(config.e2eeManager))),
      listener_(std::move(listener)),
      interrupted_(std::move(config.interrupted)),
      createdAt_(std::chrono::steady_clock::now()),
      output_(std::move(config.output)),
      onStopping_(std::move(config.onStopping)),
      onDownloadCounted_(std::move(config.onDownloadCounted)) {
  port_ = localPort(listener_.get());
}

// The sender goes first: once its loop has ended no callback can reach this server, which is why
// those callbacks hold a plain pointer. Then every connection still open is cut and its thread joined.
Server::~Server() {
  stop = true;
  webRTC.reset();
  joinConnections();
}

void Server::printLine(const std::string& line) const { toSink(output_.line, line, false); }

void Server::printError(const std::string& line) const { toSink(output_.error, line, true); }

void Server::printProgress(const std::string& line) const { toSink(output_.progress, line, false); }

// The sender is created last because its callbacks need the address of a finished server.
std::shared_ptr<Server> createServer(ServerConfig config) {
  util::UniqueFd listener = listenLoopback(config.port);
  std::shared_ptr<Server> server(new Server(config, std::move(listener)));
  if (config.webRTCManagerClass) {
    // These run on the sender's loop thread; the server outlives that loop (see ~Server), so they
    // never hold the server and never become its last owner on that thread.
    Server* self = server.get();
    WebRTCCallbacks callbacks;
    callbacks.print = [self](const std::string& line) { self->printLine(line); };
    callbacks.onDownloadComplete = [self] { self->doAfterDownload(); };
    callbacks.onTransferError = [self](std::exception_ptr error) { self->onWebRTCTransferError(error); };
    server->webRTC = config.webRTCManagerClass(std::move(callbacks));
  }
  return server;
}

std::unique_ptr<DownloadHandler> Server::makeHandler(Connection* connection) {
  return std::make_unique<DownloadHandler>(*this, connection);
}

void Server::start() {
  {
    std::lock_guard lock(stateMutex_);
    serving_ = true;
    acceptThread_ = std::this_thread::get_id();
  }
  std::thread watcher;
  if (timeout > 0) watcher = std::thread([this] { watchTimeout(); });
  bool interrupted = false;
  try {
    acceptLoop();
  } catch (const ServerInterrupted&) {
    interrupted = true;
  }
  {
    std::lock_guard lock(stateMutex_);
    // Must come before the join below: the watcher may itself be inside shutdown, waiting for
    // serving_ to become false, and joining it first would leave both threads waiting for each
    // other.
    serving_ = false;
    stopRequested_ = true;
    acceptThread_ = {};
  }
  // Connections still waiting in the backlog are refused rather than left unanswered.
  listener_.reset();
  stateChanged_.notify_all();
  if (watcher.joinable()) watcher.join();
  // The interrupt was held back until the listener was closed and the watcher joined, and it takes
  // precedence over a recorded error.
  if (interrupted) throw ServerInterrupted();
  if (error) throw ServerFailure();
}

void Server::acceptLoop() {
  for (;;) {
    {
      std::lock_guard lock(stateMutex_);
      if (stopRequested_) return;
    }
    if (stop) return;
    if (interrupted_ && interrupted_()) {
      stop = true;
      throw ServerInterrupted();
    }
    pollfd pfd{listener_.get(), POLLIN, 0};
    int ready = ::poll(&pfd, 1, static_cast<int>(CHECK_INTERVAL.count()));
    if (ready < 0) {
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::system_category(), "poll");
    }
    if (ready == 0) continue;
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    int fd = ::accept4(listener_.get(), reinterpret_cast<sockaddr*>(&addr), &len, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == ECONNABORTED) continue;
      // Out of descriptors, the waiting connection keeps the listener readable, so poll would
      // return at once and the loop would spin. The pause gives running connections time to close
      // theirs.
      if (errno == EMFILE || errno == ENFILE) {
        logger()->error("accept: {}", std::system_category().message(errno));
        std::this_thread::sleep_for(CHECK_INTERVAL);
        continue;
      }
      throw std::system_error(errno, std::system_category(), "accept");
    }
    spawnConnection(util::UniqueFd(fd), peerText(addr));
  }
}

void Server::spawnConnection(util::UniqueFd fd, std::string peer) {
  // The server owns the thread and joins it: a finished one at the next connection, the rest
  // when the server goes (a connection still in progress then is cut first).
  reapConnections();
  Server* self = this;
  auto shared = std::make_shared<Connection>(std::move(fd), std::move(peer));
  {
    // Registered before the thread exists, so that a stop can cut this socket even if its handler
    // has not begun.
    std::lock_guard lock(countMutex_);
    live_.insert(shared.get());
  }
  // Forgets the connection once its thread is done with it, on every way out.
  auto forget = [self, shared] {
    std::lock_guard lock(self->countMutex_);
    self->live_.erase(shared.get());
    self->claims_.erase(shared.get());
    self->delivered_.erase(shared.get());
  };
  auto done = std::make_shared<std::atomic<bool>>(false);
  try {
    std::lock_guard threads(threadsMutex_);
    std::thread thread([self, shared, forget, done] {
      struct Forget {
        decltype(forget) fn;
        std::shared_ptr<std::atomic<bool>> done;
        ~Forget() {
          fn();
          // Set last, so that reapConnections joins only threads that have nothing left to do and
          // hardly waits.
          done->store(true);
        }
      } onExit{forget, done};
      // sendfile has no MSG_NOSIGNAL: a peer that went away must give EPIPE here, not end the process.
      sigset_t pipe;
      sigemptyset(&pipe);
      sigaddset(&pipe, SIGPIPE);
      pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
      try {
        auto handler = self->makeHandler(shared.get());
        handler->handle();
      } catch (...) {
        // An exception that left the thread function would end the whole process.
        self->onRequestError(std::current_exception());
      }
    });
    connectionThreads_.push_back({std::move(thread), done});
  } catch (const std::system_error& e) {
    // No thread ran, so its exit guard did not either, and the entry is removed by hand.
    forget();
    logger()->error("Cannot start a connection thread: {}", e.what());
  }
}

void Server::reapConnections() {
  std::vector<ConnectionThread> finished;
  {
    std::lock_guard lock(threadsMutex_);
    std::vector<ConnectionThread> running;
    for (auto& entry : connectionThreads_) (entry.done->load() ? finished : running).push_back(std::move(entry));
    connectionThreads_.swap(running);
  }
  // Joined after the lock is released, so that nobody waits for threadsMutex_ while a thread winds
  // down.
  for (auto& entry : finished) entry.thread.join();
}

void Server::joinConnections() {
  {
    std::lock_guard lock(countMutex_);
    // Shutting the socket down wakes a thread blocked on it, so the joins below can finish.
    // Holding countMutex_ keeps each connection alive meanwhile, as its thread needs the same lock
    // to remove it.
    for (Connection* connection : live_) ::shutdown(connection->fd(), SHUT_RDWR);
  }
  std::vector<ConnectionThread> all;
  {
    std::lock_guard lock(threadsMutex_);
    all.swap(connectionThreads_);
  }
  for (auto& entry : all) {
    if (entry.thread.get_id() == std::this_thread::get_id()) {
      // The last owner let go on a connection's own thread, which cannot wait for itself.
      entry.thread.detach();
    } else {
      entry.thread.join();
    }
  }
}

void Server::stopOnItsOwn(ServerStopCause cause) {
  if (onStopping_) onStopping_(cause);
  shutdown();
}

// Time counts from construction, not from start: with a timeout of 60 and start called 5 seconds
// after creation, the share ends about 55 seconds into serving. The steady clock is not moved by
// changes to the system time.
void Server::watchTimeout() {
  std::unique_lock lock(stateMutex_);
  while (!stop && !stopRequested_) {
    auto elapsed = std::chrono::steady_clock::now() - createdAt_;
    if (elapsed >= std::chrono::seconds(timeout)) {
      // shutdown takes stateMutex_ itself, so keeping it here would block this thread on its own
      // lock.
      lock.unlock();
      printLine("Timeout (" + std::to_string(timeout) + " seconds) reached. Shutting down server.");
      stopOnItsOwn(ServerStopCause::Timeout);
      return;
    }
    stateChanged_.wait_for(lock, std::chrono::milliseconds(100));
  }
}

void Server::shutdown() {
  // Set before connections are cut: a claim either gets in before the cut and is spared, or comes
  // later, sees stop and is refused. Claimed transfers go on; this call waits for the accept loop,
  // not for them. Before start it returns without waiting, and a later start ends at once.
  stop = true;
  if (webRTC) {
    try {
      webRTC->closeWebRTC();
    } catch (const std::exception& e) {
      logger()->warn("Closing WebRTC failed: {}", e.what());
    }
  }
  cutUnclaimedConnections();
  std::unique_lock lock(stateMutex_);
  stopRequested_ = true;
  stateChanged_.notify_all();
  if (acceptThread_ == std::this_thread::get_id()) return;  // never wait on ourselves
  stateChanged_.wait(lock, [this] { return !serving_; });
}

// A stopping share ends the transfers that will not be counted, so that the tunnel drains only
// what was counted. The sockets are only shut down: their threads still own and close them, and
// bytes already written still go out ahead of the end of the stream.
void Server::cutUnclaimedConnections() {
  std::lock_guard lock(countMutex_);
  for (Connection* connection : live_) {
    // delivered_ spares connections already counted whose threads are still finishing, among them
    // the one whose download may have triggered this stop.
    if (claims_.count(connection) || delivered_.count(connection)) continue;
    ::shutdown(connection->fd(), SHUT_RDWR);
  }
}

// Open claims count as if already downloaded: with a limit of 3, 2 downloads and 1 claim, 2 + 1
// reaches 3 and the next is refused until that claim is released. Without a limit it grants at
// once and records nothing.
bool Server::claimDownload(const Connection* connection) {
  if (maxDownloads <= 0) return true;
  std::lock_guard lock(countMutex_);
  if (stop || downloadCount_ + static_cast<int>(claims_.size()) >= maxDownloads) return false;
  claims_.insert(connection);
  return true;
}

void Server::releaseClaim(const Connection* connection) {
  std::lock_guard lock(countMutex_);
  claims_.erase(connection);
}

// Turning the claim into a count happens under one lock, so no other connection can slip into the
// slot in between. The WebRTC callback passes no connection and only raises the count.
void Server::doAfterDownload(const Connection* claimedBy) {
  bool reached = false;
  int count = 0;
  {
    std::lock_guard lock(countMutex_);
    if (claimedBy != nullptr && claims_.erase(claimedBy) > 0) delivered_.insert(claimedBy);
    count = ++downloadCount_;
    // Equality, not "at least": the count may pass the limit through downloads that held no claim,
    // and the stop must be triggered once.
    reached = maxDownloads > 0 && downloadCount_ == maxDownloads;
  }
  // The callback and the stop run after the lock is released, since shutdown takes countMutex_
  // again to cut connections.
  if (onDownloadCounted_) onDownloadCounted_(count);
  if (reached) {
    printLine("Maximum downloads (" + std::to_string(maxDownloads) + ") reached. Shutting down server.");
    stopOnItsOwn(ServerStopCause::DownloadLimit);
  }
}

int Server::downloadCount() const {
  std::lock_guard lock(countMutex_);
  return downloadCount_;
}

void Server::onRequestError(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    logger()->error("Error while serving a request: {}", e.what());
  } catch (...) {
    logger()->error("Error while serving a request: unknown error");
  }
}

// Runs the handler's error actions without a connection. Whatever they throw is logged here, so it
// does not travel back into the sender's loop.
void Server::onWebRTCTransferError(std::exception_ptr error) {
  try {
    makeHandler(nullptr)->handleDownloadExceptionActions(error);
  } catch (...) {
    onRequestError(std::current_exception());
  }
}

std::optional<LastError> Server::lastError() const {
  std::lock_guard lock(errorMutex_);
  return lastError_;
}

void Server::setLastError(LastError error) {
  std::lock_guard lock(errorMutex_);
  lastError_ = std::move(error);
}

// Test and insertion are one step under the lock, so of several messages arriving together for a
// new session just one gets true.
bool Server::markSessionSeen(const std::string& sessionId) {
  std::lock_guard lock(sessionsMutex_);
  return seenSessions_.insert(sessionId).second;
}

}  // namespace qvn::server
