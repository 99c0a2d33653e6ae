#pragma once
// Choosing a local TCP port for the sharing server.
#include <cstdint>
#include <optional>
#include <stdexcept>

namespace qvn::util {

// The requested port cannot be bound.
class PortUnavailableError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// With a port: that port when 127.0.0.1 can bind it, else PortUnavailableError
// "Port {port} is already in use or not available". Without: a port the system assigns.
std::uint16_t getAvailablePort(std::optional<std::uint16_t> port = std::nullopt);

}  // namespace qvn::util
