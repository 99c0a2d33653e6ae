#pragma once
// What a runner's createClient returns: the operations every tunnel client offers.
#include <chrono>
#include <exception>
#include <functional>
#include <optional>
#include <string>

namespace qvn::tunnel {

class EventLoop;

class TunnelClient {
 public:
  virtual ~TunnelClient() = default;
  virtual std::optional<std::string> getTunnelURL() const = 0;
  // Clears the running flag; safe from any thread.
  virtual void stop() = 0;
};

// A client driven by an event loop; connect, listen and shutdown run on that loop and report
// through their callbacks.
class AsyncTunnelClient : public TunnelClient {
 public:
  virtual void connect(EventLoop& loop, std::function<void(bool connected)> done) = 0;
  virtual void listen(std::function<void()> done) = 0;
  virtual void shutdown(std::function<void()> done) = 0;
  // Stops taking new public connections and lets listen end once the open ones have finished,
  // or once none has moved a byte for idleLimit. Only for a client whose canDrain is true.
  virtual bool canDrain() const { return false; }
  virtual void drain(std::chrono::milliseconds /*idleLimit*/) {}
  // Why listen ended, when it ended because the tunnel was lost for good; null otherwise.
  virtual std::exception_ptr failure() const { return nullptr; }
};

}  // namespace qvn::tunnel
