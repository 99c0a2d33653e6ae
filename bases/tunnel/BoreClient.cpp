/*
 * Keeps a tunnel to a relay open and carries its connections to a local service. connect() opens
 * the control connection, answers a challenge if there is a secret, and obtains a public port;
 * listen() then reads messages, and each announced connection gets its own DataConnection, which
 * dials the relay again and splices the two sides. Running work sits in tasks_, which drain()
 * waits on and shutdown() cancels. A lost control connection is retried with growing delays, and
 * controlGeneration_ tells current reads from stale ones. State changes belong on the control
 * loop; the secret-renewal thread reaches it only through a mailbox.
 */
#include "bases/tunnel/BoreClient.hpp"

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <system_error>
#include <thread>

#include <unistd.h>

#include "bases/kernel/Logging.hpp"
#include "bases/kernel/Settings.hpp"
#include "bases/tunnel/PooledSplice.hpp"
#include "bases/tunnel/Splice.hpp"
#include "bases/tunnel/TunnelErrors.hpp"

namespace qvn::tunnel {

using nlohmann::json;
using nlohmann::ordered_json;

// A unit of work in the client's running set: a data-connection handler or a splice.
class BoreClient::Task {
 public:
  virtual ~Task() = default;
  virtual void cancel() = 0;
  // Loop milliseconds of the last byte this task moved; 0 for one that moves none.
  virtual std::uint64_t lastActivity() const { return 0; }
  bool hasEnded() const { return ended_; }
  // Runs fn at once when the task has already ended, so shutdown() can count on one call per task
  // however early that task finished.
  void whenEnded(std::function<void()> fn) {
    if (ended_) {
      fn();
      return;
    }
    waiters_.push_back(std::move(fn));
  }

 protected:
  void markEnded() {
    if (ended_) return;
    ended_ = true;
    // ended_ is set and the list moved out before any waiter runs, so a waiter that registers
    // another one gets it called directly instead of changing the list being walked.
    auto waiters = std::move(waiters_);
    for (auto& w : waiters) w();
  }

 private:
  bool ended_ = false;
  std::vector<std::function<void()>> waiters_;
};

namespace {

bool hasKey(const json& message, const char* key) { return message.is_object() && message.contains(key); }

// The heartbeat is accepted both as a bare JSON string and as an object with that key.
bool isHeartbeat(const json& message) {
  return (message.is_string() && message.get<std::string>() == "Heartbeat") || hasKey(message, "Heartbeat");
}

// A JSON string gives its content without quotes, while other values are dumped, so an id of 7 and
// an id of "7" both become the text 7.
std::string text(const json& value) { return value.is_string() ? value.get<std::string>() : value.dump(); }

// Rethrowing is how the type behind an exception_ptr can be tested. The pointer must not be null.
bool isConnectionError(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const TunnelConnectionError&) {
    return true;
  } catch (...) {
    return false;
  }
}

// One direction of a data connection spliced on the control loop. cancel() only closes the two
// streams; the task counts as ended when the splice reports back through the callback given in
// run().
class SpliceTask : public BoreClient::Task {
 public:
  SpliceTask(std::shared_ptr<Splice> splice, std::shared_ptr<ByteStream> a, std::shared_ptr<ByteStream> b)
      : splice_(std::move(splice)), a_(std::move(a)), b_(std::move(b)) {}
  void setClock(std::function<std::uint64_t()> clock) { splice_->setClock(std::move(clock)); }
  void run(std::function<void()> done) {
    // The callback holds a bare this, so the running set must keep the task alive until then.
    // markEnded() comes first because done() takes the task out of that set.
    splice_->start([this, done = std::move(done)](std::uint64_t) {
      markEnded();
      done();
    });
  }
  void cancel() override {
    a_->close(nullptr);
    b_->close(nullptr);
  }
  std::uint64_t lastActivity() const override { return splice_->lastActivity(); }

 private:
  std::shared_ptr<Splice> splice_;
  std::shared_ptr<ByteStream> a_, b_;
};

// One direction of a data connection spliced on a data loop, seen from the control loop.
class PooledSpliceTask : public BoreClient::Task {
 public:
  PooledSpliceTask(std::shared_ptr<PooledSplice> splice, int direction)
      : splice_(std::move(splice)), direction_(direction) {}
  void cancel() override { splice_->cancel(); }
  std::uint64_t lastActivity() const override { return splice_->lastActivity(direction_); }
  // Lets the completion callback in splicePooled() mark the task, since markEnded() is protected.
  void ended() { markEnded(); }

 private:
  std::shared_ptr<PooledSplice> splice_;
  int direction_;
};

}  // namespace

// Serves one announced public connection: data connection to the relay, Accept, local
// connection, and the two splices.
class DataConnection : public BoreClient::Task, public std::enable_shared_from_this<DataConnection> {
 public:
  DataConnection(std::shared_ptr<BoreClient> client, std::string id) : client_(std::move(client)), id_(std::move(id)) {}

