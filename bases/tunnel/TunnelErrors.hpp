#pragma once
// Error kinds raised by the tunnel code; kind() names the kind in log lines.
#include <stdexcept>
#include <string>

namespace qvn {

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

}  // namespace qvn
