#pragma once
// A scripted relay for protocol tests: a blocking TLS server on 127.0.0.1 whose accepted
// connections each run the next script, on a thread of their own.
#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <openssl/ssl.h>

namespace qvn::test {

using namespace std::chrono_literals;

class RelayConnection {
 public:
  RelayConnection(SSL* ssl, int fd) : ssl_(ssl), fd_(fd) {}
  bool sendRaw(const std::string& bytes);
  bool sendFrame(const std::string& json) { return sendRaw(json + std::string(1, '\0')); }
  // The next zero-terminated frame, or absent on end of stream or time-out.
  std::optional<std::string> readFrame(std::chrono::milliseconds timeout = 5000ms);
  // Raw bytes until count bytes arrived, the peer closed, or the time ran out.
  std::string readBytes(std::size_t count, std::chrono::milliseconds timeout = 5000ms);
  // True when the peer closes the connection within the time.
  bool waitClosed(std::chrono::milliseconds timeout = 5000ms);
  std::string serverName() const;
  void close();

 private:
  int readSome(char* buf, int size, std::chrono::milliseconds timeout);
  SSL* ssl_;
  int fd_;
  std::string pending_;
};

class StandInRelay {
 public:
  using Script = std::function<void(RelayConnection&)>;
  StandInRelay(const std::string& certFile, const std::string& keyFile);
  ~StandInRelay();
  int port() const { return port_; }
  // Scripts run in order of accepted connections.
  void then(Script script);
  // Waits until every queued script has run to its end.
  bool waitScripts(std::chrono::milliseconds timeout = 10000ms);
  std::size_t accepted() const { return accepted_; }

 private:
  void acceptLoop();
  SSL_CTX* ctx_ = nullptr;
  int listenFd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<std::size_t> accepted_{0};
  std::atomic<std::size_t> finished_{0};
  std::size_t queued_ = 0;
  std::mutex mutex_;
  std::deque<Script> scripts_;
  std::vector<std::thread> workers_;
  std::thread acceptor_;
};

// Certificates from tools/relay/make-certs.sh for a domain, made once per test binary.
struct CertSet {
  std::string dir, ca, cert, key;
};
const CertSet& certsFor(const std::string& domain);

}  // namespace qvn::test
