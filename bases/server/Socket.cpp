/*
 * Opens the loopback listening socket and carries the bytes of one accepted connection. Reads go
 * through one buffer: fill appends whatever the peer sent, while readLine and readExact take bytes
 * from consumed_ onwards, so a body that arrived together with its header lines is still there for
 * the next read. Writes bypass that buffer and go straight to the kernel with send or sendfile.
 * waitAcknowledged then tells whether the peer took them, and lingerClose ends the connection in
 * an orderly way.
 */
#include "bases/server/Socket.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>
#include <cerrno>
#include <cstdint>
#include <fstream>
#include <system_error>

#if defined(__linux__)
#include <linux/sockios.h>
#endif

namespace qvn::server {

namespace {

[[noreturn]] void throwConnectionError(int err, const char* what) {
  throw ConnectionError(std::string(what) + ": " + std::system_category().message(err));
}

bool isPeerGone(int err) {
  return err == EPIPE || err == ECONNRESET || err == ECONNABORTED || err == ENOTCONN || err == ETIMEDOUT;
}

}  // namespace

int systemBacklog() {
  int limit = 0;
  std::ifstream in("/proc/sys/net/core/somaxconn");
  if (!(in >> limit)) limit = 0;
  return limit > 0 ? limit : SOMAXCONN;
}

util::UniqueFd listenLoopback(std::uint16_t port, int backlog) {
  if (backlog <= 0) backlog = systemBacklog();
  util::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) throw std::system_error(errno, std::system_category(), "socket");
  int one = 1;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
#ifdef SO_REUSEPORT
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
#endif
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
    throw std::system_error(errno, std::system_category(), "bind 127.0.0.1:" + std::to_string(port));
  if (::listen(fd.get(), backlog) != 0) throw std::system_error(errno, std::system_category(), "listen");
  return fd;
}

std::uint16_t localPort(int fd) {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    throw std::system_error(errno, std::system_category(), "getsockname");
  return ntohs(addr.sin_port);
}

Connection::Connection(util::UniqueFd fd, std::string peerAddress) : fd_(std::move(fd)), peer_(std::move(peerAddress)) {
  // Turns off Nagle's delay, so small writes leave at once; a Cork groups them where that is
  // wanted.
  int one = 1;
  ::setsockopt(fd_.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// Appends at least one byte to buffer_ and returns true, or returns false once the peer has closed
// or reset the connection; the callers judge from what is buffered whether that was too early. The
// deadline is tested before each wait, and a wait lasts at most 500 ms.
bool Connection::fill(std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) throw ConnectionTimeout("timed out waiting for the client");
    pollfd pfd{fd_.get(), POLLIN, 0};
    int ready = ::poll(&pfd, 1, static_cast<int>(std::min<long long>(left.count(), 500)));
    if (ready < 0) {
      if (errno == EINTR) continue;
      throwConnectionError(errno, "poll");
    }
    if (ready == 0) continue;
    char chunk[16384];
    ssize_t n = ::recv(fd_.get(), chunk, sizeof chunk, 0);
    if (n > 0) {
      buffer_.append(chunk, static_cast<std::size_t>(n));
      return true;
    }
    if (n == 0) return false;
    if (errno == EINTR || errno == EAGAIN) continue;
    if (isPeerGone(errno)) return false;
    throwConnectionError(errno, "recv");
  }
}

// The limit counts the newline: with limit 5, "abcd\n" passes and "abcde\n" throws. A blank line
// comes back as "\n", so an empty string can only mean that the peer closed with nothing buffered.
std::string Connection::readLine(std::size_t limit, std::chrono::steady_clock::time_point deadline) {
  if (consumed_ > 0) {
    buffer_.erase(0, consumed_);
    consumed_ = 0;
  }
  std::size_t scanned = 0;
  for (;;) {
    auto pos = buffer_.find('\n', scanned);
    if (pos != std::string::npos) {
      if (pos + 1 - consumed_ > limit) throw std::length_error("line too long");
      std::string line = buffer_.substr(consumed_, pos + 1 - consumed_);
      consumed_ = pos + 1;
      return line;
    }
    if (buffer_.size() - consumed_ > limit) throw std::length_error("line too long");
    // fill only appends, so the bytes searched so far need no second look.
    scanned = buffer_.size();
    if (!fill(deadline)) {
      if (buffer_.size() == consumed_) return {};
      throw ConnectionError("connection closed in the middle of a line");
    }
  }
}