  void start() {
    auto self = shared_from_this();
    client_->log_->info("Data-channel {}: connecting to {}:{}", id_, client_->controlHost_, client_->controlPort_);
    client_->openRelayConnection([self](std::shared_ptr<TlsStream> stream, std::exception_ptr error) {
      if (error) {
        self->client_->log_->error("Failed to open data channel {}: {}", self->id_, errorMessage(error));
        self->end();
        return;
      }
      // cancel() has already ended this task, as splicing had not begun. Only the stream that
      // arrived late is left to close.
      if (self->cancelled_) {
        stream->close(nullptr);
        return;
      }
      self->tls_ = stream;
      self->relay_ = std::make_shared<DelimitedStream>(*self->client_->loop_, stream, self->client_->log_);
      if (self->client_->authenticator_) {
        self->client_->authenticate(self->relay_, "data", [self](std::exception_ptr authError) {
          if (authError) return self->fail(authError);
          self->sendAccept();
        });
      } else {
        self->sendAccept();
      }
    });
  }

  // Before splicing nothing else would end the task, so it ends here. Once splicing has begun, the
  // splice tasks are in the running set and get their own cancel(), and the last of them to finish
  // calls end().
  void cancel() override {
    cancelled_ = true;
    if (relay_) relay_->close(nullptr);
    if (local_) local_->close(nullptr);
    if (!splicing_) end();
  }

 private:
  void sendAccept() {
    if (cancelled_) return end();
    auto self = shared_from_this();
    ordered_json accept;
    accept["Accept"] = id_;
    // The local service is dialled only after the Accept has been sent, so a failed send costs no
    // local connection.
    relay_->send(accept, [self](std::exception_ptr error) {
      if (error) return self->fail(error);
      self->client_->log_->info("Sent Accept for {}", self->id_);
      self->connectLocal();
    });
  }

  void connectLocal() {
    auto self = shared_from_this();
    TcpStream::connect(*client_->loop_, client_->localHost_, client_->localPort_, client_->options_.networkTimeout,
                       [self](std::shared_ptr<TcpStream> local, std::string error, bool) {
                         if (!local) {
                           self->client_->log_->error("Local connect error: {}", error);
                           // The task stays in the running set until the relay stream has closed,
                           // which makes shutdown() wait for that close too.
                           self->relay_->close([self] { self->end(); });
                           return;
                         }
                         if (self->cancelled_) {
                           local->close(nullptr);
                           self->relay_->close(nullptr);
                           return;
                         }
                         self->local_ = local;
                         self->client_->log_->info("Local service connected at {}:{}", self->client_->localHost_,
                                                   self->client_->localPort_);
                         self->splice();
                       });
  }

  // Tries a data loop first and falls back to two splices on the control loop. Either way this
  // object lives on until both directions have finished.
  void splice() {
    // Set before any splice exists: from here on cancel() leaves the ending to the splice
    // callbacks.
    splicing_ = true;
    std::size_t index = 0;
    if (EventLoop* worker = client_->takeDataLoop(index)) {
      if (splicePooled(*worker, index)) return;
      // splicePooled() returned false and moved nothing, so the place counted by takeDataLoop() is
      // given back.
      client_->dataLoopDone(index);
    }
    auto self = shared_from_this();
    auto remote = relay_->stream();
    auto& log = client_->log_;
    std::size_t size = client_->options_.bufferSize;
    // takeBuffered() hands over bytes the relay stream had already read past its messages. They
    // belong to the visitor's data, so the inbound splice gets them; without this the start of a
    // request could be lost.
    auto inbound = std::make_shared<SpliceTask>(
        std::make_shared<Splice>(remote, local_, "remote→local-" + id_, size, log, relay_->takeBuffered()), remote,
        local_);
    auto outbound = std::make_shared<SpliceTask>(
        std::make_shared<Splice>(local_, remote, "local→remote-" + id_, size, log), remote, local_);
    uv_loop_t* raw = client_->loop_->raw();
    // Both splices stamp their activity with the control loop's clock, the same one checkDrained()
    // compares against.
    for (const auto& task : {inbound, outbound}) task->setClock([raw] { return uv_now(raw); });
    client_->addTask(inbound);
    client_->addTask(outbound);
    // Counts the directions still running: the first to finish takes it from 2 to 1, and the
    // second to 0, which ends the connection.
    auto remaining = std::make_shared<int>(2);
    auto oneDone = [self, remaining] {
      if (--*remaining > 0) return;
      self->client_->log_->debug("Connection {} closed", self->id_);
      self->end();
    };
    std::weak_ptr<BoreClient> weakClient = client_;
    auto unregister = [weakClient](const BoreClient::Task* task) {
      if (auto c = weakClient.lock()) c->removeTask(task);
    };
    // The bare pointer serves only as an address for removeTask() to look up. Both tasks were
    // added before either runs, so neither can finish while unregistered.
    inbound->run([inbound = inbound.get(), oneDone, unregister] {
      unregister(inbound);
      oneDone();
    });
    outbound->run([outbound = outbound.get(), oneDone, unregister] {
      unregister(outbound);
      oneDone();
    });
  }

