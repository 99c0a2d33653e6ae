#pragma once
// Owned sockets and the blocking I/O of one HTTP connection, with deadlines instead of hangs.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "bases/util/UniqueFd.hpp"

namespace qvn::server {

// The peer went away (reset, aborted, broken pipe): the transfer cannot go on.
class ConnectionError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Nothing arrived before the deadline.
class ConnectionTimeout : public ConnectionError {
 public:
  using ConnectionError::ConnectionError;
};

// The longest accept queue the system allows. A short queue makes a burst of clients overflow it,
// and each dropped handshake costs its client a retransmission second or more.
int systemBacklog();
// A listening TCP socket on 127.0.0.1 (port 0 picks a free one); throws std::system_error.
// A backlog of 0 or less means systemBacklog().
util::UniqueFd listenLoopback(std::uint16_t port, int backlog = 0);
std::uint16_t localPort(int fd);

// One accepted connection: buffered reads with a deadline, full writes, sendfile.
class Connection {
 public:
  Connection(util::UniqueFd fd, std::string peerAddress);

  int fd() const { return fd_.get(); }
  const std::string& peerAddress() const { return peer_; }

  // Reads one line ending in "\n" (the terminator stays on). Empty when the peer closed before
  // sending anything. Throws ConnectionTimeout past the deadline and std::length_error past limit.
  std::string readLine(std::size_t limit, std::chrono::steady_clock::time_point deadline);
  // Reads exactly n bytes; throws ConnectionError if the peer closes first.
  std::string readExact(std::size_t n, std::chrono::steady_clock::time_point deadline);

  void writeAll(std::string_view data);
  // Sends length bytes of fileFd from offset through the kernel; returns the bytes sent.
  std::size_t sendFile(int fileFd, std::uint64_t offset, std::size_t length);

  // While one lives, the kernel sends only full segments: a header block and the body behind it
  // leave together, and each write's tail waits for the next write instead of going out alone.
  // Whatever is held back leaves when it ends.
  class Cork {
   public:
    explicit Cork(Connection& connection);
    Cork(const Cork&) = delete;
    Cork& operator=(const Cork&) = delete;
    ~Cork();

   private:
    int fd_;
  };

  // Bytes written that the peer's side has not acknowledged yet (0 where the system cannot tell).
  // The kernel takes megabytes before the peer has read any of them, so "written" alone overstates
  // what a recipient got.
  std::size_t unacknowledged() const;
  // Waits until the peer has acknowledged everything written; onPending gets the bytes still
  // outstanding whenever that changes. False when the connection broke first or giveUp said so.
  bool waitAcknowledged(const std::function<void(std::size_t)>& onPending, const std::function<bool()>& giveUp);

  void shutdownWrite();
  // Ends our side and discards what the peer still sends for a moment, so that unread request
  // bytes do not make the kernel reset the connection before the peer has read our answer.
  void lingerClose(std::chrono::milliseconds limit = std::chrono::milliseconds(1000));

 private:
  bool fill(std::chrono::steady_clock::time_point deadline);

  util::UniqueFd fd_;
  std::string peer_;
  std::string buffer_;
  std::size_t consumed_ = 0;
};

}  // namespace qvn::server
