#include "bases/tunnel/TunnelRunner.hpp"

#include <cctype>
#include <cstdlib>
#include <future>

#include <nlohmann/json.hpp>

#include "bases/kernel/Logging.hpp"
#include "bases/kernel/Settings.hpp"
#include "bases/kernel/cli/Interrupt.hpp"
#include "bases/tunnel/TunnelHttp.hpp"
#include "bases/util/BoundedJson.hpp"

namespace qvn::tunnel {

namespace {

std::string withoutTrailingSlashes(std::string url) {
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

// A query value: letters, digits and "-._~" as they are, every other byte as %XX.
std::string queryValue(const std::string& text) {
  static const char* HEX = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += HEX[c >> 4];
      out += HEX[c & 15];
    }
  }
  return out;
}

}  // namespace

// The setting is read on the first call and kept, so a later change to it has no effect in this
// process.
const std::string& builtinTunnelHost() {
  static const std::string host = kernel::builtinTunnelSetting();
  return host;
}

std::string tunnelTokenServerUrl() { return kernel::tunnelTokenServerUrlSetting(); }

std::string networkLocation(const std::string& url) {
  auto scheme = url.find("://");
  std::size_t start = scheme == std::string::npos ? 0 : scheme + 3;
  std::size_t end = url.find_first_of("/?#", start);
  std::string authority = url.substr(start, end == std::string::npos ? std::string::npos : end - start);
  if (auto at = authority.rfind('@'); at != std::string::npos) authority = authority.substr(at + 1);
  return authority;
}

std::optional<std::string> fetchTunnelToken(const std::optional<std::string>& relay) {
  auto log = kernel::getLogger("TunnelRunner");
  std::string base = tunnelTokenServerUrl();
  std::string url = withoutTrailingSlashes(base) + "/api/tunnel/token";
  if (relay) url += "?relay=" + queryValue(*relay);
  try {
    HttpAnswer answer;
    try {
      answer = httpsGet(url, std::chrono::seconds(10), builtinTunnelHost());
    } catch (const TunnelConnectionError& e) {
      // No answer at all, as opposed to an answer we cannot use.
      log->error("Failed to fetch tunnel token from {}: {}", base, e.what());
      throw RelayUnreachableError(std::string("Cannot fetch tunnel token: ") + e.what(),
                                  "the relay's token server " + connectTarget(url, builtinTunnelHost()), e.what());
    }
    if (answer.status >= 400) throw TunnelConnectionError("HTTP " + std::to_string(answer.status));
    auto body = util::parseBoundedJsonOrDiscarded(answer.body);
    if (!body.is_object()) throw TunnelConnectionError("unexpected answer");
    long long expires = 300;
    if (body.contains("expires_in") && body["expires_in"].is_number()) expires = body["expires_in"].get<long long>();
    // An open relay answers without a token: the client then connects without authentication.
    if (!body.contains("token") || !body["token"].is_string() || body["token"].get<std::string>().empty()) {
      log->info("The token server issued no tunnel token; connecting without authentication");
      return std::nullopt;
    }
    log->info("Retrieved tunnel token, expires in {} seconds", expires);
    return body["token"].get<std::string>();
  } catch (const kernel::UserInterrupt&) {
    throw;
  } catch (const RelayUnreachableError&) {
    throw;
  } catch (const std::exception& e) {
    log->error("Failed to fetch tunnel token from {}: {}", base, e.what());
    throw TunnelConnectionError(std::string("Cannot fetch tunnel token: ") + e.what());
  }
}

// The first result wins: while the slot is full, a further put changes nothing and returns false.
bool TunnelResultQueue::put(Result result) {
  std::lock_guard lock(mutex_);
  if (slot_) return false;
  slot_ = std::move(result);
  ready_.notify_all();
  return true;
}

std::optional<TunnelResultQueue::Result> TunnelResultQueue::get(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  // The predicate is checked before waiting, so a result put ahead of this call is found at once,
  // and a spurious wakeup does not end the wait.
  if (!ready_.wait_for(lock, timeout, [this] { return slot_.has_value(); })) return std::nullopt;
  auto result = std::move(slot_);
  // A moved-from optional still counts as holding a value; without the reset, put would keep
  // refusing and the next get would return an empty result.
  slot_.reset();
  return result;
}

