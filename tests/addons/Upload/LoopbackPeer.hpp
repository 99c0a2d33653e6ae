#pragma once
// A small HTTP/1.1 peer on 127.0.0.1 for the upload transport tests: each connection is answered by
// a callback, or misbehaves on purpose (never reads, resets the connection). Records every request.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bases/util/AsciiText.hpp"

namespace qvn::test {

struct PeerRequest {
  std::string method;
  std::string target;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
};

struct PeerReply {
  int status = 200;
  std::string body = R"({"success": true})";
  std::string contentType = "application/json";
};

enum class PeerConduct { Answer, NeverRead, ResetAfterHead };

class LoopbackPeer {
 public:
  using Handler = std::function<PeerReply(const PeerRequest&)>;

  explicit LoopbackPeer(Handler handler, PeerConduct conduct = PeerConduct::Answer)
      : handler_(std::move(handler)), conduct_(conduct) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    if (conduct_ == PeerConduct::NeverRead) {
      // A small receive window fills at once.
      int small = 4096;
      ::setsockopt(listener_, SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    socklen_t length = sizeof(address);
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    ::listen(listener_, 64);
    acceptor_ = std::thread([this] { acceptLoop(); });
  }
  ~LoopbackPeer() {
    stopping_ = true;
    ::shutdown(listener_, SHUT_RDWR);
    ::close(listener_);
    acceptor_.join();
    std::vector<std::thread> connections;
    {
      std::lock_guard lock(mutex_);
      for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
      connections.swap(connections_);
    }
    for (auto& t : connections) t.join();
  }

  std::string url(const std::string& path = "") const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  int connections() const { return accepted_.load(); }
  std::vector<PeerRequest> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  void acceptLoop() {
    for (;;) {
      const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      if (stopping_) {
        ::close(fd);
        return;
      }
      ++accepted_;
      std::lock_guard lock(mutex_);
      open_.push_back(fd);
      connections_.emplace_back([this, fd] { serve(fd); });
    }
  }

  static bool readMore(int fd, std::string& buffer) {
    char chunk[65536];
    const ssize_t n = ::recv(fd, chunk, sizeof(chunk), 0);
    if (n <= 0) return false;
    buffer.append(chunk, static_cast<std::size_t>(n));
    return true;
  }

  void serve(int fd) {
    if (conduct_ == PeerConduct::NeverRead) {
      // Holds the connection open and reads nothing until the peer gives up.
      pollfd p{fd, POLLRDHUP, 0};
      while (!stopping_) {
        if (::poll(&p, 1, 100) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR))) break;
      }
      finish(fd);
      return;
    }
    std::string buffer;
    for (;;) {
      std::size_t headEnd;
      while ((headEnd = buffer.find("\r\n\r\n")) == std::string::npos)
        if (!readMore(fd, buffer)) return finish(fd);
      if (conduct_ == PeerConduct::ResetAfterHead) {
        linger l{1, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof(l));
        return finish(fd);
      }
      PeerRequest request;
      const std::string head = buffer.substr(0, headEnd);
      std::size_t lineEnd = head.find("\r\n");
      const std::string first = head.substr(0, lineEnd);
      request.method = first.substr(0, first.find(' '));
      request.target = first.substr(first.find(' ') + 1, first.rfind(' ') - first.find(' ') - 1);
      std::size_t pos = lineEnd == std::string::npos ? head.size() : lineEnd + 2;
      while (pos < head.size()) {
        std::size_t next = head.find("\r\n", pos);
        if (next == std::string::npos) next = head.size();
        const std::string line = head.substr(pos, next - pos);
        const auto colon = line.find(':');
        if (colon != std::string::npos)
          request.headers[util::asciiLower(line.substr(0, colon))] =
              std::string(util::asciiTrim(line.substr(colon + 1)));
        pos = next + 2;
      }
      const std::size_t length =
          request.headers.count("content-length") ? std::stoull(request.headers["content-length"]) : 0;
      buffer.erase(0, headEnd + 4);
      while (buffer.size() < length)
        if (!readMore(fd, buffer)) return finish(fd);
      request.body = buffer.substr(0, length);
      buffer.erase(0, length);
      const PeerReply reply = handler_(request);
      {
        std::lock_guard lock(mutex_);
        requests_.push_back(request);
      }
      const std::string answer = "HTTP/1.1 " + std::to_string(reply.status) +
                                 " X\r\nContent-Type: " + reply.contentType +
                                 "\r\nContent-Length: " + std::to_string(reply.body.size()) + "\r\n\r\n" + reply.body;
      if (::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL) < 0) return finish(fd);
    }
  }

  void finish(int fd) {
    std::lock_guard lock(mutex_);
    std::erase(open_, fd);
    ::close(fd);
  }

  Handler handler_;
  PeerConduct conduct_;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> accepted_{0};
  mutable std::mutex mutex_;
  std::vector<int> open_;
  std::vector<std::thread> connections_;
  std::vector<PeerRequest> requests_;
  std::thread acceptor_;
};

}  // namespace qvn::test
