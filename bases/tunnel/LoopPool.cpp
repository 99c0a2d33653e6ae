/*
 * Runs each event loop on its own thread; the threads use raw loop pointers, so stop ends them
 * before loops_ is destroyed.
 */
#include "bases/tunnel/LoopPool.hpp"

#include <algorithm>

namespace qvn::tunnel {

std::size_t loopsPerCore(std::size_t most) {
  // hardware_concurrency may return 0, which becomes 1; 16 cores with a most of 8 give 8.
  return std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, std::max<std::size_t>(most, 1));
}

LoopPool::LoopPool(std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) loops_.push_back(std::make_unique<EventLoop>());
  try {
    for (auto& loop : loops_) threads_.emplace_back([raw = loop.get()] { raw->run(); });
  } catch (...) {
    // The destructor does not run when a constructor throws, and destroying a joinable thread
    // would terminate the process.
    stop();
    throw;
  }
}

LoopPool::~LoopPool() { stop(); }

void LoopPool::stop() {
  for (auto& loop : loops_) loop->stop();
  for (auto& thread : threads_) {
    if (!thread.joinable()) continue;
    if (thread.get_id() == std::this_thread::get_id()) {
      thread.detach();
    } else {
      thread.join();
    }
  }
  threads_.clear();
}

}  // namespace qvn::tunnel