std::string Connection::readExact(std::size_t n, std::chrono::steady_clock::time_point deadline) {
  while (buffer_.size() - consumed_ < n) {
    if (!fill(deadline)) throw ConnectionError("connection closed before the body was complete");
  }
  std::string out = buffer_.substr(consumed_, n);
  consumed_ += n;
  return out;
}

void Connection::writeAll(std::string_view data) {
  while (!data.empty()) {
    // MSG_NOSIGNAL makes a broken pipe come back as EPIPE instead of raising SIGPIPE, which would
    // end the process by default. send may take only part of data, hence the loop.
    ssize_t n = ::send(fd_.get(), data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      throwConnectionError(errno, "send");
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

std::size_t Connection::sendFile(int fileFd, std::uint64_t offset, std::size_t length) {
  off_t off = static_cast<off_t>(offset);
  std::size_t sent = 0;
  while (sent < length) {
    ssize_t n = ::sendfile(fd_.get(), fileFd, &off, length - sent);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      // A lost peer becomes a ConnectionError, while other failures, such as an unreadable file,
      // stay a system_error, so a caller can tell the two apart.
      if (isPeerGone(errno)) throwConnectionError(errno, "sendfile");
      throw std::system_error(errno, std::system_category(), "sendfile");
    }
    if (n == 0) break;  // the file got shorter
    sent += static_cast<std::size_t>(n);
  }
  return sent;
}

// Holds the bare descriptor, so a Cork must end before its Connection does.
Connection::Cork::Cork(Connection& connection) : fd_(connection.fd()) {
#if defined(TCP_CORK)
  int on = 1;
  ::setsockopt(fd_, IPPROTO_TCP, TCP_CORK, &on, sizeof on);
#endif
}

Connection::Cork::~Cork() {
#if defined(TCP_CORK)
  int off = 0;
  ::setsockopt(fd_, IPPROTO_TCP, TCP_CORK, &off, sizeof off);
#endif
}

std::size_t Connection::unacknowledged() const {
#if defined(SIOCOUTQ)
  int pending = 0;
  if (::ioctl(fd_.get(), SIOCOUTQ, &pending) == 0 && pending > 0) return static_cast<std::size_t>(pending);
#endif
  return 0;
}

bool Connection::waitAcknowledged(const std::function<void(std::size_t)>& onPending,
                                  const std::function<bool()>& giveUp) {
  // No real count equals SIZE_MAX, so the first outstanding count is reported.
  std::size_t last = SIZE_MAX;
  for (;;) {
    // A reset empties the send queue, so the state is checked before the queue is believed.
    int error = 0;
    socklen_t length = sizeof error;
    if (::getsockopt(fd_.get(), SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0) return false;
#if defined(TCP_INFO)
    tcp_info info{};
    length = sizeof info;
    if (::getsockopt(fd_.get(), IPPROTO_TCP, TCP_INFO, &info, &length) == 0 && info.tcpi_state == TCP_CLOSE)
      return false;
#endif
    const std::size_t pending = unacknowledged();
    // Tested before giveUp, so a complete delivery counts even when the caller wants to stop.
    if (pending == 0) return true;
    if (pending != last && onPending) onPending(pending);
    last = pending;
    if (giveUp && giveUp()) return false;
    // No event to wait for but an error or a hang-up: the poll is the pause between two looks.
    pollfd pfd{fd_.get(), 0, 0};
    // An error or hang-up makes the first poll return at once, again and again; the second one
    // then sleeps 20 ms, so the loop does not spin.
    if (::poll(&pfd, 1, 20) > 0) ::poll(nullptr, 0, 20);
  }
}

void Connection::shutdownWrite() { ::shutdown(fd_.get(), SHUT_WR); }

// Gives up after limit, after 1 MiB discarded, or when the peer closes, whichever comes first. The
// deadline is fixed at the start, so a peer that keeps trickling bytes cannot stretch it.
void Connection::lingerClose(std::chrono::milliseconds limit) {
  if (::shutdown(fd_.get(), SHUT_WR) != 0) return;
  auto deadline = std::chrono::steady_clock::now() + limit;
  std::size_t discarded = 0;
  char sink[16384];
  while (discarded < (1u << 20)) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return;
    pollfd pfd{fd_.get(), POLLIN, 0};
    int ready = ::poll(&pfd, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return;
    ssize_t n = ::recv(fd_.get(), sink, sizeof sink, 0);
    if (n <= 0) return;
    discarded += static_cast<std::size_t>(n);
  }
}

}  // namespace qvn::server