  // Moves both connections to a data loop; false when they cannot move and stay here.
  bool splicePooled(EventLoop& worker, std::size_t index) {
    // The test that changes nothing comes first. Once release() has succeeded, local_ has given up
    // its descriptor and the fallback in splice() could no longer use it, so false must not be
    // returned after that point.
    if (!tls_ || !tls_->detachable()) return false;
    int fd = local_->release();
    if (fd < 0) return false;
    std::string initial = relay_->takeBuffered();
    auto state = tls_->detach();
    if (!state) {
      // Not expected right after detachable(): end the connection rather than splice half of it.
      ::close(fd);
      relay_->close(nullptr);
      // The caller gives the loop's place back only on false, and this path returns true, so it
      // has to be done here.
      client_->dataLoopDone(index);
      end();
      return true;
    }
    auto pooled = std::make_shared<PooledSplice>(*client_->loop_, worker,
                                                 PooledSplice::Names{"remote→local-" + id_, "local→remote-" + id_},
                                                 client_->options_.bufferSize, client_->log_);
    // The callback below picks its task with tasks[direction], so this order must match the values
    // of INBOUND and OUTBOUND, 0 and 1.
    std::shared_ptr<PooledSpliceTask> tasks[2] = {std::make_shared<PooledSpliceTask>(pooled, PooledSplice::INBOUND),
                                                  std::make_shared<PooledSpliceTask>(pooled, PooledSplice::OUTBOUND)};
    for (const auto& task : tasks) client_->addTask(task);
    auto self = shared_from_this();
    auto remaining = std::make_shared<int>(2);
    std::weak_ptr<BoreClient> weakClient = client_;
    // Ownership of the TLS state, the descriptor and the buffered bytes passes to the pooled
    // splice. The callback is expected once per direction and changes tasks_ and the load counts,
    // which no lock guards, so it has to run on the control loop.
    pooled->start(std::move(*state), fd, std::move(initial),
                  [self, tasks, remaining, weakClient, index](int direction) {
                    tasks[direction]->ended();
                    auto client = weakClient.lock();
                    if (client) client->removeTask(tasks[direction].get());
                    if (--*remaining > 0) return;
                    // One place was taken for the whole connection, so it is returned once, after
                    // the second direction.
                    if (client) client->dataLoopDone(index);
                    self->client_->log_->debug("Connection {} closed", self->id_);
                    self->end();
                  });
    return true;
  }

  // Ends the connection after an error in authentication or Accept. With a relay stream open,
  // end() waits for its close, and self keeps the object alive until then.
  void fail(std::exception_ptr error) {
    client_->log_->error("Error handling connection {}: {}", id_, errorMessage(error));
    auto self = shared_from_this();
    if (relay_) {
      relay_->close([self] { self->end(); });
    } else {
      end();
    }
  }

  // Several paths can get here for one connection, such as cancel() followed by the callback of a
  // relay close. Only the first one marks the task and removes it from the set.
  void end() {
    if (hasEnded()) return;
    markEnded();
    client_->removeTask(this);
  }

  // The client's running set owns this object and this pointer owns the client. The cycle is
  // broken when end() removes the task, so each path must reach end().
  std::shared_ptr<BoreClient> client_;
  std::string id_;
  // Kept beside relay_, which wraps the same stream, because splicePooled() has to detach the TLS
  // state itself.
  std::shared_ptr<TlsStream> tls_;
  std::shared_ptr<DelimitedStream> relay_;
  std::shared_ptr<TcpStream> local_;
  // Looked at again after asynchronous steps, because cancel() has no stream to close while a
  // connect is still under way.
  bool cancelled_ = false;
  bool splicing_ = false;
};

// controlHost_ is built from the member remoteHost_, so the class must declare remoteHost_
// earlier: members are initialised in declaration order, not in the order of this list.
BoreClient::BoreClient(std::string localHost, int localPort, std::string remoteHost, int remotePort,
                       std::optional<std::string> secret, BoreClientOptions options)
    : localHost_(std::move(localHost)),
      localPort_(localPort),
      remoteHost_(std::move(remoteHost)),
      requestedPort_(remotePort),
      options_(std::move(options)),
      controlHost_("0." + remoteHost_),
      log_(kernel::getLogger("BoreClient")) {
  // An empty secret is none: a relay that asks for no challenge must not be waited on for one.
  if (secret && secret->empty()) secret.reset();
  // A secret passed by the caller wins over the setting. An empty one was reset above, so it also
  // leads to this fallback.
  if (!secret) {
    if (auto env = kernel::boreSecretSetting(); env && !env->empty()) secret = std::move(env);
  }
  secret_ = std::move(secret);
  if (secret_) {
    authenticator_.emplace(*secret_);
  } else {
    log_->warn("No secret provided and BORE_SECRET environment variable not set");
  }
}

// A renewal still asking the token service ends soon: that request gives up at its time-out or
// at Ctrl+C, and the stopped client's mailbox takes no answer.
BoreClient::~BoreClient() {
  // Destroying a std::thread that is still joinable terminates the process, so a started renewal
  // must be joined or detached here.
  if (!renewal_.joinable()) return;
  if (renewal_.get_id() == std::this_thread::get_id()) {
    renewal_.detach();  // cannot wait for itself
  } else {
    renewal_.join();
  }
}

