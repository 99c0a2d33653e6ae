#pragma once
// Event loops, each on a thread of its own, for work that would otherwise queue up on one loop.
#include <cstddef>
#include <memory>
#include <thread>
#include <vector>

#include "bases/tunnel/EventLoop.hpp"

namespace qvn::tunnel {

// One loop per core, at least one and at most `most`.
std::size_t loopsPerCore(std::size_t most);

class LoopPool {
 public:
  // Throws std::system_error when a thread cannot be started.
  explicit LoopPool(std::size_t count);
  ~LoopPool();
  LoopPool(const LoopPool&) = delete;
  LoopPool& operator=(const LoopPool&) = delete;

  std::size_t size() const { return loops_.size(); }
  EventLoop& at(std::size_t index) { return *loops_[index % loops_.size()]; }
  // Lets every loop finish once its handles have closed, and joins the threads (all but the
  // caller's own, when it is one of them).
  void stop();

 private:
  std::vector<std::unique_ptr<EventLoop>> loops_;
  std::vector<std::thread> threads_;
};

}  // namespace qvn::tunnel
