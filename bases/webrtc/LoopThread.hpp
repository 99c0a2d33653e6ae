#pragma once
// A libuv loop on a thread of its own: other threads post work to it and arm timers on it.
// Everything posted runs on that one thread, in order.
#include <chrono>
#include <deque>
#include <exception>
#include <functional>
#include <map>
#include <string>
#include <memory>
#include <mutex>
#include <thread>

#include <uv.h>

namespace qvn {

class LoopThread {
 public:
  using Task = std::function<void()>;
  // Receives what escaped a task: the context text and the error.
  using ErrorHandler = std::function<void(const std::string& context, std::exception_ptr error)>;

  explicit LoopThread(ErrorHandler onError = {});
  // Stops the loop, dropping work that has not run yet, and joins its thread.
  ~LoopThread();
  LoopThread(const LoopThread&) = delete;
  LoopThread& operator=(const LoopThread&) = delete;

  // Thread-safe. False once the loop is stopping.
  bool post(Task task);
  // Thread-safe. Runs the task after the delay; the returned handle cancels it (also from any thread).
  class TimerHandle {
   public:
    void cancel();
    bool active() const;

   private:
    friend class LoopThread;
    struct State;
    std::shared_ptr<State> state_;
  };
  TimerHandle after(std::chrono::milliseconds delay, Task task);

  bool onLoopThread() const { return std::this_thread::get_id() == threadId_; }
  void stop();

 private:
  static void onAsync(uv_async_t* handle);
  static void onTimer(uv_timer_t* handle);
  void runTask(const Task& task);
  void drain();
  void armTimer();
  void fireDueTimers();

  using Clock = std::chrono::steady_clock;

  ErrorHandler onError_;
  uv_loop_t loop_{};
  uv_async_t async_{};
  uv_timer_t timer_{};
  // Pending timers by deadline (and arrival order); loop thread only.
  std::multimap<Clock::time_point, std::shared_ptr<TimerHandle::State>> timers_;
  std::mutex mutex_;
  std::deque<Task> queue_;
  bool stopping_ = false;
  std::thread thread_;
  std::thread::id threadId_;
};

// Hands work from other libraries' threads to a loop for as long as the loop runs; their
// callbacks hold the gate, so a late callback after the owner closed it is dropped, not a crash.
class LoopGate {
 public:
  explicit LoopGate(LoopThread& loop) : loop_(&loop) {}
  // False once closed or once the loop is stopping.
  bool post(LoopThread::Task task) {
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
  LoopThread* loop_;
};

}  // namespace qvn