std::optional<int> BoreClient::remotePort() const {
  // Read once into a local, so that the test and the result use the same value. Zero means that no
  // port has been assigned yet.
  int port = assignedPort_;
  if (port == 0) return std::nullopt;
  return port;
}

// Builds the public address from the assigned port, which becomes the first label of the host
// name: port 4321 puts "4321." in front of remoteHost_. Absent until the relay's first Hello.
std::optional<std::string> BoreClient::getTunnelURL() const {
  int port = assignedPort_;
  if (port == 0) return std::nullopt;
  return "https://" + std::to_string(port) + "." + remoteHost_ + "/";
}

// Used for control and data connections alike. relayAddress changes only the host and port to
// dial; controlHost_ is still passed as the separate name argument. connect() must have set loop_
// and tls_ before.
void BoreClient::openRelayConnection(TlsConnectCallback done) {
  std::string host = options_.relayAddress ? options_.relayAddress->host : controlHost_;
  int port = options_.relayAddress ? options_.relayAddress->port : controlPort_;
  openTlsConnection(*loop_, tls_, controlHost_, host, port, options_.networkTimeout, std::move(done));
}

// Has to come before the other steps, since it sets the loop and the TLS context they use. If the
// context cannot be made, done(false) is called before this returns.
void BoreClient::connect(EventLoop& loop, std::function<void(bool)> done) {
  loop_ = &loop;
  log_->info("Connecting to {}:{}…", controlHost_, controlPort_);
  try {
    tls_ = TlsContext::client();
  } catch (const std::exception& e) {
    log_->error("TCP connect failed: SSLError: {}", e.what());
    done(false);
    return;
  }
  openControl(requestedPort_, std::move(done));
}

// Opens a control connection for the first connect and for each reconnection: TLS, then
// authentication if a secret is set, then Hello with the wanted port. A failure at one of these
// steps ends in done(false), which the reconnection code answers with another attempt.
void BoreClient::openControl(int requestedPort, std::function<void(bool)> done) {
  auto self = shared_from_this();
  auto seconds = std::chrono::duration<double>(options_.networkTimeout).count();
  // Cleared for each attempt, so a refusal seen earlier affects only the choice of port made
  // before this call.
  refused_ = false;
  openRelayConnection(
      [self, done, seconds, requestedPort](std::shared_ptr<TlsStream> stream, std::exception_ptr error) {
        if (error) {
          if (errorKind(error) == "TimeoutError") {
            self->log_->error("Connect timed-out after {:g}s", seconds);
          } else {
            self->log_->error("TCP connect failed: {}: {}", errorKind(error), errorMessage(error));
          }
          done(false);
          return;
        }
        // Stopped, or a drain ended the reconnection, while this connection was being opened.
        if (self->stopRequested() || (self->assignedPort_ != 0 && !self->reconnecting_)) {
          // assignedPort_ is 0 until the first Hello, so a first connection passes this test,
          // while a later one is kept only as long as reconnecting_ is set.
          stream->close(nullptr);
          done(false);
          return;
        }
        self->control_ = std::make_shared<DelimitedStream>(*self->loop_, stream, self->log_);
        // Reads begun on an earlier control connection carry the old number and are dropped in
        // onListenMessage().
        ++self->controlGeneration_;
        auto fatal = [self, done](std::exception_ptr e) {
          self->log_->error("connect() fatal error: {}", errorMessage(e));
          self->control_->close(nullptr);
          done(false);
        };
        auto hello = [self, done, fatal, requestedPort] {
          ordered_json message;
          message["Hello"] = requestedPort;
          self->control_->send(message, [self, done, fatal](std::exception_ptr sendError) {
            if (sendError) return fatal(sendError);
            self->awaitHello(done);
          });
        };
        if (self->authenticator_) {
          self->authenticate(self->control_, "ctrl", [hello, fatal](std::exception_ptr authError) {
            if (authError) return fatal(authError);
            hello();
          });
        } else {
          hello();
        }
      });
}

// Waits for the relay's Hello or Error. Any other message is skipped by reading again, with a
// fresh time-out for each read.
void BoreClient::awaitHello(std::function<void(bool)> done) {
  auto self = shared_from_this();
  control_->recvWithTimeout(
      options_.networkTimeout, [self, done](std::optional<json> message, std::exception_ptr error) {
        if (error) {
          self->log_->error("connect() fatal error: {}", errorMessage(error));
          self->control_->close(nullptr);
          return done(false);
        }
        if (!message) {
          self->log_->error("Server closed connection unexpectedly");
          self->control_->close(nullptr);
          return done(false);
        }
        if (hasKey(*message, "Hello")) {
          const auto& port = (*message)["Hello"];
          // Accepts whole numbers from 1 to 65535; 0, 70000 or the string "4321" is refused. Zero
          // must not get through, because assignedPort_ uses it for "none".
          if (!port.is_number_integer() || port.get<long long>() <= 0 || port.get<long long>() > 65535) {
            self->log_->error("connect() fatal error: invalid port in Hello: {}", message->dump());
            self->control_->close(nullptr);
            return done(false);
          }
          self->assignedPort_ = port.get<int>();
          self->log_->info("Tunnel ready => {}", self->getTunnelURL().value_or(""));
          return done(true);
        }
        if (hasKey(*message, "Error")) {
          self->log_->error("Server error: {}", text((*message)["Error"]));
          // Makes the next attemptReconnect() ask for the originally requested port instead of
          // insisting on the assigned one.
          self->refused_ = true;
          self->control_->close(nullptr);
          return done(false);
        }
        self->awaitHello(done);
      });
}

