#pragma once
// Hands work from other libraries' threads to a loop for as long as the loop runs; their
// callbacks hold the gate, so a late callback after the owner closed it is dropped, not a crash.
#include <mutex>

#include "bases/util/LoopThread.hpp"

namespace qvn::webrtc {

class LoopGate {
 public:
  explicit LoopGate(util::LoopThread& loop) : loop_(&loop) {}
  // False once closed or once the loop is stopping.
  bool post(util::LoopThread::Task task) {
    std::lock_guard lock(mutex_);
    return loop_ && loop_->post(std::move(task));
  }
  // After this no task passes the gate.
  void close() {
    std::lock_guard lock(mutex_);
    loop_ = nullptr;
  }

 private:
  std::mutex mutex_;
  util::LoopThread* loop_;
};

}  // namespace qvn::webrtc
