#pragma once
// Error kinds raised by the tunnel code; kind() names the kind in log lines.
#include <stdexcept>
#include <string>

namespace qvn::tunnel {

class TunnelError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
  virtual const char* kind() const noexcept { return "TunnelError"; }
};

// The relay or the local server could not be reached, or refused us.
class TunnelConnectionError : public TunnelError {
 public:
  using TunnelError::TunnelError;
  const char* kind() const noexcept override { return "ConnectionError"; }
};

// A TLS handshake or certificate check failed; a connection error too.
class TunnelTlsError : public TunnelConnectionError {
 public:
  using TunnelConnectionError::TunnelConnectionError;
  const char* kind() const noexcept override { return "SSLError"; }
};

// Nothing answered at the relay's address (or its token server's): where we tried and why it failed,
// for a message that helps a user who runs their own relay.
class RelayUnreachableError : public TunnelConnectionError {
 public:
  RelayUnreachableError(const std::string& message, std::string address, std::string cause)
      : TunnelConnectionError(message), address_(std::move(address)), cause_(std::move(cause)) {}
  // What was tried: "the relay relay.example:443", "the relay's token server relay.example at
  // 10.0.0.2:7835 (QVN_RELAY_ADDRESS)".
  const std::string& address() const { return address_; }
  const std::string& cause() const { return cause_; }

 private:
  std::string address_;
  std::string cause_;
};

class TunnelTimeoutError : public TunnelError {
 public:
  using TunnelError::TunnelError;
  const char* kind() const noexcept override { return "TimeoutError"; }
};

// Malformed input from the relay: an oversized frame or a frame that is not JSON.
class TunnelValueError : public TunnelError {
 public:
  using TunnelError::TunnelError;
  const char* kind() const noexcept override { return "ValueError"; }
};

// A task was cancelled by shutdown.
class TunnelCancelledError : public TunnelError {
 public:
  using TunnelError::TunnelError;
  const char* kind() const noexcept override { return "CancelledError"; }
};

// Kind and message of any exception, for "<error kind>: <error>" log lines.
std::string errorKind(const std::exception_ptr& error);
std::string errorMessage(const std::exception_ptr& error);

}  // namespace qvn::tunnel