// Waits for the relay's challenge and answers it on the given stream. authenticator_ must be set,
// which the callers test first. done(nullptr) means only that the reply was sent; the relay's
// verdict is not read here, and an Error on the control connection is met by awaitHello().
void BoreClient::authenticate(const std::shared_ptr<DelimitedStream>& stream, const std::string& role, Step done) {
  auto self = shared_from_this();
  auto failWith = [self, done](std::exception_ptr error) {
    self->log_->error("Authentication error: {}: {}", errorKind(error), errorMessage(error));
    done(error);
  };
  stream->recvWithTimeout(options_.networkTimeout, [self, stream, role, done, failWith](std::optional<json> message,
                                                                                        std::exception_ptr error) {
    if (error) return failWith(error);
    if (!message) {
      self->log_->error("No response received when expecting challenge");
      return failWith(std::make_exception_ptr(
          TunnelConnectionError("Expected authentication challenge, but no response received")));
    }
    if (!hasKey(*message, "Challenge")) {
      self->log_->error("Unexpected response during authentication: {}", message->dump());
      return failWith(std::make_exception_ptr(
          TunnelConnectionError("Expected authentication challenge, but received: " + message->dump())));
    }
    std::string challenge = text((*message)["Challenge"]);
    std::string answer;
    // A challenge that is not a UUID makes answer() throw. The exception is turned into a
    // connection error passed to done, so it does not escape into the stream's callback.
    try {
      answer = self->authenticator_->answer(challenge);
    } catch (const std::exception& e) {
      self->log_->error("Invalid UUID format: {}", challenge);
      return failWith(
          std::make_exception_ptr(TunnelConnectionError(std::string("Invalid UUID format in challenge: ") + e.what())));
    }
    ordered_json reply;
    reply["Authenticate"] = answer;
    reply["token"] = *self->secret_;
    reply["role"] = role;
    // The port is added as text, and only for data connections once a Hello has assigned one.
    if (role == "data" && self->assignedPort_ != 0) reply["port"] = std::to_string(self->assignedPort_);
    stream->send(reply, [failWith, done](std::exception_ptr sendError) {
      if (sendError) return failWith(sendError);
      done(nullptr);
    });
  });
}

// Starts the read loop and keeps done until finishListening() has closed the control connection.
// listening_ has to be set before the test of control_, because finishListening() does nothing
// without it.
void BoreClient::listen(std::function<void()> done) {
  running_ = true;
  listening_ = true;
  listenDone_ = std::move(done);
  log_->info("Starting to listen for incoming connections");
  if (!control_) return finishListening();
  listenNext();
}

// Keeps one read outstanding: the next starts only when the previous message has been handled. The
// generation is captured now, so the answer can be matched to the connection it was read from.
void BoreClient::listenNext() {
  if (!running_) return finishListening();
  auto self = shared_from_this();
  unsigned generation = controlGeneration_;
  control_->recv([self, generation](std::optional<json> message, std::exception_ptr error) {
    self->onListenMessage(generation, std::move(message), error);
  });
}

void BoreClient::onListenMessage(unsigned generation, std::optional<json> message, std::exception_ptr error) {
  // A read of a control connection that has since been replaced or closed on purpose.
  if (generation != controlGeneration_ || draining_ || reconnecting_) return;
  if (!running_) return finishListening();
  if (error) {
    log_->error("Error in listen loop: {}: {}", errorKind(error), errorMessage(error));
    // Only connection errors lead to reconnecting. Other errors leave the stream in use, and
    // reading resumes after a one-second pause, so that a repeating error does not spin the loop.
    if (isConnectionError(error)) {
      log_->error("Connection error, breaking listen loop");
      return controlEnded();
    }
    if (!retryTimer_) retryTimer_ = std::make_unique<util::Timer>(*loop_);
    // The client owns the timer and the timer its callback, so a shared pointer here would keep
    // the client alive through itself.
    std::weak_ptr<BoreClient> weak = weak_from_this();
    retryTimer_->start(std::chrono::seconds(1), [weak] {
      if (auto self = weak.lock()) self->listenNext();
    });
    return;
  }
  if (!message) {
    log_->info("Control connection closed by server");
    return controlEnded();
  }
  // Heartbeats need no reply, but they have their own branch so that they are not logged as
  // unexpected.
  if (isHeartbeat(*message)) {
  } else if (hasKey(*message, "Connection")) {
    std::string id = text((*message)["Connection"]);
    log_->info("New connection request: {}", id);
    startDataConnection(id);
  } else if (hasKey(*message, "Error")) {
    // An Error at this stage is only logged, and listening goes on; during awaitHello() the same
    // message ends the attempt.
    log_->error("Server error: {}", text((*message)["Error"]));
  } else {
    log_->warn("Unexpected message: {}", message->dump());
  }
  listenNext();
}

