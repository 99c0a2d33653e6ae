#include "bases/util/Port.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

namespace qvn::util {

namespace {

// Closes the socket when the scope ends.
struct SocketGuard {
  int fd;
  ~SocketGuard() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

std::uint16_t getAvailablePort(std::optional<std::uint16_t> port) {
  SocketGuard sock{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
  sockaddr_in address{};
  address.sin_family = AF_INET;
  if (port) {
    const std::string failure = "Port " + std::to_string(*port) + " is already in use or not available";
    if (sock.fd < 0) throw PortUnavailableError(failure);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(*port);
    // Connections of an earlier run still in TIME_WAIT must not make the port look busy: the server
    // binds with address reuse itself. A live listener still refuses the bind.
    const int on = 1;
    ::setsockopt(sock.fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    if (::bind(sock.fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0)
      throw PortUnavailableError(failure);
    return *port;
  }
  if (sock.fd < 0) throw PortUnavailableError("No free port available");
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  address.sin_port = 0;
  socklen_t length = sizeof(address);
  if (::bind(sock.fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
      ::getsockname(sock.fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
    throw PortUnavailableError("No free port available");
  return ntohs(address.sin_port);
}

}  // namespace qvn::util