AsyncTunnelThread::AsyncTunnelThread(std::shared_ptr<TunnelResultQueue> resultQueue,
                                     std::shared_ptr<AsyncTunnelClient> client)
    : queue_(std::move(resultQueue)), client_(std::move(client)), log_(kernel::getLogger("TunnelRunner")) {}

AsyncTunnelThread::~AsyncTunnelThread() {
  if (thread_.joinable()) {
    if (thread_.get_id() == std::this_thread::get_id()) {
      // Only a thread that outlived stop's bounded join gets here, as its very last act: it
      // cannot wait for itself, and nothing of it runs after this.
      thread_.detach();
    } else {
      thread_.join();
    }
  }
}

void AsyncTunnelThread::start() {
  // The thread holds a reference to its own object, so the object lives until run() has returned
  // even if the runner lets go earlier. That is how the destructor can come to run on this very
  // thread.
  auto self = shared_from_this();
  thread_ = std::thread([self] { self->run(); });
}

void AsyncTunnelThread::run() {
  loop_.submit([this] { mainTask(); });
  loop_.run();
  std::lock_guard lock(mutex_);
  // Set only after the loop has returned. std::thread has no timed join, so join() waits for this
  // flag instead.
  finished_ = true;
  finishedCv_.notify_all();
}

// Runs on the loop and chains connect, listen and shutdown through their callbacks. Each way out
// ends in shutdown and then endMainTask, which stops the loop and lets run() finish. The callbacks
// hold self, so the object stays alive while one is pending.
void AsyncTunnelThread::mainTask() {
  auto self = shared_from_this();
  try {
    client_->connect(loop_, [self](bool connected) {
      if (!connected) {
        self->log_->error("Failed to connect to the server. Exiting.");
        {
          // The error is stored before the result is queued, so that start(), woken by the result,
          // finds the cause in error().
          std::lock_guard lock(self->mutex_);
          self->error_ = std::make_exception_ptr(TunnelConnectionError("Failed to connect to tunnel server."));
        }
        self->queue_->put({false, std::nullopt});
        // Killing ourselves: we are on the loop already, so shut the client down directly.
        self->client_->shutdown([self] { self->endMainTask(); });
        return;
      }
      // A client without a URL yields true with an empty optional, which start() treats as a
      // failed connection.
      self->queue_->put({true, self->client_->getTunnelURL()});
      try {
        self->client_->listen([self] {
          // Null after an ordinary end, in which case error_ stays as it was.
          if (auto failure = self->client_->failure()) {
            std::lock_guard lock(self->mutex_);
            self->error_ = failure;
          }
          self->client_->shutdown([self] { self->endMainTask(); });
        });
      } catch (const std::exception& e) {
        self->log_->error("Tunnel client failed: {}", e.what());
        self->client_->shutdown([self] { self->endMainTask(); });
      }
    });
  } catch (const std::exception& e) {
    log_->error("Tunnel client failed: {}", e.what());
    {
      std::lock_guard lock(mutex_);
      error_ = std::current_exception();
    }
    queue_->put({false, std::nullopt});
    client_->shutdown([self] { self->endMainTask(); });
  }
}

void AsyncTunnelThread::endMainTask() { loop_.stop(); }

// Called from outside the loop thread. Shutdown has to run on the loop, so it is submitted there
// and awaited for up to 2 seconds. The loop is not stopped here; that is left to the callbacks in
// mainTask.
void AsyncTunnelThread::kill() {
  // Shared with the callback, so a shutdown that completes after the wait has given up still has a
  // promise to fulfil.
  auto done = std::make_shared<std::promise<void>>();
  auto finished = done->get_future();
  auto client = client_;
  bool submitted = loop_.submit([client, done] { client->shutdown([done] { done->set_value(); }); });
  if (!submitted) {
    log_->debug("Error during tunnel shutdown: the event loop is not running");
    return;
  }
  if (finished.wait_for(std::chrono::seconds(2)) != std::future_status::ready) {
    log_->debug("Error during tunnel shutdown: no answer within 2 seconds");
  }
}

