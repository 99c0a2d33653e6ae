#pragma once
// The tunnel's loop: a util loop in a process whose sockets may see their peer vanish mid-write.
#include "bases/util/UvLoop.hpp"

namespace qvn::tunnel {

class EventLoop : public util::UvLoop {
 public:
  EventLoop();
};

}  // namespace qvn::tunnel