// The relay went away while the tunnel was in use: try again for a while before giving up, so
// that a relay restart or a network change does not end the share unnoticed.
void BoreClient::controlEnded() {
  // A reconnectLimit of zero or less turns reconnecting off, and the loss then ends listen()
  // directly.
  if (!running_ || options_.reconnectLimit.count() <= 0) return finishListening();
  if (retryTimer_) retryTimer_->cancel();
  control_->close(nullptr);
  // Raised after the close, so a late result of the old read is ignored. Running data connections
  // are not touched and go on during the outage.
  ++controlGeneration_;
  reconnecting_ = true;
  attempts_ = 0;
  // Set once per outage. The deadline counts from this moment, not from the latest attempt.
  lostAt_ = std::chrono::steady_clock::now();
  log_->warn("Lost the control connection; reconnecting for up to {}s",
             std::chrono::duration_cast<std::chrono::seconds>(options_.reconnectLimit).count());
  if (options_.onControlLost) options_.onControlLost();
  scheduleReconnect();
}

void BoreClient::scheduleReconnect() {
  using namespace std::chrono;
  auto now = steady_clock::now();
  auto deadline = lostAt_ + options_.reconnectLimit;
  if (now >= deadline) {
    auto seconds = duration_cast<std::chrono::seconds>(options_.reconnectLimit).count();
    log_->error("Relay unreachable for {}s after {} attempts; giving up", seconds, attempts_);
    // finishListening() hands no error to the callback of listen(), so the reason for giving up is
    // kept here.
    failure_ = std::make_exception_ptr(
        TunnelConnectionError("Lost the connection to the relay and could not reconnect within " +
                              std::to_string(seconds) + " seconds; the link no longer works."));
    reconnecting_ = false;
    return finishListening();
  }
  milliseconds delay = options_.reconnectFirstDelay;
  // Doubles once per attempt already made and stops at the maximum, so the value cannot grow
  // without bound. With a first delay of 1000 ms and a maximum of 30000 ms, three attempts give
  // 8000 ms, and five give 32000 ms, cut to 30000 below.
  for (int i = 0; i < attempts_ && delay < options_.reconnectMaxDelay; ++i) delay *= 2;
  // The time left also limits the wait. With 4000 ms to the deadline an 8000 ms delay becomes
  // 4000, which leaves one last attempt as the limit is reached.
  delay = std::min({delay, options_.reconnectMaxDelay, duration_cast<milliseconds>(deadline - now)});
  if (!reconnectTimer_) reconnectTimer_ = std::make_unique<util::Timer>(*loop_);
  std::weak_ptr<BoreClient> weak = weak_from_this();
  reconnectTimer_->start(delay, [weak] {
    if (auto self = weak.lock()) self->attemptReconnect();
  });
}

// Hands a renewed secret from the worker thread to the loop, unless the client has stopped.
struct BoreClient::SecretMailbox {
  // Guards loop, which finishListening() and shutdown() set to null. The worker holds the mutex
  // while it tests and uses the pointer.
  std::mutex mutex;
  EventLoop* loop = nullptr;
};