bool AsyncTunnelThread::drain(std::chrono::milliseconds idleLimit) {
  auto client = client_;
  if (!client->canDrain()) return false;
  // True means only that the drain was queued on the loop; join() tells when the thread has ended.
  return loop_.submit([client, idleLimit] { client->drain(idleLimit); });
}

bool AsyncTunnelThread::join(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  if (!finishedCv_.wait_for(lock, timeout, [this] { return finished_; })) return false;
  lock.unlock();
  // With finished_ set the thread has little left but to exit, so this wait is short. A repeated
  // call finds nothing joinable and still returns true, as when stop() follows a completed
  // drain().
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
  return true;
}

std::exception_ptr AsyncTunnelThread::error() const {
  std::lock_guard lock(mutex_);
  return error_;
}

TunnelRunner::TunnelRunner(std::uint64_t size, TunnelRunnerChain chain)
    : fileSize(size), log_(kernel::getLogger("TunnelRunner")), chain_(std::move(chain)) {}

TunnelRunner::~TunnelRunner() { stop(); }

std::string TunnelRunner::getTunnelType() const { return chain_.getTunnelType(*this); }

std::shared_ptr<TunnelClient> TunnelRunner::createClient(int port, const BoreClientOptions& extra) {
  return chain_.createClient(*this, port, extra);
}

TunnelThreadAndQueue TunnelRunner::createTunnelThread(std::shared_ptr<TunnelClient> client) {
  return chain_.createTunnelThread(*this, std::move(client));
}

std::shared_ptr<TunnelClient> TunnelRunner::ownCreateClient(int port, const BoreClientOptions& extra) {
  const std::string& host = builtinTunnelHost();
  const std::string probe = "https://" + host + "/";
  try {
    httpsGet(probe, std::chrono::seconds(5), host);
  } catch (const kernel::UserInterrupt&) {
    throw;
  } catch (const std::exception& e) {
    log_->error("Failed to verify tunnel server reachability: {}", e.what());
    throw RelayUnreachableError("Cannot connect to any Quorvane server.", "the relay " + connectTarget(probe, host),
                                e.what());
  }
  auto token = fetchTunnelToken();
  return std::make_shared<BoreClient>("127.0.0.1", port, host, 0, token,
                                      relayClientOptions(extra, [] { return fetchTunnelToken(); }));
}

BoreClientOptions TunnelRunner::relayClientOptions(const BoreClientOptions& extra,
                                                   std::function<std::optional<std::string>()> renewSecret) const {
  BoreClientOptions options = extra;
  if (options.reconnectLimit.count() <= 0) options.reconnectLimit = tunnelReconnectLimit();
  // Tokens are short-lived: a reconnection some minutes later needs a fresh one.
  if (!options.renewSecret) options.renewSecret = std::move(renewSecret);
  if (!options.onControlLost) options.onControlLost = events_.lost;
  if (!options.onReconnected && events_.relinked) {
    options.onReconnected = [relinked = events_.relinked](const std::string& url) {
      relinked(url.empty() || url.back() == '/' ? url : url + "/");
    };
  }
  return options;
}

std::chrono::milliseconds tunnelReconnectLimit() { return kernel::tunnelReconnectTimeoutSetting(); }

void TunnelRunner::drain(std::chrono::milliseconds idleLimit, std::chrono::milliseconds limit) {
  std::shared_ptr<TunnelThread> thread;
  {
    std::lock_guard lock(mutex_);
    // Copying the pointer lets the long wait below run without mutex_, so stop() and failure() are
    // not held up by it.
    thread = tunnelThread_;
  }
  // Returns at once when there is no tunnel or its client cannot drain.
  if (!thread || !thread->drain(idleLimit)) return;
  auto deadline = std::chrono::steady_clock::now() + limit;
  // Joining in 200 ms slices lets an interrupt be noticed. At the limit this returns with the
  // thread still running, and cleanUp() is what ends it.
  while (!thread->join(std::chrono::milliseconds(200))) {
    kernel::throwIfInterrupted();
    if (std::chrono::steady_clock::now() >= deadline) {
      log_->warn("Tunnel connections still open after {}s; closing them",
                 std::chrono::duration_cast<std::chrono::seconds>(limit).count());
      return;
    }
  }
}

