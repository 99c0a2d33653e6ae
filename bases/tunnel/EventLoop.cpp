#include "bases/tunnel/EventLoop.hpp"

#include <csignal>

namespace qvn::tunnel {

EventLoop::EventLoop() {
  // A peer that goes away mid-write must show up as a write error, not end the process.
  std::signal(SIGPIPE, SIG_IGN);
}

}  // namespace qvn::tunnel
