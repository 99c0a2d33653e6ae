/*
 * Runs a small TLS server on loopback whose behaviour is a queue of scripts. The accept thread
 * takes one script per connection, in arrival order, and runs it on a worker thread of its own.
 * Scripts talk through RelayConnection, whose framed and raw reads share one buffer, so bytes read
 * past a frame are kept for the next call. Sockets turn non-blocking after the handshake, and the
 * reads keep their own deadlines. The counts of queued and finished scripts let a test wait until
 * none still uses its locals.
 */
#include "tests/tunnel/StandInRelay.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <stdexcept>

#include <openssl/err.h>

namespace qvn::test {

const CertSet& certsFor(const std::string& domain) {
  // Held while the certificates are made, so two callers never make the same set. References into
  // a std::map survive later insertions, so the returned one stays valid.
  static std::mutex mutex;
  static std::map<std::string, CertSet> made;
  std::lock_guard lock(mutex);
  auto it = made.find(domain);
  if (it != made.end()) return it->second;
  // mkdtemp replaces the X's in place, so this must be a writable array.
  char tmpl[] = "/tmp/qvn-tunnel-certs-XXXXXX";
  std::string dir = mkdtemp(tmpl);
  std::string cmd = std::string(QVN_SOURCE_ROOT) + "/tools/relay/make-certs.sh " + dir + " " + domain;
  if (std::system(cmd.c_str()) != 0) throw std::runtime_error("make-certs.sh failed");
  return made[domain] = CertSet{dir, dir + "/ca.pem", dir + "/cert.pem", dir + "/key.pem"};
}

// Returns the byte count, 0 when time runs out, or -1 when the peer closed or the connection
// failed.
int RelayConnection::readSome(char* buf, int size, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Read before polling: OpenSSL may already hold decrypted bytes that poll on the socket cannot
    // see.
    int n = SSL_read(ssl_, buf, size);
    if (n > 0) return n;
    int err = SSL_get_error(ssl_, n);
    if (err != SSL_ERROR_WANT_READ) return -1;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return 0;
    pollfd p{fd_, POLLIN, 0};
    poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 50)));
  }
}

// A write that has to wait is repeated with the same pointer and length, as OpenSSL requires,
// because done moves only on success.
bool RelayConnection::sendRaw(const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    int n = SSL_write(ssl_, bytes.data() + done, static_cast<int>(bytes.size() - done));
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    int err = SSL_get_error(ssl_, n);
    if (err != SSL_ERROR_WANT_WRITE && err != SSL_ERROR_WANT_READ) return false;
    pollfd p{fd_, POLLOUT, 0};
    poll(&p, 1, 50);
  }
  return true;
}

std::optional<std::string> RelayConnection::readFrame(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (auto zero = pending_.find('\0'); zero != std::string::npos) {
      std::string frame = pending_.substr(0, zero);
      pending_.erase(0, zero + 1);
      return frame;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    char buf[4096];
    int n = readSome(buf, sizeof(buf), left);
    if (n <= 0) return std::nullopt;
    pending_.append(buf, static_cast<std::size_t>(n));
  }
}

// Gives fewer bytes than asked for on timeout or close, so callers must check the size or content.
std::string RelayConnection::readBytes(std::size_t count, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (pending_.size() < count) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    char buf[16384];
    int n = readSome(buf, sizeof(buf), left);
    if (n <= 0) break;
    pending_.append(buf, static_cast<std::size_t>(n));
  }
  std::string out = pending_.substr(0, std::min(count, pending_.size()));
  pending_.erase(0, out.size());
  return out;
}

// Reads and discards whatever arrives until the peer closes; false means it was still open at the
// deadline.
bool RelayConnection::waitClosed(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    char buf[4096];
    int n = readSome(buf, sizeof(buf), left);
    if (n < 0) return true;
    if (n == 0) return false;
  }
}

std::string RelayConnection::serverName() const {
  const char* name = SSL_get_servername(ssl_, TLSEXT_NAMETYPE_host_name);
  return name ? name : "";
}

// Ends the connection in both directions but keeps the descriptor, which the worker closes after
// the script returns.
void RelayConnection::close() { ::shutdown(fd_, SHUT_RDWR); }

StandInRelay::StandInRelay(const std::string& certFile, const std::string& keyFile) {
  ctx_ = SSL_CTX_new(TLS_server_method());
  if (SSL_CTX_use_certificate_chain_file(ctx_, certFile.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(ctx_, keyFile.c_str(), SSL_FILETYPE_PEM) != 1) {
    throw std::runtime_error("stand-in relay: cannot load certificate");
  }
  listenFd_ = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || listen(listenFd_, 64) != 0) {
    throw std::runtime_error("stand-in relay: cannot listen");
  }
  socklen_t len = sizeof(addr);
  getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  // Started last, once the socket listens and port_ is known.
  acceptor_ = std::thread([this] { acceptLoop(); });
}

StandInRelay::~StandInRelay() {
  stop_ = true;
  // Joined before the workers, because only this thread adds to workers_. Each worker then runs
  // its script to the end before the context is freed.
  acceptor_.join();
  for (auto& w : workers_) w.join();
  ::close(listenFd_);
  SSL_CTX_free(ctx_);
}

void StandInRelay::then(Script script) {
  std::lock_guard lock(mutex_);
  scripts_.push_back(std::move(script));
  ++queued_;
}

bool StandInRelay::waitScripts(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    {
      std::lock_guard lock(mutex_);
      // Equal only if every queued script was picked up by a connection, so one that was never
      // reached makes this time out.
      if (finished_ == queued_) return true;
    }
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

void StandInRelay::acceptLoop() {
  while (!stop_) {
    pollfd p{listenFd_, POLLIN, 0};
    // Wakes every 50 ms to look at stop_.
    if (poll(&p, 1, 50) <= 0) continue;
    int fd = accept(listenFd_, nullptr, nullptr);
    if (fd < 0) continue;
    ++accepted_;
    Script script;
    {
      std::lock_guard lock(mutex_);
      if (!scripts_.empty()) {
        script = std::move(scripts_.front());
        scripts_.pop_front();
      }
    }
    workers_.emplace_back([this, fd, script = std::move(script)] {
      // The handshake still runs on a blocking socket; this keeps a silent peer from holding the
      // worker for good.
      timeval tv{5, 0};
      setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
      SSL* ssl = SSL_new(ctx_);
      SSL_set_fd(ssl, fd);
      bool ok = SSL_accept(ssl) == 1;
      // SSL_get_error looks at the thread's error queue, so entries left by the handshake must not
      // remain.
      ERR_clear_error();
      fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
      if (ok && script) {
        RelayConnection connection(ssl, fd);
        script(connection);
      }
      if (ok) SSL_shutdown(ssl);
      SSL_free(ssl);
      ::close(fd);
      // Counted after the socket is closed, and also when the handshake failed and the script
      // never ran.
      if (script) ++finished_;
    });
  }
}

}  // namespace qvn::test