// Null both when no tunnel exists and when it has no error; after stop() the thread is gone, and
// its error with it.
std::exception_ptr TunnelRunner::failure() {
  std::lock_guard lock(mutex_);
  return tunnelThread_ ? tunnelThread_->error() : nullptr;
}

TunnelThreadAndQueue TunnelRunner::ownCreateTunnelThread(std::shared_ptr<TunnelClient> client) {
  auto queue = std::make_shared<TunnelResultQueue>();
  auto async = std::dynamic_pointer_cast<AsyncTunnelClient>(client);
  if (!async) throw std::runtime_error("This tunnel client needs a thread of its own kind");
  return {std::make_shared<AsyncTunnelThread>(queue, async), queue};
}

std::pair<std::string, std::string> TunnelRunner::start(int port) {
  {
    // An early check that spares a second caller the probe and token fetch. The lock is not kept
    // over that network work, which is why the check is repeated before the thread is stored.
    std::lock_guard lock(mutex_);
    if (tunnelThread_) throw std::runtime_error("Tunnel already started");
  }
  std::shared_ptr<TunnelResultQueue> queue;
  std::shared_ptr<TunnelThread> thread;
  try {
    auto client = createClient(port);
    std::tie(thread, queue) = createTunnelThread(client);
    {
      std::lock_guard lock(mutex_);
      if (tunnelThread_) {
        // Cleared so that the handler below skips cleanUp(), which would act on the tunnel already
        // stored.
        thread.reset();
        throw std::runtime_error("Tunnel already started");
      }
      // Stored before the thread starts, so that cleanUp() finds it if anything from here on
      // throws.
      tunnelThread_ = thread;
    }
    thread->start();

    // Wait in short slices so that Ctrl+C is noticed.
    std::optional<TunnelResultQueue::Result> result;
    auto deadline = std::chrono::steady_clock::now() + startTimeout_;
    while (!result) {
      kernel::throwIfInterrupted();
      // Measured against a fixed deadline, so the slices do not add up to more than the timeout:
      // with 150 ms left, the wait is 150 ms and not 200.
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      result = queue->get(std::min(left, std::chrono::milliseconds(200)));
    }
    if (!result) throw TunnelConnectionError("Tunnel server timeout.");
    if (!result->first || !result->second) {
      // The thread's own error says more than the general one below, so it is preferred when there
      // is one.
      auto error = thread->error();
      if (error) std::rethrow_exception(error);
      throw TunnelConnectionError("Tunnel connection failed");
    }
    std::string link = *result->second;
    if (link.empty() || link.back() != '/') link += "/";
    std::string domain = networkLocation(link);
    log_->info("Tunnel connected: {}", link);
    return {domain, link};
  } catch (...) {
    // A concurrent start that lost the race leaves the winner's tunnel alone.
    if (thread) cleanUp();
    throw;
  }
}

void TunnelRunner::stop() { cleanUp(); }

// Does nothing without a tunnel, so stop() may be repeated and the destructor may follow it. The
// lock is held to the end: a second caller waits through kill() and join(), then finds the pointer
// empty.
void TunnelRunner::cleanUp() {
  std::lock_guard lock(mutex_);
  if (!tunnelThread_) return;
  try {
    tunnelThread_->kill();
    if (!tunnelThread_->join(std::chrono::seconds(5))) log_->warn("Tunnel thread did not terminate cleanly");
  } catch (const std::exception& e) {
    // The destructor comes through here, so an exception is logged and goes no further.
    log_->error("Error during tunnel cleanup: {}", e.what());
  }
  // Allows a later start(). A thread that missed the 5 seconds still owns itself through the
  // reference taken in AsyncTunnelThread::start.
  tunnelThread_.reset();
}

}  // namespace qvn::tunnel
