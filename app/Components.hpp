#pragma once
// The share flow's view of the tunnel runner. The adapter forwards to the tunnel subsystem; while that is
// not part of the build the adapter fails with ComponentUnavailable.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

namespace qvn {

// A part the flow needs is not in this build; the flow fails with this message instead of pretending.
class ComponentUnavailable : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The tunnel of one share; stop() runs on every way out (the destructor calls it too).
class ShareTunnel {
 public:
  virtual ~ShareTunnel() = default;
  // "default" for the built-in relay, otherwise the external provider's name.
  virtual std::string tunnelType() const = 0;
  // Opens the tunnel to the local port: (public host name, base link ending in "/").
  virtual std::pair<std::string, std::string> start(std::uint16_t localPort) = 0;
  virtual void stop() = 0;
};

// The runner chain for a share of contentSize bytes.
std::unique_ptr<ShareTunnel> makeShareTunnel(std::uint64_t contentSize);

}  // namespace qvn