// Makes one attempt, first renewing the secret on a thread if the options ask for it, since that
// call may block. Failure leads back to scheduleReconnect(), and success resumes listening.
void BoreClient::attemptReconnect() {
  if (!reconnecting_ || stopRequested()) return;
  ++attempts_;
  // The same public port keeps the link; after a refusal any port will do.
  int port = refused_ ? requestedPort_ : assignedPort_.load();
  std::weak_ptr<BoreClient> weak = weak_from_this();
  auto connectNow = [weak, port] {
    auto self = weak.lock();
    // Checked again because a drain or a stop may have come while the secret was being renewed.
    if (!self || !self->reconnecting_ || self->stopRequested()) return;
    self->log_->info("Reconnecting to {}:{} (attempt {})", self->controlHost_, self->controlPort_, self->attempts_);
    self->openControl(port, [weak](bool connected) {
      auto client = weak.lock();
      if (!client) return;
      if (!client->reconnecting_ || client->stopRequested()) {
        // The connection succeeded but is no longer wanted, so it is closed here, as no read will
        // be started on it.
        if (connected && client->control_) client->control_->close(nullptr);
        return;
      }
      if (!connected) return client->scheduleReconnect();
      // Must be cleared before listenNext(), because onListenMessage() discards what it receives
      // while reconnecting_ is set.
      client->reconnecting_ = false;
      auto url = client->getTunnelURL().value_or("");
      client->log_->info("Reconnected => {}", url);
      if (client->options_.onReconnected) client->options_.onReconnected(url);
      client->listenNext();
    });
  };
  if (!options_.renewSecret) return connectNow();
  if (!mailbox_) {
    mailbox_ = std::make_shared<SecretMailbox>();
    mailbox_->loop = loop_;
  }
  // Only the mailbox and the function go with the worker, so it never holds the client. The
  // previous worker has handed its answer over already; joining it only collects the thread.
  auto mailbox = mailbox_;
  auto renew = options_.renewSecret;
  auto log = log_;
  // Assigning a new thread to renewal_ while it is joinable would terminate the process.
  if (renewal_.joinable()) renewal_.join();
  try {
    renewal_ = std::thread([mailbox, renew, log, weak, connectNow] {
      std::optional<std::string> secret;
      // An exception leaving a thread function would also terminate the process. After a failure
      // secret stays empty, and the attempt goes on with the old one.
      try {
        secret = renew();
      } catch (const std::exception& e) {
        log->warn("Cannot renew the relay secret, trying the old one: {}", e.what());
      } catch (...) {
        log->warn("Cannot renew the relay secret, trying the old one");
      }
      // Held across submit(), so that the client cannot stop between the test for null and the use
      // of the loop.
      std::lock_guard lock(mailbox->mutex);
      if (mailbox->loop == nullptr) return;
      // The new secret is stored on the loop, where authenticate() reads secret_ and
      // authenticator_, so neither needs a lock.
      mailbox->loop->submit([weak, secret, connectNow] {
        auto self = weak.lock();
        if (!self) return;
        if (secret && !secret->empty()) {
          self->secret_ = *secret;
          self->authenticator_.emplace(*secret);
        }
        connectNow();
      });
    });
  } catch (const std::system_error& e) {
    // Without a thread the attempt still takes place, using the secret already held.
    log_->warn("Cannot start the secret renewal: {}", e.what());
    connectNow();
  }
}

// Stops taking new connections and lets the running ones finish. It ends when no task is left or
// when none has moved a byte for longer than idleLimit. Does nothing when not listening or when a
// drain is already under way.
void BoreClient::drain(std::chrono::milliseconds idleLimit) {
  if (!listening_ || draining_) return;
  draining_ = true;
  reconnecting_ = false;
  if (reconnectTimer_) reconnectTimer_->cancel();
  if (retryTimer_) retryTimer_->cancel();
  drainIdleLimit_ = idleLimit;
  // The starting point for the idle time, so tasks that report 0 are measured from the start of
  // the drain.
  drainStarted_ = uv_now(loop_->raw());
  log_->debug("Draining {} running tasks", tasks_.size());
  // Without the control connection the relay announces nobody new; data connections stay.
  ++controlGeneration_;
  if (control_) control_->close(nullptr);
  if (!drainTimer_) drainTimer_ = std::make_unique<util::Timer>(*loop_);
  std::weak_ptr<BoreClient> weak = weak_from_this();
  // The first check comes at once, for the case that nothing is running, and later ones every 100
  // ms until checkDrained() cancels the timer.
  drainTimer_->start(
      std::chrono::milliseconds(0),
      [weak] {
        if (auto self = weak.lock()) self->checkDrained();
      },
      std::chrono::milliseconds(100));
}

void BoreClient::checkDrained() {
  if (!draining_) return;
  // Takes the latest activity of any task, so a single busy connection keeps the whole drain
  // waiting.
  std::uint64_t last = drainStarted_;
  for (const auto& task : tasks_) last = std::max(last, task->lastActivity());
  std::uint64_t now = uv_now(loop_->raw());
  // With the last byte at 12000 and a limit of 5000, 17000 is not yet idle but 17100 is. The test
  // now > last guards the unsigned subtraction, which would wrap to a huge number if a task's
  // stamp were ahead of this loop's time.
  bool idle = now > last && now - last > static_cast<std::uint64_t>(drainIdleLimit_.count());
  // Idle tasks are only given up on here, not cancelled; they stay in tasks_ for shutdown() to
  // cancel.
  if (!tasks_.empty() && !idle) return;
  if (idle && !tasks_.empty()) log_->warn("{} connections idle while draining; giving up on them", tasks_.size());
  draining_ = false;
  drainTimer_->cancel();
  finishListening();
}

// The common end of listen(), reached from a stop, a finished drain, a lost connection or an
// expired reconnect limit. The listening_ test lets only the first caller through, so the callback
// runs once.
void BoreClient::finishListening() {
  if (!listening_) return;
  listening_ = false;
  running_ = false;
  reconnecting_ = false;
  if (retryTimer_) retryTimer_->cancel();
  if (reconnectTimer_) reconnectTimer_->cancel();
  if (drainTimer_) drainTimer_->cancel();
  if (mailbox_) {
    // From here on a renewal that finishes late finds no loop and drops its answer.
    std::lock_guard lock(mailbox_->mutex);
    mailbox_->loop = nullptr;
  }
  auto self = shared_from_this();
  auto stopped = [self] {
    self->log_->debug("Client stopped");
    // Moved out before the call, so the client does not hold on to what the callback captured, and
    // the callback may set a new one.
    auto done = std::move(self->listenDone_);
    self->listenDone_ = nullptr;
    if (done) done();
  };
  if (!control_) return stopped();
  // control_ can already be closed here, as after drain(); the end of listen() depends on close()
  // still calling back then.
  control_->close(stopped);
}

void BoreClient::startDataConnection(const std::string& id) {
  auto handler = std::make_shared<DataConnection>(shared_from_this(), id);
  // Added before start(), so that shutdown() and drain() see the connection while it is still
  // dialling the relay.
  addTask(handler);
  handler->start();
}

void BoreClient::addTask(const std::shared_ptr<Task>& task) { tasks_.insert(task); }

// Callers have only the task's address while the set holds shared pointers, hence the search. A
// task that is not found is merely logged, so a second removal does no harm.
void BoreClient::removeTask(const Task* task) {
  for (auto it = tasks_.begin(); it != tasks_.end(); ++it) {
    if (it->get() == task) {
      tasks_.erase(it);
      return;
    }
  }
  log_->debug("Task already removed from running tasks: not in the set");
}

// Picks a data loop for one connection and counts it there; null means splicing on the control
// loop. Each loop handed out must be matched by one dataLoopDone() with the same index.
EventLoop* BoreClient::takeDataLoop(std::size_t& index) {
  if (options_.dataLoops == 0 || dataLoopsFailed_ || stopRequested()) return nullptr;
  if (!dataLoops_) {
    try {
      // The threads start with the first connection that needs them. After a failure
      // dataLoopsFailed_ stops later connections from trying again.
      dataLoops_ = std::make_unique<LoopPool>(options_.dataLoops);
    } catch (const std::exception& e) {
      log_->warn("Cannot start the data loops, splicing on the tunnel thread: {}", e.what());
      dataLoopsFailed_ = true;
      return nullptr;
    }
    dataLoopLoad_.assign(dataLoops_->size(), 0);
  }
  // Chooses the loop with the fewest connections, the first one on a tie: loads of 2, 1, 1 give
  // index 1 and become 2, 2, 1.
  index =
      static_cast<std::size_t>(std::min_element(dataLoopLoad_.begin(), dataLoopLoad_.end()) - dataLoopLoad_.begin());
  ++dataLoopLoad_[index];
  return &dataLoops_->at(index);
}

void BoreClient::dataLoopDone(std::size_t index) {
  // The test against zero keeps a surplus call from taking the count below zero.
  if (index < dataLoopLoad_.size() && dataLoopLoad_[index] > 0) --dataLoopLoad_[index];
}

void BoreClient::stopDataLoops() {
  if (dataLoops_) dataLoops_->stop();
}

// Stops everything and calls done when the control connection has closed and all tasks have ended.
// Timers and the mailbox go first, so that nothing starts new work during the stop.
void BoreClient::shutdown(std::function<void()> done) {
  running_ = false;
  stopRequested_ = true;
  if (retryTimer_) retryTimer_->cancel();
  if (reconnectTimer_) reconnectTimer_->cancel();
  if (drainTimer_) drainTimer_->cancel();
  if (mailbox_) {
    std::lock_guard lock(mailbox_->mutex);
    mailbox_->loop = nullptr;
  }
  // Waiting to reconnect or drain there is no read on the control connection to end listen.
  if (listening_ && (reconnecting_ || draining_)) {
    // Cleared before finishing, so a drain check that still arrives returns without doing
    // anything.
    draining_ = false;
    finishListening();
  }
  auto self = shared_from_this();
  // Pending parts: the control connection's close and the cancelled tasks.
  auto pending = std::make_shared<int>(1);
  // Counts parts, not tasks. With three tasks running, pending is 2 and left is 3; the third task
  // to end takes pending down by one, and the control connection's close by the other.
  auto finishOne = [self, pending, done] {
    if (--*pending > 0) return;
    // Every data connection has ended: the data loops have nothing left and their threads end.
    self->stopDataLoops();
    if (done) done();
  };
  // A copy is needed because cancel() can end a task at once and remove it from tasks_ during the
  // loop. The copy also keeps each task alive until both loops are done.
  auto snapshot = tasks_;
  if (!snapshot.empty()) {
    ++*pending;
    log_->debug("Cancelling {} running tasks...", snapshot.size());
    auto left = std::make_shared<std::size_t>(snapshot.size());
    for (const auto& task : snapshot) {
      // All waiters are registered before the first cancel(), since cancelling one task may end
      // others as well.
      task->whenEnded([self, left, finishOne] {
        if (--*left > 0) return;
        self->log_->debug("All tasks have been cancelled and cleaned up.");
        finishOne();
      });
    }
    for (const auto& task : snapshot) task->cancel();
  }
  // Closing the control connection ends listen at once instead of at the relay's next message.
  if (control_) {
    control_->close(finishOne);
  } else {
    // With no control connection its share of pending is settled directly; otherwise done would
    // not be called.
    finishOne();
  }
}

}  // namespace qvn::tunnel
